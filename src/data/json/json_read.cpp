// Reading datasets from JSON (both spellings, see json_dataset.h).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <type_traits>
#include <nlohmann/json.hpp>

#include "data/dictionary/keyword.h"
#include "data/json/base64.h"
#include "data/json/json_dataset.h"
#include "data/json/json_value_text.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "data/values/value_rules.h"
#include "foundation/condition_codes.h"

using nlohmann::json;

namespace {

// Turns JSON text into dataset elements in two stages. parseText() first builds the whole document
// and looks for members given twice, so text that fails there leaves the dataset untouched. Reader
// then walks the document: readItem() takes one object, readAttribute() picks the standard or the
// plain spelling for each member, newChild() puts an empty element into the item, and the put
// functions fill it. Sequences lead back from putItems() to readItem() with a greater depth. A
// path such as "ScheduledProcedureStepSequence[0]" is handed down along the way so that errors can
// say where they arose, and the first failure ends the walk.
Condition contentError(const std::string& where, const std::string& message) {
    return makeCondition(kModuleData, kDataJsonContentCode, ConditionStatus::Error,
                         where.empty() ? message : where + ": " + message);
}

// The names carry their article because they are put straight behind "found " in error messages.
const char* typeName(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "a number";
        default: return "an unusable value";
    }
}

// The VR of a "vr" text; UC and UR are kept as UT.
bool vrFromName(const std::string& name, DcmEVR& evr) {
    static constexpr const char* kNames[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD",
                                             "IS", "LO", "LT", "OB", "OW", "PN", "SH", "SL", "SQ",
                                             "SS", "ST", "TM", "UI", "UL", "US", "UN", "UT"};
    if (name == "UC" || name == "UR") {
        evr = EVR_UT;
        return true;
    }
    for (const char* known : kNames) {
        if (name == known) {
            evr = DcmVrType(known).evr();
            return true;
        }
    }
    return false;
}

// AT is kept out whatever isString() says: its JSON values name tags and go through putTags(), not
// through the joined text of putText().
bool isStringVr(DcmEVR evr) {
    return DcmVrType(evr).isString() && evr != EVR_AT;
}

// In these VRs a backslash is ordinary text and not a separator between values, so putText() lets
// it through and in return refuses more than one value.
bool singleValued(DcmEVR evr) { return evr == EVR_LT || evr == EVR_ST || evr == EVR_UT; }

// Holds no state of its own: the target item, the path for messages and the nesting depth are
// passed along as arguments, so a temporary Reader serves for each dataset.
class Reader {
public:
    Condition readItem(const json& object, DcmItem& item, const std::string& where, uint32_t depth);

private:
    Condition readAttribute(const std::string& key, const json& value, DcmItem& item, const std::string& where,
                            uint32_t depth);
    Condition readStandard(const DcmTagId& key, const json& attribute, DcmItem& item, const std::string& where,
                           uint32_t depth);
    Condition readPlain(const DcmTag& tag, const json& value, DcmItem& item, const std::string& where,
                        uint32_t depth);
    Condition putValues(DcmElement& element, DcmEVR evr, const json& values, bool standard,
                        const std::string& where, uint32_t depth);
    Condition putText(DcmElement& element, DcmEVR evr, const json& values, bool standard, const std::string& where);
    Condition putNumbers(DcmElement& element, DcmEVR evr, const json& values, const std::string& where);
    Condition putTags(DcmElement& element, const json& values, const std::string& where);
    Condition putItems(DcmSequenceOfItems& sequence, const json& values, const std::string& where, uint32_t depth);
    Condition putBinary(DcmElement& element, DcmEVR evr, const json& text, const std::string& where);
};

// At the top level `where` is empty and the name stands alone; below it a dot joins them, so
// "ScheduledProcedureStepSequence[0]" and the tag of Modality give
// "ScheduledProcedureStepSequence[0].Modality". A tag without a keyword appears as its number.
std::string childWhere(const std::string& where, DcmTagId tag) {
    const char* keyword = keywordOf(tag);
    const std::string name = keyword != nullptr ? std::string(keyword) : tag.toString();
    return where.empty() ? name : where + "." + name;
}

