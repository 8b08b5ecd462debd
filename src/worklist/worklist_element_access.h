// Reading values out of worklist files and queries the way matching and
// response building need them. Internal to the worklist layer.
#pragma once

#include <cstdint>
#include <string_view>

#include "data/tree/item.h"
#include "data/tree/sequence.h"

namespace worklist {

// The first direct child of `item` with the key (no search into
// sequences), or null.
DcmElement* findChild(DcmItem& item, DcmTagId key);

// Looks up several keys among the direct children of one item, each in one
// step forward from the last one found when the keys come in ascending
// order (as the elements of a query do): an item keeps its elements sorted
// by tag, so the walk finds what findChild finds. Keys out of order restart
// the walk from the first element. The item must not change meanwhile.
class ChildCursor {
public:
    explicit ChildCursor(DcmItem& item) : item_(item), count_(item.childCount()) {}

    // findChild(item, key).
    DcmElement* find(DcmTagId key);
    // findChildSequence(item, key).
    DcmSequenceOfItems* findSequence(DcmTagId key);
    // childTextValue(item, key).
    std::string_view text(DcmTagId key);

private:
    DcmItem& item_;
    uint32_t count_;
    // Every element before this one has a smaller key than the last key
    // looked up.
    uint32_t next_ = 0;
};

// The sequence with the key among the direct children, or null when there
// is none or the element there is no sequence.
DcmSequenceOfItems* findChildSequence(DcmItem& item, DcmTagId key);

// A view of the element's text when its VR is a text VR and it has a value;
// empty otherwise. Valid until the element changes.
std::string_view textValue(DcmElement& element);

// Puts the text of every string element of the tree into the form
// textValue hands out, so that reading them later changes nothing: a tree
// that several threads read at once is settled before it is shared.
void settleTexts(DcmItem& item);

// textValue of the direct child with the key; empty when absent.
std::string_view childTextValue(DcmItem& item, DcmTagId key);

// True when the element's value length is not 0 (a sequence with an empty
// item has a value).
bool hasValue(DcmElement& element);
// hasValue, and for a sequence whether any element of any of its items,
// at any depth, has a value: a sequence of empty items asks for itself.
bool holdsAnyValue(DcmElement& element);

// True for sequence elements (also those of other sequence classes).
bool isSequence(const DcmElement& element);

// The first item of a sequence, or null when it has none.
inline DcmItem* firstItem(DcmSequenceOfItems& sequence) {
    return sequence.itemCount() > 0 ? sequence.itemAt(0) : nullptr;
}

// Calls visit(element) for every direct child of the item, in order, until
// it answers false; answers false when it was stopped.
template <class Visit>
bool forEachChild(DcmItem& item, Visit visit) {
    const uint32_t count = item.childCount();
    for (uint32_t n = 0; n < count; ++n) {
        DcmElement* element = item.child(n);
        if (element != nullptr && !visit(*element)) return false;
    }
    return true;
}

}  // namespace worklist
