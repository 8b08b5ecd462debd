/*
 * Reads and writes a file as a byte stream, with separate state for each direction: a descriptor
 * plus buffer for reading, a C file handle for writing. Opening for reading fills the buffer and
 * fixes the file size, which later bounds every read, seek and end test. Reads use explicit
 * offsets taken from position_, so seek and putback only change that number and the buffer is
 * refilled when a read next needs it. Failures are recorded in status_, and once it is bad, reads
 * and writes transfer nothing.
 */
#include "data/codec/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "data/codec/stream_reopener.h"

DcmFileByteStream::DcmFileByteStream(const char* fileName, bool readMode, bool randomAccess)
    : DcmByteStream(readMode, randomAccess), fileName_(fileName ? fileName : "") {
    if (fileName_.empty()) {
        status_ = EC_InvalidStream;
        return;
    }
    if (!readMode) {
        if ((file_ = std::fopen(fileName_.c_str(), "wb")) == nullptr) status_ = EC_InvalidStream;
        return;
    }
    if ((fd_ = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        status_ = EC_InvalidStream;
        return;
    }
    startReading();
}

DcmFileByteStream::DcmFileByteStream(const DirectoryHandle& directory, const char* entryName,
                                     const std::string& fileName, bool randomAccess, bool listedRegular)
    : DcmByteStream(true, randomAccess), fileName_(fileName) {
    // The listing counts only when the directory is open. Otherwise the entry is opened by its
    // full name through the call that takes no listing into account.
    const bool listed = listedRegular && directory.isOpen();
    if (!fileName_.empty()) {
        // The stream only reads the descriptor: it may stay non-blocking.
        fd_ = listed ? directory.openListedFileForReading(entryName, &openFailure_)
                     : directory.isOpen() ? directory.openEntryForReading(entryName, &openFailure_, true)
                                          : openRegularFileForReading(fileName_, &openFailure_, true);
    }
    if (fd_ < 0) {
        status_ = EC_InvalidStream;
        return;
    }
    startReading();
    // What replaced a listed file since the listing fails the first read
    // (a FIFO or a directory): it is no file to read.
    if (listed && readFailed_ && !isRegularDescriptor(fd_)) {
        ::close(fd_);
        fd_ = -1;
        openFailure_ = OpenFailure::NotRegular;
        status_ = EC_InvalidStream;
    }
}

void DcmFileByteStream::startReading() {
    // Worklist files and most datasets fit in the buffer: fetch the head at
    // once, and a short read of a regular file gives its size without
    // asking the kernel again.
    bufferStart_ = 0;
    const ssize_t head = readHead();
    readFailed_ = head < 0;
    // A full buffer cannot tell whether the file goes on, so only a count below 8192 settles the
    // size. A file of 300 bytes ends here with fileSize_ 300; one of exactly 8192 bytes needs the
    // lseek below.
    if (head >= 0 && uint32_t(head) < kReadBufferSize) {
        bufferFill_ = uint32_t(head);
        fileSize_ = bufferFill_;
        return;
    }
    bufferFill_ = head < 0 ? 0 : uint32_t(head);
    // Moving the descriptor's own offset is harmless because every read passes its offset to
    // pread.
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    // Sizes beyond the 32-bit positions of the stream interface are
    // clamped; such files cannot be addressed past 4 GB anyway.
    fileSize_ = size < 0 ? 0 : (uint64_t(size) > 0xffffffffULL ? 0xffffffffu : uint32_t(size));
}

ssize_t DcmFileByteStream::readHead() {
    for (;;) {
        // Offset 0 is given explicitly and the descriptor's offset stays put. Only an interrupted
        // call is repeated; other errors reach startReading() as -1.
        const ssize_t count = ::pread(fd_, buffer_, kReadBufferSize, 0);
        if (count >= 0 || errno != EINTR) return count;
    }
}

DcmFileByteStream::~DcmFileByteStream() { close(); }

std::unique_ptr<DcmStreamReopener> DcmFileByteStream::newReopener() {
    return std::make_unique<DcmFileStreamReopener>(fileName_, readMode_, randomAccess_);
}

// Can run more than once, as the destructor does after an explicit close: each handle is reset
// once released.
void DcmFileByteStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // An empty buffer keeps readBytes() from serving old bytes after the close, since its fast
    // path does not look at fd_.
    bufferFill_ = 0;
}