bool isHexKey(const std::string& key) {
    return key.size() == 8 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The tag a member's key names: eight hex digits or a keyword.
bool tagOfKey(const std::string& key, DcmTagId& tag) {
    if (!isHexKey(key)) return lookupKeyword(key, tag);
    // isHexKey() has let through exactly eight hex digits, so the conversion cannot fail and the
    // number fits 32 bits. The upper half is the group: "00080060" gives (0008,0060).
    const unsigned long number = std::strtoul(key.c_str(), nullptr, 16);
    tag = DcmTagId(uint16_t(number >> 16), uint16_t(number & 0xffff));
    return true;
}

// Makes the element and puts it into the item, replacing one with its tag.
Condition newChild(const DcmTag& tag, DcmItem& item, DcmElement*& element, const std::string& where) {
    // The element belongs to this function until insert() succeeds and to the item afterwards.
    // That is why it is deleted only on the failure path below, and why callers never delete what
    // they get. It is inserted before it has a value, so an error in the value leaves the new
    // element in the item and the replaced one gone.
    Condition cond = newElementForTag(element, tag, 0);
    if (cond.bad() || element == nullptr)
        return contentError(where, "cannot hold an attribute of VR " + std::string(tag.vr().vrName()));
    cond = item.insert(element, true);
    if (cond.bad()) {
        delete element;
        element = nullptr;
        return contentError(where, cond.text());
    }
    return EC_Normal;
}

// Attributes read before a failure stay in the item. The object's members come in the order of
// their keys, not in that of the text, because the JSON library keeps them sorted; with several
// errors the one reported need not be the first in the text.
Condition Reader::readItem(const json& object, DcmItem& item, const std::string& where, uint32_t depth) {
    if (!object.is_object()) return contentError(where, std::string("expected an object, found ") + typeName(object));
    // The dataset itself is depth 0 and each nested item adds one. The test comes before any
    // member is read, which bounds the recursion through putItems().
    if (depth > kMaxNestingDepth) return contentError(where, "sequences nested too deep");
    // The same attribute under a keyword and a tag would keep only one.
    std::set<uint32_t> seen;
    for (const auto& [key, value] : object.items()) {
        DcmTagId tag;
        // Group and element are packed into one number, so "PatientName" and "00100010" both
        // become 0x00100010 and collide. Hex keys that differ only in the case of their letters
        // collide too. A key that names no tag is passed over here and refused by readAttribute().
        if (tagOfKey(key, tag) && !seen.insert(uint32_t(tag.group()) << 16 | tag.element()).second)
            return contentError(childWhere(where, tag), "given twice, as a keyword and as a tag");
        Condition cond = readAttribute(key, value, item, where, depth);
        if (cond.bad()) return cond;
    }
    return EC_Normal;
}

Condition Reader::readAttribute(const std::string& key, const json& value, DcmItem& item, const std::string& where,
                                uint32_t depth) {
    DcmTagId tagKey;
    const bool hexKey = isHexKey(key);
    if (!tagOfKey(key, tagKey)) return contentError(where, "unknown keyword '" + key + "'");
    const std::string here = childWhere(where, tagKey);
    // Group fffe holds the item and delimitation tags that structure an encoded sequence; inserted
    // as an element, one would corrupt the encoding.
    if (tagKey.group() == 0xfffe) return contentError(here, "not an attribute");
    // A hex key always means the standard form, so {"00100010": "DOE^JOHN"} is refused by
    // readStandard(). Under a keyword only an object with "vr" is standard; an object without it
    // is plain and can be the single item of a sequence.
    if (hexKey || (value.is_object() && value.contains("vr"))) return readStandard(tagKey, value, item, here, depth);
    DcmTag tag(tagKey);
    if (tag.condition().bad()) return contentError(here, "not in the dictionary; give its \"vr\"");
    return readPlain(tag, value, item, here, depth);
}

// The VR and the member names are checked before newChild(), so those errors leave the item as it
// was. Errors found after it leave the new element behind.
Condition Reader::readStandard(const DcmTagId& key, const json& attribute, DcmItem& item, const std::string& where,
                               uint32_t depth) {
    if (!attribute.is_object())
        return contentError(where, std::string("expected an object with \"vr\", found ") + typeName(attribute));
    // Only a starting value: the branches below either set the VR or return.
    DcmEVR evr = EVR_unknownLong;
    const auto vr = attribute.find("vr");
    if (vr == attribute.end()) {
        DcmTag known(key);
        if (known.condition().bad()) return contentError(where, "has no \"vr\" and is not in the dictionary");
        evr = known.evr();
    } else if (!vr->is_string()) {
        return contentError(where, "\"vr\" must be a string");
    } else if (!vrFromName(vr->get_ref<const std::string&>(), evr)) {
        return contentError(where, "VR '" + vr->get_ref<const std::string&>() + "' is not supported");
    }
    // Members not understood are refused instead of skipped, so that no part of the input is
    // dropped without notice.
    for (const auto& [name, member] : attribute.items()) {
        (void)member;
        if (name != "vr" && name != "Value" && name != "InlineBinary")
            return contentError(where, name == "BulkDataURI" ? "bulk data references are not supported"
                                                             : "unexpected member \"" + name + "\"");
    }
    DcmElement* element = nullptr;
    Condition cond = newChild(DcmTag(key, evr), item, element, where);
    if (cond.bad()) return cond;
    const auto value = attribute.find("Value");
    const auto binary = attribute.find("InlineBinary");
    if (value != attribute.end() && binary != attribute.end())
        return contentError(where, "has both \"Value\" and \"InlineBinary\"");
    if (binary != attribute.end()) {
        if (evr != EVR_OB && evr != EVR_OW && evr != EVR_UN)
            return contentError(where, "\"InlineBinary\" needs VR OB, OW or UN");
        return putBinary(*element, evr, *binary, where);
    }
    // Neither member means an empty value: the element stays as newChild() made it, and a sequence
    // has no items.
    if (value == attribute.end()) return EC_Normal;
    if (!value->is_array()) return contentError(where, std::string("\"Value\" must be an array, found ") + typeName(*value));
    if (evr == EVR_OB || evr == EVR_OW || evr == EVR_UN)
        return contentError(where, "VR " + std::string(DcmVrType(evr).vrName()) + " takes \"InlineBinary\", not \"Value\"");
    return putValues(*element, evr, *value, true, where, depth);
}

Condition Reader::readPlain(const DcmTag& tag, const json& value, DcmItem& item, const std::string& where,
                            uint32_t depth) {
    DcmEVR evr = tag.evr();
    // The dictionary leaves some VRs open, but an element needs a definite one. xs becomes US, so
    // -5 under such a keyword is refused as outside 0 to 65535; a signed value needs the standard
    // form with "vr": "SS". In the same way ox becomes OB, and OW has to be asked for by "vr".
    if (evr == EVR_xs) evr = EVR_US;
    if (evr == EVR_ox) evr = EVR_OB;
    DcmElement* element = nullptr;
    Condition cond = newChild(DcmTag(tag.key(), evr), item, element, where);
    if (cond.bad()) return cond;
    if (value.is_null()) return EC_Normal;
    // Binary VRs must branch off before the wrapping below, since putBinary() takes the base64
    // string itself and not an array.
    if (evr == EVR_OB || evr == EVR_OW || evr == EVR_UN || evr == EVR_unknownLong)
        return putBinary(*element, evr, value, where);
    if (evr == EVR_SQ) {
        auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
        // One object stands for one item. Wrapped in an array it takes the same way as a list, and
        // errors in it are reported under index [0].
        if (value.is_object()) return putItems(sequence, json::array({value}), where, depth);
        return putItems(sequence, value, where, depth);
    }
    // Without this, "" for a number VR such as US would reach collectNumbers() and be refused as
    // no integer; here it leaves the element empty.
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return EC_Normal;
    // A single value is wrapped, so "MR" and ["MR"] are read alike. The `false` marks the plain
    // spelling, in which a person name has to be a string.
    return putValues(*element, evr, value.is_array() ? value : json::array({value}), false, where, depth);
}

Condition Reader::putValues(DcmElement& element, DcmEVR evr, const json& values, bool standard,
                            const std::string& where, uint32_t depth) {
    // The cast relies on newChild() having made the element for this same VR, for which the
    // factory builds a sequence object. Any caller has to pass the VR the element was created
    // with.
    if (evr == EVR_SQ) return putItems(static_cast<DcmSequenceOfItems&>(element), values, where, depth);
    if (evr == EVR_AT) return putTags(element, values, where);
    if (isStringVr(evr)) return putText(element, evr, values, standard, where);
    return putNumbers(element, evr, values, where);
}

// Builds one text with a backslash between the values, as DICOM stores several values, and stores
// it only at the end, so a bad value leaves the element empty. ["A", null, "B"] becomes A\\B, with
// an empty value in the middle; an empty array becomes an empty text.
Condition Reader::putText(DcmElement& element, DcmEVR evr, const json& values, bool standard,
                          const std::string& where) {
    if (singleValued(evr) && values.size() > 1) return contentError(where, "VR " + std::string(DcmVrType(evr).vrName()) + " takes one value");
    std::string text;
    for (size_t n = 0; n < values.size(); ++n) {
        const json& value = values[n];
        if (n > 0) text += '\\';
        std::string one;
        // Nothing to add: the separator is already in place, so the empty value keeps its position
        // among the others.
        if (value.is_null()) {
        } else if (value.is_string()) {
            one = value.get<std::string>();
        } else if ((evr == EVR_IS || evr == EVR_DS) && value.is_number()) {
            // The JSON library types a number by its spelling: 3 is an integer, but 3.0 is
            // floating point and is refused for IS. A string value does not pass through this
            // branch, so its digits are not examined here.
            if (evr == EVR_IS && !value.is_number_integer() && !value.is_number_unsigned())
                return contentError(where, "IS value " + std::to_string(n) + " is not an integer");
            if (evr == EVR_IS && value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
                return contentError(where, "IS value " + std::to_string(n) + " is out of range");
            // Integers are written from their 64-bit form, because a detour through double would
            // lose digits above 2^53.
            one = value.is_number_float() ? jsontext::decimalText(value.get<double>())
                                          : (value.is_number_unsigned() ? std::to_string(value.get<uint64_t>())
                                                                        : std::to_string(value.get<int64_t>()));
        } else if (evr == EVR_PN && value.is_object() && standard) {
            std::string groups[3];
            static constexpr const char* kGroups[] = {"Alphabetic", "Ideographic", "Phonetic"};
            // The groups may come in any order; each is stored at its fixed place, and names other
            // than the three are refused.
            for (const auto& [name, group] : value.items()) {
                int index = -1;
                for (int g = 0; g < 3; ++g)
                    if (name == kGroups[g]) index = g;
                if (index < 0) return contentError(where, "unexpected person name group \"" + name + "\"");
                if (!group.is_string()) return contentError(where, "person name group \"" + name + "\" must be a string");
                groups[index] = group.get<std::string>();
            }
            one = groups[0];
            // An empty group in the middle still needs its "=", while empty groups at the end are
            // left off. Alphabetic "A" with Phonetic "P" gives "A==P": the first line adds "=" and
            // an empty group, the second "=P". Alphabetic alone stays "A".
            if (!groups[1].empty() || !groups[2].empty()) one += "=" + groups[1];
            if (!groups[2].empty()) one += "=" + groups[2];
        } else {
            const char* expected = evr == EVR_PN ? (standard ? "an object of name groups" : "a string")
                                   : (evr == EVR_IS || evr == EVR_DS) ? "a number"
                                                                      : "a string";
            return contentError(where, "value " + std::to_string(n) + " of VR " + DcmVrType(evr).vrName() +
                                           " must be " + expected + ", found " + typeName(value));
        }
        // Stored, the backslash would act as a separator and make two values of one. Several
        // values have to be given as an array, in the plain spelling as well.
        if (!singleValued(evr) && one.find('\\') != std::string::npos)
            return contentError(where, "value " + std::to_string(n) + " holds a backslash");
        // Stored, a NUL would cut the value and other control characters
        // would change what the entry says: refused, never kept or lost.
        const int control = forbiddenControlCharacter(evr, one);
        if (control >= 0) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", unsigned(control));
            return contentError(where, "value " + std::to_string(n) + " holds the control character " + code +
                                           ", which VR " + DcmVrType(evr).vrName() + " does not allow");
        }
        text += one;
    }
    Condition cond = element.putString(text.data(), text.size());
    return cond.good() ? cond : contentError(where, cond.text());
}

// Converts only what T can hold and leaves `out` alone otherwise. For int16_t, 40000 fails against
// 32767 in the first branch; for uint16_t, -1 fails against 0 in the second. Floating-point
// numbers are refused, even 3.0. The second branch casts the limits of T to int64_t, so T may be
// at most 32 bits wide if it is unsigned.
template <class T>
bool integerIn(const json& value, T& out) {
    // Must come first: is_number_integer() is also true for unsigned numbers, and values above
    // INT64_MAX would turn negative when read as int64_t.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > uint64_t(std::numeric_limits<T>::max())) return false;
        out = T(v);
        return true;
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max())) return false;
        out = T(v);
        return true;
    }
    return false;
}

