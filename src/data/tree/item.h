// DcmItem: an ordered set of elements, kept sorted by tag key. Items are
// the members of sequences; DcmDataset (dataset.h) is the top-level item.
//
// Reading walks the stream element by element (resumable at any byte, see
// object.h); writing walks the element list from its current position.
// Group length elements and dataset padding are maintained by
// computeGroupLengthAndPadding().
//
// Ownership: the item owns its elements. insert() takes ownership when it
// answers "Normal"; a refused element stays the caller's. remove() hands
// the element back to the caller. Sequences read from a stream are nested
// at most kMaxNestingDepth (sequence.h) levels deep.
// Threads: one thread at a time.
#pragma once

#include "data/tree/element.h"
#include "data/tree/object.h"
#include "data/tree/object_list.h"

// The tag of every item: (fffe,e000) with VR na.
DcmTag itemTag();

class DcmReadSelection;

class DcmItem : public DcmObject {
public:
    // Item tag (fffe,e000), VR na, length 0.
    DcmItem();
    // As built by the decoder, with the tag and length read.
    DcmItem(const DcmTag& tag, uint32_t length);
    // Deep copy (copyDcmObject of every element).
    DcmItem(const DcmItem& other);
    ~DcmItem() override;

    // DcmObject slots.
    DcmEVR ident() const override { return EVR_item; }
    bool isLeafNode() const override { return false; }
    DcmObject* nextChild(const DcmObject* previous) override;
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    void beginTransfer() override;
    void endTransfer() override;
    uint32_t valueMultiplicity() override { return 1; }
    // 8 + valueLength (+ 8 for a delimitation with UndefinedLength).
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    // Sum of the elements' encoded sizes.
    uint32_t valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) override;
    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                LengthEncoding lengthEncoding) override;
    bool containsUnknownVR() const override;
    Condition clear() override;
    Condition verify(bool autocorrect) override;
    Condition nextInTree(DcmSearchStack& stack, bool intoSub) override;
    Condition findTag(DcmTagId key, DcmSearchStack& stack, SearchMode searchMode, bool searchIntoSub) override;
    Condition collectErrors(DcmSearchStack& stack) override;
    Condition loadValues() override;

    // Further slots.
    // 26
    virtual uint32_t elementCount() const;
    // 27: sorted insertion; an equal tag is "Doubled Tag" unless
    // replaceOld, which deletes the old element.
    virtual Condition insert(DcmElement* element, bool replaceOld = false);
    // 28: element n (0-based), or null.
    virtual DcmElement* elementAt(uint32_t n);
    // elementCount() and elementAt() for walks that must not pay a virtual
    // call per step; they leave the last condition alone.
    uint32_t childCount() const { return elements_.count(); }
    DcmElement* child(uint32_t n) const { return static_cast<DcmElement*>(elements_.at(n)); }
    // 29-31: unlinked and handed to the caller, or null.
    virtual DcmElement* remove(DcmTagId key);
    virtual DcmElement* remove(DcmObject* object);
    virtual DcmElement* remove(uint32_t n);
    // 32: builds, updates or removes group length elements and adds or
    // removes trailing padding (codec_types.h); WithPadding needs even
    // lengths, WithPadding/WithGroupLength/Recalculate a known xfer.
    virtual Condition computeGroupLengthAndPadding(GroupLengthMode groupLengthMode, PaddingMode paddingMode,
                                                   TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                                   uint32_t padLength, uint32_t subPadLength,
                                                   uint32_t instanceLength);

    // The transfer syntax a stream is probably in, from its first six bytes
    // (which are put back).
    TransferSyntaxId detectTransferSyntax(DcmByteStream& stream);

    // Search helper shared with sequences: the children in order.
    Condition findInChildren(DcmTagId key, DcmSearchStack& stack, bool searchIntoSub);

protected:
    // Element header at the stream position (the putback mark stays set
    // on success; readSubElement resolves it).
    Condition readElementHeader(DcmByteStream& stream, TransferSyntaxId xfer, DcmTag& tag, uint32_t& length,
                                uint32_t& bytesRead);
    // Creates, inserts and starts reading the element of a header.
    Condition readSubElement(DcmByteStream& stream, DcmTag& tag, uint32_t length, TransferSyntaxId xfer,
                             GroupLengthMode groupLengthMode, uint32_t maxReadLength);
    // The decoder's shortcut: reads the elements that follow, as long as
    // they are plain values (no sequence, pixel or overlay data, nothing
    // the long way would warn of) whose headers and values are all at hand
    // in an explicit VR stream, exactly as the long way would, or leaves
    // them out as the stream's selection asks (read_selection.h). Answers
    // how many it took; a failure is left in `result`.
    enum class AtHand { Dataset, MetaGroup };
    uint32_t readElementsAtHand(DcmByteStream& stream, TransferSyntaxId xfer, uint32_t maxReadLength,
                                Condition& result, AtHand part);
    template <ByteOrder order>
    uint32_t readElementsAtHandIn(DcmByteStream& stream, uint32_t maxReadLength, Condition& result, AtHand part);
    // The shared item read loop (DcmDataset runs it with its own xfer).
    Condition readItemContent(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                              uint32_t maxReadLength);
    // Writes the elements from the current one on (write or signature form).
    Condition writeElements(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                            bool signature);
    void deleteElements();
    void printItemElements(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                           uint32_t* pixelCounter);

    DcmObjectList elements_;
    bool currentElementDone_ = true;
    uint32_t startPosition_ = 0;
    // Nesting depth of this item below the dataset; bounds what a hostile
    // stream can make the decoder recurse into.
    uint32_t depth_ = 0;
    // Reading under a selection: the key of the last element left out, if
    // any; an element after it whose key is not above it makes the
    // selection unsure.
    bool leftOut_ = false;
    DcmTagId lastLeftOut_;

    friend class DcmSequenceOfItems;
};

// Search and error collection over a child list, shared by items and
// sequences.
Condition findInChildList(const DcmObjectList& children, DcmTagId key, DcmSearchStack& stack, bool searchIntoSub);
Condition collectChildErrors(DcmObject& self, const Condition& own, const DcmObjectList& children,
                             DcmSearchStack& stack);

// findTag() of a container: where to search by the mode and the stack;
// `findChildren` is the container's findInChildren.
template <class FindChildren>
Condition findTagBelow(DcmObject& self, DcmTagId key, DcmSearchStack& stack, SearchMode searchMode,
                       bool searchIntoSub, FindChildren findChildren) {
    if (searchMode == SearchMode::FromHere || stack.empty()) {
        stack.clear();
        return findChildren();
    }
    if (searchMode == SearchMode::FromStackTop) {
        DcmObject* top = stack.top();
        return top == &self ? findChildren() : top->findTag(key, stack, SearchMode::FromStackTop, searchIntoSub);
    }
    if (searchMode == SearchMode::AfterStackTop && stack.top() == &self) return findChildren();
    return EC_IllegalCall;
}
