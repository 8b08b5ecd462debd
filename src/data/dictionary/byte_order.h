// Byte order of encoded values and of the machine.
#pragma once

enum class ByteOrder { Unknown = 0, LittleEndian = 1, BigEndian = 2 };

// The machine's own order; element values held in any other recorded order
// are swapped on demand.
inline constexpr ByteOrder localByteOrder =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    ByteOrder::BigEndian;
#else
    ByteOrder::LittleEndian;
#endif
