// DcmFileFormat: a DICOM file in memory, one meta header (DcmMetaInfo) and
// one dataset (DcmDataset), always in that order.
//
// Reading takes a file with or without preamble and group 0002: the
// dataset is read in the transfer syntax that (0002,0010) names, or in the
// one guessed from its first bytes. Writing first completes the meta header
// (validateMetaInfo): version, media storage UIDs from the dataset, the
// transfer syntax written, this system's implementation identification and
// a fresh group length, so every file written carries a consistent header.
//
// The two items cannot be removed or replaced: clear(), remove() and
// insert() warn and answer "Illegal Call, perhaps wrong parameters".
//
// loadFile() is the way the worklist database and the message layer read
// a file: values longer than maxReadLength stay in the file and are loaded
// when first used, so the file must stay in place while the object lives.
//
// Ownership: the file format owns both items; metaInfo() and dataset()
// hand out pointers that stay valid as long as the file format.
// Threads: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/tree/dataset.h"
#include "data/file/meta_info.h"
#include "data/tree/sequence.h"

// Values this system writes into every meta header.
inline constexpr const char kImplementationClassUid[] = "1.2.999.0.5550123.4.0.3.5.1";
inline constexpr const char kImplementationVersionName[] = "NORVA_ZARIN_351";
// Media storage SOP class for a dataset without a SOP class UID.
inline constexpr const char kDefaultMediaStorageSopClassUid[] = "1.2.999.0.5550123.4.1.0.1";

// Values longer than this stay in the file when it is loaded.
constexpr uint32_t kDefaultMaxReadLength = 4096;

class DcmFileFormat : public DcmSequenceOfItems {
public:
    // Tag (fffe,fffe), length 0, an empty meta header and an empty dataset.
    DcmFileFormat();
    DcmFileFormat(const DcmFileFormat& other);
    ~DcmFileFormat() override;

    DcmEVR ident() const override { return EVR_fileFormat; }
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    // Both items' encoded sizes.
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    // The dataset's answer (false without one).
    bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) override;
    // Pass Unknown: the meta header finds the file head, the dataset is read
    // in the syntax named by (0002,0010) or guessed.
    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    // Recalculate, no padding change.
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;

    // Refused with a warning: the file format keeps its two items.
    Condition clear() override;
    DcmItem* remove(DcmItem* item) override;
    DcmItem* remove(uint32_t n) override;
    Condition insert(DcmItem* item, uint32_t position, bool before = false) override;

    // Creates or corrects the meta elements for a file written in `xfer`
    // and recomputes the group length. "Corrupted Data" without meta header
    // or dataset, "Invalid VR" when an element cannot be created.
    virtual Condition validateMetaInfo(TransferSyntaxId xfer);
    // Writes the whole file: an Unknown xfer means the dataset's original
    // one; BigEndianImplicit (no UID) cannot be written. Trailing padding
    // counts the meta header into instanceLength, so padLength applies to
    // the whole file.
    virtual Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                            GroupLengthMode groupLengthMode, PaddingMode paddingMode, uint32_t padLength,
                            uint32_t subPadLength, uint32_t instanceLength);

    // The first item if it is a meta header, the second if it is a dataset;
    // otherwise null and "Illegal Call, perhaps wrong parameters".
    DcmMetaInfo* metaInfo();
    DcmDataset* dataset();
    // Where the dataset began in the stream of the last read (its tell()),
    // 0 when no dataset was begun.
    uint32_t datasetOffset() const { return datasetOffset_; }

    // Reads the file `fileName` (random access, so long values can stay
    // deferred): beginTransfer, read with Unknown, endTransfer. The worklist
    // database passes WithoutGroupLength, the message layer NoChange.
    // "Invalid Stream" when the file cannot be opened.
    Condition loadFile(const char* fileName, GroupLengthMode groupLengthMode = GroupLengthMode::NoChange,
                       uint32_t maxReadLength = kDefaultMaxReadLength);
    // Writes the file `fileName` (created or truncated) in `xfer` (Unknown:
    // the syntax the dataset was read in).
    Condition saveFile(const char* fileName, TransferSyntaxId xfer = TransferSyntaxId::Unknown,
                       LengthEncoding lengthEncoding = LengthEncoding::ExplicitLength,
                       GroupLengthMode groupLengthMode = GroupLengthMode::Recalculate,
                       PaddingMode paddingMode = PaddingMode::NoChange, uint32_t padLength = 0,
                       uint32_t subPadLength = 0);

    // The same for a file held in memory (the store's entries and
    // performed steps): every value is read, nothing stays deferred. An odd
    // size, which no DICOM file has, is "Corrupted Data".
    Condition loadBytes(const uint8_t* data, size_t size, GroupLengthMode groupLengthMode = GroupLengthMode::NoChange);
    // Writes the whole file into `bytes` (replacing what they held), without
    // group lengths or padding changes.
    Condition saveBytes(std::vector<uint8_t>& bytes, TransferSyntaxId xfer = TransferSyntaxId::LittleEndianExplicit);

private:
    // The item at `n` when its class is `evr`, else null.
    DcmItem* itemOfClass(uint32_t n, DcmEVR evr) const;
    // The syntax named by (0002,0010), Unknown without one.
    TransferSyntaxId metaTransferSyntax();
    Condition validateMetaElement(DcmMetaInfo& meta, DcmDataset& dataset, DcmTagId key, DcmEVR evr,
                                  TransferSyntaxId xfer);

    uint32_t datasetOffset_ = 0;
};