template <class T>
Condition collectNumbers(const json& values, std::vector<T>& out, const char* vrName, const std::string& where) {
    for (size_t n = 0; n < values.size(); ++n) {
        const json& value = values[n];
        T v{};
        // Chosen at compile time, so integerIn() is not instantiated for float and double. Whole
        // numbers are accepted here too, and for FL the double is narrowed to float.
        if constexpr (std::is_floating_point_v<T>) {
            if (!value.is_number())
                return contentError(where, "value " + std::to_string(n) + " of VR " + vrName +
                                               " must be a number, found " + typeName(value));
            v = T(value.get<double>());
        } else if (!integerIn(value, v)) {
            return contentError(where, "value " + std::to_string(n) + " of VR " + vrName + " must be an integer from " +
                                           std::to_string(std::numeric_limits<T>::min()) + " to " +
                                           std::to_string(std::numeric_limits<T>::max()) + ", found " +
                                           (value.is_number() ? value.dump() : typeName(value)));
        }
        out.push_back(v);
    }
    return EC_Normal;
}

// Collects all numbers before the setter runs, so one bad value leaves the element without any. An
// empty array calls the setter with count 0 and a pointer that may be null. T must be the setter's
// own value type, which the calls in putNumbers() spell out.
template <class T>
Condition putArray(DcmElement& element, Condition (DcmElement::*put)(const T*, uint32_t), const json& values,
                   const char* vrName, const std::string& where) {
    std::vector<T> numbers;
    Condition cond = collectNumbers(values, numbers, vrName, where);
    if (cond.bad()) return cond;
    cond = (element.*put)(numbers.data(), uint32_t(numbers.size()));
    return cond.good() ? cond : contentError(where, cond.text());
}

