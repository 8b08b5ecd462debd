// Reading and writing sequences.
#include "data/codec/byte_stream.h"
#include "data/codec/codec.h"
#include "data/file/dir_record.h"
#include "data/tree/sequence.h"
#include "foundation/console.h"

namespace {

constexpr DcmTagId kItemKey(0xfffe, 0xe000);
constexpr DcmTagId kItemDelimitationKey(0xfffe, 0xe00d);
constexpr DcmTagId kSequenceDelimitationKey(0xfffe, 0xe0dd);
constexpr DcmTagId kDirectoryRecordSequenceKey(0x0004, 0x1220);

}  // namespace

// Reads the 8 bytes that open an item or delimiter: group, element, then a 32-bit length. With too
// few bytes left or an unknown byte order it returns before reading any. The putback mark it sets
// is left for readSubItem() to settle.
Condition DcmSequenceOfItems::readItemHeader(DcmByteStream& stream, TransferSyntaxId xfer, DcmTag& tag,
                                             uint32_t& length) {
    Condition room = stream.checkAvailable(8);
    if (room.bad()) return room;
    const ByteOrder order = TransferSyntaxInfo(xfer).byteOrder();
    if (order == ByteOrder::Unknown) return EC_IllegalCall;
    stream.setPutbackMark();
    uint8_t bytes[8];
    stream.readBytes(bytes, 8);
    tag = DcmTag(decode16(bytes, order), decode16(bytes + 2, order));
    length = decode32(bytes + 4, order);
    // 0xffffffff is odd too but stands for undefined length. Other odd lengths are only reported,
    // and reading goes on with them.
    if (length % 2 != 0 && length != kUndefinedLength) {
        errorLine("Error: Length of sequence with Tag " + tag_.toString() + " is odd");
    }
    return stream.status();
}

// Chooses the object by tag. The two delimiters and an unexpected tag leave item null and differ
// in the condition returned. A tag with a VR of its own yields an item together with
// EC_CorruptedData, so the caller must delete what it gets on failure.
Condition DcmSequenceOfItems::createItem(DcmObject*& item, const DcmTag& tag, uint32_t length) {
    item = nullptr;
    if (tag.evr() == EVR_na) {
        if (tag.key() == kItemKey) {
            if (tag_.key() == kDirectoryRecordSequenceKey) {
                item = new DcmDirectoryRecord(tag, length);
            } else {
                item = new DcmItem(tag, length);
            }
            return EC_Normal;
        }
        if (tag.key() == kSequenceDelimitationKey) return EC_SequEnd;
        if (tag.key() == kItemDelimitationKey) return EC_ItemEnd;
        return EC_InvalidTag;
    }
    item = new DcmItem(tag, length);
    return EC_CorruptedData;
}

// Settles the mark set by readItemHeader() in each branch: unset where the header stays consumed,
// put back where the tag has no place in a sequence, so that the stream stands before the 8 bytes
// again.
Condition DcmSequenceOfItems::readSubItem(DcmByteStream& stream, const DcmTag& tag, uint32_t length,
                                          TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                                          uint32_t maxReadLength) {
    DcmObject* item = nullptr;
    Condition created = createItem(item, tag, length);
    if (created.good() && item) {
        stream.unsetPutbackMark();
        // Appended before its content is read: if the data runs out halfway, read() finds the item
        // again as the last in the list and resumes it.
        items_.append(item);
        if (auto* container = dynamic_cast<DcmItem*>(item)) container->depth_ = depth_;
        return item->read(stream, xfer, groupLengthMode, maxReadLength);
    }
    if (created == EC_InvalidTag) {
        stream.putback();
        errorLine("Warning: DcmSequenceOfItems::readSubItem(): parse error occured: " + tag.toString());
    } else if (created == EC_SequEnd) {
        stream.unsetPutbackMark();
    } else {
        stream.unsetPutbackMark();
        errorLine("Error: DcmSequenceOfItems::readSubItem(): cannot create SubItem " + tag.toString());
    }
    delete item;
    return created;
}

