/*
 * Parses textual keys such as NAME, (gggg,eeee) or SEQ[1].NAME=value and applies them to a
 * dataset. parseKey() cuts off the value, splits the path at dots, resolves each segment through
 * the keyword table or as a hexadecimal tag, and checks that the steps fit together. applyKey()
 * then walks the resulting steps down from the dataset, creating missing elements and items on the
 * way, and stores the value in the last element. Both report problems as conditions that quote the
 * offending text.
 */
#include "data/tree/key_path.h"

#include <cctype>

#include "data/dictionary/keyword.h"
#include "data/tree/element_factory.h"
#include "data/tree/item.h"
#include "data/tree/sequence.h"
#include "foundation/condition_codes.h"

namespace {

Condition keyError(const std::string& message) {
    return makeCondition(kModuleData, kDataKeySyntaxCode, ConditionStatus::Error, message);
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Takes exactly four digits, which therefore fit 16 bits, and leaves value untouched on failure.
// For "7fe0" the result runs 7, 127, 2046, 32736.
bool parseHex4(std::string_view text, uint16_t& value) {
    if (text.size() != 4) return false;
    uint16_t result = 0;
    for (char c : text) {
        // The cast is needed because isdigit() is undefined for negative values, which a plain
        // char above 127 can have.
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0) return false;
        result = uint16_t(result * 16 + digit);
    }
    value = result;
    return true;
}

// A comma anywhere is enough, so a mistyped tag such as "00zz,0010" is reported as a bad tag
// instead of an unknown keyword.
bool looksLikeTag(std::string_view name) {
    return !name.empty() && (name.front() == '(' || name.find(',') != std::string_view::npos);
}

// "(gggg,eeee)" or "gggg,eeee".
bool parseTagText(std::string_view name, DcmTagId& tag) {
    // Reads the first character unchecked: the name must not be empty, which looksLikeTag() has
    // made sure of.
    if (name.front() == '(') {
        if (name.size() != 11 || name.back() != ')') return false;
        name = name.substr(1, 9);
    }
    uint16_t group = 0, element = 0;
    if (name.size() != 9 || name[4] != ',' || !parseHex4(name.substr(0, 4), group) ||
        !parseHex4(name.substr(5, 4), element))
        return false;
    tag = DcmTagId(group, element);
    return true;
}

// One path segment: NAME or NAME[index].
Condition parseSegment(std::string_view segment, DcmKeyStep& step) {
    std::string_view name = segment;
    const size_t open = segment.find('[');
    if (open != std::string_view::npos) {
        // Also protects the subtraction below: for "A[" the digit count would be 2 - 1 - 2 and
        // wrap around. For "A[2]" it is 4 - 1 - 2, one digit.
        if (segment.back() != ']')
            return keyError("bad item index in " + quoted(segment) + ": expected [number] at the end");
        name = segment.substr(0, open);
        const std::string_view digits = segment.substr(open + 1, segment.size() - open - 2);
        // Five digits reach at most 99999, so the sum in the loop can't overflow before it is
        // compared with the limit.
        if (digits.empty() || digits.size() > 5)
            return keyError("bad item index in " + quoted(segment) + ": expected 0.." +
                            std::to_string(kMaxKeyItemIndex));
        int32_t index = 0;
        for (char c : digits) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return keyError("bad item index in " + quoted(segment) + ": expected 0.." +
                                std::to_string(kMaxKeyItemIndex));
            index = index * 10 + (c - '0');
        }
        if (index > kMaxKeyItemIndex)
            return keyError("bad item index in " + quoted(segment) + ": expected 0.." +
                            std::to_string(kMaxKeyItemIndex));
        step.item = index;
    }
    return parseTagName(name, step.tag);
}

}  // namespace

