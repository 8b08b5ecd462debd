// DcmDataset: the top-level item of a dataset tree. It has no header of its
// own on the wire and remembers the transfer syntax it was read in.
//
// Reading with TransferSyntaxId::Unknown detects the syntax from the first
// bytes. Writing with all parameters first maintains group lengths and
// padding (computeGroupLengthAndPadding); the three-argument write uses
// Recalculate and no padding change.
// Ownership and threads as DcmItem.
#pragma once

#include "data/tree/item.h"

class DcmDataset : public DcmItem {
public:
    // Item tag, undefined length, originalXfer Unknown.
    DcmDataset();
    DcmDataset(const DcmDataset& other);
    ~DcmDataset() override;

    DcmEVR ident() const override { return EVR_dataset; }
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    // = valueLength: a dataset has no header.
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) override;
    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                LengthEncoding lengthEncoding) override;
    // 33: an Unknown xfer means originalXfer.
    virtual Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                            GroupLengthMode groupLengthMode, PaddingMode paddingMode, uint32_t padLength,
                            uint32_t subPadLength, uint32_t instanceLength);

    TransferSyntaxId originalXfer() const { return originalXfer_; }

private:
    // Both writes: write() and, with forSignature, writeForSignature().
    Condition writeDataset(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                           GroupLengthMode groupLengthMode, PaddingMode paddingMode, uint32_t padLength,
                           uint32_t subPadLength, uint32_t instanceLength, bool forSignature);

    TransferSyntaxId originalXfer_ = TransferSyntaxId::Unknown;
};
