// The transfer syntaxes the system can name: UID, name, byte order, VR
// explicitness, encapsulation and JPEG processes. The table is constant and
// may be read from any thread.
#pragma once

#include <cstdint>

#include "data/dictionary/byte_order.h"
#include "data/dictionary/vr.h"

// Equal to the row number of the table; Unknown for no row.
enum class TransferSyntaxId : int {
    Unknown = -1,
    LittleEndianImplicit = 0,
    BigEndianImplicit,  // internal: no UID, only detected in streams
    LittleEndianExplicit,
    BigEndianExplicit,
    JPEGBaseline,
    JPEGExtended_2_4,
    JPEGExtended_3_5,
    JPEGSpectralSelectionNonHierarchical_6_8,
    JPEGSpectralSelectionNonHierarchical_7_9,
    JPEGFullProgressionNonHierarchical_10_12,
    JPEGFullProgressionNonHierarchical_11_13,
    JPEGLosslessNonHierarchical_14,
    JPEGLosslessNonHierarchical_15,
    JPEGExtendedHierarchical_16_18,
    JPEGExtendedHierarchical_17_19,
    JPEGSpectralSelectionHierarchical_20_22,
    JPEGSpectralSelectionHierarchical_21_23,
    JPEGFullProgressionHierarchical_24_26,
    JPEGFullProgressionHierarchical_25_27,
    JPEGLosslessHierarchical_28,
    JPEGLosslessHierarchical_29,
    JPEGLosslessFirstOrderPrediction,
    RLELossless,
    JPEGLSLossless,
    JPEGLSLossy,
    DeflatedLittleEndianExplicit,
    JPEG2000LosslessOnly,
    JPEG2000
};

constexpr int kTransferSyntaxCount = 28;

struct TransferSyntaxRow {
    const char* uid;  // "" for the internal big endian implicit row
    const char* name;
    TransferSyntaxId id;
    ByteOrder byteOrder;
    bool explicitVR;
    bool encapsulated;
    int32_t jpegProcess8;
    int32_t jpegProcess12;
};

// Indexed by TransferSyntaxId; defined in transfer_syntax.cpp.
extern const TransferSyntaxRow transferSyntaxTable[kTransferSyntaxCount];
// The description of anything not in the table.
extern const TransferSyntaxRow transferSyntaxUnknownRow;

// The description of one transfer syntax (cheap to copy).
class TransferSyntaxInfo {
public:
    // The row of the id; the Unknown description for anything else.
    // Inline: the decoder asks for every element.
    explicit TransferSyntaxInfo(TransferSyntaxId id)
        : row_(int(id) >= 0 && int(id) < kTransferSyntaxCount ? &transferSyntaxTable[int(id)]
                                                               : &transferSyntaxUnknownRow) {}
    // The first row whose UID is the text (exact), else the first whose
    // name is, else Unknown; null gives Unknown. "" names the internal
    // big endian implicit row.
    explicit TransferSyntaxInfo(const char* uidOrName);

    TransferSyntaxId id() const { return row_->id; }
    // Null for Unknown.
    const char* uid() const { return row_->uid; }
    const char* name() const { return row_->name; }
    ByteOrder byteOrder() const { return row_->byteOrder; }
    bool explicitVR() const { return row_->explicitVR; }
    bool encapsulated() const { return row_->encapsulated; }
    int32_t jpegProcess8() const { return row_->jpegProcess8; }
    int32_t jpegProcess12() const { return row_->jpegProcess12; }
    bool isKnown() const { return row_->id != TransferSyntaxId::Unknown; }

    // Bytes of an element header: 12 in explicit VR for VRs with the
    // extended length field, otherwise 8.
    uint32_t tagHeaderSize(DcmEVR evr) const {
        return row_->explicitVR && DcmVrType(evr).usesExtendedLength() ? 12 : 8;
    }

private:
    const TransferSyntaxRow* row_;
};