Condition DcmFileByteStream::checkAvailable(uint32_t n) {
    // The shortage is only returned, not stored in status_, so the caller can still read the bytes
    // that are left.
    if (readMode_ && status_.good() && available() < n) return EC_EndOfStream;
    return status_;
}

uint32_t DcmFileByteStream::available() {
    if (status_.bad() || !isOpen()) return 0;
    if (!readMode_) return 0xffffffffu;
    return position_ < fileSize_ ? fileSize_ - uint32_t(position_) : 0;
}

uint32_t DcmFileByteStream::maxRemaining() { return readMode_ ? available() : 0; }

void DcmFileByteStream::flush() {
    if (file_ && status_ != EC_InvalidStream) std::fflush(file_);
}

uint32_t DcmFileByteStream::tell() {
    if (readMode_ && fd_ >= 0) return position_ > 0xffffffffu ? 0xffffffffu : uint32_t(position_);
    if (!isOpen()) {
        status_ = EC_InvalidStream;
        return 0;
    }
    long position = std::ftell(file_);
    if (position < 0) {
        status_ = EC_InvalidStream;
        return 0;
    }
    return uint32_t(position);
}

void DcmFileByteStream::seek(uint32_t offset) {
    // An offset equal to the size is accepted and leaves nothing to read. The buffer is kept, so
    // seeking back into its range costs no system call.
    if (offset > fileSize_) {
        status_ = EC_InvalidStream;
    } else if (readMode_ && randomAccess_) {
        if (fd_ < 0) {
            status_ = EC_InvalidStream;
        } else {
            position_ = offset;
            hitEnd_ = false;
        }
    } else {
        status_ = EC_WrongStreamMode;
    }
}

bool DcmFileByteStream::endOfStream() {
    if (!isOpen()) {
        status_ = EC_IllegalCall;
        return false;
    }
    if (status_.bad()) return false;
    // Reaching the size is enough; no read has to fail first.
    if (readMode_) return hitEnd_ || position_ >= fileSize_;
    return std::feof(file_) != 0 || tell() >= fileSize_;
}

void DcmFileByteStream::setPutbackMark() {
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    marked_ = true;
    sinceMark_ = 0;
}

void DcmFileByteStream::unsetPutbackMark() {
    marked_ = false;
    sinceMark_ = 0;
}

// Steps back n of the bytes read since the mark, then drops the mark. After a mark and 132 bytes
// read, putback(4) leaves the position 128 past the mark, and another putback returns false until
// a new mark is set.
bool DcmFileByteStream::putback(uint32_t n) {
    if (!marked_) return false;
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return false;
    }
    if (sinceMark_ < n) return false;
    if (fd_ < 0 || position_ < n) {
        status_ = EC_InvalidStream;
        return false;
    }
    position_ -= n;
    hitEnd_ = false;
    unsetPutbackMark();
    return true;
}

bool DcmFileByteStream::putback() { return putback(sinceMark_); }

bool DcmFileByteStream::copyFile(std::vector<uint8_t>& bytes) {
    if (!readMode_ || fd_ < 0 || readFailed_) return false;
    // Holds when the whole file was read at open. The readFailed_ test above must come first,
    // because a failed head read with an unknown size would also match, as 0 equals 0, and pass
    // for an empty file.
    if (bufferStart_ == 0 && bufferFill_ == fileSize_) {
        bytes.assign(buffer_, buffer_ + bufferFill_);
        return true;
    }
    bytes.resize(fileSize_);
    return readAt(bytes.data(), fileSize_, 0) == fileSize_;
}

