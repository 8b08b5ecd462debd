/*
 * Stores the bytes of one attribute value and gets them from a caller's buffer, a stream, or a
 * file position remembered for later. Every new value buffer comes from valueStorage(), mostly by
 * way of allocateValueBuffer(), which also makes length_ even, so length_ must be set before it is
 * called. Loading can be resumed: loadValue() and loadArriving() continue from transferredBytes_
 * towards loadLength_, the unpadded length, and report EC_StreamNotifyClient while bytes are still
 * to come. getValue() loads a deferred value on demand and swaps the buffer in place, with
 * valueByteOrder_ recording the order the bytes are in now.
 */
#include "data/tree/element.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "data/codec/byte_stream.h"
#include "data/tree/object_arena.h"

namespace {

// Values up to this size get their whole buffer when the first byte comes:
// only one value is read at a time, so this bounds what a peer's declared
// length can reserve.
constexpr uint32_t kWholeValueLimit = 64 * 1024;

}  // namespace

DcmElement::DcmElement(const DcmTag& tag, uint32_t length) : DcmObject(tag, length) {}

// The bytes are copied unswapped, so the source's byte order comes with them. A value still being
// collected in arriving_ is not copied.
DcmElement::DcmElement(const DcmElement& other) : DcmObject(other), valueByteOrder_(other.valueByteOrder_) {
    if (other.deferredValue_) {
        deferredValue_ = std::make_unique<DcmDeferredValue>();
        if (other.deferredValue_->reopener) deferredValue_->reopener = other.deferredValue_->reopener->clone();
        deferredValue_->offset = other.deferredValue_->offset;
    }
    if (other.value_) {
        const uint32_t count = other.length_;
        const bool odd = count % 2 != 0;
        // Room for the pad byte and, for string VRs, a NUL. A 5-byte string takes 5 + 1 + 1 = 7
        // bytes: the memset clears the last two, and length_ becomes 6 because the NUL is not
        // counted.
        const size_t size = size_t(count) + (odd ? 1 : 0) + (tag_.vr().isString() ? 1 : 0);
        value_ = valueStorage(size);
        if (value_) {
            std::memcpy(value_.get(), other.value_.get(), count);
            std::memset(value_.get() + count, 0, size - count);
            if (odd) ++length_;
        } else {
            // A constructor returns no Condition, so the copy reports the failure through
            // lastStatus_ and has no value buffer.
            lastStatus_ = EC_MemoryExhausted;
        }
    }
}

DcmElement::~DcmElement() = default;

uint32_t DcmElement::encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    // The size of the header that is really written. An unknown VR read
    // with a 2-byte length is written as UN, whose header has 12 bytes in
    // explicit VR; every other VR's own row gives the written size.
    const DcmEVR vr = tag_.evr() == EVR_unknownShort ? tag_.vr().validEVR() : tag_.evr();
    const uint32_t header = TransferSyntaxInfo(xfer).tagHeaderSize(vr);
    return valueLength(xfer, lengthEncoding) + header;
}

uint32_t DcmElement::valueLength(TransferSyntaxId, LengthEncoding) { return length_; }

bool DcmElement::canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId) {
    return newXfer != TransferSyntaxId::Unknown;
}

Condition DcmElement::clear() {
    releaseValue();
    // releaseValue() leaves length_ alone; without this, the element would claim bytes it no
    // longer has.
    length_ = 0;
    return lastStatus_ = EC_Normal;
}

Condition DcmElement::loadValues() {
    // An empty or loaded value is left as it is, and the result is then the status of the last
    // operation, not a fresh EC_Normal.
    if (length_ > 0 && !value_) lastStatus_ = loadValue(nullptr);
    return lastStatus_;
}

// Called once the buffer holds the whole value. loadValue() and loadArriving() set lastStatus_ to
// EC_Normal right after it, so an override cannot report a failure that way.
void DcmElement::afterValueLoaded() {}

DcmValueBuffer DcmElement::allocateValueBuffer() {
    // The undefined length is a marker, not a byte count. It is 0xFFFFFFFF and odd, so padding it
    // would wrap length_ to 0.
    if (length_ == kUndefinedLength) {
        lastStatus_ = EC_MemoryExhausted;
        return {};
    }
    const bool odd = length_ % 2 != 0;
    // Added as size_t, so the pad byte cannot wrap the sum where size_t is wider than 32 bits.
    DcmValueBuffer buffer = valueStorage(size_t(length_) + (odd ? 1 : 0));
    if (!buffer) {
        lastStatus_ = EC_MemoryExhausted;
        return {};
    }
    // Done only after the allocation succeeded, so a failure leaves length_ unchanged. A length of
    // 5 gets 6 bytes, byte 5 is zeroed and length_ becomes 6; loadLength_ stays 5, so loading does
    // not wait for the pad byte.
    if (odd) {
        buffer[length_] = 0;
        ++length_;
    }
    return buffer;
}

