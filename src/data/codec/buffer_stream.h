// DcmBufferByteStream: a byte stream over buffers that its client hands in
// (reading) or takes away (writing), one at a time.
//
// Reading (the message layer feeding received fragments):
//   releaseBuffer(); setBuffer(fragment, length); [setEndOfStream();]
//   object.read(...)  -> "Normal" (done), EC_StreamNotifyClient (next
//   fragment, please) or an error.
// The client's fragment is read in place, never copied while it is set.
// releaseBuffer() copies only the bytes that may still be needed (from the
// putback mark, or from the read position) into the chain's own backup
// buffer; afterwards the client may free or reuse its fragment. Fragments
// must have even lengths.
//
// Writing (the message layer filling its send buffer):
//   object.write(...) -> "Normal" or EC_StreamNotifyClient (buffer full);
//   takeBuffer(data, length); send; repeat until "Normal".
// The bytes go straight into the client's buffer; takeBuffer() hands them
// out and the buffer is filled again from its start.
//
// Ownership: the client's buffers stay the client's; the stream owns only
// its backup buffer. Threads: one thread at a time.
#pragma once

#include <vector>

#include "data/codec/byte_stream.h"
#include "data/codec/stream_reopener.h"

// Bookkeeping of a buffer stream: the client's current buffer, the backup
// of bytes kept from earlier client buffers, read/write position, total
// count and putback mark.
struct DcmBufferChain {
    struct Node {
        uint32_t capacity = 0;
        uint32_t length = 0;
        uint8_t* data = nullptr;
        bool ownsData = false;
    };

    Node userBuffer;  // the client's buffer (not owned)
    Node backupBuffer;  // data points into backupStorage
    std::vector<uint8_t> backupStorage;
    Node* current = &userBuffer;
    uint32_t offset = 0;  // read or write position in *current
    uint32_t total = 0;  // bytes read or written so far: tell()
    Node* markNode = nullptr;  // null: no mark
    uint32_t markOffset = 0;
    uint32_t sinceMark = 0;
    bool endOfStreamGiven = false;
    bool bufferPending = false;

    DcmBufferChain() = default;
    DcmBufferChain(const DcmBufferChain&) = delete;
    DcmBufferChain& operator=(const DcmBufferChain&) = delete;

    bool readingBackup() const { return current == &backupBuffer; }
    // Unread bytes: rest of the backup plus the whole client buffer while
    // reading in the backup, else the rest of the client buffer.
    uint32_t unread() const;
};

class DcmBufferByteStream final : public DcmByteStream {
public:
    // A read stream with an empty chain.
    explicit DcmBufferByteStream(bool readMode = true);
    // A write stream filling buffer[0, size); an odd size is "Invalid Stream".
    DcmBufferByteStream(void* buffer, uint32_t size, bool readMode = false);

    std::unique_ptr<DcmStreamReopener> newReopener() override { return nullptr; }
    void close() override {}
    Condition checkAvailable(uint32_t n) override;
    uint32_t available() override;
    bool bufferInUse() override { return chain_.userBuffer.length != 0; }
    void flush() override {}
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
    // The unread rest of the client's buffer, read in place (none while
    // bytes kept from an earlier buffer come first).
    const uint8_t* bytesAtHand(uint32_t& count) override;
    void skipAtHand(uint32_t n) override;

    // Read side. The bytes stay the client's and must remain valid until
    // releaseBuffer().
    void setBuffer(const void* data, uint32_t length);
    void releaseBuffer();
    void setEndOfStream();

    // Write side: the filled part of the client buffer; the buffer then
    // counts as empty again.
    void takeBuffer(void*& data, uint32_t& length);

private:
    bool statusAllowsTransfer() const;

    DcmBufferChain chain_;
};
