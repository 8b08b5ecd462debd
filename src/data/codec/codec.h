// Helpers of the encoder and decoder: numbers in a transfer syntax's byte
// order, and the one-line diagnostics of the data layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/dictionary/byte_order.h"
#include "data/codec/byte_stream.h"
#include "data/dictionary/tag.h"

namespace codec {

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

// Writes a tag and a 32-bit length (item and delimitation headers):
// 8 bytes in every transfer syntax.
void writeTagAndLength(DcmByteStream& stream, DcmTagId tag, uint32_t length, ByteOrder order);

// One whole line on the error console: text, newline, flush, under the
// console's error lock.
void errorLine(std::string_view text);

// "g,e" in lower-case hex without leading zeros, as the copy messages
// spell keys: "8,10".
std::string shortKey(DcmTagId key);

}  // namespace codec
