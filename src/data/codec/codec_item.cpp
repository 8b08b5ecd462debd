// Reading and writing items, and transfer syntax detection.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "data/codec/byte_stream.h"
#include "data/codec/codec.h"
#include "data/codec/read_selection.h"
#include "data/dictionary/dictionary.h"
#include "data/dictionary/tag_keys.h"
#include "data/tree/element_factory.h"
#include "data/tree/item.h"
#include "data/tree/sequence.h"
#include "foundation/console.h"

namespace {

constexpr DcmTagId kItemDelimitationKey(0xfffe, 0xe00d);

// What an explicit-length container that meets the end of its stream has
// read: complete, or truncated. Undefined lengths end at the end of the
// stream by design.
Condition endOfStreamResult(uint32_t transferred, uint32_t length) {
    if (length == kUndefinedLength) return EC_EndOfStream;
    return transferred >= length ? EC_Normal : EC_InvalidStream;
}

// The VRs of all upper-case two-letter names as DcmVrType(name) gives them
// (every standard VR is one), by (first - 'A') * 26 + (second - 'A').
const DcmEVR* upperCaseVrs() {
    static const auto table = [] {
        std::array<DcmEVR, 26 * 26> vrs{};
        for (int first = 0; first < 26; ++first) {
            for (int second = 0; second < 26; ++second) {
                const char pair[3] = {char('A' + first), char('A' + second), 0};
                vrs[size_t(first * 26 + second)] = DcmVrType(pair).evr();
            }
        }
        return vrs;
    }();
    return table.data();
}

// The VR of a two-letter name as DcmVrType(name) gives it; names that are
// not upper case take the table scan.
DcmVrType vrFromName(const char* name) {
    const unsigned first = unsigned(name[0]) - 'A';
    const unsigned second = unsigned(name[1]) - 'A';
    if (first < 26 && second < 26) return DcmVrType(upperCaseVrs()[first * 26 + second]);
    return DcmVrType(name);
}

// The VRs whose value classes read as DcmElement does, whatever the tag
// and length: for these newElementForTag makes a plain value.
bool readsPlainly(DcmEVR vr) {
    switch (vr) {
        case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS:
        case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UI:
        case EVR_UT: case EVR_AT: case EVR_FL: case EVR_FD: case EVR_SL: case EVR_SS: case EVR_US:
        case EVR_UL:
            return true;
        default:
            return false;
    }
}

// Raw values of a defined even length read as DcmElement does too, but for
// pixel and overlay data, which have classes of their own.
bool readsRawly(DcmEVR vr) { return vr == EVR_OB || vr == EVR_OW || vr == EVR_UN; }

bool hasRawClassOfItsOwn(uint32_t key) {
    return key == 0x7fe00010u || (((key >> 16) & 0xffe1u) == 0x6000u && (key & 0xffffu) == 0x3000u);
}

// For the short way: by upper-case pair as in upperCaseVrs(), the header
// size of a plain VR (see readsPlainly), with kRaw added for raw ones, and
// 0 for every other pair.
constexpr uint8_t kRaw = 0x80;

const uint8_t* plainHeaderSizes() {
    static const auto table = [] {
        std::array<uint8_t, 26 * 26> sizes{};
        const DcmEVR* const vrs = upperCaseVrs();
        for (size_t n = 0; n < sizes.size(); ++n) {
            const DcmVrType vr(vrs[n]);
            const uint8_t header = vr.usesExtendedLength() ? 12 : 8;
            if (readsPlainly(vr.evr())) sizes[n] = header;
            if (readsRawly(vr.evr())) sizes[n] = header | kRaw;
        }
        return sizes;
    }();
    return table.data();
}

void warnNonStandardVR(const DcmTag& tag, const char* name, DcmVrType vr) {
    errorLine("WARNING: parsing attribute: " + tag.toString() + " non-standard VR encountered: '" +
                     std::string(name, 2) + "', assuming " +
                     (vr.usesExtendedLength() ? "4 byte length field" : "2 byte length field"));
}

void reportOddLength(const DcmTag& tag) {
    errorLine("Error Parsing DICOM object: Length of Tag " + tag.toString() + "is odd");
}

}  // namespace

