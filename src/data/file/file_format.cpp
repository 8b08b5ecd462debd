/*
 * Holds a DICOM file as a two-item sequence, meta header at index 0 and dataset at index 1, and
 * moves it between memory and files or byte buffers. Reading completes the header first, because
 * the dataset is decoded in the transfer syntax the header names. Writing fills in the header for
 * the chosen syntax, then sends header and dataset. Both directions keep their progress in the
 * transfer state so that a later call can continue, and the load and save methods bracket them
 * with beginTransfer() and endTransfer(). Results are also kept in lastStatus_.
 */
#include "data/file/file_format.h"

#include <climits>
#include <cstdint>
#include <cstdio>

#include "data/codec/buffer_stream.h"
#include "data/codec/byte_stream.h"
#include "data/tree/element_factory.h"
#include "data/codec/file_stream.h"
#include "data/dictionary/tag_keys.h"
#include "data/dictionary/uid.h"
#include "foundation/console.h"

namespace {

// The element `key` found anywhere below `container` (depth first), or null.
DcmElement* findElement(DcmObject& container, DcmTagId key, bool searchIntoSub) {
    DcmSearchStack stack;
    if (container.findTag(key, stack, SearchMode::FromHere, searchIntoSub).bad()) return nullptr;
    DcmObject* found = stack.top();
    // A hit that is not a leaf counts as not found, so the cast is made only for leaf objects.
    return found != nullptr && found->isLeafNode() ? static_cast<DcmElement*>(found) : nullptr;
}

// The text of a string element; null when it has none.
const char* textOf(DcmElement* element) {
    // An empty string is treated like a missing one, so callers need to test only for null before
    // falling back to another value.
    char* text = nullptr;
    if (element == nullptr || element->getCString(text).bad() || text == nullptr || *text == '\0') return nullptr;
    return text;
}

}  // namespace

// The order of the two appends matters: metaInfo() and dataset() look for their items at index 0
// and index 1.
DcmFileFormat::DcmFileFormat() : DcmSequenceOfItems(DcmTag(0xfffe, 0xfffe, EVR_na), 0) {
    // Appending refuses only a null item.
    (void)DcmSequenceOfItems::append(new DcmMetaInfo());
    (void)DcmSequenceOfItems::append(new DcmDataset());
}

// Both items are copied by their own classes here, so the copy does not
// depend on how sequences copy members they do not know.
DcmFileFormat::DcmFileFormat(const DcmFileFormat& other) : DcmSequenceOfItems(other.tag(), other.length()) {
    transferState_ = other.transferState_;
    lastStatus_ = other.lastStatus_;
    transferredBytes_ = other.transferredBytes_;
    for (uint32_t i = 0; i < other.items_.count(); ++i) {
        const DcmObject* item = other.items_.at(i);
        // ident() decides which copy constructor is right. An item of another class is not carried
        // over, so the copy can hold fewer items than its source.
        if (item->ident() == EVR_metainfo) {
            items_.append(new DcmMetaInfo(*static_cast<const DcmMetaInfo*>(item)));
        } else if (item->ident() == EVR_dataset) {
            items_.append(new DcmDataset(*static_cast<const DcmDataset*>(item)));
        }
    }
}

DcmFileFormat::~DcmFileFormat() = default;

// Null means either that nothing is at position n or that the item there has another class. Unlike
// metaInfo() and dataset(), this leaves lastStatus_ alone, so read() and write() can probe with it
// without recording an error.
DcmItem* DcmFileFormat::itemOfClass(uint32_t n, DcmEVR evr) const {
    DcmObject* object = items_.at(n);
    return object != nullptr && object->ident() == evr ? static_cast<DcmItem*>(object) : nullptr;
}

DcmMetaInfo* DcmFileFormat::metaInfo() {
    auto* meta = static_cast<DcmMetaInfo*>(itemOfClass(0, EVR_metainfo));
    if (meta == nullptr) lastStatus_ = EC_IllegalCall;
    return meta;
}

DcmDataset* DcmFileFormat::dataset() {
    auto* dataset = static_cast<DcmDataset*>(itemOfClass(1, EVR_dataset));
    if (dataset == nullptr) lastStatus_ = EC_IllegalCall;
    return dataset;
}