Condition parseTagName(std::string_view name, DcmTag& tag) {
    if (name.empty()) return keyError("empty attribute name");
    DcmTagId key;
    if (looksLikeTag(name)) {
        if (!parseTagText(name, key)) return keyError("bad tag " + quoted(name) + ": expected (gggg,eeee) or gggg,eeee");
    } else if (!lookupKeyword(name, key)) {
        return keyError("unknown keyword " + quoted(name));
    }
    tag = DcmTag(key);
    // A tag built from a key alone takes its VR from the dictionary. Without a VR no element could
    // be created for it later, so it is refused while the text is still at hand.
    if (tag.condition().bad())
        return keyError("tag " + key.toString() + " is not in the dictionary, so its VR is unknown");
    if (tag.evr() == EVR_na) return keyError(key.toString() + " is not an attribute");
    return EC_Normal;
}

std::string DcmKey::toString() const {
    std::string text;
    for (const DcmKeyStep& step : path) {
        if (!text.empty()) text += '.';
        // Tags without a keyword are written in numeric form. Since parseKey() fills in item 0 for
        // inner steps, "SEQ.NAME" comes back as "SEQ[0].NAME".
        const char* keyword = keywordOf(step.tag.key());
        text += keyword != nullptr ? std::string(keyword) : step.tag.key().toString();
        if (step.item >= 0) text += "[" + std::to_string(step.item) + "]";
    }
    if (hasValue) text += "=" + value;
    return text;
}

Condition parseKey(std::string_view text, DcmKey& key, const DcmItemShorthand* shorthand) {
    key = DcmKey();
    std::string_view name = text;
    // The first equals sign ends the path, so "A=b=c" has the value "b=c", and dots in a value
    // such as "A=1.2" don't split anything. "A=" has an empty value, which is different from "A"
    // with none.
    const size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
        name = text.substr(0, equals);
        key.hasValue = true;
        key.value.assign(text.substr(equals + 1));
    }
    if (name.empty()) return keyError("key " + quoted(text) + " names no attribute");
    size_t start = 0;
    for (;;) {
        const size_t dot = name.find('.', start);
        const std::string_view segment = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Catches leading, doubled and trailing dots: after "A." start equals the size of the
        // name, where substr() still answers with an empty view.
        if (segment.empty()) return keyError("key " + quoted(text) + " has an empty path segment");
        DcmKeyStep step;
        Condition cond = parseSegment(segment, step);
        if (cond.bad()) return cond;
        key.path.push_back(step);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (size_t n = 0; n + 1 < key.path.size(); ++n) {
        DcmKeyStep& step = key.path[n];
        if (step.tag.evr() != EVR_SQ)
            return keyError("key " + quoted(text) + ": " + step.tag.key().toString() + " " + step.tag.tagName() +
                            " is not a sequence");
        // An inner sequence without an index means its first item. The last step keeps a negative
        // item, which applyKey() reads as the sequence itself.
        if (step.item < 0) step.item = 0;
    }
    DcmKeyStep& last = key.path.back();
    if (last.item >= 0 && last.tag.evr() != EVR_SQ)
        return keyError("key " + quoted(text) + ": " + last.tag.key().toString() + " " + last.tag.tagName() +
                        " is not a sequence");
    // "SEQ=" is let through, and applyKey() treats it like "SEQ".
    if (last.tag.evr() == EVR_SQ && key.hasValue && !key.value.empty())
        return keyError("key " + quoted(text) + ": a sequence takes no value");
    // A lone attribute that belongs in the shorthand's sequence is moved into item 0 of it, so
    // "NAME" acts like "SEQ[0].NAME". Longer paths and indexed steps are taken literally.
    if (shorthand != nullptr && key.path.size() == 1 && last.item < 0 && shorthand->belongsInItem(last.tag.key())) {
        DcmKeyStep sequence;
        sequence.tag = DcmTag(shorthand->sequence);
        sequence.item = 0;
        // The insertion invalidates the references into path, so last must not be used after it.
        key.path.insert(key.path.begin(), sequence);
    }
    return EC_Normal;
}

