/*
 * Moves bytes between a C FILE and the caller and turns failures into the inherited status_, which
 * is where callers find out about them, since the read and write methods return nothing. The
 * constructor opens and measures the file, and that size then bounds available(), seek() and
 * endOfStream(). While status_ is bad, transfers return without touching the file. Looking ahead
 * takes the order setPutbackMark(), readBytes(), putback(): readBytes() counts what it takes in
 * sinceMark_, and putback() steps back by that count.
 */
#include "data/file_stream.h"

#include "data/stream_reopener.h"

DcmFileByteStream::DcmFileByteStream(const char* fileName, bool readMode, bool randomAccess)
    : DcmByteStream(readMode, randomAccess), fileName_(fileName ? fileName : "") {
    if (fileName_.empty() || (file_ = std::fopen(fileName_.c_str(), readMode ? "rb" : "wb")) == nullptr) {
        status_ = EC_InvalidStream;
        return;
    }
    // Opening with "wb" has just emptied the file, so a stream for writing measures 0 here. If the
    // seek fails the size also stays 0, and available() then reports nothing to read.
    if (std::fseek(file_, 0, SEEK_END) == 0) {
        long size = std::ftell(file_);
        // Sizes beyond the 32-bit positions of the stream interface are
        // clamped; such files cannot be addressed past 4 GB anyway.
        fileSize_ = size < 0 ? 0 : (static_cast<unsigned long>(size) > 0xffffffffUL ? 0xffffffffu : uint32_t(size));
    }
    std::fseek(file_, 0, SEEK_SET);
}

DcmFileByteStream::~DcmFileByteStream() { close(); }

std::unique_ptr<DcmStreamReopener> DcmFileByteStream::newReopener() {
    return std::make_unique<DcmFileStreamReopener>(fileName_, readMode_, randomAccess_);
}

void DcmFileByteStream::close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

Condition DcmFileByteStream::checkAvailable(uint32_t n) {
    // The end of the stream is returned but not stored in status_, so a caller who asked for too
    // much can still read what is there. With 10 bytes left, asking for 12 gives EC_EndOfStream
    // and asking for 10 gives status_.
    if (readMode_ && status_.good() && available() < n) return EC_EndOfStream;
    return status_;
}

uint32_t DcmFileByteStream::available() {
    if (status_.bad() || !file_) return 0;
    if (!readMode_) return 0xffffffffu;
    uint32_t position = tell();
    return position < fileSize_ ? fileSize_ - position : 0;
}

uint32_t DcmFileByteStream::maxRemaining() { return readMode_ ? available() : 0; }

void DcmFileByteStream::flush() {
    if (file_ && status_ != EC_InvalidStream) std::fflush(file_);
}

uint32_t DcmFileByteStream::tell() {
    if (!file_) {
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
    if (offset > fileSize_) {
        status_ = EC_InvalidStream;
    } else if (readMode_ && randomAccess_) {
        if (!file_ || std::fseek(file_, long(offset), SEEK_SET) != 0) status_ = EC_InvalidStream;
    } else {
        status_ = EC_WrongStreamMode;
    }
}

bool DcmFileByteStream::endOfStream() {
    if (!file_) {
        status_ = EC_IllegalCall;
        return false;
    }
    if (status_.bad()) return false;
    // feof() turns true only after a read has tried to pass the end. Comparing the position
    // reports the end as soon as the last byte has been read.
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

bool DcmFileByteStream::putback(uint32_t n) {
    if (!marked_) return false;
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return false;
    }
    // Going back beyond the mark is refused before anything changes: position, status and mark
    // stay, so a smaller n can still succeed.
    if (sinceMark_ < n) return false;
    if (!file_ || std::fseek(file_, -long(n), SEEK_CUR) != 0) {
        status_ = EC_InvalidStream;
        return false;
    }
    // A mark serves for one putback; looking ahead again needs a new setPutbackMark().
    unsetPutbackMark();
    return true;
}

bool DcmFileByteStream::putback() { return putback(sinceMark_); }

void DcmFileByteStream::readBytes(void* buffer, uint32_t n) {
    if (n == 0) return;
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    lastCount_ = 0;
    if (status_.bad() || !file_) return;
    size_t got = std::fread(buffer, 1, n, file_);
    if (got != n) {
        // The bytes that did arrive still moved the position; count them so
        // that a putback to the mark stays exact.
        if (marked_) sinceMark_ += uint32_t(got);
        lastCount_ = uint32_t(got);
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
    if (std::fwrite(buffer, 1, n, file_) != n) {
        status_ = EC_InvalidStream;
        return;
    }
    lastCount_ = n;
}
