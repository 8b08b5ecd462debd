// DcmFileByteStream: a byte stream over a file, read or written through the
// C library's buffered file functions.
//
// Reading knows the file size (measured at open), so checkAvailable() can
// answer "End Of Stream" and the decoder can refuse lengths beyond the end.
// Random access (seek) is allowed only for streams opened for reading with
// randomAccess set; only those can defer large values (newReopener()).
// A failed open leaves status "Invalid Stream" and no file.
// Threads: one thread at a time.
#pragma once

#include <cstdio>
#include <string>

#include "data/byte_stream.h"

class DcmFileByteStream final : public DcmByteStream {
public:
    // Opens fileName with "rb" (readMode) or "wb". A null or empty name is
    // a failed open.
    DcmFileByteStream(const char* fileName, bool readMode, bool randomAccess);
    ~DcmFileByteStream() override;

    std::unique_ptr<DcmStreamReopener> newReopener() override;
    void close() override;
    Condition checkAvailable(uint32_t n) override;
    uint32_t available() override;
    bool bufferInUse() override { return false; }
    void flush() override;
    uint32_t tell() override;
    void seek(uint32_t offset) override;
    bool endOfStream() override;
    void setPutbackMark() override;
    void unsetPutbackMark() override;
    bool putback(uint32_t n) override;
    bool putback() override;
    void readBytes(void* buffer, uint32_t n) override;
    void writeBytes(const void* buffer, uint32_t n) override;
    uint32_t maxRemaining() override;

    const std::string& fileName() const { return fileName_; }
    uint32_t fileSize() const { return fileSize_; }

private:
    std::string fileName_;
    FILE* file_ = nullptr;
    uint32_t fileSize_ = 0;
    // The mark is kept as a count of bytes read since it was set; putback
    // moves the file position back by that count.
    bool marked_ = false;
    uint32_t sinceMark_ = 0;
};
