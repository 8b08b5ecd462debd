// Helpers of the encoder and decoder: item and delimitation headers, and the
// key spelling of the data layer's messages.
#pragma once

#include <cstdint>
#include <string>

#include "data/dictionary/byte_order.h"
#include "data/codec/byte_stream.h"
#include "data/dictionary/tag.h"

namespace codec {

// Writes a tag and a 32-bit length (item and delimitation headers):
// 8 bytes in every transfer syntax.
void writeTagAndLength(DcmByteStream& stream, DcmTagId tag, uint32_t length, ByteOrder order);

// "g,e" in lower-case hex without leading zeros, as the copy messages
// spell keys: "8,10".
std::string shortKey(DcmTagId key);

}  // namespace codec