Condition DcmItem::readElementHeader(DcmByteStream& stream, TransferSyntaxId xfer, DcmTag& tag, uint32_t& length,
                                     uint32_t& bytesRead) {
    bytesRead = 0;
    const TransferSyntaxInfo info(xfer);
    // With the bytes at hand and a good status, checkAvailable() could only
    // answer "Normal"; skip it on the common path.
    const uint32_t available = stream.status().good() ? stream.available() : 0;
    if (available < (info.explicitVR() ? 6u : 4u)) {
        Condition room = stream.checkAvailable(info.explicitVR() ? 6 : 4);
        if (room.bad()) return room;
    }
    const ByteOrder order = info.byteOrder();
    if (order == ByteOrder::Unknown) return EC_IllegalCall;
    stream.setPutbackMark();
    if (available >= 12 && info.explicitVR()) {
        // The usual header: explicit VR with every byte it can need at hand.
        // The same steps as below without their bookkeeping; item tags,
        // which carry no VR, go back to the mark and take the long way.
        uint8_t head[12];
        stream.readBytes(head, 8);
        const DcmTagId key(decode16(head, order), decode16(head + 2, order));
        if (key.group() != 0xfffe) {
            const char name[3] = {char(head[4]), char(head[5]), 0};
            const DcmVrType vr = vrFromName(name);
            tag = DcmTag(key, vr);
            if (!vr.isStandard()) warnNonStandardVR(tag, name, vr);
            if (vr.evr() == EVR_unknownLong) tag.setVR(vr);
            if (info.tagHeaderSize(tag.evr()) == 12) {
                stream.readBytes(head + 8, 4);
                length = decode32(head + 8, order);
                bytesRead = 12;
            } else {
                length = decode16(head + 6, order);
                bytesRead = 8;
            }
            if (length % 2 != 0 && length != kUndefinedLength) reportOddLength(tag);
            return stream.status();
        }
        stream.putback();
        stream.setPutbackMark();
    }
    // Every header form has at least 8 bytes; when they are at hand, take
    // them in one read. `have` counts the header bytes already in `bytes`.
    uint8_t bytes[12];
    uint32_t have = 0;
    auto take = [&](uint32_t upTo) {
        if (have < upTo) {
            stream.readBytes(bytes + have, upTo - have);
            have = upTo;
        }
    };
    take(available >= 8 ? 8 : 4);
    bytesRead = 4;
    const DcmTagId key(decode16(bytes, order), decode16(bytes + 2, order));
    // In explicit VR the VR on the wire replaces the dictionary's (and with
    // it the tag's condition), so the dictionary is only needed to spot the
    // VR-less item and delimitation tags of group fffe.
    const bool needDictionary = !info.explicitVR() || key.group() == 0xfffe;
    if (needDictionary) tag = DcmTag(key);
    const bool withVR = info.explicitVR() && (!needDictionary || tag.evr() != EVR_na);
    // A header that is not complete yet is read again from the mark: its
    // warning waits until it is, so that it is written once.
    char name[3] = {0, 0, 0};
    bool nonStandard = false;
    if (withVR) {
        take(6);
        name[0] = char(bytes[4]);
        name[1] = char(bytes[5]);
        const DcmVrType vr = vrFromName(name);
        if (!needDictionary) tag = DcmTag(key, vr);
        nonStandard = !vr.isStandard();
        // DcmTag(key, vr) already holds the VR; setVR also marks an unknown
        // one as "Invalid VR".
        if (needDictionary || vr.evr() == EVR_unknownLong) tag.setVR(vr);
        bytesRead += 2;
    }
    const uint32_t headerSize = info.tagHeaderSize(tag.evr());
    if (available < headerSize) {
        Condition room = stream.checkAvailable(headerSize - have);
        if (room.bad()) {
            stream.putback();
            bytesRead = 0;
            return room;
        }
    }
    take(headerSize);
    if (nonStandard) warnNonStandardVR(tag, name, tag.vr());
    if (withVR && tag.vr().usesExtendedLength()) {
        length = decode32(bytes + 8, order);
        bytesRead += 6;
    } else if (withVR) {
        length = decode16(bytes + 6, order);
        bytesRead += 2;
    } else {
        length = decode32(bytes + 4, order);
        bytesRead += 4;
    }
    if (length % 2 != 0 && length != kUndefinedLength) reportOddLength(tag);
    return stream.status();
}

namespace {

template <ByteOrder order>
uint32_t load16(const uint8_t* p) {
    return order == ByteOrder::BigEndian ? uint32_t((p[0] << 8) | p[1]) : uint32_t(p[0] | (p[1] << 8));
}

template <ByteOrder order>
uint32_t load32(const uint8_t* p) {
    return order == ByteOrder::BigEndian ? (load16<order>(p) << 16) | load16<order>(p + 2)
                                         : load16<order>(p) | (load16<order>(p + 2) << 16);
}

}  // namespace

