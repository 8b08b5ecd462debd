#include "data/codec/byte_stream.h"

DcmByteStream::~DcmByteStream() = default;

// Streams without a buffer of their own have nothing at hand.
const uint8_t* DcmByteStream::bytesAtHand(uint32_t& count) {
    count = 0;
    return nullptr;
}

void DcmByteStream::skipAtHand(uint32_t) {}