Condition Reader::putNumbers(DcmElement& element, DcmEVR evr, const json& values, const std::string& where) {
    const char* vrName = DcmVrType(evr).vrName();
    // Text, tags, sequences and binary data have been sent elsewhere by now. A VR added to
    // vrFromName() that is none of these needs its own case here, or its values are refused by the
    // default.
    switch (evr) {
        case EVR_US: return putArray<uint16_t>(element, &DcmElement::putUint16Values, values, vrName, where);
        case EVR_SS: return putArray<int16_t>(element, &DcmElement::putSint16Values, values, vrName, where);
        case EVR_UL: return putArray<uint32_t>(element, &DcmElement::putUint32Values, values, vrName, where);
        case EVR_SL: return putArray<int32_t>(element, &DcmElement::putSint32Values, values, vrName, where);
        case EVR_FL: return putArray<float>(element, &DcmElement::putFloat32Values, values, vrName, where);
        case EVR_FD: return putArray<double>(element, &DcmElement::putFloat64Values, values, vrName, where);
        default: return contentError(where, "VR " + std::string(vrName) + " cannot be read from JSON");
    }
}

// Unlike text and numbers, tags are stored one at a time at their index, so when a later value is
// bad the earlier ones are already in the element.
Condition Reader::putTags(DcmElement& element, const json& values, const std::string& where) {
    for (size_t n = 0; n < values.size(); ++n) {
        DcmTagId tag;
        const json& value = values[n];
        bool ok = false;
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            if (text.size() == 8 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                const unsigned long number = std::strtoul(text.c_str(), nullptr, 16);
                tag = DcmTagId(uint16_t(number >> 16), uint16_t(number & 0xffff));
                ok = true;
            } else {
                // An AT value may also be given as a keyword, in both spellings: "PatientName"
                // stands for (0010,0010).
                ok = lookupKeyword(text, tag);
            }
        }
        if (!ok) return contentError(where, "value " + std::to_string(n) + " of VR AT must be a tag \"GGGGEEEE\"");
        Condition cond = element.putTagKeyAt(tag, uint32_t(n));
        if (cond.bad()) return contentError(where, cond.text());
    }
    return EC_Normal;
}

