/*
 * Reads and writes the head of a DICOM file: the preamble with its mark, then the elements of
 * group 0002. A read looks for the mark and puts the bytes back if it is absent, detects the
 * encoding, takes the size of the group from its first element and reads elements up to that size.
 * A write emits the head and then the elements in one fixed encoding. Both can be resumed when the
 * stream runs short: preambleState_ follows the head and transferState_ the whole. During a read,
 * transferredBytes_ counts head bytes first and group bytes afterwards. beginTransfer() has to
 * come first.
 */
#include "data/file/meta_info.h"

#include <algorithm>
#include <cstring>

#include "data/codec/byte_stream.h"
#include "data/dictionary/tag_keys.h"
#include "foundation/console.h"

namespace {

constexpr char kMagic[] = "DICM";
// One less than the size of kMagic, whose terminator does not belong to the file.
constexpr uint32_t kMagicLength = 4;

const char* const kIncorrectGroupLength =
    "Warning: DcmMetaInfo::read(): Group Length of Meta Information Header has incorrect Value!";

}  // namespace

DcmMetaInfo::DcmMetaInfo() : DcmItem(itemTag(), 0) {}

DcmMetaInfo::DcmMetaInfo(const DcmMetaInfo& other)
    : DcmItem(other), preambleUsed_(other.preambleUsed_), xfer_(other.xfer_) {
    std::memcpy(preamble_, other.preamble_, kHeadLength);
}

DcmMetaInfo::DcmMetaInfo(const DcmItem& other) : DcmItem(other) {}

DcmMetaInfo::~DcmMetaInfo() = default;

void DcmMetaInfo::clearPreamble() {
    // After a look-ahead without a mark the buffer holds bytes of the group or dataset. They must
    // be wiped, because writeHead() writes this buffer as the preamble.
    std::memset(preamble_, 0, kHeadLength);
    preambleUsed_ = false;
}

void DcmMetaInfo::beginTransfer() {
    DcmItem::beginTransfer();
    // Both states are set together, since read() and write() refuse to work while either one is
    // NotInitialized.
    preambleState_ = TransferState::Init;
}

void DcmMetaInfo::endTransfer() {
    DcmItem::endTransfer();
    preambleState_ = TransferState::NotInitialized;
}

uint32_t DcmMetaInfo::encodedSize(TransferSyntaxId /*xfer*/, LengthEncoding lengthEncoding) {
    // xfer is ignored because write() ignores it too. DcmFileFormat::write() relies on this sum
    // when it tells the dataset how many bytes precede it.
    return valueLength(TransferSyntaxId::LittleEndianExplicit, lengthEncoding) + kHeadLength;
}

void DcmMetaInfo::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                        uint32_t* pixelCounter) {
    out << '\n';
    const std::string indent(size_t(level > 0 ? level : 0) * 4, ' ');
    out << indent << "# Dicom-Meta-Information-Header\n";
    out << indent << "# Used TransferSyntax: " << TransferSyntaxInfo(xfer_).name() << '\n';
    printItemElements(out, showFullData, level + 1, pixelFileName, pixelCounter);
}

