/*
 * Holds the constant table of transfer syntaxes and resolves a UID or name to one of its rows. A
 * TransferSyntaxInfo is just a pointer to a row with static lifetime, so copies share the row and
 * nothing is freed. Text that matches no row leaves the pointer on a separate Unknown row, so the
 * accessors can always dereference it.
 */
#include "data/dictionary/transfer_syntax.h"

#include <cstring>

namespace {

using T = TransferSyntaxId;
constexpr ByteOrder LE = ByteOrder::LittleEndian;
constexpr ByteOrder BE = ByteOrder::BigEndian;

}  // namespace

// Kept outside the table because its UID is null, which strcmp in the text lookup must not be
// given. With explicitVR false, tagHeaderSize() answers 8 for this row.
const TransferSyntaxRow transferSyntaxUnknownRow = {nullptr, "UnknownTransferSyntax", T::Unknown,
                                                    ByteOrder::Unknown, false, false, 0, 0};

// Row order must match TransferSyntaxId, since the id constructor indexes the table directly:
// JPEGBaseline is 4 and must be the fifth row. A new syntax needs its enumerator, its row at the
// same position and a larger kTransferSyntaxCount. The last two columns are jpegProcess8 and
// jpegProcess12, so "Process 2+4" gives 2 and 4; rows without a JPEG process number hold 0. UIDs
// and names are also lookup keys, so editing one changes which text the constructor accepts.
const TransferSyntaxRow transferSyntaxTable[kTransferSyntaxCount] = {
    {"1.2.840.10008.1.2", "LittleEndianImplicit", T::LittleEndianImplicit, LE, false, false, 0, 0},
    {"", "VirtualBigEndianImplicit", T::BigEndianImplicit, BE, false, false, 0, 0},
    {"1.2.840.10008.1.2.1", "LittleEndianExplicit", T::LittleEndianExplicit, LE, true, false, 0, 0},
    {"1.2.840.10008.1.2.2", "BigEndianExplicit", T::BigEndianExplicit, BE, true, false, 0, 0},
    {"1.2.840.10008.1.2.4.50", "JPEG Baseline", T::JPEGBaseline, LE, true, true, 1, 1},
    {"1.2.840.10008.1.2.4.51", "JPEG Extended, Process 2+4", T::JPEGExtended_2_4, LE, true, true, 2, 4},
    {"1.2.840.10008.1.2.4.52", "JPEG Extended, Process 3+5", T::JPEGExtended_3_5, LE, true, true, 3, 5},
    {"1.2.840.10008.1.2.4.53", "JPEG Spectral Selection, Non-hierarchical, Process 6+8",
     T::JPEGSpectralSelectionNonHierarchical_6_8, LE, true, true, 6, 8},
    {"1.2.840.10008.1.2.4.54", "JPEG Spectral Selection, Non-hierarchical, Process 7+9",
     T::JPEGSpectralSelectionNonHierarchical_7_9, LE, true, true, 7, 9},
    {"1.2.840.10008.1.2.4.55", "JPEG Full Progression, Non-hierarchical, Process 10+12",
     T::JPEGFullProgressionNonHierarchical_10_12, LE, true, true, 10, 12},
    {"1.2.840.10008.1.2.4.56", "JPEG Full Progression, Non-hierarchical, Process 11+13",
     T::JPEGFullProgressionNonHierarchical_11_13, LE, true, true, 11, 13},
    {"1.2.840.10008.1.2.4.57", "JPEG Lossless, Non-hierarchical, Process 14", T::JPEGLosslessNonHierarchical_14,
     LE, true, true, 14, 14},
    {"1.2.840.10008.1.2.4.58", "JPEG Lossless, Non-hierarchical, Process 15", T::JPEGLosslessNonHierarchical_15,
     LE, true, true, 15, 15},
    {"1.2.840.10008.1.2.4.59", "JPEG Extended, Hierarchical, Process 16+18", T::JPEGExtendedHierarchical_16_18,
     LE, true, true, 16, 18},
    {"1.2.840.10008.1.2.4.60", "JPEG Extended, Hierarchical, Process 17+19", T::JPEGExtendedHierarchical_17_19,
     LE, true, true, 17, 19},
    {"1.2.840.10008.1.2.4.61", "JPEG Spectral Selection, Hierarchical, Process 20+22",
     T::JPEGSpectralSelectionHierarchical_20_22, LE, true, true, 20, 22},
    {"1.2.840.10008.1.2.4.62", "JPEG Spectral Selection, Hierarchical, Process 21+23",
     T::JPEGSpectralSelectionHierarchical_21_23, LE, true, true, 21, 23},
    {"1.2.840.10008.1.2.4.63", "JPEG Full Progression, Hierarchical, Process 24+26",
     T::JPEGFullProgressionHierarchical_24_26, LE, true, true, 24, 26},
    {"1.2.840.10008.1.2.4.64", "JPEG Full Progression, Hierarchical, Process 25+27",
     T::JPEGFullProgressionHierarchical_25_27, LE, true, true, 25, 27},
    {"1.2.840.10008.1.2.4.65", "JPEG Lossless, Hierarchical, Process 28", T::JPEGLosslessHierarchical_28, LE,
     true, true, 28, 28},
    {"1.2.840.10008.1.2.4.66", "JPEG Lossless, Hierarchical, Process 29", T::JPEGLosslessHierarchical_29, LE,
     true, true, 29, 29},
    {"1.2.840.10008.1.2.4.70", "JPEG Lossless, Non-hierarchical, 1st Order Prediction",
     T::JPEGLosslessFirstOrderPrediction, LE, true, true, 14, 14},
    {"1.2.840.10008.1.2.5", "RLE Lossless", T::RLELossless, LE, true, true, 0, 0},
    {"1.2.840.10008.1.2.4.80", "JPEG-LS Lossless", T::JPEGLSLossless, LE, true, true, 0, 0},
    {"1.2.840.10008.1.2.4.81", "JPEG-LS Lossy (Near-lossless)", T::JPEGLSLossy, LE, true, true, 0, 0},
    {"1.2.840.10008.1.2.1.99", "Deflated Explicit VR Little Endian", T::DeflatedLittleEndianExplicit, LE, true,
     false, 0, 0},
    {"1.2.840.10008.1.2.4.90", "JPEG 200 (Lossless only)", T::JPEG2000LosslessOnly, LE, true, true, 0, 0},
    {"1.2.840.10008.1.2.4.91", "JPEG 200 (Lossless or Lossy)", T::JPEG2000, LE, true, true, 0, 0},
};

// Begins on the Unknown row, so null or unmatched text needs no further handling.
TransferSyntaxInfo::TransferSyntaxInfo(const char* uidOrName) : row_(&transferSyntaxUnknownRow) {
    if (uidOrName == nullptr) return;
    // All UIDs are tried before any name, so a UID match wins wherever its row stands.
    // "1.2.840.10008.1.2.5" stops here at row 22, whereas "RLE Lossless" fails all 28 UIDs and is
    // found by the second loop. Comparison is exact: a trailing space is enough to miss.
    for (const TransferSyntaxRow& row : transferSyntaxTable) {
        if (std::strcmp(row.uid, uidOrName) == 0) {
            row_ = &row;
            return;
        }
    }
    for (const TransferSyntaxRow& row : transferSyntaxTable) {
        if (std::strcmp(row.name, uidOrName) == 0) {
            row_ = &row;
            return;
        }
    }
}
