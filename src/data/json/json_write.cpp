// Writing datasets as JSON (both spellings, see json_dataset.h).
#include <cstdio>
#include <nlohmann/json.hpp>

#include "data/dictionary/keyword.h"
#include "data/json/base64.h"
#include "data/json/json_dataset.h"
#include "data/json/json_value_text.h"
#include "data/tree/item.h"
#include "data/tree/sequence.h"
#include "data/values/obow.h"
#include "data/values/string_base.h"
#include "foundation/condition_codes.h"

// Attributes keep the item's (tag) order.
using ojson = nlohmann::ordered_json;

namespace {

// Eight uppercase hex digits, group first: group 0x0010 with element 0x0020 gives 00100020. The
// ninth byte of the buffer holds the terminating NUL.
std::string tagKey(DcmTagId tag) {
    char text[9];
    std::snprintf(text, sizeof text, "%04X%04X", tag.group(), tag.element());
    return text;
}

// The VR name written for an element.
const char* vrNameOf(DcmEVR evr) {
    // EVR_xs goes out as US and EVR_up as UL because numberValues fetches them as unsigned 16 and
    // 32 bit numbers. The names here and the getters there have to change together.
    switch (evr) {
        case EVR_up: return "UL";
        case EVR_xs: return "US";
        case EVR_OW: return "OW";
        case EVR_UN:
        case EVR_unknownLong:
        case EVR_unknownShort: return "UN";
        case EVR_ox:
        case EVR_PixelData:
        case EVR_OverlayData: return "OB";
        default: return DcmVrType(evr).vrName();
    }
}

// The results are views into `text`, whose buffer must outlive them. Empty pieces are kept, so an
// empty text gives one empty view and the result has at least one entry. After a separator at the
// very end, `start` equals the size, which substr accepts and answers with an empty view.
std::vector<std::string_view> splitValues(std::string_view text, char separator) {
    std::vector<std::string_view> values;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        values.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return values;
        start = end + 1;
    }
}

// Strips NULs as well as spaces, but only at the end; leading spaces are left for textValues to
// decide on.
std::string_view trimEnd(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    return text;
}

// Builds the JSON object for a tree of items. writeItem calls writeElement for each child, and
// writeElement calls writeItem again for the items of a sequence, so nesting in the data becomes
// recursion here. The chosen spelling is the only state and applies to all levels.
class Writer {
public:
    explicit Writer(JsonKeys keys) : keys_(keys) {}
    Condition writeItem(DcmItem& item, ojson& object);

private:
    Condition writeElement(DcmElement& element, ojson& object);
    ojson textValues(DcmEVR evr, std::string_view text);
    Condition numberValues(DcmElement& element, DcmEVR evr, ojson& values);
    JsonKeys keys_;
};

// Whatever `object` held before is dropped. The first child that fails ends the walk and leaves
// the attributes built so far in `object`; writeJsonDataset returns before it outputs them.
Condition Writer::writeItem(DcmItem& item, ojson& object) {
    object = ojson::object();
    for (uint32_t n = 0; n < item.childCount(); ++n) {
        Condition cond = writeElement(*item.child(n), object);
        if (cond.bad()) return cond;
    }
    return EC_Normal;
}