void DcmFileFormat::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                          uint32_t* pixelCounter) {
    // Four spaces per level, so level 2 indents by 8. A negative level is raised to 0 before the
    // cast, which would otherwise turn it into a huge count.
    const std::string indent(size_t(level > 0 ? level : 0) * 4, ' ');
    if (items_.empty()) {
        out << indent << "# Dicom-File-Format has been erased\n";
        return;
    }
    out << '\n' << indent << "# Dicom-File-Format\n";
    for (uint32_t i = 0; i < items_.count(); ++i) {
        items_.at(i)->print(out, showFullData, level, pixelFileName, pixelCounter);
    }
}

// Adds up the items alone; the surrounding sequence contributes no header or delimiter bytes of
// its own.
uint32_t DcmFileFormat::encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    uint32_t size = 0;
    for (uint32_t i = 0; i < items_.count(); ++i) size += items_.at(i)->encodedSize(xfer, lengthEncoding);
    return size;
}

// Only the dataset is asked. Without one the answer is false and dataset() has set lastStatus_ to
// EC_IllegalCall.
bool DcmFileFormat::canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) {
    DcmDataset* data = dataset();
    return data != nullptr && data->canEncodeIn(newXfer, oldXfer);
}

// Refused, like both remove() overloads and insert() below, because the rest of the class expects
// the header at index 0 and the dataset at index 1. The items stay untouched; only lastStatus_
// changes.
Condition DcmFileFormat::clear() {
    errorLine("Warning: illegal call of DcmFileFormat::clear()");
    return lastStatus_ = EC_IllegalCall;
}

DcmItem* DcmFileFormat::remove(DcmItem* /*item*/) {
    errorLine("Warning: illegal call of DcmFileFormat::remove(DcmItem*)");
    lastStatus_ = EC_IllegalCall;
    return nullptr;
}

DcmItem* DcmFileFormat::remove(uint32_t /*n*/) {
    errorLine("Warning: illegal call of DcmFileFormat::remove(Uint32)");
    lastStatus_ = EC_IllegalCall;
    return nullptr;
}

// The item is not taken over, so it still belongs to the caller after the refusal.
Condition DcmFileFormat::insert(DcmItem* /*item*/, uint32_t /*position*/, bool /*before*/) {
    errorLine("Warning: illegal call of DcmFileFormat::insert(DcmItem*,Uin32)");
    return lastStatus_ = EC_IllegalCall;
}

// Unknown covers three cases: no header, no text in the transfer syntax element, or a text that
// matches no table row.
TransferSyntaxId DcmFileFormat::metaTransferSyntax() {
    DcmMetaInfo* meta = metaInfo();
    if (meta == nullptr) return TransferSyntaxId::Unknown;
    const char* uid = textOf(findElement(*meta, DCM_TransferSyntaxUID, true));
    return uid != nullptr ? TransferSyntaxInfo(uid).id() : TransferSyntaxId::Unknown;
}

Condition DcmFileFormat::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                              uint32_t maxReadLength) {
    // The load methods call beginTransfer() before coming here; an object still in the
    // NotInitialized state is refused.
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    lastStatus_ = stream.status();
    // Tested before the Ready state, so a call on an exhausted stream reports EC_EndOfStream even
    // when the file was already read completely.
    if (lastStatus_.good() && stream.endOfStream()) return lastStatus_ = EC_EndOfStream;
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;

    // The items are always there (they cannot be removed); a copy of a
    // broken file format might lack one, so it is made here once.
    if (transferState_ == TransferState::Init && itemOfClass(0, EVR_metainfo) == nullptr) {
        (void)DcmSequenceOfItems::prepend(new DcmMetaInfo());  // refuses only a null item
    }
    DcmMetaInfo* meta = metaInfo();
    // A resumed call skips a header that is already Ready. lastStatus_ then still holds the
    // stream's good status, which lets control pass on to the dataset.
    if (meta != nullptr && meta->transferState() != TransferState::Ready) {
        lastStatus_ = meta->read(stream, xfer, groupLengthMode, maxReadLength);
    }
    if ((meta == nullptr || meta->transferState() == TransferState::Ready) && lastStatus_.good()) {
        // Position 0 with before = false puts the new dataset behind the header, at index 1, where
        // itemOfClass() looks for it next.
        if (transferState_ == TransferState::Init && itemOfClass(1, EVR_dataset) == nullptr) {
            (void)DcmSequenceOfItems::insert(new DcmDataset(), 0, false);  // refuses only a null item
        }
        DcmItem* data = itemOfClass(1, EVR_dataset);
        if (data != nullptr && data->transferState() != TransferState::Ready) {
            // Noted only before the dataset has consumed anything; on a resumed call the stream
            // already stands somewhere inside it.
            if (data->transferState() == TransferState::Init) datasetOffset_ = stream.tell();
            // The xfer argument applies to the header alone. The dataset gets the syntax named in
            // the header just read, or Unknown when the header names none that the table lists.
            lastStatus_ = data->read(stream, metaTransferSyntax(), groupLengthMode, maxReadLength);
        }
    }
    // After the first pass the state is InWork, so the missing-item repairs above run once at
    // most. The whole file becomes Ready only when the dataset does; if the stream pauses after
    // the header, the next call continues with the dataset.
    if (transferState_ == TransferState::Init) transferState_ = TransferState::InWork;
    DcmItem* data = itemOfClass(1, EVR_dataset);
    if (data != nullptr && data->transferState() == TransferState::Ready) transferState_ = TransferState::Ready;
    return lastStatus_;
}

