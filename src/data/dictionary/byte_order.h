// Byte order of encoded values and of the machine.
#pragma once

#include <cstdint>

enum class ByteOrder { Unknown = 0, LittleEndian = 1, BigEndian = 2 };

// The machine's own order; element values held in any other recorded order
// are swapped on demand.
inline constexpr ByteOrder localByteOrder =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    ByteOrder::BigEndian;
#else
    ByteOrder::LittleEndian;
#endif

// 16- and 32-bit numbers read from and written to bytes in the given order
// (anything but BigEndian counts as little endian).
inline uint16_t decode16(const uint8_t* p, ByteOrder order) {
    return order == ByteOrder::BigEndian ? uint16_t((p[0] << 8) | p[1]) : uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t decode32(const uint8_t* p, ByteOrder order) {
    if (order == ByteOrder::BigEndian) return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void encode16(uint8_t* p, uint16_t v, ByteOrder order) {
    if (order == ByteOrder::BigEndian) {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    } else {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
}
inline void encode32(uint8_t* p, uint32_t v, ByteOrder order) {
    if (order == ByteOrder::BigEndian) {
        encode16(p, uint16_t(v >> 16), order);
        encode16(p + 2, uint16_t(v), order);
    } else {
        encode16(p, uint16_t(v), order);
        encode16(p + 2, uint16_t(v >> 16), order);
    }
}
