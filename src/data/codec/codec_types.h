// Small enumerations that steer encoding: how items and sequences carry
// their lengths, what happens to group length elements, and whether a
// dataset gets trailing padding.
#pragma once

#include <cstdint>

// The 32-bit length that stands for "undefined": items and sequences of
// undefined length end with a delimitation item.
constexpr uint32_t kUndefinedLength = 0xffffffffu;

enum class LengthEncoding {
    ExplicitLength = 0,   // items and sequences written with their lengths
    UndefinedLength = 1,  // written with undefined length and a delimitation
};

enum class GroupLengthMode {
    NoChange = 0,
    WithoutGroupLength = 1,  // remove every group length element
    WithGroupLength = 2,     // build a group length element for every group
    Recalculate = 3,         // update the group length elements present
};

enum class PaddingMode {
    NoChange = 0,
    WithoutPadding = 1,  // remove dataset trailing padding (fffc,fffc)
    WithPadding = 2,     // add it so lengths become multiples of the unit
};

// Where a read or write of an object stands.
enum class TransferState {
    Init = 0,            // a transfer may start
    Ready = 1,           // transfer complete
    InWork = 2,          // started, not complete
    NotInitialized = 3,  // no transfer may run (after endTransfer())
};