bool DcmMetaInfo::checkAndReadPreamble(DcmByteStream& stream, TransferSyntaxId& xfer) {
    // Once the head is settled, a repeated call has to give the earlier answer again, because
    // read() stores the result in preambleUsed_. This happens when the head was complete but the
    // six bytes for detection were not yet there.
    bool found = preambleState_ == TransferState::Ready && preambleUsed_;
    lastStatus_ = EC_Normal;
    if (preambleState_ == TransferState::Init) {
        // Set before the first byte, so that a look-ahead spread over several calls can still be
        // put back as a whole.
        stream.setPutbackMark();
        transferredBytes_ = 0;
        preambleState_ = TransferState::InWork;
    }
    if (preambleState_ == TransferState::InWork) {
        // Takes what is still needed or what is at hand, whichever is less: with 100 of 132 head
        // bytes read and 50 available, 32 are read.
        uint32_t count = std::min(kHeadLength - transferredBytes_, stream.available());
        if (count > 0) {
            stream.readBytes(preamble_ + transferredBytes_, count);
            if (stream.status().good()) transferredBytes_ += count;
        }
        // More bytes may still come, so the state stays InWork and the next call continues behind
        // the bytes already stored.
        if (transferredBytes_ < kHeadLength && !stream.endOfStream()) {
            lastStatus_ = stream.status().good() ? EC_StreamNotifyClient : stream.status();
            return false;
        }
        if (transferredBytes_ == kHeadLength) {
            if (std::memcmp(preamble_ + kPreambleLength, kMagic, kMagicLength) == 0) {
                // The mark is there, so the head is consumed for good and the group starts right
                // behind it.
                stream.unsetPutbackMark();
                found = true;
            } else {
                clearPreamble();
                // Without the mark these bytes are already content, and reading must start again
                // at the first of them.
                stream.putback();
            }
        } else {
            // Shorter than a preamble: a bare dataset.
            stream.clearStatus();
            stream.putback();
            clearPreamble();
        }
        preambleState_ = TransferState::Ready;
    }
    // Guessing needs six bytes; at the end of the stream with fewer there is
    // no group 0002 anyway, and a failed look-ahead would poison the
    // stream's status.
    Condition room = stream.checkAvailable(6);
    if (room == EC_StreamNotifyClient) {
        lastStatus_ = room;
    } else if (room.good()) {
        TransferSyntaxId detected = detectTransferSyntax(stream);
        // Only the kind of VR is compared: explicit big endian passed in and explicit little
        // endian detected leaves xfer as it was. An Unknown xfer takes the detected one.
        if (xfer == TransferSyntaxId::Unknown ||
            TransferSyntaxInfo(xfer).explicitVR() != TransferSyntaxInfo(detected).explicitVR()) {
            xfer = detected;
        }
    }
    return found;
}

Condition DcmMetaInfo::readGroupLength(DcmByteStream& stream, TransferSyntaxId xfer, DcmTagId key,
                                       GroupLengthMode groupLengthMode, uint32_t& groupLength,
                                       uint32_t& bytesRead, uint32_t maxReadLength) {
    groupLength = 0;
    bytesRead = 0;
    uint8_t group[2];
    if (stream.checkAvailable(2).bad()) return EC_TagNotFound;
    stream.setPutbackMark();
    stream.readBytes(group, 2);
    // The bytes go back before they are judged, so that either the element header below or the
    // dataset finds them in place.
    stream.putback();
    // Group 0002 is 02 00 in little endian and 00 02 in big endian. Both are accepted, as the raw
    // bytes are compared.
    bool isMetaGroup = (group[0] == 0x02 && group[1] == 0x00) || (group[0] == 0x00 && group[1] == 0x02);
    if (!isMetaGroup || stream.status().bad()) return EC_TagNotFound;

    DcmTag tag;
    uint32_t length = 0;
    uint32_t headerBytes = 0;
    Condition cond = readElementHeader(stream, xfer, tag, length, headerBytes);
    bytesRead += headerBytes;
    if (cond.bad() || stream.status().bad()) return EC_InvalidStream;

    cond = readSubElement(stream, tag, length, xfer, groupLengthMode, maxReadLength);
    auto* element = static_cast<DcmElement*>(elements_.get());
    // Header and value together give the size of the element itself: 8 + 4 = 12 bytes for a
    // regular group length.
    if (element != nullptr) bytesRead += element->length();
    // The group has to begin with the element `key`, holding a readable value. Anything else
    // leaves the size of the group unknown and is answered with EC_CorruptedData.
    if (cond.good() && element != nullptr && element->tag().key() == key && element->length() != 0 &&
        element->getUint32At(groupLength, 0).good()) {
        return EC_Normal;
    }
    groupLength = 0;
    errorLine("Warning: DcmMetaInfo::readGroupLength(): No Group Length available in Meta Information Header");
    return EC_CorruptedData;
}

