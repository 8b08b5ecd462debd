// DcmByteStream: the byte source or sink the encoder and decoder work on.
//
// The codec never touches files or sockets; it reads and writes through a
// byte stream. Two kinds exist: DcmFileByteStream (file_stream.h) and
// DcmBufferByteStream (buffer_stream.h), through which the message layer
// feeds received fragments one by one and collects the bytes to send.
//
// Resumable protocol: when a buffer stream runs out of data (reading) or
// room (writing), the operation answers EC_StreamNotifyClient ("Stream must
// be processed by client"). The client hands in the next buffer, or takes
// the full one away, and calls the same read or write again; it continues
// at the exact byte where it stopped.
//
// Putback mark: the decoder sets a mark before a header, and if the header
// turns out to be incomplete or unwanted it goes back to the mark, so the
// bytes are read again on the next call. A mark survives the release of a
// client buffer (the kept bytes move into the chain's backup buffer).
//
// Status: every failure is recorded in status() and is sticky. While the
// status is not "Normal" the stream moves no bytes, until clearStatus() or
// the EC_StreamNotifyClient reset done by the buffer stream's setBuffer()
// and takeBuffer().
//
// Ownership: newReopener() returns an object the caller owns.
// Threads: a stream is used by one thread at a time; no locking inside.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/condition.h"
#include "foundation/condition_codes.h"

class DcmReadSelection;
class DcmStreamReopener;

class DcmByteStream {
public:
    // Virtual operations in their documented slot order.
    // 0: an object able to open a new stream on the same source, or null
    // (buffer streams have no source to reopen).
    virtual std::unique_ptr<DcmStreamReopener> newReopener() = 0;
    // 1
    virtual ~DcmByteStream();
    // 2
    virtual void close() = 0;
    // 3: can n bytes be read (read mode) or written (write mode) now.
    virtual Condition checkAvailable(uint32_t n) = 0;
    // 4: bytes readable now, or room for writing now.
    virtual uint32_t available() = 0;
    // 5: the client's buffer currently holds bytes (buffer streams).
    virtual bool bufferInUse() = 0;
    // 6
    virtual void flush() = 0;
    // 7: bytes consumed or produced so far.
    virtual uint32_t tell() = 0;
    // 8
    virtual void seek(uint32_t offset) = 0;
    // 9: no more bytes will ever be readable.
    virtual bool endOfStream() = 0;
    // 10-13: putback mark. putback(n) goes back n bytes, never beyond the
    // mark; putback() goes back to the mark. Both clear the mark and answer
    // false when no mark is set.
    virtual void setPutbackMark() = 0;
    virtual void unsetPutbackMark() = 0;
    virtual bool putback(uint32_t n) = 0;
    virtual bool putback() = 0;
    // 14, 15: move exactly n bytes (see each stream for partial writes).
    virtual void readBytes(void* buffer, uint32_t n) = 0;
    virtual void writeBytes(const void* buffer, uint32_t n) = 0;
    // 16: the most bytes that can ever still be read; 4294967295 when the
    // stream does not know (a buffer stream before the client announced the
    // end). The decoder refuses declared lengths beyond it instead of
    // allocating for data that can never arrive.
    virtual uint32_t maxRemaining() = 0;
    // 17: the bytes that can be read now without the stream doing any work
    // (a file stream's buffer), from the current position; null and 0 when
    // there are none or the status is not "Normal". The decoder reads its
    // usual headers and values straight from them. Valid until the next
    // operation other than skipAtHand().
    virtual const uint8_t* bytesAtHand(uint32_t& count);
    // 18: moves past n (at most count) of those bytes, as readBytes() of
    // them would.
    virtual void skipAtHand(uint32_t n);

    const Condition& status() const { return status_; }
    uint32_t lastCount() const { return lastCount_; }
    void clearStatus() { status_ = EC_Normal; }
    bool readMode() const { return readMode_; }
    bool randomAccess() const { return randomAccess_; }
    // How many values a read left in the stream's file (deferred).
    uint32_t deferredValues() const { return deferredValues_; }
    void countDeferredValue() { ++deferredValues_; }
    // How many elements the decoder has read from the stream (at every
    // level), so a reader can bound what a peer makes it build.
    uint32_t elementsRead() const { return elementsRead_; }
    void countElement() { ++elementsRead_; }
    void countElements(uint32_t n) { elementsRead_ += n; }
    // Elements the reader may leave out of the tree (read_selection.h);
    // null, the default, reads everything.
    DcmReadSelection* selection() const { return selection_; }
    void setSelection(DcmReadSelection* selection) { selection_ = selection; }

protected:
    DcmByteStream(bool readMode, bool randomAccess) : readMode_(readMode), randomAccess_(randomAccess) {}
    DcmByteStream(const DcmByteStream&) = delete;
    DcmByteStream& operator=(const DcmByteStream&) = delete;

    bool readMode_;
    bool randomAccess_;
    uint32_t lastCount_ = 0;
    uint32_t deferredValues_ = 0;
    uint32_t elementsRead_ = 0;
    DcmReadSelection* selection_ = nullptr;
    Condition status_ = EC_Normal;
};
