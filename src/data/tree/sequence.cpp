/*
 * Keeps a sequence's children in items_ and carries out tree operations by delegating to that list
 * or to the shared walk, search and error helpers. Most operations record their outcome in
 * lastStatus_, so a query such as itemAt() also changes the object. Edits work through the list's
 * current position: they place it first and then insert or unlink there, while loops use at() and
 * leave it alone. Children may be objects other than DcmItem, which is why the item accessors
 * check the type before handing one out.
 */
#include "data/tree/sequence.h"

#include <cstdio>

#include "data/codec/codec.h"
#include "data/tree/dataset.h"
#include "data/file/dir_record.h"
#include "data/tree/element_factory.h"
#include "foundation/console.h"

namespace {

constexpr DcmTagId kSequenceDelimitationKey(0xfffe, 0xe0dd);

}  // namespace

DcmSequenceOfItems::DcmSequenceOfItems(const DcmTag& tag, uint32_t length)
    : DcmElement(tag, length), items_(arena()) {}

// The new list takes the arena of this object, not that of `other`, so the base must be
// constructed first. currentItemDone_ is not copied and starts at its default, true.
DcmSequenceOfItems::DcmSequenceOfItems(const DcmSequenceOfItems& other)
    : DcmElement(other), items_(arena()), startPosition_(other.startPosition_), depth_(other.depth_) {
    for (uint32_t i = 0; i < other.items_.count(); ++i) {
        const DcmObject& member = *other.items_.at(i);
        DcmObject* copy = copySequenceMember(member);
        if (!copy) {
            errorLine("Error: DcmSequenceOfItems(): Element(" + codec::shortKey(member.tag().key()) +
                             ") found, which was not an Item");
            // The empty item keeps the tag and the place of the member it stands for, so later
            // items have the same index in the copy as in the source.
            copy = new DcmItem(member.tag(), 0);
        }
        items_.append(copy);
    }
    // Each append made its item current; the copy must start without a position left over from
    // being built.
    items_.setCurrent(DcmObjectList::kNone);
}

DcmSequenceOfItems::~DcmSequenceOfItems() { deleteItems(); }

// The list never deletes what it points to, so the destructor and clear() both rely on this call.
// Item pointers obtained earlier dangle afterwards.
void DcmSequenceOfItems::deleteItems() { items_.deleteAll(); }

DcmObject* DcmSequenceOfItems::nextChild(const DcmObject* previous) { return items_.after(previous); }

void DcmSequenceOfItems::beginTransfer() {
    DcmElement::beginTransfer();
    startPosition_ = 0;
    currentItemDone_ = true;
    items_.beginTransferAll();
}

void DcmSequenceOfItems::endTransfer() {
    DcmElement::endTransfer();
    items_.endTransferAll();
}

// The extra 8 bytes are the sequence delimitation: a 4-byte tag and a 4-byte length. If the
// children sum to 100 and the header takes 12, the result is 120 for undefined length and 112 for
// explicit length.
uint32_t DcmSequenceOfItems::encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return valueLength(xfer, lengthEncoding) + TransferSyntaxInfo(xfer).tagHeaderSize(EVR_SQ) +
           (lengthEncoding == LengthEncoding::UndefinedLength ? 8 : 0);
}

uint32_t DcmSequenceOfItems::valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return items_.encodedSizeSum(xfer, lengthEncoding);
}

// The target is tested before the children, so even an empty sequence refuses Unknown.
bool DcmSequenceOfItems::canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) {
    return newXfer != TransferSyntaxId::Unknown && items_.allCanEncodeIn(newXfer, oldXfer);
}

bool DcmSequenceOfItems::isSignable() const { return DcmElement::isSignable() && !containsUnknownVR(); }

bool DcmSequenceOfItems::containsUnknownVR() const {
    return items_.anyContainsUnknownVR();
}

Condition DcmSequenceOfItems::clear() {
    deleteItems();
    length_ = 0;
    return lastStatus_ = EC_Normal;
}

Condition DcmSequenceOfItems::verify(bool autocorrect) {
    lastStatus_ = items_.verifyAll(autocorrect) ? EC_Normal : EC_CorruptedData;
    // This runs whether or not the children verified. The stored length covers the children only,
    // without this sequence's own header and delimitation.
    if (autocorrect) length_ = valueLength(TransferSyntaxId::LittleEndianImplicit, LengthEncoding::UndefinedLength);
    return lastStatus_;
}

Condition DcmSequenceOfItems::nextInTree(DcmSearchStack& stack, bool intoSub) {
    return lastStatus_ = walkTree(stack, intoSub);
}

Condition DcmSequenceOfItems::findTag(DcmTagId key, DcmSearchStack& stack, SearchMode searchMode,
                                      bool searchIntoSub) {
    // The child search is passed as a callback that calls the virtual findInChildren(), so a
    // subclass can replace that part alone.
    return lastStatus_ = findTagBelow(*this, key, stack, searchMode, searchIntoSub,
                                      [&] { return findInChildren(key, stack, searchIntoSub); });
}

