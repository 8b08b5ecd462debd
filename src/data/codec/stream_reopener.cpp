/*
 * Opens a fresh file stream from a stored name and modes, giving null when that stream starts with
 * a bad status, and copies such reopeners.
 */
#include "data/codec/stream_reopener.h"

#include "data/codec/file_stream.h"

DcmStreamReopener::~DcmStreamReopener() = default;

std::unique_ptr<DcmByteStream> DcmFileStreamReopener::open() const {
    auto stream = std::make_unique<DcmFileByteStream>(fileName_.c_str(), readMode_, randomAccess_);
    if (stream->status().bad()) return nullptr;
    return stream;
}

std::unique_ptr<DcmStreamReopener> DcmFileStreamReopener::clone() const {
    return std::make_unique<DcmFileStreamReopener>(*this);
}
