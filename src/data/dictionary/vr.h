// Value representations: the DcmEVR enumeration, the constant VR table that
// is the single source of truth for VR names, value widths, length-field
// sizes and maximum lengths, and DcmVrType, the small value type that
// answers questions about one VR.
//
// Threads: the table is constant. validEVR() reads the process-wide
// switches unVrGeneration/utVrGeneration, each under its own mutex.
#pragma once

#include <cstdint>

// The numeric values index the VR table and are stable: they are returned
// by every object's ident() and stored in dictionary entries.
enum DcmEVR : int {
    EVR_AE = 0,
    EVR_AS,
    EVR_AT,
    EVR_CS,
    EVR_DA,
    EVR_DS,
    EVR_DT,
    EVR_FL,
    EVR_FD,
    EVR_IS,
    EVR_LO,
    EVR_LT,
    EVR_OB,
    EVR_OW,
    EVR_PN,
    EVR_SH,
    EVR_SL,
    EVR_SQ,
    EVR_SS,
    EVR_ST,
    EVR_TM,
    EVR_UI,
    EVR_UL,
    EVR_US,
    EVR_ox,  // OB or OW depending on context
    EVR_xs,  // US or SS depending on pixel representation
    EVR_na,  // no VR on the wire (items and delimiters)
    EVR_up,  // UL holding a file offset
    EVR_item,
    EVR_metainfo,
    EVR_dataset,
    EVR_fileFormat,
    EVR_dicomDir,
    EVR_dirRecord,
    EVR_pixelSQ,
    EVR_pi,           // pixel item
    EVR_unknownLong,  // unknown VR read with a 4-byte length
    EVR_UN,
    EVR_PixelData,
    EVR_OverlayData,
    EVR_UT,
    EVR_unknownShort  // unknown VR read with a 2-byte length
};

constexpr int kVrCount = 42;

// Flag bits of the VR table.
namespace VrFlag {
enum : uint32_t {
    NonStandard = 1,     // not a VR of the standard; never written as is
    Internal = 2,        // a class identity, not a VR
    ExtendedLength = 4,  // 32-bit length with two reserved bytes in explicit VR
    String = 8           // value is text
};
}

constexpr uint32_t kUnboundedLength = 4294967295u;

struct DcmVrTableRow {
    DcmEVR vr;
    // The first two characters are the VR's name on the wire and in
    // dictionary files.
    const char* name;
    uint32_t valueWidth;  // bytes of one binary value: the byte-swap unit
    uint32_t flags;       // VrFlag bits
    uint32_t minValueLength;
    uint32_t maxValueLength;  // kUnboundedLength when unbounded
};

// Indexed by DcmEVR; defined in vr_table.cpp.
extern const DcmVrTableRow vrTable[kVrCount];

class DcmVrType {
public:
    constexpr DcmVrType() = default;
    // Values outside 0..41 become EVR_unknownLong.
    constexpr DcmVrType(DcmEVR evr)  // NOLINT: implicit on purpose
        : vr_(evr >= 0 && evr < kVrCount ? evr : EVR_unknownLong) {}
    // From a VR name: the first table row agreeing in the first two
    // characters; "??" gives EVR_unknownShort; an unlisted name of two
    // upper-case letters EVR_unknownLong, any other unlisted name (also
    // the empty one) EVR_unknownShort; null gives EVR_unknownLong.
    explicit DcmVrType(const char* name);

    DcmEVR evr() const { return vr_; }
    // The table name: two letters for standard VRs, the whole name for
    // internal rows.
    const char* vrName() const { return row().name; }
    // The VR to use when writing (non-standard VRs mapped, UN/UT possibly
    // replaced by OB according to the switches).
    DcmEVR validEVR() const;
    const char* validVRName() const { return vrTable[validEVR()].name; }

    uint32_t valueWidth() const { return row().valueWidth; }
    uint32_t minValueLength() const { return row().minValueLength; }
    uint32_t maxValueLength() const { return row().maxValueLength; }
    bool isStandard() const { return (row().flags & VrFlag::NonStandard) == 0; }
    bool isString() const { return (row().flags & VrFlag::String) != 0; }
    bool usesExtendedLength() const { return (row().flags & VrFlag::ExtendedLength) != 0; }

    friend bool operator==(DcmVrType a, DcmVrType b) { return a.vr_ == b.vr_; }
    friend bool operator!=(DcmVrType a, DcmVrType b) { return a.vr_ != b.vr_; }

private:
    const DcmVrTableRow& row() const { return vrTable[vr_]; }
    DcmEVR vr_ = EVR_unknownLong;
};