// Makes sure the header has the element for one key, then gives it a value. Group length, version
// and the two media storage UIDs are filled only when empty, while the transfer syntax and both
// implementation elements are overwritten on each call.
Condition DcmFileFormat::validateMetaElement(DcmMetaInfo& meta, DcmDataset& data, DcmTagId key, DcmEVR evr,
                                             TransferSyntaxId xfer) {
    // Searches only the header's own level, whereas the dataset searches below also descend into
    // nested items.
    DcmElement* element = findElement(meta, key, false);
    if (element == nullptr) {
        Condition cond = newElementForTag(element, DcmTag(key, evr), 0);
        if (cond.bad() || element == nullptr) return EC_InvalidVR;
        // After a successful insert the header owns the element; after a failed one it is still
        // owned here and has to be deleted.
        if (meta.insert(element, true).bad()) {
            delete element;
            return EC_InvalidVR;
        }
    }
    if (element->ident() != evr) return EC_Normal;  // a foreign class is left as it is

    // A value that cannot be stored is this element's failure.
    Condition stored = EC_Normal;
    if (key == DCM_FileMetaInformationGroupLength) {
        // The zero is a placeholder that gives the element a value. validateMetaInfo() has the
        // group length computed once all the elements are in place.
        if (element->length() == 0) stored = element->putUint32At(0, 0);
    } else if (key == DCM_FileMetaInformationVersion) {
        static const uint8_t kVersion[2] = {0x00, 0x01};
        if (element->length() == 0) stored = element->putUint8Values(kVersion, 2);
        uint8_t* version = nullptr;
        // Only the lowest bit of the second byte is tested. Bytes 00 01 pass; bytes 00 02 print
        // "0x0200 supported: 0x0100", second byte first, and the second byte then becomes 03.
        if (element->getUint8Values(version).good() && version != nullptr && element->length() >= 2 &&
            (version[1] & 0x01) == 0) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "Warning: dcfilefo: unknown Version of MetaHeader detected: 0x%02x%02x supported: "
                          "0x%02x%02x",
                          version[1], version[0], kVersion[1], kVersion[0]);
            errorLine(text);
            version[1] |= 0x01;
        }
    } else if (key == DCM_MediaStorageSOPClassUID) {
        // A UID already in the header is kept, even if the dataset has a different one. Otherwise
        // the dataset's SOP class is used, and the default class only when the dataset has none.
        if (element->length() == 0) {
            const char* uid = textOf(findElement(data, DCM_SOPClassUID, true));
            stored = element->putString(uid != nullptr ? uid : kDefaultMediaStorageSopClassUid);
        }
    } else if (key == DCM_MediaStorageSOPInstanceUID) {
        if (element->length() == 0) {
            const char* uid = textOf(findElement(data, DCM_SOPInstanceUID, true));
            // Room for 64 characters and the terminating null, as generateUid() requires. It is
            // called only when neither header nor dataset supplies an instance UID.
            char generated[kMaxUidLength + 1];
            stored = element->putString(uid != nullptr ? uid : generateUid(generated));
        }
    } else if (key == DCM_TransferSyntaxUID) {
        // Overwritten so that the header names the syntax now being written, not the one the file
        // was read in. uid() is null for Unknown, a value write() refuses before it gets here.
        stored = element->putString(TransferSyntaxInfo(xfer).uid());
    } else if (key == DCM_ImplementationClassUID) {
        stored = element->putString(kImplementationClassUid);
    } else if (key == DCM_ImplementationVersionName) {
        stored = element->putString(kImplementationVersionName);
    }
    return stored;
}

