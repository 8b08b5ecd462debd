// DcmSequenceOfItems: an element whose value is a list of items (VR SQ, and
// undefined-length values of unknown VR, which are parsed as sequences).
//
// Reading creates an item per item header (a directory record item for
// (0004,1220)) and reads it, resumable at any byte; writing writes the
// element header, the items and, for undefined length, the sequence
// delimitation. Nesting below the dataset is bounded (kMaxNestingDepth) so
// that a hostile stream cannot exhaust the stack.
//
// Ownership: the sequence owns its items; remove() hands an item back.
// Threads: one thread at a time.
#pragma once

#include "data/tree/element.h"
#include "data/tree/item.h"
#include "data/tree/object_list.h"

// Sequences deeper than this below the dataset are refused as corrupted.
constexpr uint32_t kMaxNestingDepth = 64;

class DcmSequenceOfItems : public DcmElement {
public:
    DcmSequenceOfItems(const DcmTag& tag, uint32_t length);
    // Deep copy; objects that are not items become empty items (with an
    // error message).
    DcmSequenceOfItems(const DcmSequenceOfItems& other);
    ~DcmSequenceOfItems() override;

    DcmEVR ident() const override { return EVR_SQ; }
    bool isLeafNode() const override { return false; }
    DcmObject* nextChild(const DcmObject* previous) override;
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    void beginTransfer() override;
    void endTransfer() override;
    uint32_t valueMultiplicity() override { return 1; }
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    uint32_t valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) override;
    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                LengthEncoding lengthEncoding) override;
    bool isSignable() const override;
    bool containsUnknownVR() const override;
    Condition clear() override;
    Condition verify(bool autocorrect) override;
    Condition nextInTree(DcmSearchStack& stack, bool intoSub) override;
    Condition findTag(DcmTagId key, DcmSearchStack& stack, SearchMode searchMode, bool searchIntoSub) override;
    Condition collectErrors(DcmSearchStack& stack) override;
    Condition loadValues() override;

    // Further slots, continuing after the element slots.
    // 62: an item header; tag and length are out-parameters.
    virtual Condition readItemHeader(DcmByteStream& stream, TransferSyntaxId xfer, DcmTag& tag,
                                     uint32_t& length);
    // 63: the item for a header, or null with "Sequence End", "Item End",
    // "Invalid Tag"; an element tag gives an item and "Corrupted Data".
    // The out-parameter is a DcmObject so that pixel sequences can create
    // their fragments (elements) here.
    virtual Condition createItem(DcmObject*& item, const DcmTag& tag, uint32_t length);
    // 64
    virtual Condition findInChildren(DcmTagId key, DcmSearchStack& stack, bool searchIntoSub);
    // 65: every item's computeGroupLengthAndPadding.
    virtual Condition computeGroupLengthAndPadding(GroupLengthMode groupLengthMode, PaddingMode paddingMode,
                                                   TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                                   uint32_t padLength, uint32_t subPadLength,
                                                   uint32_t instanceLength);
    // 66
    virtual uint32_t itemCount() const;
    // 67-69: take ownership; null is "Illegal Call, perhaps wrong parameters".
    virtual Condition prepend(DcmItem* item);
    // After item `position` (clamped), or before it when `before`.
    virtual Condition insert(DcmItem* item, uint32_t position, bool before = false);
    virtual Condition append(DcmItem* item);
    // 70
    virtual DcmItem* itemAt(uint32_t n);
    // Item n, or null, without recording a status: a tree that several
    // threads read at the same time is read through this.
    DcmItem* peekItem(uint32_t n) const { return dynamic_cast<DcmItem*>(items_.at(n)); }
    // 71, 72: unlinked and handed to the caller, or null.
    virtual DcmItem* remove(DcmItem* item);
    virtual DcmItem* remove(uint32_t n);

    // Nesting depth of this sequence below the dataset (set by the
    // containing item when it reads or inserts the sequence).
    void setDepth(uint32_t depth) { depth_ = depth; }
    uint32_t depth() const { return depth_; }

protected:
    Condition readSubItem(DcmByteStream& stream, const DcmTag& tag, uint32_t length, TransferSyntaxId xfer,
                          GroupLengthMode groupLengthMode, uint32_t maxReadLength);
    Condition writeItems(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                         bool signature);
    void deleteItems();

    // DcmItem objects (or subclasses); a pixel sequence holds fragments.
    DcmObjectList items_;
    bool currentItemDone_ = true;
    uint32_t startPosition_ = 0;
    uint32_t depth_ = 0;
};
