/*
 * Lets the codec read from or write to memory that its client supplies piece by piece. Reads draw
 * first on bytes kept in the backup, then on the client's current buffer; writes append to the
 * client's buffer until it is full. Running short sets EC_StreamNotifyClient, which setBuffer() or
 * takeBuffer() clears so the interrupted operation can go on. When reading, releaseBuffer() must
 * come before the next setBuffer(), because it moves the bytes still needed into the backup. One
 * chain holds position, total and mark, so every method that moves the position must keep them in
 * step.
 */
#include "data/codec/buffer_stream.h"

#include <algorithm>
#include <cstring>

namespace {

// Larger than or equal to every 32-bit length, so a length check against it cannot refuse a value
// while more buffers may follow.
constexpr uint32_t kUnknownRemaining = 0xffffffffu;

}  // namespace

// With 6 backup bytes, offset 4 and a client buffer of 10, this gives 2 + 10 = 12. Once reading
// has moved to the client buffer the backup is used up and no longer counts.
uint32_t DcmBufferChain::unread() const {
    if (readingBackup()) return (backupBuffer.length - offset) + userBuffer.length;
    return userBuffer.length - offset;
}

DcmBufferByteStream::DcmBufferByteStream(bool readMode) : DcmByteStream(readMode, false) {}

// A null buffer is accepted only with size 0. On failure the chain stays empty and the bad status
// blocks later transfers.
DcmBufferByteStream::DcmBufferByteStream(void* buffer, uint32_t size, bool readMode)
    : DcmByteStream(readMode, false) {
    if (size % 2 != 0 || (buffer == nullptr && size != 0)) {
        status_ = EC_InvalidStream;
        return;
    }
    chain_.userBuffer.capacity = size;
    chain_.userBuffer.length = 0;
    chain_.userBuffer.data = static_cast<uint8_t*>(buffer);
}

// EC_StreamNotifyClient counts as usable here: it only asks for another buffer, so queries and
// releaseBuffer() must still work under it.
bool DcmBufferByteStream::statusAllowsTransfer() const {
    return status_.good() || status_ == EC_StreamNotifyClient;
}

Condition DcmBufferByteStream::checkAvailable(uint32_t n) {
    if (!statusAllowsTransfer()) return status_;
    if (readMode_) {
        // Too few bytes is final only after the client announced the end; before that another
        // buffer may bring the rest.
        if (chain_.unread() < n) return chain_.endOfStreamGiven ? EC_EndOfStream : EC_StreamNotifyClient;
        return status_;
    }
    const DcmBufferChain::Node& buffer = chain_.userBuffer;
    // A request larger than the whole buffer could not be met even by an emptied one, so asking
    // the client to take it away would never help.
    if (buffer.capacity - buffer.length < n) return n > buffer.capacity ? EC_IllegalCall : EC_StreamNotifyClient;
    return status_;
}

uint32_t DcmBufferByteStream::available() {
    if (!statusAllowsTransfer()) return 0;
    if (readMode_) return chain_.unread();
    return chain_.userBuffer.capacity - chain_.userBuffer.length;
}

uint32_t DcmBufferByteStream::maxRemaining() {
    if (!readMode_) return 0;
    return chain_.endOfStreamGiven ? available() : kUnknownRemaining;
}

uint32_t DcmBufferByteStream::tell() {
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return 0;
    }
    return chain_.total;
}

void DcmBufferByteStream::seek(uint32_t) { status_ = EC_WrongStreamMode; }

bool DcmBufferByteStream::endOfStream() {
    // No more bytes will ever come once the client said so and everything
    // handed in has been read (also when the rest sits in the backup).
    if (!readMode_ || !statusAllowsTransfer()) return false;
    return chain_.endOfStreamGiven && chain_.unread() == 0;
}

// The mark is a node and an offset in it; releaseBuffer() has to rewrite both when the marked
// bytes move to the backup.
void DcmBufferByteStream::setPutbackMark() {
    chain_.markNode = chain_.current;
    chain_.markOffset = chain_.offset;
    chain_.sinceMark = 0;
}

void DcmBufferByteStream::unsetPutbackMark() {
    chain_.markNode = nullptr;
    chain_.markOffset = 0;
    chain_.sinceMark = 0;
}