uint32_t DcmItem::readElementsAtHand(DcmByteStream& stream, TransferSyntaxId xfer, uint32_t maxReadLength,
                                     Condition& result, AtHand part) {
    const TransferSyntaxInfo info(xfer);
    if (!info.explicitVR()) return 0;
    switch (info.byteOrder()) {
        case ByteOrder::LittleEndian:
            return readElementsAtHandIn<ByteOrder::LittleEndian>(stream, maxReadLength, result, part);
        case ByteOrder::BigEndian:
            return readElementsAtHandIn<ByteOrder::BigEndian>(stream, maxReadLength, result, part);
        default: return 0;
    }
}

template <ByteOrder order>
uint32_t DcmItem::readElementsAtHandIn(DcmByteStream& stream, uint32_t maxReadLength, Condition& result,
                                       AtHand part) {
    uint32_t have = 0;
    const uint8_t* bytes = stream.bytesAtHand(have);
    if (have < 8) return 0;
    const DcmEVR* const upperCase = upperCaseVrs();
    const uint8_t* const plainHeaders = plainHeaderSizes();
    // Values beyond this stay in the file (deferred): the long way.
    const uint32_t largest = stream.randomAccess() ? maxReadLength : 0xffffffffu;
    DcmReadSelection* const selection = stream.selection();
    const bool metaGroup = part == AtHand::MetaGroup;
    const bool mayLeaveOut = selection != nullptr && (!metaGroup || selection->ignoresMetaGroup());
    // Under a selection an element is left out only above every key read
    // in this item so far: one at or below might be a duplicate, which the
    // complete read refuses (and one at or below a left-out key makes the
    // selection unsure). Keys as their 32-bit values; `highest` counts
    // only once something was read (anyRead).
    bool leftOut = leftOut_;
    uint32_t lastLeftOut = lastLeftOut_.value();
    uint32_t highest = leftOut ? lastLeftOut : 0;
    const uint32_t children = elements_.count();
    if (children > 0) highest = std::max(highest, elements_.at(children - 1)->tag().key().value());
    bool anyRead = children > 0 || leftOut;
    // Bytes left to this item: an element must fit in them.
    const uint64_t room = length_ == kUndefinedLength ? UINT64_MAX
                          : transferredBytes_ >= length_ ? 0
                                                         : uint64_t(length_) - transferredBytes_;
    uint64_t taken = 0;    // bytes of this call, all counted in transferredBytes_ at the end
    uint32_t skipped = 0;  // left-out bytes not yet taken from the stream
    uint32_t count = 0;
    uint32_t leftOutCount = 0;
    // Each step below is what readElementHeader(), readSubElement() and
    // DcmElement::read() do for such an element; anything else stops here
    // before a byte of it is taken, and the long way reads it.
    while (have >= 8 && taken < room) {
        const uint32_t group = load16<order>(bytes);
        if (group == 0xfffe) break;
        const uint32_t value = (group << 16) | load16<order>(bytes + 2);
        const unsigned first = unsigned(bytes[4]) - 'A';
        const unsigned second = unsigned(bytes[5]) - 'A';
        if (first >= 26 || second >= 26) break;
        const uint32_t entry = plainHeaders[first * 26 + second];
        const uint32_t header = entry & ~uint32_t(kRaw);
        if (header == 0 || have < header) break;
        if ((entry & kRaw) != 0 && hasRawClassOfItsOwn(value)) break;
        const uint32_t length = header == 12 ? load32<order>(bytes + 8) : load16<order>(bytes + 6);
        // Odd lengths (the undefined one among them) are warned of.
        if (length % 2 != 0 || length > have - header || length > largest) break;
        const uint32_t size = header + length;
        if (taken + size > room) break;
        const bool above = !anyRead || value > highest;
        const DcmTagId key{uint16_t(group), uint16_t(value)};
        if (mayLeaveOut) {
            if (above && (metaGroup ? key != DCM_TransferSyntaxUID : selection->leavesOut(key, depth_))) {
                if (count == 0) stream.unsetPutbackMark();
                skipped += size;
                taken += size;
                leftOut = true;
                lastLeftOut = highest = value;
                anyRead = true;
                ++leftOutCount;
                ++count;
                bytes += size;
                have -= size;
                continue;
            }
            if (leftOut && value <= lastLeftOut) selection->markUnsure();
        }
        DcmElement* element = nullptr;
        if (newElementForTag(element, DcmTag(key, DcmVrType(upperCase[first * 26 + second])), length).bad() ||
            element == nullptr) {
            delete element;
            break;
        }
        if (count == 0) stream.unsetPutbackMark();
        stream.skipAtHand(skipped + header);
        skipped = 0;
        taken += header;
        currentElementDone_ = false;
        result = insert(element, false);
        if (result.bad()) {
            delete element;
            break;
        }
        stream.countElement();
        element->beginTransfer();
        result = element->readValueAtHand(bytes + header, order);
        if (result.bad()) break;
        stream.skipAtHand(length);
        taken += length;
        currentElementDone_ = true;
        if (above) highest = value;
        anyRead = true;
        ++count;
        bytes += size;
        have -= size;
    }
    stream.skipAtHand(skipped);
    stream.countElements(leftOutCount);
    transferredBytes_ += uint32_t(taken);
    leftOut_ = leftOut;
    lastLeftOut_ = DcmTagId(uint16_t(lastLeftOut >> 16), uint16_t(lastLeftOut));
    return count;
}