ojson Writer::textValues(DcmEVR evr, std::string_view text) {
    ojson values = ojson::array();
    // A backslash is ordinary text in these three VRs, so the text stays one value; splitting
    // would cut C:\temp in two. Their leading spaces are kept as well.
    const bool single = evr == EVR_LT || evr == EVR_ST || evr == EVR_UT;
    for (std::string_view one : single ? std::vector<std::string_view>{text} : splitValues(text, '\\')) {
        one = trimEnd(one);
        if (evr != EVR_LT && evr != EVR_ST && evr != EVR_UT)
            while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        if (one.empty()) {
            // null holds the place of an empty value so that later ones keep their index: A,
            // nothing, B becomes an array of "A", null, "B".
            values.push_back(nullptr);
            continue;
        }
        long long integer = 0;
        double decimal = 0;
        if (evr == EVR_IS && jsontext::parseInteger(one, integer)) {
            values.push_back(integer);
        } else if (evr == EVR_DS && jsontext::parseDecimal(one, decimal)) {
            values.push_back(decimal);
        } else if (evr == EVR_PN && keys_ == JsonKeys::Tag) {
            // The position between the = signs picks the name: A=B gives Alphabetic A and
            // Ideographic B. An empty group is left out, so A==C has only Alphabetic and Phonetic.
            // With keyword spelling the name stays one string.
            static constexpr const char* kGroups[] = {"Alphabetic", "Ideographic", "Phonetic"};
            ojson name = ojson::object();
            const std::vector<std::string_view> groups = splitValues(one, '=');
            for (size_t g = 0; g < groups.size() && g < 3; ++g)
                if (!groups[g].empty()) name[kGroups[g]] = std::string(groups[g]);
            values.push_back(std::move(name));
        } else {
            values.push_back(std::string(one));
        }
    }
    return values;
}

// `get` points to the DcmElement getter for T, so one loop serves each numeric type. `count` must
// not exceed the entries the getter provides; numberValues passes the element's own multiplicity.
// A null array with a good status adds nothing.
template <class T>
Condition appendArray(DcmElement& element, Condition (DcmElement::*get)(T*&), uint32_t count, ojson& values) {
    T* numbers = nullptr;
    Condition cond = (element.*get)(numbers);
    if (cond.good() && numbers != nullptr)
        for (uint32_t n = 0; n < count; ++n) values.push_back(numbers[n]);
    return cond;
}

Condition Writer::numberValues(DcmElement& element, DcmEVR evr, ojson& values) {
    values = ojson::array();
    const uint32_t count = element.valueMultiplicity();
    if (count == 0) return EC_Normal;
    switch (evr) {
        case EVR_US:
        case EVR_xs: return appendArray<uint16_t>(element, &DcmElement::getUint16Values, count, values);
        case EVR_SS: return appendArray<int16_t>(element, &DcmElement::getSint16Values, count, values);
        case EVR_UL:
        case EVR_up: return appendArray<uint32_t>(element, &DcmElement::getUint32Values, count, values);
        case EVR_SL: return appendArray<int32_t>(element, &DcmElement::getSint32Values, count, values);
        case EVR_FL: return appendArray<float>(element, &DcmElement::getFloat32Values, count, values);
        case EVR_FD: return appendArray<double>(element, &DcmElement::getFloat64Values, count, values);
        case EVR_AT:
            for (uint32_t n = 0; n < count; ++n) {
                DcmTagId tag;
                Condition cond = element.getTagKeyAt(tag, n);
                if (cond.bad()) return cond;
                // The value is itself a tag and goes out as a string in the same form as the
                // attribute keys, so (0010,0020) becomes "00100020".
                values.push_back(tagKey(tag));
            }
            return EC_Normal;
        default: return EC_Normal;
    }
}