// The typed accessors of the base: no value type here.
Condition DcmElement::getUint8At(uint8_t&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getSint16At(int16_t&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getUint16At(uint16_t&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getSint32At(int32_t&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getUint32At(uint32_t&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getFloat32At(float&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getFloat64At(double&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getTagKeyAt(DcmTagId&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getStringAt(std::string&, uint32_t, bool) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getFullString(std::string&, bool) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getCString(char*&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getUint8Values(uint8_t*&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getSint16Values(int16_t*&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getUint16Values(uint16_t*&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getSint32Values(int32_t*&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getUint32Values(uint32_t*&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getFloat32Values(float*&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::getFloat64Values(double*&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putString(const std::string&) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putString(const char*) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putString(const char* value, size_t length) {
    // Goes through the virtual std::string overload, so a class that overrides that one gets this
    // form too. With length 0 the pointer is not used and may be null.
    return putString(length > 0 ? std::string(value, length) : std::string());
}
Condition DcmElement::putSint16At(int16_t, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putUint16At(uint16_t, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putSint32At(int32_t, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putUint32At(uint32_t, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putFloat32At(float, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putFloat64At(double, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putTagKeyAt(const DcmTagId&, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putUint8Values(const uint8_t*, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putSint16Values(const int16_t*, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putUint16Values(const uint16_t*, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putSint32Values(const int32_t*, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putUint32Values(const uint32_t*, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putFloat32Values(const float*, uint32_t) { return lastStatus_ = EC_IllegalCall; }
Condition DcmElement::putFloat64Values(const double*, uint32_t) { return lastStatus_ = EC_IllegalCall; }

uint8_t* DcmElement::getValue(ByteOrder byteOrder) {
    if (byteOrder == ByteOrder::Unknown) {
        lastStatus_ = EC_IllegalCall;
        return nullptr;
    }
    // lastStatus_ is not touched here, so null with a good status can simply mean an empty value.
    if (length_ == 0) return nullptr;
    if (!value_) {
        if (!deferredValue_) return nullptr;
        lastStatus_ = loadValue(nullptr);
        if (!value_ || lastStatus_.bad()) return nullptr;
    }
    if (byteOrder != valueByteOrder_) {
        // The swap changes the buffer itself, so pointers handed out earlier see the new order
        // too. valueByteOrder_ follows only after success, keeping the record in step with the
        // bytes: a 2-byte value 01 02 becomes 02 01, and asking for the same order again swaps
        // nothing.
        lastStatus_ = swapBytes(value_.get(), length_, tag_.vr().valueWidth(), valueByteOrder_, byteOrder);
        if (lastStatus_.bad()) return nullptr;
        valueByteOrder_ = byteOrder;
    }
    return value_.get();
}

Condition DcmElement::putValue(const void* bytes, uint32_t count) {
    // The old value is released before the new bytes are copied, so `bytes` must not point into
    // this element's own value.
    releaseValue();
    // Must come before allocateValueBuffer(), which takes its size from length_ and may raise it.
    // With count 3 the buffer has 4 bytes and length_ ends as 4; only 3 bytes are copied, the
    // fourth being the zero pad.
    length_ = count;
    valueByteOrder_ = localByteOrder;
    if (count > 0) {
        value_ = allocateValueBuffer();
        if (!value_) return lastStatus_;
        if (bytes) {
            std::memcpy(value_.get(), bytes, count);
        } else {
            std::memset(value_.get(), 0, count);
        }
    }
    return lastStatus_ = EC_Normal;
}

Condition DcmElement::createEmptyValue(uint32_t count) { return putValue(nullptr, count); }

Condition DcmElement::changeValue(const void* bytes, uint32_t position, uint32_t count) {
    // The zero test comes first because it guards the two modulo operations. With length 8 and
    // count 2, position 6 overwrites the last value, 8 appends, 3 is not a multiple and 10 lies
    // past the end.
    if (count == 0 || position % count != 0 || length_ % count != 0 || position > length_)
        return lastStatus_ = EC_IllegalCall;
    if (position == length_) {
        if (length_ == 0) return putValue(bytes, count);
        // Loads a deferred value and brings it into local order, so the old bytes and the appended
        // ones share one order.
        uint8_t* old = getValue(localByteOrder);
        // getValue() may return null without setting an error; the caller must still get a bad
        // condition, as nothing was changed.
        if (!old) return lastStatus_.bad() ? lastStatus_ : (lastStatus_ = EC_IllegalCall);
        DcmValueBuffer previous = std::move(value_);
        const uint32_t oldLength = length_;
        if (uint64_t(oldLength) + count >= kUndefinedLength) return lastStatus_ = EC_IllegalCall;
        length_ = oldLength + count;
        value_ = allocateValueBuffer();
        if (!value_) {
            // Allocation failed: the old buffer is still intact in `previous`, so restoring it and
            // its length leaves the element as it was.
            value_ = std::move(previous);
            length_ = oldLength;
            return lastStatus_;
        }
        // Growing inside the element's own storage keeps the old bytes
        // where they are.
        if (value_.get() != previous.get()) std::memcpy(value_.get(), previous.get(), oldLength);
        std::memcpy(value_.get() + oldLength, bytes, count);
        return lastStatus_ = EC_Normal;
    }
    uint8_t* target = getValue(localByteOrder);
    if (!target) return lastStatus_.bad() ? lastStatus_ : (lastStatus_ = EC_IllegalCall);
    std::memcpy(target + position, bytes, count);
    return lastStatus_ = EC_Normal;
}

// With a caller's stream, loadLength_ and transferredBytes_ must already be set, and repeated
// calls go on where the last one stopped. With null, the deferred value's file is opened and both
// counters are set here.
Condition DcmElement::loadValue(DcmByteStream* stream) {
    if (length_ == 0) return lastStatus_ = EC_Normal;
    std::unique_ptr<DcmByteStream> reopened;
    if (!stream) {
        if (!deferredValue_) return lastStatus_;
        reopened = deferredValue_->reopener ? deferredValue_->reopener->open() : nullptr;
        // deferredValue_ is still in place at this point, so a later call can try to open the file
        // again.
        if (!reopened) return lastStatus_ = EC_InvalidStream;
        reopened->seek(deferredValue_->offset);
        deferredValue_.reset();
        if (reopened->status().bad()) return lastStatus_ = EC_InvalidStream;
        transferredBytes_ = 0;
        // Taken before allocateValueBuffer() can pad length_, so that only the bytes really
        // present are read.
        loadLength_ = length_;
        stream = reopened.get();
    }
    if (stream->status().bad()) return lastStatus_ = stream->status();
    const uint32_t available = stream->available();
    const uint32_t remaining = loadLength_ - transferredBytes_;
    // Once collecting in blocks has begun, value_ stays null until the end; without this test the
    // next call would start a new buffer and lose the blocks.
    if (arriving_) return loadArriving(*stream, available);
    if (!value_) {
        if (available == 0 && remaining > 0) {
            // Allocate only once data arrives: a declared length alone must
            // not reserve memory.
            return lastStatus_ = stream->endOfStream() ? EC_InvalidStream : EC_StreamNotifyClient;
        }
        // The end may have been announced since the header was read.
        if (remaining > available && remaining > stream->maxRemaining()) return lastStatus_ = EC_InvalidStream;
        // A 1 MiB value with 16 KiB at hand goes into blocks unless the stream has random access;
        // a 40000-byte value gets its whole buffer at once.
        if (remaining > available && remaining > kWholeValueLimit && !stream->randomAccess()) {
            // A peer may declare far more than it sends: collect what comes.
            arriving_ = std::make_unique<DcmArrivingValue>();
            return loadArriving(*stream, available);
        }
        value_ = allocateValueBuffer();
        if (!value_) return lastStatus_;
    }
    // Never more than is missing, so the bytes after this value stay in the stream for the next
    // reader.
    const uint32_t wanted = std::min(remaining, available);
    if (wanted > 0) {
        stream->readBytes(value_.get() + transferredBytes_, wanted);
        // Counts what was delivered, not what was asked for, so after a short read the next call
        // continues at the right offset.
        transferredBytes_ += stream->lastCount();
    }
    // Compared with loadLength_, not length_: for a declared length of 5, length_ is now 6 and the
    // sixth byte would never come.
    if (transferredBytes_ >= loadLength_) {
        afterValueLoaded();
        return lastStatus_ = EC_Normal;
    }
    // EC_StreamNotifyClient counts as bad but only means that more input is needed, so it is left
    // to the next line, which turns it into an error if the stream has ended.
    if (stream->status().bad() && stream->status() != EC_StreamNotifyClient) return lastStatus_ = stream->status();
    return lastStatus_ = stream->endOfStream() ? EC_InvalidStream : EC_StreamNotifyClient;
}

Condition DcmElement::loadArriving(DcmByteStream& stream, uint32_t available) {
    DcmArrivingValue& arriving = *arriving_;
    uint32_t wanted = std::min(loadLength_ - transferredBytes_, available);
    while (wanted > 0) {
        const size_t offset = arriving.size % DcmArrivingValue::kBlockSize;
        // Offset 0 alone does not call for a new block: a read that delivered nothing leaves an
        // empty block at the end, which is used again. With size 262144 and one block, 1 == 1 adds
        // a block; with two blocks, 1 != 2 and the second is filled.
        if (offset == 0 && arriving.size / DcmArrivingValue::kBlockSize == arriving.blocks.size()) {
            std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[DcmArrivingValue::kBlockSize]);
            if (!block) {
                arriving_.reset();
                return lastStatus_ = EC_MemoryExhausted;
            }
            try {
                arriving.blocks.push_back(std::move(block));
            } catch (const std::bad_alloc&) {
                // Growing the vector can throw even though the block came from a nothrow new; both
                // failures are reported as the same condition.
                arriving_.reset();
                return lastStatus_ = EC_MemoryExhausted;
            }
        }
        // A piece ends at the block boundary: at offset 262000 with 1000 bytes wanted, 144 go into
        // this block and 856 into the next.
        const uint32_t piece = uint32_t(std::min<size_t>(wanted, DcmArrivingValue::kBlockSize - offset));
        stream.readBytes(arriving.blocks.back().get() + offset, piece);
        const uint32_t got = uint32_t(stream.lastCount());
        transferredBytes_ += got;
        arriving.size += got;
        if (got < piece) break;
        wanted -= piece;
    }
    if (transferredBytes_ >= loadLength_) {
        value_ = allocateValueBuffer();
        if (!value_) {
            arriving_.reset();
            return lastStatus_;
        }
        size_t copied = 0;
        for (const std::unique_ptr<uint8_t[]>& block : arriving.blocks) {
            // The last block may be partly filled, so its piece is what is left: 600000 bytes are
            // copied as 262144, 262144 and 75712.
            const size_t piece = std::min<size_t>(loadLength_ - copied, DcmArrivingValue::kBlockSize);
            std::memcpy(value_.get() + copied, block.get(), piece);
            copied += piece;
        }
        // Ends block mode, so later loadValue() calls do not come back here. `arriving` refers to
        // the freed object from now on and must not be used.
        arriving_.reset();
        afterValueLoaded();
        return lastStatus_ = EC_Normal;
    }
    if (stream.status().bad() && stream.status() != EC_StreamNotifyClient) return lastStatus_ = stream.status();
    return lastStatus_ = stream.endOfStream() ? EC_InvalidStream : EC_StreamNotifyClient;
}

DcmValueBuffer DcmElement::valueStorage(size_t size) {
    // The handle is marked as not owned, so resetting it does not try to delete memory inside the
    // element.
    if (size <= kInlineValueSize) return DcmValueBuffer(inlineValue_, false);
    // Arena memory is not the element's to free: it goes with the arena.
    if (DcmObjectArena* own = arena()) return DcmValueBuffer(static_cast<uint8_t*>(own->allocate(size)), false);
    // If new fails, the handle holds null with the owned bit set; it still tests false, and
    // deleting null does nothing.
    return DcmValueBuffer(new (std::nothrow) uint8_t[size], true);
}

// The length is taken as given, without padding. The old buffer is freed by the move assignment if
// it was owned.
void DcmElement::setValueBuffer(DcmValueBuffer buffer, uint32_t length, ByteOrder byteOrder) {
    deferredValue_.reset();
    value_ = std::move(buffer);
    length_ = length;
    valueByteOrder_ = byteOrder;
}

void DcmElement::releaseValue() {
    value_.reset();
    deferredValue_.reset();
    arriving_.reset();
}

// Unknown is tested before equality, so two Unknown orders are an error and not a no-op. Only
// whole groups are swapped: with length 10 and width 4, two groups are reversed (01 02 03 04
// becomes 04 03 02 01) and the last 2 bytes stay as they are.
Condition swapBytes(void* buffer, uint32_t length, uint32_t width, ByteOrder from, ByteOrder to) {
    if (from == ByteOrder::Unknown || to == ByteOrder::Unknown) return EC_IllegalCall;
    if (from == to || width <= 1 || !buffer) return EC_Normal;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    if (width == 2) {
        for (uint32_t i = 0; i + 1 < length; i += 2) std::swap(bytes[i], bytes[i + 1]);
    } else {
        for (uint32_t group = 0; group < length / width; ++group) std::reverse(bytes + group * width, bytes + (group + 1) * width);
    }
    return EC_Normal;
}