bool DcmBufferByteStream::putback(uint32_t n) {
    if (chain_.markNode == nullptr || n > chain_.sinceMark) return false;
    // Positions count through the backup and then the client buffer; the
    // mark lies at or before the new position because n <= sinceMark.
    const uint32_t backupLength = chain_.backupBuffer.length;
    // With 10 backup bytes, client offset 4 and n = 6, the position is 10 + 4 - 6 = 8, which lies
    // back in the backup at offset 8.
    const uint32_t position = (chain_.readingBackup() ? 0 : backupLength) + chain_.offset - n;
    if (position < backupLength) {
        chain_.current = &chain_.backupBuffer;
        chain_.offset = position;
    } else {
        chain_.current = &chain_.userBuffer;
        chain_.offset = position - backupLength;
    }
    chain_.total -= n;
    unsetPutbackMark();
    return true;
}

bool DcmBufferByteStream::putback() {
    if (chain_.markNode == nullptr) return false;
    chain_.current = chain_.markNode;
    chain_.offset = chain_.markOffset;
    chain_.total -= chain_.sinceMark;
    unsetPutbackMark();
    return true;
}

// Takes all n bytes or none: on a shortage position, total and mark stay as they were, so the same
// read can be repeated after the next buffer. A value may span the backup and the client buffer.
void DcmBufferByteStream::readBytes(void* buffer, uint32_t n) {
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    lastCount_ = 0;
    if (n == 0 || status_.bad()) return;
    if (chain_.unread() < n) {
        status_ = EC_StreamNotifyClient;
        return;
    }
    uint8_t* target = static_cast<uint8_t*>(buffer);
    uint32_t left = n;
    if (chain_.readingBackup()) {
        uint32_t part = std::min(left, chain_.backupBuffer.length - chain_.offset);
        if (part > 0) std::memcpy(target, chain_.backupBuffer.data + chain_.offset, part);
        chain_.offset += part;
        target += part;
        left -= part;
        // Leaves the used-up backup only when the client buffer has bytes to offer; otherwise the
        // position waits at the backup's end, and a buffer set later follows on from there.
        if (chain_.offset == chain_.backupBuffer.length && (left > 0 || chain_.userBuffer.length > 0)) {
            chain_.current = &chain_.userBuffer;
            chain_.offset = 0;
        }
    }
    if (left > 0) {
        std::memcpy(target, chain_.userBuffer.data + chain_.offset, left);
        chain_.offset += left;
    }
    lastCount_ = n;
    chain_.total += n;
    if (chain_.markNode) chain_.sinceMark += n;
}

const uint8_t* DcmBufferByteStream::bytesAtHand(uint32_t& count) {
    count = 0;
    // Bytes in the backup are refused because a value there could continue in the client buffer,
    // and the caller needs one contiguous run.
    if (!readMode_ || status_ != EC_Normal || chain_.readingBackup()) return nullptr;
    const DcmBufferChain::Node& user = chain_.userBuffer;
    if (chain_.offset >= user.length) return nullptr;
    count = user.length - chain_.offset;
    return user.data + chain_.offset;
}

// Does not check n: the caller must stay within the count bytesAtHand() gave, or the offset runs
// past the buffer and unread() wraps around.
void DcmBufferByteStream::skipAtHand(uint32_t n) {
    if (n == 0) return;
    chain_.offset += n;
    chain_.total += n;
    lastCount_ = n;
    if (chain_.markNode) chain_.sinceMark += n;
}