// The group length element, and the length of the whole group from it.
Condition DcmMetaInfo::startGroup(DcmByteStream& stream, GroupLengthMode groupLengthMode,
                                  uint32_t maxReadLength) {
    // A group length element takes 12 bytes in implicit and explicit VR alike: 8 for the header, 4
    // for the value.
    Condition cond = stream.checkAvailable(12);
    if (cond == EC_StreamNotifyClient) return cond;  // try again with more bytes
    if (cond.bad()) {
        // The undefined length stands for a group of unknown size, and read() skips its length
        // checks for it.
        length_ = kUndefinedLength;
        return cond;
    }
    uint32_t groupLength = 0;
    uint32_t bytesRead = 0;
    cond = readGroupLength(stream, xfer_, DCM_FileMetaInformationGroupLength, groupLengthMode, groupLength, bytesRead,
                           maxReadLength);
    transferredBytes_ = stream.tell() - startPosition_;
    if (cond.bad()) {
        length_ = kUndefinedLength;
        return cond;
    }
    // A group that claims more bytes than the stream can still deliver is
    // refused here, instead of swallowing the whole dataset into group 0002.
    if (groupLength > stream.maxRemaining() || uint64_t(groupLength) + bytesRead >= kUndefinedLength) {
        errorLine(kIncorrectGroupLength);
        length_ = kUndefinedLength;
        return EC_CorruptedData;
    }
    // The stored value counts the bytes behind its own element, so 200 gives 200 + 12 = 212 for
    // the whole group.
    length_ = groupLength + bytesRead;
    return EC_Normal;
}

// The element loop of the item read, bounded by the group length.
Condition DcmMetaInfo::readGroup(DcmByteStream& stream, GroupLengthMode groupLengthMode, uint32_t maxReadLength) {
    Condition cond = EC_Normal;
    // Zero means the size has not been determined. When startGroup() asks for more bytes it leaves
    // the 0, so the next call tries again.
    if (length_ == 0) cond = startGroup(stream, groupLengthMode, maxReadLength);
    // An element begun earlier is finished even if the byte count has already reached the group's
    // end.
    while (cond.good() && !stream.endOfStream() && (transferredBytes_ < length_ || !currentElementDone_)) {
        if (currentElementDone_) {
            // Plain elements at hand in one go, the rest the long way.
            const uint32_t taken = readElementsAtHand(stream, xfer_, maxReadLength, cond, AtHand::MetaGroup);
            // Progress or an error goes back to the loop condition, so the limit is checked again
            // before a further header is read.
            if (cond.bad() || taken > 0) {
                transferredBytes_ = stream.tell() - startPosition_;
                continue;
            }
            DcmTag tag;
            uint32_t length = 0;
            uint32_t bytesRead = 0;
            cond = readElementHeader(stream, xfer_, tag, length, bytesRead);
            if (cond.bad()) break;
            // Cleared before the value is read. If that stops halfway, the next call takes the
            // other branch and continues the same element instead of looking for a header.
            currentElementDone_ = false;
            cond = readSubElement(stream, tag, length, xfer_, groupLengthMode, maxReadLength);
        } else {
            auto* element = static_cast<DcmElement*>(elements_.get());
            cond = element != nullptr ? element->read(stream, xfer_, groupLengthMode, maxReadLength)
                                      : EC_IllegalCall;
        }
        if (cond.good()) currentElementDone_ = true;
        transferredBytes_ = stream.tell() - startPosition_;
    }
    return cond;
}