Condition DcmFileFormat::validateMetaInfo(TransferSyntaxId xfer) {
    DcmMetaInfo* meta = metaInfo();
    DcmDataset* data = dataset();
    if (meta == nullptr || data == nullptr) return lastStatus_ = EC_CorruptedData;

    struct Rule {
        DcmTagId key;
        DcmEVR evr;
    };
    static const Rule kRules[] = {
        {DCM_FileMetaInformationGroupLength, EVR_UL}, {DCM_FileMetaInformationVersion, EVR_OB},
        {DCM_MediaStorageSOPClassUID, EVR_UI},        {DCM_MediaStorageSOPInstanceUID, EVR_UI},
        {DCM_TransferSyntaxUID, EVR_UI},              {DCM_ImplementationClassUID, EVR_UI},
        {DCM_ImplementationVersionName, EVR_SH},
    };
    Condition result = EC_Normal;
    for (const Rule& rule : kRules) {
        Condition cond = validateMetaElement(*meta, *data, rule.key, rule.evr, xfer);
        // A failed rule does not stop the others, so as much of the header as possible is filled.
        // When several fail, the last failure is the one reported.
        if (cond.bad()) result = cond;
    }
    // Has to follow the loop, since the length depends on the elements the rules add or change.
    // Explicit little endian is passed whatever xfer is, because DICOM encodes the meta header in
    // that syntax. A failure here replaces an earlier one in result.
    Condition cond = meta->computeGroupLengthAndPadding(GroupLengthMode::WithGroupLength, PaddingMode::NoChange,
                                                        TransferSyntaxId::LittleEndianExplicit,
                                                        LengthEncoding::UndefinedLength, 0, 0, 0);
    if (cond.bad()) {
        errorLine("Error: DcmFileFormat::validateMetaInfo(): group length of Meta Information Header not adapted.");
        result = cond;
    }
    return lastStatus_ = result;
}

Condition DcmFileFormat::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return write(stream, xfer, lengthEncoding, GroupLengthMode::Recalculate, PaddingMode::NoChange, 0, 0, 0);
}

Condition DcmFileFormat::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                               GroupLengthMode groupLengthMode, PaddingMode paddingMode, uint32_t padLength,
                               uint32_t subPadLength, uint32_t instanceLength) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    DcmDataset* data = itemOfClass(1, EVR_dataset) != nullptr ? dataset() : nullptr;
    // Unknown asks for the dataset's own original syntax, so a loaded file can be saved without
    // naming one. If that is Unknown as well, the call is refused below.
    if (xfer == TransferSyntaxId::Unknown && data != nullptr) xfer = data->originalXfer();
    // This syntax is internal and has no UID, so the header could not name it to a reader.
    if (xfer == TransferSyntaxId::BigEndianImplicit) {
        errorLine("Error: DcmFileFormat::write() illegal TransferSyntax(BI) used");
        return lastStatus_ = EC_IllegalCall;
    }
    if (xfer == TransferSyntaxId::Unknown) return lastStatus_ = EC_IllegalCall;
    if (items_.empty()) return lastStatus_ = EC_CorruptedData;

    lastStatus_ = stream.status();
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;
    // Done once per transfer. A resumed call finds InWork and skips this, so header values do not
    // change after part of them may have been sent.
    if (transferState_ == TransferState::Init) {
        // Filling the header does not stop the write: what it could not
        // fill it has printed, and the write reports what then fails.
        (void)validateMetaInfo(xfer);
        items_.seek(ListPosition::First);
        transferState_ = TransferState::InWork;
    }
    DcmMetaInfo* meta = metaInfo();
    // Called on each pass, resumed or not; the dataset's turn comes only when this returns good.
    lastStatus_ = meta != nullptr ? meta->write(stream, xfer, lengthEncoding) : EC_CorruptedData;
    if (lastStatus_.good()) {
        // The dataset is told how many bytes precede it: with an instanceLength of 0 and a header
        // of 300 bytes it receives 300.
        lastStatus_ = data != nullptr ? data->write(stream, xfer, lengthEncoding, groupLengthMode, paddingMode,
                                                    padLength, subPadLength,
                                                    instanceLength + meta->encodedSize(xfer, lengthEncoding))
                                      : EC_CorruptedData;
    }
    // Any other status, such as a full buffer, leaves the state InWork, so the next call carries
    // on instead of starting over.
    if (lastStatus_.good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}