Condition DcmItem::readSubElement(DcmByteStream& stream, DcmTag& tag, uint32_t length, TransferSyntaxId xfer,
                                  GroupLengthMode groupLengthMode, uint32_t maxReadLength) {
    DcmElement* element = nullptr;
    Condition created = newElementForTag(element, tag, length);
    if (created.good() && element) {
        stream.unsetPutbackMark();
        if (!element->isLeafNode()) {
            auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element);
            if (sequence) {
                if (depth_ + 1 > kMaxNestingDepth) {
                    errorLine("Error: DcmItem::readSubElement(): sequences nested deeper than " +
                                     std::to_string(kMaxNestingDepth) + " levels at " + tag.toString());
                    delete element;
                    return EC_CorruptedData;
                }
                sequence->setDepth(depth_ + 1);
            }
        }
        if (leftOut_ && tag.key() <= lastLeftOut_ && stream.selection() != nullptr) stream.selection()->markUnsure();
        Condition inserted = insert(element, false);
        if (inserted.bad()) {
            delete element;
            return inserted;
        }
        stream.countElement();
        element->beginTransfer();
        return element->read(stream, xfer, groupLengthMode, maxReadLength);
    }
    if (created == EC_InvalidTag) {
        stream.putback();
        errorLine("Warning: DcmItem::readSubElement(): parse error occurred: " + tag.toString());
    } else if (created == EC_ItemEnd) {
        stream.unsetPutbackMark();
    } else {
        stream.unsetPutbackMark();
        errorLine("Error: DcmItem::readSubElement(): cannot create SubElement: " + tag.toString());
    }
    delete element;
    return created;
}

Condition DcmItem::readItemContent(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                                   uint32_t maxReadLength) {
    if (transferState_ == TransferState::Init) {
        startPosition_ = stream.tell();
        transferState_ = TransferState::InWork;
    }
    Condition result = EC_Normal;
    DcmTag tag;  // reassigned by every header
    while (stream.status().good() && !(transferredBytes_ >= length_ && currentElementDone_)) {
        if (currentElementDone_) {
            // Plain elements at hand are read in one go; what they leave
            // (or a failure) takes the long way below.
            const uint32_t taken = readElementsAtHand(stream, xfer, maxReadLength, result, AtHand::Dataset);
            if (result.bad()) {
                transferredBytes_ = stream.tell() - startPosition_;
                break;
            }
            if (taken > 0) continue;
            uint32_t length = 0;
            uint32_t bytesRead = 0;
            result = readElementHeader(stream, xfer, tag, length, bytesRead);
            transferredBytes_ += bytesRead;
            if (result.bad()) break;
            if (length_ != kUndefinedLength && length != kUndefinedLength &&
                uint64_t(transferredBytes_) + length > length_) {
                // The element would run past the end of this item.
                stream.unsetPutbackMark();
                result = EC_CorruptedData;
                break;
            }
            currentElementDone_ = false;
            result = readSubElement(stream, tag, length, xfer, groupLengthMode, maxReadLength);
            if (result.good() || result == EC_ItemEnd) currentElementDone_ = true;
        } else {
            DcmObject* element = elements_.get();
            result = element ? element->read(stream, xfer, groupLengthMode, maxReadLength) : EC_IllegalCall;
            if (result.good()) currentElementDone_ = true;
        }
        transferredBytes_ = stream.tell() - startPosition_;
        if (result.bad()) break;
    }
    if (result.good() && length_ != kUndefinedLength && transferredBytes_ > length_) result = EC_CorruptedData;
    if (result.good() && (transferredBytes_ < length_ || !currentElementDone_)) {
        // The loop stopped on the stream's own status.
        result = stream.status().bad() ? stream.status() : EC_StreamNotifyClient;
    }
    if (result == EC_EndOfStream && endOfStreamResult(transferredBytes_, length_) == EC_InvalidStream)
        result = EC_InvalidStream;
    return result;
}

