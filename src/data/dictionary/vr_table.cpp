// The VR table; its order is fixed by DcmEVR.
#include "data/dictionary/vr.h"

namespace {
// Rows with this bit are replaced by validEVR() before writing.
constexpr uint32_t N = VrFlag::NonStandard;
constexpr uint32_t I = VrFlag::Internal;
// In explicit VR syntaxes tagHeaderSize() gives rows with this bit 12 bytes and the others 8.
constexpr uint32_t X = VrFlag::ExtendedLength;
constexpr uint32_t S = VrFlag::String;
constexpr uint32_t U = kUnboundedLength;
}  // namespace

const DcmVrTableRow vrTable[kVrCount] = {
    {EVR_AE, "AE", 1, S, 0, 16},
    {EVR_AS, "AS", 1, S, 4, 4},
    {EVR_AT, "AT", 2, 0, 4, 4},
    {EVR_CS, "CS", 1, S, 0, 16},
    {EVR_DA, "DA", 1, S, 8, 10},
    {EVR_DS, "DS", 1, S, 0, 16},
    {EVR_DT, "DT", 1, S, 0, 26},
    {EVR_FL, "FL", 4, 0, 4, 4},
    {EVR_FD, "FD", 8, 0, 8, 8},
    {EVR_IS, "IS", 1, S, 0, 12},
    {EVR_LO, "LO", 1, S, 0, 64},
    {EVR_LT, "LT", 1, S, 0, 10240},
    {EVR_OB, "OB", 1, X, 0, U},
    {EVR_OW, "OW", 2, X, 0, U},
    {EVR_PN, "PN", 1, S, 0, 64},
    {EVR_SH, "SH", 1, S, 0, 16},
    {EVR_SL, "SL", 4, 0, 4, 4},
    {EVR_SQ, "SQ", 0, X, 0, U},
    {EVR_SS, "SS", 2, 0, 2, 2},
    {EVR_ST, "ST", 1, S, 0, 1024},
    {EVR_TM, "TM", 1, S, 0, 16},
    {EVR_UI, "UI", 1, S, 0, 64},
    {EVR_UL, "UL", 4, 0, 4, 4},
    {EVR_US, "US", 2, 0, 2, 2},
    {EVR_ox, "ox", 1, N | X, 0, U},
    {EVR_xs, "xs", 2, N, 2, 2},
    {EVR_na, "na", 0, N, 0, 0},
    {EVR_up, "up", 4, N, 4, 4},
    {EVR_item, "it_EVR_item", 0, N | I, 0, 0},
    {EVR_metainfo, "mi_EVR_metainfo", 0, N | I, 0, 0},
    {EVR_dataset, "ds_EVR_dataset", 0, N | I, 0, 0},
    {EVR_fileFormat, "ff_EVR_fileFormat", 0, N | I, 0, 0},
    {EVR_dicomDir, "dd_EVR_dicomDir", 0, N | I, 0, 0},
    {EVR_dirRecord, "dr_EVR_dirRecord", 0, N | I, 0, 0},
    {EVR_pixelSQ, "ps_EVR_pixelSQ", 1, N | I, 0, U},
    {EVR_pi, "pi", 1, N, 0, U},
    {EVR_unknownLong, "??", 1, N | I | X, 0, U},
    {EVR_UN, "UN", 1, X, 0, U},
    {EVR_PixelData, "PixelData", 0, I, 0, U},
    {EVR_OverlayData, "OverlayData", 0, I, 0, U},
    {EVR_UT, "UT", 1, X | S, 0, U},
    {EVR_unknownShort, "??", 1, N | I, 0, U},
};
