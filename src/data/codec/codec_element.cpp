// Reading and writing element values.
#include <algorithm>
#include <cstring>
#include <string>

#include "data/codec/byte_stream.h"
#include "data/tree/element.h"
#include "foundation/console.h"

Condition DcmElement::deferValue(DcmByteStream& stream) {
    std::unique_ptr<DcmStreamReopener> reopener = stream.newReopener();
    const uint32_t offset = stream.tell();
    if (!deferredValue_ && stream.status().good()) {
        deferredValue_ = std::make_unique<DcmDeferredValue>();
        deferredValue_->reopener = std::move(reopener);
        deferredValue_->offset = offset;
        stream.countDeferredValue();
    }
    stream.clearStatus();
    // A sum beyond 32 bits lies beyond every file the stream can address.
    const uint64_t end = uint64_t(offset) + length_;
    stream.seek(end > 0xffffffffu ? 0xffffffffu : uint32_t(end));
    lastStatus_ = stream.status();
    if (lastStatus_.bad()) {
        errorLine(std::string("ERROR: ") + tag_.tagName() + tag_.toString() + " larger (" +
                         std::to_string(length_) + ") that remaining bytes in file");
    }
    return lastStatus_;
}

Condition DcmElement::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode, uint32_t maxReadLength) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    if (transferState_ == TransferState::Ready) return lastStatus_;
    if (stream.status().bad()) return lastStatus_ = stream.status();
    if (transferState_ == TransferState::Init) {
        valueByteOrder_ = TransferSyntaxInfo(xfer).byteOrder();
        if (length_ == kUndefinedLength) {
            // Only sequences may have an undefined length.
            return lastStatus_ = EC_CorruptedData;
        }
        releaseValue();
        transferredBytes_ = 0;
        loadLength_ = length_;
        if (maxReadLength < length_ && stream.randomAccess()) {
            if (deferValue(stream).bad()) return lastStatus_;
            transferState_ = TransferState::Ready;
            return lastStatus_ = EC_Normal;
        }
        // Bytes at hand can always still be read: only a longer value needs
        // the stream's outlook.
        const uint32_t available = stream.available();
        if (length_ > available && length_ > stream.maxRemaining()) {
            // More than the stream can ever deliver: refuse before
            // allocating for it.
            errorLine(std::string("ERROR: ") + tag_.tagName() + tag_.toString() + " larger (" +
                             std::to_string(length_) + ") that remaining bytes in file");
            return lastStatus_ = EC_InvalidStream;
        }
        transferState_ = TransferState::InWork;
        if (length_ > 0 && length_ <= available) {
            // The whole value is at hand, the usual case: one read without
            // the bookkeeping of a value arriving in pieces.
            value_ = allocateValueBuffer();
            if (!value_) return lastStatus_;
            stream.readBytes(value_.get(), loadLength_);
            transferredBytes_ = stream.lastCount();
            if (transferredBytes_ >= loadLength_) {
                afterValueLoaded();
                transferState_ = TransferState::Ready;
                return lastStatus_ = EC_Normal;
            }
            // A short read: loadValue() goes on from where it stopped.
        }
    }
    if (loadValue(&stream).good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}

Condition DcmElement::readValueAtHand(const uint8_t* bytes, ByteOrder order) {
    // read() from Init with the whole value at hand, step for step.
    valueByteOrder_ = order;
    // A new element (the usual case) has nothing to release.
    if (value_ || deferredValue_ || arriving_) releaseValue();
    transferredBytes_ = 0;
    loadLength_ = length_;
    transferState_ = TransferState::InWork;
    if (length_ > 0) {
        value_ = allocateValueBuffer();
        if (!value_) return lastStatus_;
        std::memcpy(value_.get(), bytes, loadLength_);
        transferredBytes_ = loadLength_;
        afterValueLoaded();
    }
    transferState_ = TransferState::Ready;
    return lastStatus_ = EC_Normal;
}

Condition DcmElement::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    if (transferState_ == TransferState::Ready) return lastStatus_;
    lastStatus_ = stream.status();
    if (lastStatus_.bad()) return lastStatus_;
    const ByteOrder order = TransferSyntaxInfo(xfer).byteOrder();
    uint8_t* value = getValue(order == ByteOrder::Unknown ? valueByteOrder_ : order);
    if (transferState_ == TransferState::Init) {
        Condition room = stream.checkAvailable(12);
        if (room.bad()) return lastStatus_ = room;
        if (!value) length_ = 0;
        uint32_t written = 0;
        lastStatus_ = writeHeader(stream, xfer, written);
        if (lastStatus_.bad()) return lastStatus_;
        transferState_ = TransferState::InWork;
        transferredBytes_ = 0;
    }
    if (value && transferredBytes_ < length_) {
        const uint32_t count = std::min(length_ - transferredBytes_, stream.available());
        if (count > 0) stream.writeBytes(value + transferredBytes_, count);
        transferredBytes_ += stream.lastCount();
        lastStatus_ = stream.status();
        if (count == 0 && lastStatus_.good()) lastStatus_ = EC_StreamNotifyClient;
    }
    if (transferredBytes_ >= length_ || !value) {
        transferState_ = TransferState::Ready;
    } else if (lastStatus_.good()) {
        lastStatus_ = EC_StreamNotifyClient;
    }
    return lastStatus_;
}

Condition DcmElement::writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return write(stream, xfer, lengthEncoding);
}