Condition Reader::putItems(DcmSequenceOfItems& sequence, const json& values, const std::string& where,
                           uint32_t depth) {
    if (!values.is_array())
        return contentError(where, std::string("a sequence must be an array of objects, found ") + typeName(values));
    for (size_t n = 0; n < values.size(); ++n) {
        auto* item = new (std::nothrow) DcmItem();
        if (item == nullptr) return EC_MemoryExhausted;
        // The item is appended while still empty, so the sequence owns it before reading starts.
        // If readItem() fails, nothing has to be freed here and the partly read item stays in the
        // sequence. Only a failed append leaves the item to be deleted here.
        Condition cond = sequence.append(item);
        if (cond.bad()) {
            delete item;
            return contentError(where, cond.text());
        }
        // The index goes into the path and the depth grows by one, which is what the limit in
        // readItem() counts. A null or any other value that is no object is refused there.
        cond = readItem(values[n], *item, where + "[" + std::to_string(n) + "]", depth + 1);
        if (cond.bad()) return cond;
    }
    return EC_Normal;
}

Condition Reader::putBinary(DcmElement& element, DcmEVR evr, const json& text, const std::string& where) {
    if (!text.is_string()) return contentError(where, std::string("binary values must be base64 text, found ") + typeName(text));
    std::vector<uint8_t> bytes;
    if (!base64Decode(text.get_ref<const std::string&>(), bytes)) return contentError(where, "invalid base64");
    Condition cond = EC_Normal;
    if (evr == EVR_OW) {
        if (bytes.size() % 2 != 0) return contentError(where, "OW needs an even number of bytes");
        std::vector<uint16_t> words(bytes.size() / 2);
        // The bytes are taken as little endian on any machine: 0x34, 0x12 gives the word 0x1234.
        // The shift binds tighter than the "|", so only the second byte is moved up.
        for (size_t n = 0; n < words.size(); ++n) words[n] = uint16_t(bytes[2 * n] | bytes[2 * n + 1] << 8);
        cond = element.putUint16Values(words.data(), uint32_t(words.size()));
    } else {
        // The other binary VRs take the bytes as they are, and the even-count rule above is not
        // applied to them.
        cond = element.putUint8Values(bytes.data(), uint32_t(bytes.size()));
    }
    return cond.good() ? cond : contentError(where, cond.text());
}

