// DcmFileByteStream: a byte stream over a file.
//
// Reading goes through the POSIX file descriptor and a buffer inside the
// stream object: the first read fetches the head of the file (a whole small
// file) in one system call, and neither reads nor tell() nor putback touch
// the heap or the kernel while the bytes are in that buffer. Writing uses
// the C library's buffered file functions.
//
// Reading knows the file size, measured at open (a file shorter than the
// buffer is read whole right then, and the short read gives its size), so
// checkAvailable() can answer "End Of Stream" and the decoder can refuse
// lengths beyond the end.
// Random access (seek) is allowed only for streams opened for reading with
// randomAccess set; only those can defer large values (newReopener()).
// A failed open leaves status "Invalid Stream" and no file.
// Threads: one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/codec/byte_stream.h"
#include "foundation/platform_file.h"

class DcmFileByteStream final : public DcmByteStream {
public:
    // Opens fileName for reading (readMode) or creates it for writing. A
    // null or empty name is a failed open.
    DcmFileByteStream(const char* fileName, bool readMode, bool randomAccess);
    // Opens the regular file `entryName` of a directory for reading (by its
    // full name fileName when the directory is not open), never blocking in
    // the open; fileName is kept for reopening deferred values and for
    // messages. openFailure() tells why a failed open failed.
    // With `listedRegular` the directory's listing showed the entry to be
    // a regular file, and the stream's first read confirms it.
    DcmFileByteStream(const DirectoryHandle& directory, const char* entryName, const std::string& fileName,
                      bool randomAccess, bool listedRegular = false);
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
    const uint8_t* bytesAtHand(uint32_t& count) override;
    void skipAtHand(uint32_t n) override;

    // The whole file as it was read (from the buffer when it holds the
    // whole file, else read again); false when it cannot be read whole.
    bool copyFile(std::vector<uint8_t>& bytes);

    const std::string& fileName() const { return fileName_; }
    uint32_t fileSize() const { return fileSize_; }
    // Why the directory constructor's open failed (None otherwise).
    OpenFailure openFailure() const { return openFailure_; }

private:
    static constexpr uint32_t kReadBufferSize = 8192;

    bool isOpen() const { return readMode_ ? fd_ >= 0 : file_ != nullptr; }
    // Reads up to n bytes at file offset `at` into `target`, retrying short
    // reads; the count read, less than n at the end of the file or on error.
    uint32_t readAt(uint8_t* target, uint32_t n, uint64_t at);
    // readBytes() when the bytes are not all in the buffer (or nothing can
    // be read).
    void readBytesSlowly(void* buffer, uint32_t n);
    // Reads the head of the file just opened on fd_ and learns its size.
    void startReading();
    // The first buffer of the file, read at open; the count or -1.
    ssize_t readHead();

    std::string fileName_;
    int fd_ = -1;              // reading
    OpenFailure openFailure_ = OpenFailure::None;
    FILE* file_ = nullptr;     // writing
    uint32_t fileSize_ = 0;
    // Reading: the position of the next byte, and the file bytes
    // [bufferStart_, bufferStart_ + bufferFill_) held in buffer_.
    uint64_t position_ = 0;
    uint64_t bufferStart_ = 0;
    uint32_t bufferFill_ = 0;
    // A read came back short, as the C library's end-of-file flag; a seek
    // or putback clears it.
    bool hitEnd_ = false;
    // The read of the head at open failed.
    bool readFailed_ = false;
    // The mark is kept as a count of bytes read since it was set; putback
    // moves the position back by that count.
    bool marked_ = false;
    uint32_t sinceMark_ = 0;
    uint8_t buffer_[kReadBufferSize];
};