Condition DcmItem::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                        uint32_t maxReadLength) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    if (transferState_ == TransferState::Ready) return lastStatus_;
    lastStatus_ = stream.status();
    if (lastStatus_.bad()) return lastStatus_;
    if (currentElementDone_ && stream.endOfStream()) {
        lastStatus_ = endOfStreamResult(transferredBytes_, length_);
    } else {
        lastStatus_ = readItemContent(stream, xfer, groupLengthMode, maxReadLength);
    }
    if (lastStatus_ == EC_ItemEnd || lastStatus_ == EC_EndOfStream) lastStatus_ = EC_Normal;
    if (lastStatus_.good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}

Condition DcmItem::writeElements(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                 bool signature) {
    for (DcmObject* element = elements_.get(); element; element = elements_.seek(ListPosition::Next)) {
        if (element->transferState() == TransferState::Ready) continue;
        Condition written = signature ? element->writeForSignature(stream, xfer, lengthEncoding)
                                      : element->write(stream, xfer, lengthEncoding);
        if (written.bad()) return written;
    }
    return EC_Normal;
}

Condition DcmItem::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    lastStatus_ = stream.status();
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;
    const ByteOrder order = TransferSyntaxInfo(xfer).byteOrder();
    if (transferState_ == TransferState::Init) {
        lastStatus_ = stream.checkAvailable(8);
        if (lastStatus_.bad()) return lastStatus_;
        if (order == ByteOrder::Unknown) return lastStatus_ = EC_IllegalCall;
        length_ = lengthEncoding == LengthEncoding::UndefinedLength
                      ? kUndefinedLength
                      : valueLength(xfer, LengthEncoding::ExplicitLength);
        codec::writeTagAndLength(stream, tag_, length_, order);
        elements_.seek(ListPosition::First);
        transferState_ = TransferState::InWork;
    }
    lastStatus_ = writeElements(stream, xfer, lengthEncoding, false);
    if (lastStatus_.bad()) return lastStatus_;
    transferState_ = TransferState::Ready;
    if (length_ == kUndefinedLength) {
        lastStatus_ = stream.checkAvailable(8);
        if (lastStatus_.good()) {
            codec::writeTagAndLength(stream, kItemDelimitationKey, 0, order);
            lastStatus_ = stream.status();
        } else {
            transferState_ = TransferState::InWork;
        }
    }
    return lastStatus_;
}

Condition DcmItem::writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    lastStatus_ = stream.status();
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;
    if (transferState_ == TransferState::Init) {
        lastStatus_ = stream.checkAvailable(4);
        if (lastStatus_.bad()) return lastStatus_;
        lastStatus_ = writeTag(stream, tag_, xfer);
        if (lastStatus_.bad()) return lastStatus_;
        elements_.seek(ListPosition::First);
        transferState_ = TransferState::InWork;
    }
    lastStatus_ = writeElements(stream, xfer, lengthEncoding, true);
    if (lastStatus_.good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}

TransferSyntaxId DcmItem::detectTransferSyntax(DcmByteStream& stream) {
    uint8_t bytes[6] = {0, 0, 0, 0, 0, 0};
    stream.setPutbackMark();
    stream.readBytes(bytes, 6);
    stream.putback();
    const DcmTagId keyA(decode16(bytes, ByteOrder::LittleEndian), decode16(bytes + 2, ByteOrder::LittleEndian));
    const DcmTagId keyB(decode16(bytes, ByteOrder::BigEndian), decode16(bytes + 2, ByteOrder::BigEndian));
    const DcmDataDictionary& dictionary = dataDictionary.get();
    const bool knownA = dictionary.lookup(keyA) != nullptr;
    const bool knownB = dictionary.lookup(keyB) != nullptr;
    bool vrTest = false;
    if (std::isalpha(bytes[4]) && std::isalpha(bytes[5])) {
        const char name[3] = {char(bytes[4]), char(bytes[5]), 0};
        const DcmVrType vr = vrFromName(name);
        vrTest = vr.isStandard() && std::strncmp(vr.vrName(), name, 2) == 0;
    }
    bool bigEndian = false;
    if (!knownA && knownB) bigEndian = true;
    if (knownA && knownB) bigEndian = keyA.group() >= 0x0100 && keyB.group() < 0x0100;
    if (bigEndian) return vrTest ? TransferSyntaxId::BigEndianExplicit : TransferSyntaxId::BigEndianImplicit;
    return vrTest ? TransferSyntaxId::LittleEndianExplicit : TransferSyntaxId::LittleEndianImplicit;
}