// Line and column (from 1) of the byte offset.
void lineAndColumn(std::string_view text, size_t offset, size_t& line, size_t& column) {
    line = 1;
    column = 1;
    for (size_t n = 0; n < offset && n < text.size(); ++n) {
        if (text[n] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
}

// Watches the parser for a member given twice in one object, which the
// parsed document would hold only once (the last): the first such member
// and where it is.
class DuplicateMembers {
public:
    // Keeps a stack with one frame for each open object or array. It always returns true, because
    // false would make the parser drop the value. A duplicate is only noted and parsing goes on,
    // so a syntax error further on is reported in preference to it.
    bool operator()(int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: enter(false); break;
            case json::parse_event_t::array_start: enter(true); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case json::parse_event_t::key: {
                if (frames_.empty() || !parsed.is_string()) break;
                Frame& object = frames_.back();
                object.key = parsed.get_ref<const std::string&>();
                // found_ is tested first, so the first duplicate stays recorded and no more keys
                // are collected after it.
                if (!found_ && !object.keys.insert(object.key).second) {
                    found_ = true;
                    where_ = path();
                    member_ = object.key;
                }
                break;
            }
            // This event comes for plain values only; objects and arrays are counted by enter()
            // when they start.
            case json::parse_event_t::value: countChild(); break;
        }
        return true;
    }

    bool found() const { return found_; }
    Condition problem() const {
        return contentError(where_, "member \"" + member_ + "\" is given twice");
    }

private:
    struct Frame {
        bool array = false;
        size_t count = 0;            // array: the elements begun
        std::string key;             // object: the member being read
        std::set<std::string> keys;  // object: the members read
    };
    void countChild() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().count;
    }
    // The new object or array is counted before its frame is pushed, since it is an element of the
    // enclosing array. In the reverse order it would count itself.
    void enter(bool array) {
        countChild();
        frames_.emplace_back();
        frames_.back().array = array;
    }
    // The members and indices leading to the innermost object.
    std::string path() const {
        std::string text;
        for (size_t n = 0; n + 1 < frames_.size(); ++n) {
            const Frame& frame = frames_[n];
            if (frame.array)
                text += "[" + std::to_string(frame.count - 1) + "]";
            else
                text += (text.empty() ? "" : ".") + frame.key;
        }
        return text;
    }

    std::vector<Frame> frames_;
    bool found_ = false;
    std::string where_;
    std::string member_;
};

