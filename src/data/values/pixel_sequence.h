// DcmPixelSequence: encapsulated pixel data, a sequence of fragments
// (DcmPixelFragment) belonging to one encapsulated transfer syntax.
//
// The sequence keeps the pixel data tag (with VR OB) and holds fragments,
// not items: the item operations of DcmSequenceOfItems are closed (they
// answer "Illegal Call, perhaps wrong parameters" or null) and the fragment
// operations below take their place. The sequence can be written only in
// the transfer syntax it belongs to (there is no codec), and always with
// undefined length and a sequence delimitation, as encapsulated pixel data
// must be.
//
// Ownership: the sequence owns its fragments; insert() takes ownership
// (not on failure), remove() hands a fragment back.
// Threads: one thread at a time.
#pragma once

#include <cstdint>

#include "data/values/pixel_fragment.h"
#include "data/tree/sequence.h"

class DcmPixelSequence : public DcmSequenceOfItems {
public:
    DcmPixelSequence(const DcmTag& tag, uint32_t length);
    DcmPixelSequence(const DcmPixelSequence& other);
    ~DcmPixelSequence() override;

    DcmEVR ident() const override { return EVR_pixelSQ; }
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    // Only in its own encapsulated transfer syntax.
    bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) override;
    // As written: header, fragments and the delimitation.
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    uint32_t valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                LengthEncoding lengthEncoding) override;
    // Fragments carry no group lengths or padding.
    Condition computeGroupLengthAndPadding(GroupLengthMode groupLengthMode, PaddingMode paddingMode,
                                           TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                           uint32_t padLength, uint32_t subPadLength,
                                           uint32_t instanceLength) override;

    // The fragment for an item header: (fffe,e000) makes one; (fffe,e0dd)
    // "Sequence End", (fffe,e00d) "Item End", other na tags "Invalid Tag"
    // (no object); any other tag still makes one but answers "Corrupted
    // Data".
    Condition createItem(DcmObject*& item, const DcmTag& tag, uint32_t length) override;

    // The generic item operations are closed.
    Condition prepend(DcmItem* item) override;
    Condition insert(DcmItem* item, uint32_t position, bool before = false) override;
    Condition append(DcmItem* item) override;
    DcmItem* itemAt(uint32_t n) override;
    DcmItem* remove(DcmItem* item) override;
    DcmItem* remove(uint32_t n) override;

    // After the fragment at `position` (clamped to the count, so count
    // appends); null is "Illegal Call, perhaps wrong parameters".
    Condition insert(DcmPixelFragment* fragment, uint32_t position);
    // Null and "Illegal Call, perhaps wrong parameters" out of range.
    Condition getItem(DcmPixelFragment*& fragment, uint32_t position);
    Condition remove(DcmPixelFragment*& fragment, uint32_t position);
    // "Illegal Call, perhaps wrong parameters" when it is not in the sequence.
    Condition remove(DcmPixelFragment* fragment);

    // Binds the sequence to `newXfer` when it has no syntax yet or already
    // is in it; otherwise "Illegal Call, perhaps wrong parameters".
    Condition switchTransferSyntax(TransferSyntaxId newXfer);
    TransferSyntaxId transferSyntax() const { return xfer_; }

private:
    TransferSyntaxId xfer_ = TransferSyntaxId::Unknown;
};
