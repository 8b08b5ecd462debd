// DcmMetaInfo: the head of a DICOM file, the 128-byte preamble, the magic
// "DICM" and the file meta information (group 0002).
//
// Group 0002 is always encoded in explicit VR little endian, whatever the
// transfer syntax of the dataset behind it. Reading finds out whether the
// stream has a preamble at all (without one the stream returns to its
// start), then reads the group length element and as many bytes as it
// announces. A stream without group 0002 reads as an empty meta header, so
// a bare dataset file loads too. Writing emits the preamble (the one read,
// or zeros) and "DICM" only when there is something to write.
//
// The preamble and the transfer syntax of the header travel with copies.
// Ownership and threads as DcmItem.
#pragma once

#include <cstdint>

#include "data/tree/item.h"

class DcmMetaInfo : public DcmItem {
public:
    // Preamble plus magic: the bytes in front of group 0002.
    static constexpr uint32_t kPreambleLength = 128;
    static constexpr uint32_t kHeadLength = 132;

    // Item tag, length 0, zero preamble, LittleEndianExplicit.
    DcmMetaInfo();
    DcmMetaInfo(const DcmMetaInfo& other);
    // From another kind of item: its elements, but no preamble.
    explicit DcmMetaInfo(const DcmItem& other);
    ~DcmMetaInfo() override;

    DcmEVR ident() const override { return EVR_metainfo; }
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    void beginTransfer() override;
    void endTransfer() override;
    // Group 0002 in explicit VR little endian plus the 132 head bytes, for
    // any xfer.
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;

    // Reads 132 bytes and keeps them when they end in "DICM" (true);
    // otherwise the stream goes back to where it was. Then guesses the
    // syntax of what follows into `xfer` (when it was Unknown or differs
    // in VR explicitness). Resumable: false with "Stream must be processed
    // by client" until 132 bytes or the end of the stream are there.
    bool checkAndReadPreamble(DcmByteStream& stream, TransferSyntaxId& xfer);
    // Reads the group length element `key` ((0002,0000)) into this header.
    // "Tag Not Found" when the stream does not continue with group 0002,
    // "Corrupted Data" (with a warning) when the first element of the
    // group is not a usable group length. bytesRead counts header and
    // value.
    Condition readGroupLength(DcmByteStream& stream, TransferSyntaxId xfer, DcmTagId key,
                              GroupLengthMode groupLengthMode, uint32_t& groupLength, uint32_t& bytesRead,
                              uint32_t maxReadLength);
    // Zeroes the 132 head bytes; preambleUsed() becomes false.
    void clearPreamble();

    // The stream had a preamble with "DICM".
    bool preambleUsed() const { return preambleUsed_; }
    // The 132 head bytes: preamble, then the magic as read.
    const uint8_t* preamble() const { return preamble_; }
    // The transfer syntax group 0002 was read in; Unknown when the stream
    // had none.
    TransferSyntaxId transferSyntax() const { return xfer_; }

private:
    Condition readGroup(DcmByteStream& stream, GroupLengthMode groupLengthMode, uint32_t maxReadLength);
    Condition startGroup(DcmByteStream& stream, GroupLengthMode groupLengthMode, uint32_t maxReadLength);
    Condition writeHead(DcmByteStream& stream);

    uint8_t preamble_[kHeadLength] = {};
    bool preambleUsed_ = false;
    TransferState preambleState_ = TransferState::Init;
    TransferSyntaxId xfer_ = TransferSyntaxId::LittleEndianExplicit;
};