Condition parseText(std::string_view text, json& document) {
    if (text.size() > kMaxJsonTextBytes)
        return makeConditionF(kModuleData, kDataJsonSyntaxCode, ConditionStatus::Error,
                              "JSON text longer than %zu bytes", kMaxJsonTextBytes);
    DuplicateMembers duplicates;
    try {
        // The parser takes its callback by value. Without std::ref a copy would do the recording,
        // and `duplicates` would stay empty.
        document = json::parse(text.begin(), text.end(), std::ref(duplicates));
        // Reported with the content code and not the syntax code, because a repeated member is
        // still well-formed JSON.
        if (duplicates.found()) return duplicates.problem();
    } catch (const json::parse_error& error) {
        // The library counts the offending byte itself; report where it is.
        size_t line = 0, column = 0;
        lineAndColumn(text, error.byte > 0 ? error.byte - 1 : 0, line, column);
        std::string what = error.what();
        // The library's text begins with its own tag and position, which would repeat the line and
        // column given here; only what follows the ": " after "column" is kept. If "column" does
        // not occur, the search starts at npos, finds nothing, and the whole text is used.
        const size_t detail = what.find(": ", what.find("column"));
        what = detail == std::string::npos ? what : what.substr(detail + 2);
        return makeConditionF(kModuleData, kDataJsonSyntaxCode, ConditionStatus::Error,
                              "invalid JSON at line %zu, column %zu: %s", line, column, what.c_str());
    }
    return EC_Normal;
}

}  // namespace

// Syntax errors come back from parseText() as a condition; the handlers here turn the library's
// other exceptions and failed allocations into conditions too.
Condition readJsonDataset(std::string_view text, DcmItem& dataset) {
    try {
        json document;
        Condition cond = parseText(text, document);
        if (cond.bad()) return cond;
        return Reader().readItem(document, dataset, "", 0);
    } catch (const json::exception& error) {
        return contentError("", error.what());
    } catch (const std::bad_alloc&) {
        return EC_MemoryExhausted;
    }
}

// New datasets are added behind those already in the vector. If one fails it is discarded, but the
// ones read before it stay in the vector. An empty array succeeds and adds nothing.
Condition readJsonDatasets(std::string_view text, std::vector<std::unique_ptr<DcmDataset>>& datasets) {
    try {
        json document;
        Condition cond = parseText(text, document);
        if (cond.bad()) return cond;
        // Anything but an array is wrapped, so one loop serves both forms; a bare number gets
        // through here and is refused by readItem().
        if (!document.is_array()) document = json::array({std::move(document)});
        for (size_t n = 0; n < document.size(); ++n) {
            auto dataset = std::make_unique<DcmDataset>();
            // The index starts the path only when there are several datasets, as in
            // "[1].PatientName"; for a single one it would say nothing.
            cond = Reader().readItem(document[n], *dataset, document.size() > 1 ? "[" + std::to_string(n) + "]" : "", 0);
            if (cond.bad()) return cond;
            datasets.push_back(std::move(dataset));
        }
        return EC_Normal;
    } catch (const json::exception& error) {
        return contentError("", error.what());
    } catch (const std::bad_alloc&) {
        return EC_MemoryExhausted;
    }
}

Condition readJsonFile(const char* path, DcmItem& dataset) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return makeConditionF(kModuleData, kDataJsonSyntaxCode, ConditionStatus::Error, "cannot open %s: %s", path,
                              std::strerror(errno));
    std::string text;
    char buffer[65536];
    // A short last block makes read() fail but still leaves its bytes in gcount(). For 100000
    // bytes the rounds bring 65536 and 34464, and the third brings none and ends the loop; testing
    // read() alone would lose the 34464.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, size_t(file.gcount()));
        // Checked in each round, so a file that is far too long is given up at most one buffer
        // past the limit instead of being held in memory whole.
        if (text.size() > kMaxJsonTextBytes)
            return makeConditionF(kModuleData, kDataJsonSyntaxCode, ConditionStatus::Error,
                                  "%s is longer than %zu bytes", path, kMaxJsonTextBytes);
    }
    // The end of the file sets the fail bit as well, so only bad() tells a read error from a
    // normal end.
    if (file.bad())
        return makeConditionF(kModuleData, kDataJsonSyntaxCode, ConditionStatus::Error, "cannot read %s", path);
    return readJsonDataset(text, dataset);
}