Condition DcmSequenceOfItems::findInChildren(DcmTagId key, DcmSearchStack& stack, bool searchIntoSub) {
    return findInChildList(items_, key, stack, searchIntoSub);
}

Condition DcmSequenceOfItems::collectErrors(DcmSearchStack& stack) {
    return collectChildErrors(*this, lastStatus_, items_, stack);
}

Condition DcmSequenceOfItems::loadValues() {
    return lastStatus_ = items_.loadValuesAll();
}

// A failing item does not stop the pass: the remaining items are still processed and the last
// failure is returned. If items 0 and 2 fail, the caller sees the condition of item 2. Children
// that are not items are skipped, and this sequence's lastStatus_ stays as it was.
Condition DcmSequenceOfItems::computeGroupLengthAndPadding(GroupLengthMode groupLengthMode, PaddingMode paddingMode,
                                                           TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                                           uint32_t padLength, uint32_t subPadLength,
                                                           uint32_t instanceLength) {
    Condition result = EC_Normal;
    for (uint32_t i = 0; i < items_.count(); ++i) {
        auto* item = dynamic_cast<DcmItem*>(items_.at(i));
        if (!item) continue;
        Condition done = item->computeGroupLengthAndPadding(groupLengthMode, paddingMode, xfer, lengthEncoding,
                                                            padLength, subPadLength, instanceLength);
        if (done != EC_Normal) result = done;
    }
    return result;
}

uint32_t DcmSequenceOfItems::itemCount() const { return items_.count(); }

Condition DcmSequenceOfItems::prepend(DcmItem* item) {
    if (!item) return lastStatus_ = EC_IllegalCall;
    items_.prepend(item);
    return lastStatus_ = EC_Normal;
}

// With items A, B, C and position 1, the new item gets index 2, or index 1 when `before` is set;
// position 7 gives index 3 either way.
Condition DcmSequenceOfItems::insert(DcmItem* item, uint32_t position, bool before) {
    if (!item) return lastStatus_ = EC_IllegalCall;
    // A position past the end leaves no current item: the list appends.
    items_.seekTo(position);
    items_.insert(item, before ? ListPosition::Previous : ListPosition::Next);
    return lastStatus_ = EC_Normal;
}

Condition DcmSequenceOfItems::append(DcmItem* item) {
    if (!item) return lastStatus_ = EC_IllegalCall;
    items_.append(item);
    return lastStatus_ = EC_Normal;
}

// A child that is not an item gives the same answer as an index past the end: null and
// EC_IllegalCall.
DcmItem* DcmSequenceOfItems::itemAt(uint32_t n) {
    auto* item = dynamic_cast<DcmItem*>(items_.at(n));
    lastStatus_ = item ? EC_Normal : EC_IllegalCall;
    return item;
}

DcmItem* DcmSequenceOfItems::remove(DcmItem* item) {
    const size_t index = items_.indexOf(item);
    // indexOf() reports an absent object as count(), so the range test also catches items that
    // belong elsewhere.
    if (!item || index >= items_.count()) {
        lastStatus_ = EC_IllegalCall;
        return nullptr;
    }
    return remove(uint32_t(index));
}

DcmItem* DcmSequenceOfItems::remove(uint32_t n) {
    if (n >= items_.count()) {
        lastStatus_ = EC_IllegalCall;
        return nullptr;
    }
    // The type is checked before anything is unlinked, so a child that is not an item stays in the
    // list. The static_cast below depends on this check.
    if (!dynamic_cast<DcmItem*>(items_.at(n))) {
        lastStatus_ = EC_IllegalCall;
        return nullptr;
    }
    // The list unlinks only its current node, so that has to be placed on n first. Afterwards the
    // following item is current.
    items_.setCurrent(n);
    lastStatus_ = EC_Normal;
    return static_cast<DcmItem*>(items_.remove());
}

void DcmSequenceOfItems::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                               uint32_t* pixelCounter) {
    const bool undefined = length_ == kUndefinedLength;
    char info[80];
    std::snprintf(info, sizeof info, "(%s #=%ld)",
                  undefined ? "Sequence with undefined length" : "Sequence with explicit Length",
                  long(items_.count()));
    printLine(out, showFullData, level, info);
    for (uint32_t i = 0; i < items_.count(); ++i)
        items_.at(i)->print(out, showFullData, level + 1, pixelFileName, pixelCounter);
    // The closing line appears for both kinds of length, since it marks the end of the nested
    // lines in the dump; only its wording tells whether the length was undefined.
    printLine(out, showFullData, level, DcmTag(kSequenceDelimitationKey), 0,
              undefined ? "(SequenceDelimitationItem)" : "(SequenceDelimitationItem for re-enc.)");
}
