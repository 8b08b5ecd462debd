#include "data/codec/byte_stream.h"

DcmByteStream::~DcmByteStream() = default;
