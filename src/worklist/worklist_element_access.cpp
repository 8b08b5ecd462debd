#include "worklist/worklist_element_access.h"

#include "data/values/string_base.h"

namespace worklist {

DcmElement* findChild(DcmItem& item, DcmTagId key) {
    // A linear walk: worklist items hold a few dozen elements, and it finds
    // the first of duplicated keys as a tree search would, without the
    // search stack's allocation.
    const uint32_t count = item.childCount();
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* element = item.child(n);
        if (element != nullptr && element->tag().key() == key) return element;
    }
    return nullptr;
}

DcmSequenceOfItems* findChildSequence(DcmItem& item, DcmTagId key) {
    DcmElement* element = findChild(item, key);
    if (element == nullptr || !isSequence(*element)) return nullptr;
    return static_cast<DcmSequenceOfItems*>(element);
}

DcmElement* ChildCursor::find(DcmTagId key) {
    uint32_t n = next_;
    if (n > 0) {
        // Only while the element before the start is smaller can none of
        // the skipped ones have the key.
        DcmElement* before = item_.child(n - 1);
        if (before == nullptr || !(before->tag().key() < key)) n = 0;
    }
    for (; n < count_; ++n) {
        DcmElement* element = item_.child(n);
        if (element == nullptr) continue;
        const DcmTagId here = element->tag().key();
        if (here == key) {
            next_ = n + 1;
            return element;
        }
        if (key < here) break;
    }
    next_ = n;
    return nullptr;
}

DcmSequenceOfItems* ChildCursor::findSequence(DcmTagId key) {
    DcmElement* element = find(key);
    if (element == nullptr || !isSequence(*element)) return nullptr;
    return static_cast<DcmSequenceOfItems*>(element);
}

std::string_view ChildCursor::text(DcmTagId key) {
    DcmElement* element = find(key);
    return element == nullptr ? std::string_view() : textValue(*element);
}

std::string_view textValue(DcmElement& element) {
    if (!element.tag().vr().isString() || isSequence(element)) return {};
    // Only the string classes hand out a text; asking another class would
    // only record a failure in it.
    if (!DcmVrType(element.ident()).isString()) return {};
    char* text = nullptr;
    if (element.getCString(text).bad() || text == nullptr) return {};
    // String classes know the length of the text they just handed out.
    return std::string_view(text, static_cast<DcmStringValue&>(element).textLength());
}

void settleTexts(DcmItem& item) {
    forEachChild(item, [](DcmElement& element) {
        if (isSequence(element)) {
            auto& sequence = static_cast<DcmSequenceOfItems&>(element);
            const uint32_t items = sequence.itemCount();
            for (uint32_t i = 0; i < items; ++i) {
                if (DcmItem* child = sequence.peekItem(i)) settleTexts(*child);
            }
        } else if (DcmVrType(element.ident()).isString()) {
            char* text = nullptr;
            (void)element.getCString(text);  // only the conversion is wanted
        }
        return true;
    });
}

std::string_view childTextValue(DcmItem& item, DcmTagId key) {
    DcmElement* element = findChild(item, key);
    return element == nullptr ? std::string_view() : textValue(*element);
}

bool hasValue(DcmElement& element) {
    return element.valueLength(TransferSyntaxId::LittleEndianImplicit, LengthEncoding::ExplicitLength) != 0;
}

bool holdsAnyValue(DcmElement& element) {
    if (!isSequence(element)) return hasValue(element);
    auto& sequence = static_cast<DcmSequenceOfItems&>(element);
    for (uint32_t i = 0; i < sequence.itemCount(); ++i) {
        DcmItem* item = sequence.itemAt(i);
        if (item != nullptr && !forEachChild(*item, [](DcmElement& inner) { return !holdsAnyValue(inner); }))
            return true;
    }
    return false;
}

bool isSequence(const DcmElement& element) {
    // Pixel sequences and file formats are sequence classes too, but never
    // the kind of sequence a query or worklist file speaks of.
    return element.ident() == EVR_SQ;
}

}  // namespace worklist