uint32_t DcmFileByteStream::readAt(uint8_t* target, uint32_t n, uint64_t at) {
    // Nothing lies past the size measured at open: asking would only cost
    // a system call answering 0.
    if (at >= fileSize_) return 0;
    // With a size of 10000, a request for 8192 bytes at 8192 is cut to 1808.
    if (n > fileSize_ - at) n = uint32_t(fileSize_ - at);
    uint32_t got = 0;
    while (got < n) {
        const ssize_t count = ::pread(fd_, target + got, n - got, off_t(at + got));
        if (count < 0 && errno == EINTR) continue;
        // Zero here means the file has become shorter than at open; stopping avoids an endless
        // loop.
        if (count <= 0) break;
        got += uint32_t(count);
    }
    return got;
}

void DcmFileByteStream::readBytes(void* buffer, uint32_t n) {
    // The common case, a few bytes already in the buffer, first and cheap.
    const uint64_t offset = position_ - bufferStart_;
    // For a position before the buffer the unsigned offset wraps to a huge value, so the first
    // test is what makes it usable.
    if (position_ >= bufferStart_ && offset + n <= bufferFill_ && n > 0 && status_.good()) {
        std::memcpy(buffer, buffer_ + offset, n);
        position_ += n;
        lastCount_ = n;
        if (marked_) sinceMark_ += n;
        return;
    }
    readBytesSlowly(buffer, n);
}

// Lends the unread part of the buffer without copying or moving the position; skipAtHand() then
// consumes what was used. The pointer's contents last only until a later read refills the buffer.
const uint8_t* DcmFileByteStream::bytesAtHand(uint32_t& count) {
    count = 0;
    if (!readMode_ || fd_ < 0 || status_.bad() || position_ < bufferStart_) return nullptr;
    const uint64_t offset = position_ - bufferStart_;
    if (offset >= bufferFill_) return nullptr;
    count = bufferFill_ - uint32_t(offset);
    return buffer_ + offset;
}

// Does no checking: n must not exceed the count bytesAtHand() gave.
void DcmFileByteStream::skipAtHand(uint32_t n) {
    if (n == 0) return;
    position_ += n;
    lastCount_ = n;
    if (marked_) sinceMark_ += n;
}

void DcmFileByteStream::readBytesSlowly(void* buffer, uint32_t n) {
    if (n == 0) return;
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    lastCount_ = 0;
    if (status_.bad() || fd_ < 0) return;
    auto* target = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    if (position_ >= bufferStart_ && position_ + n <= bufferStart_ + bufferFill_) {
        std::memcpy(target, buffer_ + (position_ - bufferStart_), n);
        got = n;
    } else if (n >= kReadBufferSize) {
        // Large values go straight to their destination.
        got = readAt(target, n, position_);
    } else {
        // The refill starts at the current position, and bytes still held are read again. With 0
        // to 8192 buffered, 100 bytes wanted at 8150 reload the buffer from 8150, so the request
        // is served in one piece.
        bufferStart_ = position_;
        bufferFill_ = readAt(buffer_, kReadBufferSize, position_);
        got = n < bufferFill_ ? n : bufferFill_;
        std::memcpy(target, buffer_, got);
    }
    position_ += got;
    if (got != n) {
        // The bytes that did arrive still moved the position; count them so
        // that a putback to the mark stays exact.
        if (marked_) sinceMark_ += got;
        lastCount_ = got;
        hitEnd_ = true;
        status_ = EC_InvalidStream;
        return;
    }
    lastCount_ = n;
    if (marked_) sinceMark_ += n;
}

void DcmFileByteStream::writeBytes(const void* buffer, uint32_t n) {
    if (n == 0) return;
    if (readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    lastCount_ = 0;
    if (status_.bad() || !file_) return;
    // A partial write leaves lastCount_ at 0, although some bytes may have gone out.
    if (std::fwrite(buffer, 1, n, file_) != n) {
        status_ = EC_InvalidStream;
        return;
    }
    lastCount_ = n;
}