// Unlike readBytes(), this moves what fits: with 3 bytes of room and n = 8 it writes 3, sets
// lastCount_ to 3 and asks the client to act. The caller resumes after lastCount_ bytes.
void DcmBufferByteStream::writeBytes(const void* buffer, uint32_t n) {
    lastCount_ = 0;
    if (readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    if (n == 0 || status_.bad()) return;
    DcmBufferChain::Node& target = chain_.userBuffer;
    uint32_t count = std::min(n, target.capacity - target.length);
    if (count > 0) std::memcpy(target.data + target.length, buffer, count);
    target.length += count;
    chain_.total += count;
    lastCount_ = count;
    if (count < n) status_ = target.capacity > 0 ? EC_StreamNotifyClient : EC_IllegalCall;
}

void DcmBufferByteStream::setBuffer(const void* data, uint32_t length) {
    if (status_ == EC_StreamNotifyClient) status_ = EC_Normal;
    if (status_.bad()) return;
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    // A buffer still pending is refused, since replacing it would lose its unread bytes.
    if (length % 2 != 0 || chain_.bufferPending || (data == nullptr && length != 0)) {
        status_ = EC_InvalidStream;
        return;
    }
    DcmBufferChain::Node& user = chain_.userBuffer;
    user.capacity = length;
    user.length = length;
    // The client keeps ownership; the chain only reads through the pointer.
    user.data = static_cast<uint8_t*>(const_cast<void*>(data));
    user.ownsData = false;
    chain_.bufferPending = true;
    // While the backup is being read the offset belongs to it and must stay; the new buffer is
    // then reached from its start.
    if (!chain_.readingBackup()) chain_.offset = 0;
}

// Keeps everything from the mark or the read position, whichever is earlier. With 4 backup bytes,
// 10 client bytes, the mark at client offset 2 and reading at 6, the positions are 6 and 10; 14 -
// 6 = 8 bytes are kept, the mark becomes 0 and the offset 4. sinceMark needs no change because
// that distance stays 4.
void DcmBufferByteStream::releaseBuffer() {
    if (!readMode_ || !statusAllowsTransfer()) return;
    DcmBufferChain::Node& backup = chain_.backupBuffer;
    DcmBufferChain::Node& user = chain_.userBuffer;
    // Positions count through the backup and then the client buffer.
    const uint32_t backupLength = backup.length;
    const uint32_t readPosition = (chain_.readingBackup() ? 0 : backupLength) + chain_.offset;
    const bool marked = chain_.markNode != nullptr;
    const uint32_t markPosition =
        marked ? (chain_.markNode == &backup ? 0 : backupLength) + chain_.markOffset : readPosition;
    const uint32_t keepStart = std::min(markPosition, readPosition);
    const uint32_t keepTotal = backupLength + user.length - keepStart;

    std::vector<uint8_t>& storage = chain_.backupStorage;
    uint32_t fromBackup = 0;
    if (keepStart < backupLength) {
        fromBackup = backupLength - keepStart;
        // The kept tail moves down within the same storage, where source and target can overlap,
        // hence memmove.
        if (keepStart > 0) std::memmove(storage.data(), storage.data() + keepStart, fromBackup);
    }
    // Growing at least twofold limits repeated reallocation when a long value arrives in many
    // fragments.
    if (storage.size() < keepTotal) storage.resize(std::max<size_t>(keepTotal, storage.size() * 2));
    uint32_t userStart = keepStart > backupLength ? keepStart - backupLength : 0;
    if (user.length > userStart) std::memcpy(storage.data() + fromBackup, user.data + userStart, user.length - userStart);

    // Set again each time, since the resize may have moved the storage.
    backup.data = storage.data();
    backup.capacity = uint32_t(storage.size());
    backup.length = keepTotal;
    chain_.current = &backup;
    chain_.offset = readPosition - keepStart;
    if (marked) {
        chain_.markNode = &backup;
        chain_.markOffset = markPosition - keepStart;
    }
    user.length = 0;
    user.capacity = 0;
    user.data = nullptr;
    chain_.bufferPending = false;
}

void DcmBufferByteStream::setEndOfStream() {
    if (!statusAllowsTransfer()) return;
    if (!readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    chain_.endOfStreamGiven = true;
}

// The pointer handed out is the client's own buffer, and the next write starts at its beginning
// again, so the bytes must be used before writing goes on.
void DcmBufferByteStream::takeBuffer(void*& data, uint32_t& length) {
    if (status_ == EC_StreamNotifyClient) status_ = EC_Normal;
    data = nullptr;
    length = 0;
    if (readMode_) {
        status_ = EC_WrongStreamMode;
        return;
    }
    if (status_.bad()) return;
    data = chain_.userBuffer.data;
    length = chain_.userBuffer.length;
    chain_.userBuffer.length = 0;
}
