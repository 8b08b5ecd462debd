/*
 * Defines the stream base's virtual destructor out of line, as defaulted.
 */
#include "data/byte_stream.h"

DcmByteStream::~DcmByteStream() = default;