// May be called repeatedly as data arrives. currentItemDone_ tells what comes next in the stream:
// true means an item header, false the rest of the last item. Ready is set only on a good result;
// until then startPosition_ is kept, and a later call carries on.
Condition DcmSequenceOfItems::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                                   uint32_t maxReadLength) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    if (transferState_ == TransferState::Ready) return lastStatus_;
    lastStatus_ = stream.status();
    if (lastStatus_.bad()) return lastStatus_;
    Condition result = EC_Normal;
    // A complete explicit sequence at the very end of the stream must not fail here: with length_
    // 0 and transferredBytes_ 0 the test 0 >= 0 holds, the loop below does not run, and the result
    // stays EC_Normal.
    if (currentItemDone_ && stream.endOfStream() && !(length_ != kUndefinedLength && transferredBytes_ >= length_)) {
        // Undefined lengths end with the stream; explicit ones must be
        // complete.
        result = length_ == kUndefinedLength ? EC_EndOfStream : EC_InvalidStream;
    } else {
        if (transferState_ == TransferState::Init) {
            startPosition_ = stream.tell();
            transferState_ = TransferState::InWork;
        }
        items_.seek(ListPosition::Last);
        while (stream.status().good() && !(transferredBytes_ >= length_ && currentItemDone_)) {
            if (currentItemDone_) {
                DcmTag tag;
                uint32_t length = 0;
                result = readItemHeader(stream, xfer, tag, length);
                if (result.bad()) break;
                transferredBytes_ += 8;
                // The sum is taken in 64 bits so that a huge item length cannot wrap and pass.
                // With length_ 20, a first item of length 12 gives 8 + 12 = 20 and fits, while 16
                // gives 24 and is refused.
                if (length_ != kUndefinedLength && length != kUndefinedLength &&
                    uint64_t(transferredBytes_) + length > length_) {
                    // The item would run past the end of this sequence.
                    stream.unsetPutbackMark();
                    result = EC_CorruptedData;
                    break;
                }
                // Cleared before the nested read: if that stops short, the next call must go on
                // inside the item and not take its content for a header.
                currentItemDone_ = false;
                result = readSubItem(stream, tag, length, xfer, groupLengthMode, maxReadLength);
                if (result.good() || result == EC_SequEnd) currentItemDone_ = true;
            } else {
                DcmObject* item = items_.get();
                result = item ? item->read(stream, xfer, groupLengthMode, maxReadLength) : EC_IllegalCall;
                if (result.good()) currentItemDone_ = true;
            }
            // Taken afresh from the stream position, so it counts nested content and drops the 8
            // header bytes again after a putback.
            transferredBytes_ = stream.tell() - startPosition_;
            if (result.bad()) break;
        }
        if (result.good() && length_ != kUndefinedLength && transferredBytes_ > length_) result = EC_CorruptedData;
        if (result.good() && (transferredBytes_ < length_ || !currentItemDone_))
            result = stream.status().bad() ? stream.status() : EC_StreamNotifyClient;
        if (result == EC_EndOfStream && length_ != kUndefinedLength && transferredBytes_ < length_)
            result = EC_InvalidStream;
    }
    if (result == EC_SequEnd) result = EC_Normal;
    lastStatus_ = result;
    if (lastStatus_.good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}

// Starts at the list's current item, not the first, so a call after a full stream goes on where
// the last one stopped; the callers seek to the first item once, in state Init. An item still
// Ready from an earlier transfer is passed over without output.
Condition DcmSequenceOfItems::writeItems(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                         bool signature) {
    for (DcmObject* item = items_.get(); item; item = items_.seek(ListPosition::Next)) {
        if (item->transferState() == TransferState::Ready) continue;
        Condition written = signature ? item->writeForSignature(stream, xfer, lengthEncoding)
                                      : item->write(stream, xfer, lengthEncoding);
        if (written.bad()) return written;
    }
    return EC_Normal;
}

Condition DcmSequenceOfItems::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    lastStatus_ = stream.status();
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;
    const ByteOrder order = TransferSyntaxInfo(xfer).byteOrder();
    if (transferState_ == TransferState::Init) {
        // The longest header takes 12 bytes: tag 4, VR 2, reserved 2, length 4. Asking first keeps
        // it from being split across two calls.
        if (stream.available() < 12) return lastStatus_ = EC_StreamNotifyClient;
        length_ = lengthEncoding == LengthEncoding::UndefinedLength
                      ? kUndefinedLength
                      : valueLength(xfer, LengthEncoding::ExplicitLength);
        uint32_t written = 0;
        lastStatus_ = writeHeader(stream, xfer, written);
        if (lastStatus_.bad()) return lastStatus_;
        items_.seek(ListPosition::First);
        transferState_ = TransferState::InWork;
    }
    lastStatus_ = writeItems(stream, xfer, lengthEncoding, false);
    if (lastStatus_.bad()) return lastStatus_;
    transferState_ = TransferState::Ready;
    if (length_ == kUndefinedLength) {
        // The delimiter takes 8 bytes, a tag and a zero length. Without room for them the state
        // goes back to InWork, so the next call passes over the finished items and tries the
        // delimiter again.
        if (stream.available() >= 8) {
            codec::writeTagAndLength(stream, kSequenceDelimitationKey, 0, order);
            lastStatus_ = stream.status();
        } else {
            transferState_ = TransferState::InWork;
            lastStatus_ = EC_StreamNotifyClient;
        }
    }
    return lastStatus_;
}

// Unlike write(), leaves out the sequence's own length and ends with the bare 4-byte delimitation
// tag under either length encoding. The sequence's own bytes thus do not depend on lengthEncoding,
// which is only passed on to the items.
Condition DcmSequenceOfItems::writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                                LengthEncoding lengthEncoding) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    lastStatus_ = stream.status();
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;
    const TransferSyntaxInfo info(xfer);
    if (transferState_ == TransferState::Init) {
        if (stream.available() < 12) return lastStatus_ = EC_StreamNotifyClient;
        lastStatus_ = writeTag(stream, tag_, xfer);
        if (lastStatus_.bad()) return lastStatus_;
        if (info.explicitVR()) {
            const DcmVrType vr(tag_.vr().validEVR());
            const uint8_t header[4] = {uint8_t(vr.vrName()[0]), uint8_t(vr.vrName()[1]), 0, 0};
            stream.writeBytes(header, vr.usesExtendedLength() ? 4 : 2);
        }
        items_.seek(ListPosition::First);
        transferState_ = TransferState::InWork;
    }
    lastStatus_ = writeItems(stream, xfer, lengthEncoding, true);
    if (lastStatus_.bad()) return lastStatus_;
    if (stream.available() < 4) return lastStatus_ = EC_StreamNotifyClient;
    lastStatus_ = writeTag(stream, kSequenceDelimitationKey, xfer);
    if (lastStatus_.good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}