Condition DcmFileFormat::loadFile(const char* fileName, GroupLengthMode groupLengthMode, uint32_t maxReadLength) {
    DcmFileByteStream stream(fileName, true, true);
    // A file that cannot be opened returns before beginTransfer(), leaving the items and their
    // transfer state as they were.
    if (stream.status().bad()) return lastStatus_ = stream.status();
    beginTransfer();
    (void)read(stream, TransferSyntaxId::Unknown, groupLengthMode, maxReadLength);  // kept in lastStatus_
    endTransfer();
    return lastStatus_;
}

Condition DcmFileFormat::loadBytes(const uint8_t* data, size_t size, GroupLengthMode groupLengthMode) {
    // DICOM encodes to an even number of bytes, so a size of 131 is refused at once. The upper
    // limit keeps the cast to uint32_t below from cutting the size, and a null pointer is accepted
    // only with size 0.
    if (size % 2 != 0 || size > UINT32_MAX || (data == nullptr && size != 0)) return lastStatus_ = EC_CorruptedData;
    DcmBufferByteStream stream;
    stream.setBuffer(data, uint32_t(size));
    // The whole input is in this one buffer; the mark tells the stream that no more will follow.
    stream.setEndOfStream();
    beginTransfer();
    (void)read(stream, TransferSyntaxId::Unknown, groupLengthMode, UINT32_MAX);  // kept in lastStatus_
    endTransfer();
    stream.releaseBuffer();
    return lastStatus_;
}

// Encodes through a fixed 64 KiB chunk that is emptied into bytes after each write() call. If each
// pass fills the chunk, 150000 bytes arrive as 65536, 65536 and 18928.
Condition DcmFileFormat::saveBytes(std::vector<uint8_t>& bytes, TransferSyntaxId xfer) {
    bytes.clear();
    std::vector<uint8_t> chunk(64 * 1024);
    DcmBufferByteStream stream(chunk.data(), uint32_t(chunk.size()), false);
    beginTransfer();
    for (;;) {
        const Condition written = write(stream, xfer, LengthEncoding::ExplicitLength, GroupLengthMode::WithoutGroupLength,
                                        PaddingMode::WithoutPadding, 0, 0, 0);
        void* data = nullptr;
        uint32_t length = 0;
        // Drained before the status is examined, because the final, successful pass usually leaves
        // a partly filled chunk that belongs to the result.
        stream.takeBuffer(data, length);
        if (length > 0) bytes.insert(bytes.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
        if (written.good()) break;
        // An encoder that asks for room but wrote nothing never will.
        if (written != EC_StreamNotifyClient || length == 0) {
            endTransfer();
            // Drops the chunks gathered so far, so a failed save hands back an empty vector and
            // not a truncated file.
            bytes.clear();
            return lastStatus_ = written;
        }
    }
    endTransfer();
    return lastStatus_ = EC_Normal;
}

Condition DcmFileFormat::saveFile(const char* fileName, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                  GroupLengthMode groupLengthMode, PaddingMode paddingMode, uint32_t padLength,
                                  uint32_t subPadLength) {
    DcmFileByteStream stream(fileName, false, false);
    if (stream.status().bad()) return lastStatus_ = stream.status();
    beginTransfer();
    (void)write(stream, xfer, lengthEncoding, groupLengthMode, paddingMode, padLength, subPadLength, 0);  // kept in lastStatus_
    endTransfer();
    stream.flush();
    // Flushing can fail after write() has succeeded, for example on a full disk. The stream's
    // status is taken over only if there was no earlier error, so the first cause is the one
    // reported.
    if (lastStatus_.good() && stream.status().bad()) lastStatus_ = stream.status();
    return lastStatus_;
}
