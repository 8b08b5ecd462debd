/*
 * Reads and writes a whole dataset in resumable steps on top of DcmItem. Both directions are
 * steered by `transferState_`: NotInitialized is refused, Init does the one-time setup, and Ready
 * means there is nothing left to transfer. A call that ends without a good status can be repeated
 * to carry on, and `lastStatus_` holds the latest result. The syntax settled at the start of a
 * read is kept in `originalXfer_`, which later serves as the default for writing and as the source
 * syntax in `canEncodeIn`.
 */
#include "data/tree/dataset.h"

#include "data/codec/byte_stream.h"

DcmDataset::DcmDataset() : DcmItem(itemTag(), kUndefinedLength) {}

DcmDataset::DcmDataset(const DcmDataset& other) : DcmItem(other), originalXfer_(other.originalXfer_) {}

DcmDataset::~DcmDataset() = default;

void DcmDataset::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                       uint32_t* pixelCounter) {
    // A negative level indents like 0, and level 2 gives eight spaces.
    const std::string indent(size_t(level > 0 ? level : 0) * 4, ' ');
    out << '\n' << indent << "# Dicom-Data-Set\n";
    out << indent << "# Used TransferSyntax: " << TransferSyntaxInfo(originalXfer_).name() << '\n';
    printItemElements(out, showFullData, level + 1, pixelFileName, pixelCounter);
}

uint32_t DcmDataset::encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return valueLength(xfer, lengthEncoding);
}

bool DcmDataset::canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) {
    // The recorded syntax wins over the caller's `oldXfer`, which counts only while
    // `originalXfer_` is Unknown.
    return DcmItem::canEncodeIn(newXfer, originalXfer_ != TransferSyntaxId::Unknown ? originalXfer_ : oldXfer);
}

Condition DcmDataset::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                           uint32_t maxReadLength) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    if (transferState_ == TransferState::Ready) return lastStatus_;
    lastStatus_ = stream.status();
    // Running out of bytes between two elements is the regular end of a dataset, and becomes
    // EC_Normal below. With an element still unfinished, DcmItem::read gets to judge the situation
    // instead.
    if (lastStatus_.good() && currentElementDone_ && stream.endOfStream()) {
        lastStatus_ = EC_EndOfStream;
    } else if (lastStatus_.good()) {
        if (transferState_ == TransferState::Init) {
            // Detection belongs to the Init state only. Resumed calls go on with `originalXfer_`
            // and ignore their `xfer` argument, so the syntax cannot change halfway.
            if (xfer == TransferSyntaxId::Unknown) xfer = detectTransferSyntax(stream);
            originalXfer_ = xfer;
            // A dataset has no header: it always reads to the end of its
            // stream, whatever length a clear() left behind.
            length_ = kUndefinedLength;
        }
        lastStatus_ = DcmItem::read(stream, originalXfer_, groupLengthMode, maxReadLength);
    }
    // Any other status skips this block, so the state does not become Ready and a later call can
    // continue.
    if (lastStatus_.good() || lastStatus_ == EC_EndOfStream) {
        lastStatus_ = EC_Normal;
        // Adjusting the group lengths of what was read is a courtesy: the
        // read itself succeeded.
        (void)computeGroupLengthAndPadding(groupLengthMode, PaddingMode::NoChange, originalXfer_,
                                     LengthEncoding::ExplicitLength, 0, 0, 0);
        lastStatus_ = EC_Normal;
        transferState_ = TransferState::Ready;
    }
    return lastStatus_;
}

Condition DcmDataset::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return write(stream, xfer, lengthEncoding, GroupLengthMode::Recalculate, PaddingMode::NoChange, 0, 0, 0);
}

Condition DcmDataset::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                            GroupLengthMode groupLengthMode, PaddingMode paddingMode, uint32_t padLength,
                            uint32_t subPadLength, uint32_t instanceLength) {
    return writeDataset(stream, xfer, lengthEncoding, groupLengthMode, paddingMode, padLength, subPadLength,
                        instanceLength, false);
}

Condition DcmDataset::writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return writeDataset(stream, xfer, lengthEncoding, GroupLengthMode::Recalculate, PaddingMode::NoChange, 0, 0, 0,
                        true);
}

Condition DcmDataset::writeDataset(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                   GroupLengthMode groupLengthMode, PaddingMode paddingMode, uint32_t padLength,
                                   uint32_t subPadLength, uint32_t instanceLength, bool forSignature) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    if (xfer == TransferSyntaxId::Unknown) xfer = originalXfer_;
    lastStatus_ = stream.status();
    // Once Ready, a further write puts out nothing and returns the stream's status.
    if (lastStatus_.bad() || transferState_ == TransferState::Ready) return lastStatus_;
    if (transferState_ == TransferState::Init) {
        // Lengths that could not be adjusted are written as they stand.
        (void)computeGroupLengthAndPadding(groupLengthMode, paddingMode, xfer, lengthEncoding, padLength, subPadLength,
                                     instanceLength);
        // Rewinding happens only on the first call. Later calls must find the list position where
        // the previous one stopped, or elements would be written twice.
        elements_.seek(ListPosition::First);
        transferState_ = TransferState::InWork;
    }
    lastStatus_ = writeElements(stream, xfer, lengthEncoding, forSignature);
    if (lastStatus_.good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}