namespace {

DcmElement* findChild(DcmItem& item, DcmTagId tag) {
    for (uint32_t n = 0; n < item.childCount(); ++n) {
        DcmElement* element = item.child(n);
        if (element->tag().key() == tag) return element;
        if (element->tag().key() > tag) break;  // kept sorted by tag
    }
    return nullptr;
}

// The element for `tag` in `item`, created with the dictionary's VR when
// it is missing.
Condition obtainElement(DcmItem& item, const DcmTag& tag, DcmElement*& element) {
    element = findChild(item, tag.key());
    if (element != nullptr) return EC_Normal;
    // Length 0 marks a new, empty value; as it is not the undefined length, no raw VR is turned
    // into a sequence here.
    Condition cond = newElementForTag(element, tag, 0);
    if (cond.bad()) return cond;
    // The factory answers "Normal" with null when memory ran out, so the condition alone isn't
    // enough.
    if (element == nullptr) return EC_MemoryExhausted;
    cond = item.insert(element);
    if (cond.bad()) {
        // A refused insertion leaves ownership here, so the element has to be freed.
        delete element;
        element = nullptr;
    }
    return cond;
}

// Item `index` of `sequence`, appended when it is the next one.
Condition obtainItem(DcmSequenceOfItems& sequence, int32_t index, const DcmKey& key, DcmItem*& item) {
    const uint32_t count = sequence.itemCount();
    if (uint32_t(index) < count) {
        item = sequence.itemAt(uint32_t(index));
        return EC_Normal;
    }
    if (uint32_t(index) > count)
        return keyError("key '" + key.toString() + "': item " + std::to_string(index) + " of " +
                        sequence.tag().key().toString() + " would leave a gap (it has " + std::to_string(count) +
                        (count == 1 ? " item)" : " items)"));
    item = new (std::nothrow) DcmItem();
    if (item == nullptr) return EC_MemoryExhausted;
    Condition cond = sequence.append(item);
    if (cond.bad()) {
        delete item;
        item = nullptr;
    }
    return cond;
}

}  // namespace

// For "SEQ[0].NAME=x" the first round finds or creates SEQ and its item 0 and makes that item
// current; the second finds or creates NAME there and sets x. Changes are made step by step, so
// what earlier steps created remains when a later one fails.
Condition applyKey(DcmItem& dataset, const DcmKey& key) {
    if (key.path.empty()) return keyError("empty key");
    DcmItem* item = &dataset;
    for (size_t n = 0; n < key.path.size(); ++n) {
        const DcmKeyStep& step = key.path[n];
        DcmElement* element = nullptr;
        Condition cond = obtainElement(*item, step.tag, element);
        if (cond.bad()) return cond;
        const bool last = n + 1 == key.path.size();
        if (step.tag.evr() == EVR_SQ || step.item >= 0) {
            // The element may have been in the dataset already under another class, for instance
            // as a raw value, so the dictionary's SQ doesn't prove that it is a sequence.
            auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element);
            if (sequence == nullptr)
                return keyError("key '" + key.toString() + "': " + step.tag.key().toString() +
                                " is in the dataset but not as a sequence");
            if (step.item < 0) return EC_Normal;  // the sequence itself, as a return key
            cond = obtainItem(*sequence, step.item, key, item);
            if (cond.bad()) return cond;
            continue;
        }
        // parseKey() already rejects such paths; this covers a DcmKey put together in another way.
        if (!last) return keyError("key '" + key.toString() + "': " + step.tag.key().toString() + " is not a sequence");
        if (!key.hasValue) return EC_Normal;  // a return key keeps a value already there
        cond = element->putString(key.value.data(), key.value.size());
        if (cond.bad())
            return keyError("key '" + key.toString() + "': the value does not fit " +
                            std::string(DcmVrType(step.tag.evr()).vrName()).substr(0, 2) + " (" + cond.text() + ")");
    }
    // Reached when the last step names an item, as in "SEQ[0]": making sure that the item exists
    // was the whole task.
    return EC_Normal;
}
