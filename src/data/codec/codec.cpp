/*
 * Encodes item and delimitation headers and formats tag keys for messages, without keeping any
 * state.
 */
#include "data/codec/codec.h"

#include <cstdio>
#include <ostream>

#include "foundation/console.h"

namespace codec {

void writeTagAndLength(DcmByteStream& stream, DcmTagId tag, uint32_t length, ByteOrder order) {
    uint8_t header[8];
    encode16(header, tag.group(), order);
    encode16(header + 2, tag.element(), order);
    encode32(header + 4, length, order);
    // Returns nothing, so a full or failed stream shows only in its status.
    stream.writeBytes(header, 8);
}

std::string shortKey(DcmTagId key) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%x,%x", key.group(), key.element());
    return buffer;
}

}  // namespace codec