Condition DcmMetaInfo::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                            uint32_t maxReadLength) {
    if (transferState_ == TransferState::NotInitialized || preambleState_ == TransferState::NotInitialized) {
        return lastStatus_ = EC_IllegalCall;
    }
    if (transferState_ == TransferState::Init) xfer_ = xfer;  // later calls continue in the detected one
    lastStatus_ = stream.status();
    if (lastStatus_.good() && stream.endOfStream()) {
        lastStatus_ = EC_EndOfStream;
        return lastStatus_;
    }
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;

    if (transferState_ == TransferState::Init) {
        if (xfer != TransferSyntaxId::Unknown) {
            // A caller that names the syntax has no file head to read.
            transferState_ = TransferState::Ready;
            return lastStatus_ = EC_Normal;
        }
        TransferSyntaxId detected = xfer;
        preambleUsed_ = checkAndReadPreamble(stream, detected);
        if (lastStatus_ == EC_StreamNotifyClient) return lastStatus_;  // called again with more bytes
        xfer_ = detected;
        transferState_ = TransferState::InWork;
        // The counter held head bytes until now. Together with the start position behind the head,
        // this keeps the preamble out of the comparison with the group length.
        transferredBytes_ = 0;
        startPosition_ = stream.tell();
        length_ = 0;
    }

    Condition cond = readGroup(stream, groupLengthMode, maxReadLength);
    if (cond == EC_TagNotFound || cond == EC_EndOfStream) {
        // No group 0002 in this stream.
        cond = EC_Normal;
        xfer_ = TransferSyntaxId::Unknown;
    } else if (cond == EC_ItemEnd) {
        cond = EC_Normal;
    }
    // With 212 bytes announced and 150 read, a stream that ends between two elements means
    // corrupted data, and otherwise the caller is asked for more bytes. At 212 or above, or with
    // an unknown size, the header is Ready.
    if (cond.good() && length_ != kUndefinedLength && transferredBytes_ < length_ && currentElementDone_ &&
        stream.endOfStream()) {
        // The stream ended inside the announced group.
        errorLine(kIncorrectGroupLength);
        cond = EC_CorruptedData;
    } else if (cond.good() && length_ != kUndefinedLength && transferredBytes_ < length_) {
        cond = EC_StreamNotifyClient;
    } else if (cond.good()) {
        // A last element that runs past the announced end, say to 220 of 212 bytes, is only
        // reported; the header is accepted.
        if (length_ != kUndefinedLength && length_ != transferredBytes_) errorLine(kIncorrectGroupLength);
        transferState_ = TransferState::Ready;
    }
    return lastStatus_ = cond;
}

Condition DcmMetaInfo::writeHead(DcmByteStream& stream) {
    if (preambleState_ == TransferState::Init) {
        transferredBytes_ = 0;
        preambleState_ = TransferState::InWork;
    }
    while (transferredBytes_ < kPreambleLength) {
        uint32_t count = std::min(kPreambleLength - transferredBytes_, stream.available());
        if (count == 0) return EC_StreamNotifyClient;
        stream.writeBytes(preamble_ + transferredBytes_, count);
        if (stream.status().bad()) return stream.status();
        // Advances by what the stream took, so a short write continues at the right byte.
        transferredBytes_ += stream.lastCount();
    }
    // The mark goes out in one piece. With room for only 3 bytes nothing is written, and the next
    // call skips the finished preamble and comes straight back here.
    if (stream.available() < kMagicLength) return EC_StreamNotifyClient;
    stream.writeBytes(kMagic, kMagicLength);
    if (stream.status().bad()) return stream.status();
    transferredBytes_ = kHeadLength;
    preambleState_ = TransferState::Ready;
    return EC_Normal;
}

Condition DcmMetaInfo::write(DcmByteStream& stream, TransferSyntaxId /*xfer*/, LengthEncoding lengthEncoding) {
    if (transferState_ == TransferState::NotInitialized || preambleState_ == TransferState::NotInitialized) {
        return lastStatus_ = EC_IllegalCall;
    }
    lastStatus_ = stream.status();
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;

    if (transferState_ == TransferState::Init) {
        // A header with neither preamble nor elements writes nothing, not even the mark.
        if (!preambleUsed_ && elements_.empty()) {
            transferState_ = TransferState::Ready;
            return lastStatus_ = EC_Normal;
        }
        lastStatus_ = writeHead(stream);
        if (lastStatus_.bad()) return lastStatus_;
        // Reached once, after the complete head. A resumed call skips this block, so it continues
        // at the current element rather than at the first.
        elements_.seek(ListPosition::First);
        transferState_ = TransferState::InWork;
    }
    // Group 0002 is explicit VR little endian in every file.
    lastStatus_ = writeElements(stream, TransferSyntaxId::LittleEndianExplicit, lengthEncoding, false);
    if (lastStatus_.good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}