// Works in three stages: choose the spelling, collect the values according to the element's class,
// then store them under the keyword or the tag. Binary elements leave early, since they fill
// InlineBinary instead of Value. `object` gains the attribute only at the end, so a failure adds
// nothing for this element.
Condition Writer::writeElement(DcmElement& element, ojson& object) {
    const DcmTagId tag = element.tag().key();
    const DcmEVR evr = element.ident();
    const char* keyword = keys_ == JsonKeys::Keyword ? keywordOf(tag) : nullptr;
    // Keyword spelling: plain values; standard form for what has no keyword
    // or needs its VR spelled out (binary values).
    auto* raw = dynamic_cast<DcmValueOBOW*>(&element);
    // A value read with a VR other than its tag's would read back with the
    // tag's VR when written plain: it keeps the standard form.
    const bool plain = keyword != nullptr && raw == nullptr && evr == DcmTag(tag).evr();
    ojson attribute = ojson::object();
    if (!plain) attribute["vr"] = vrNameOf(evr);
    ojson values;
    if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(&element)) {
        values = ojson::array();
        for (uint32_t n = 0; n < sequence->itemCount(); ++n) {
            ojson item;
            Condition cond = writeItem(*sequence->itemAt(n), item);
            if (cond.bad()) return cond;
            values.push_back(std::move(item));
        }
    } else if (raw != nullptr) {
        uint8_t* bytes = nullptr;
        const uint32_t length = element.length();
        // A zero-length binary element gets no InlineBinary member, just its vr.
        if (length > 0) {
            if (evr == EVR_OW) {
                // Words go out little endian whatever this machine's order.
                uint8_t* words = element.getValue(ByteOrder::LittleEndian);
                // getValue signals failure by a null pointer, so the reason has to come from the
                // element's last condition.
                if (words == nullptr) return element.lastCondition();
                attribute["InlineBinary"] = base64Encode(words, length);
            } else {
                Condition cond = element.getUint8Values(bytes);
                if (cond.bad()) return cond;
                attribute["InlineBinary"] = base64Encode(bytes, length);
            }
        }
        // Binary attributes keep the keyword as their key when there is one, although they carry
        // vr and InlineBinary. Other attributes in standard form go under the tag, at the end of
        // this method.
        object[keyword != nullptr ? keyword : tagKey(tag)] = std::move(attribute);
        return EC_Normal;
    } else if (dynamic_cast<DcmStringValue*>(&element) != nullptr) {
        char* text = nullptr;
        Condition cond = element.getCString(text);
        if (cond.bad()) return cond;
        values = text != nullptr && *text != '\0' ? textValues(evr, text) : ojson::array();
        // Only padding: an empty value, as it reads back.
        if (values.size() == 1 && values[0].is_null()) values = ojson::array();
    } else {
        Condition cond = numberValues(element, evr, values);
        if (cond.bad()) return cond;
    }
    if (plain) {
        // Tested before the size, because a sequence is never unwrapped: one item stays an array
        // of one, and no items give an empty array.
        if (evr == EVR_SQ) {
            object[keyword] = std::move(values);
        } else if (values.empty()) {
            // An empty string VR becomes "" and an empty numeric one null. AT is excluded by name,
            // so it gives null too.
            object[keyword] = DcmVrType(evr).isString() && evr != EVR_AT ? ojson("") : ojson(nullptr);
        } else if (values.size() == 1) {
            // A lone value loses its array: 512 is written as 512, while two or more values stay
            // an array.
            object[keyword] = std::move(values[0]);
        } else {
            object[keyword] = std::move(values);
        }
        return EC_Normal;
    }
    // An attribute without values has no Value member at all, rather than an empty array.
    if (!values.empty()) attribute["Value"] = std::move(values);
    object[tagKey(tag)] = std::move(attribute);
    return EC_Normal;
}

}  // namespace

// Appends to `out`, and only after the whole tree has been built, so a failing element leaves the
// caller's text as it was. Exceptions of the JSON library and failed allocations end here as
// conditions.
Condition writeJsonDataset(DcmItem& dataset, std::string& out, JsonKeys keys) {
    try {
        ojson object;
        Condition cond = Writer(keys).writeItem(dataset, object);
        if (cond.bad()) return cond;
        // An indent of -1 puts everything on one line. With `replace`, bytes that are not valid
        // UTF-8 come out as U+FFFD; the default handler would throw.
        out += object.dump(-1, ' ', false, ojson::error_handler_t::replace);
        return EC_Normal;
    } catch (const ojson::exception& error) {
        return makeCondition(kModuleData, kDataJsonContentCode, ConditionStatus::Error, error.what());
    } catch (const std::bad_alloc&) {
        return EC_MemoryExhausted;
    }
}
