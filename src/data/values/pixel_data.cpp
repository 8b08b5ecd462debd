/*
 * Keeps pixel data as a plain value in the inherited buffer, as encapsulated pixel sequences in a
 * list sorted by transfer syntax, or as both. One index marks the representation in use and
 * another the one being read, with kPlain standing for none. Nothing is converted here: a write
 * picks a representation that is already present or answers EC_RepresentationNotFound. Since an
 * encapsulated representation forces the tag to OB, the VR of the plain value is remembered apart
 * and put back when the plain value is used again.
 */
#include "data/values/pixel_data.h"

#include "data/values/pixel_fragment.h"
#include "data/values/pixel_sequence.h"

namespace {

bool isEncapsulated(TransferSyntaxId xfer) { return TransferSyntaxInfo(xfer).encapsulated(); }

}  // namespace

DcmRepresentationParameter::~DcmRepresentationParameter() = default;

// The plain VR is taken from tag_ and not from the parameter, because the base constructor has by
// then replaced ox by OW.
DcmPixelDataElement::DcmPixelDataElement(const DcmTag& tag, uint32_t length)
    : DcmValueOX(tag, length), plainVR_(tag_.evr()) {}

DcmPixelDataElement::DcmPixelDataElement(const DcmPixelDataElement& other)
    : DcmValueOX(other),
      readEntry_(other.readEntry_),
      activeEntry_(other.activeEntry_),
      hasPlainValue_(other.hasPlainValue_),
      plainVR_(other.plainVR_) {
    // Sequences and parameters are copied deeply, so the two elements share nothing in the list.
    // The order is kept, which is what makes the copied indices valid. The pointer to the sequence
    // being written is not taken over, as it would point into the other element.
    representations_.reserve(other.representations_.size());
    for (const Representation& entry : other.representations_) {
        representations_.push_back(
            {entry.xfer, entry.parameters ? entry.parameters->clone() : nullptr,
             std::make_unique<DcmPixelSequence>(*entry.sequence)});
    }
}

DcmPixelDataElement::~DcmPixelDataElement() = default;

TransferSyntaxId DcmPixelDataElement::currentTransferSyntax() const {
    return activeEntry_ == kPlain ? TransferSyntaxId::Unknown : representations_[activeEntry_].xfer;
}

// Null parameters accept any entry of the syntax; given parameters must equal those of the entry,
// and an entry without parameters then does not match. The result kPlain means that nothing was
// found.
size_t DcmPixelDataElement::findConforming(TransferSyntaxId xfer, const DcmRepresentationParameter* parameters) const {
    auto conforms = [&](const Representation& entry) {
        if (entry.xfer != xfer) return false;
        if (parameters == nullptr) return true;
        return entry.parameters != nullptr && entry.parameters->equals(*parameters);
    };
    // The representation in use is tried first, so it wins over an earlier entry of the same
    // syntax when both conform.
    if (activeEntry_ != kPlain && conforms(representations_[activeEntry_])) return activeEntry_;
    for (size_t i = 0; i < representations_.size(); ++i) {
        if (conforms(representations_[i])) return i;
    }
    return kPlain;
}

// Replaces the entry with the same syntax and equal parameters, or inserts a new one behind the
// entries of its syntax. Two entries without parameters count as equal. Returns the index of the
// entry, valid until the next insertion or drop.
size_t DcmPixelDataElement::insertRepresentation(Representation entry) {
    for (size_t i = 0; i < representations_.size(); ++i) {
        Representation& old = representations_[i];
        bool sameParameters = old.parameters == nullptr
                                  ? entry.parameters == nullptr
                                  : entry.parameters != nullptr && old.parameters->equals(*entry.parameters);
        if (old.xfer == entry.xfer && sameParameters) {
            // The old sequence is destroyed by the assignment below, so a write in progress must
            // lose its pointer to it first.
            if (pixelSequenceForWrite_ == old.sequence.get()) pixelSequenceForWrite_ = nullptr;
            old = std::move(entry);
            return i;
        }
    }
    size_t position = 0;
    while (position < representations_.size() && representations_[position].xfer <= entry.xfer) ++position;
    representations_.insert(representations_.begin() + position, std::move(entry));
    // Indices at or behind the insertion point move up with their entries: with activeEntry_ 1 and
    // an insertion at 1, the same representation is now at 2.
    if (readEntry_ != kPlain && readEntry_ >= position) ++readEntry_;
    if (activeEntry_ != kPlain && activeEntry_ >= position) ++activeEntry_;
    return position;
}

void DcmPixelDataElement::dropRepresentations() {
    representations_.clear();
    // Both indices and the write pointer refer to the entries just destroyed, so they must be
    // reset together with the list.
    readEntry_ = activeEntry_ = kPlain;
    pixelSequenceForWrite_ = nullptr;
}

Condition DcmPixelDataElement::putOriginalRepresentation(TransferSyntaxId xfer,
                                                         std::unique_ptr<DcmRepresentationParameter> parameters,
                                                         std::unique_ptr<DcmPixelSequence> sequence) {
    // The null test has to come before the call through the sequence. The parameters and the
    // sequence are taken over in any case, so on failure they are destroyed with the call.
    if (!isEncapsulated(xfer) || sequence == nullptr || sequence->switchTransferSyntax(xfer).bad()) {
        return lastStatus_ = EC_IllegalCall;
    }
    // A plain value stays in the buffer and can still be written; only the representation in use
    // changes.
    readEntry_ = activeEntry_ = insertRepresentation({xfer, std::move(parameters), std::move(sequence)});
    tag_.setVR(EVR_OB);
    return lastStatus_ = EC_Normal;
}

Condition DcmPixelDataElement::getEncapsulatedRepresentation(TransferSyntaxId xfer,
                                                             const DcmRepresentationParameter* parameters,
                                                             DcmPixelSequence*& sequence) {
    size_t entry = isEncapsulated(xfer) ? findConforming(xfer, parameters) : kPlain;
    // The element keeps ownership of the sequence. The pointer ends with its entry, for example
    // when a new plain value is put or the same representation is replaced.
    sequence = entry == kPlain ? nullptr : representations_[entry].sequence.get();
    return lastStatus_ = sequence != nullptr ? EC_Normal : EC_RepresentationNotFound;
}

Condition DcmPixelDataElement::setVR(DcmEVR vr) {
    // Remembered apart from the tag, whose VR is overwritten with OB as soon as an encapsulated
    // representation is put, read or written.
    plainVR_ = vr;
    return DcmValueOX::setVR(vr);
}

Condition DcmPixelDataElement::putUint8Values(const uint8_t* values, uint32_t count) {
    // The encapsulated forms describe the old pixels, so a new plain value discards them.
    dropRepresentations();
    Condition cond = DcmValueOX::putUint8Values(values, count);
    // A value emptied with count 0 still counts as plain, so it can be written in the syntaxes
    // that are not encapsulated.
    hasPlainValue_ = true;
    tag_.setVR(plainVR_);
    return cond;
}

Condition DcmPixelDataElement::putUint16Values(const uint16_t* values, uint32_t count) {
    dropRepresentations();
    Condition cond = DcmValueOX::putUint16Values(values, count);
    hasPlainValue_ = true;
    tag_.setVR(plainVR_);
    return cond;
}

bool DcmPixelDataElement::canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId /*oldXfer*/) {
    // The old syntax does not matter, because a representation for the new one must already exist.
    if (isEncapsulated(newXfer)) return findConforming(newXfer, nullptr) != kPlain;
    return hasPlainValue_;
}

uint32_t DcmPixelDataElement::encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    if (!isEncapsulated(xfer)) return DcmValueOX::encodedSize(xfer, lengthEncoding);
    size_t entry = findConforming(xfer, nullptr);
    if (entry == kPlain) {
        // Size 0 alone does not tell a failure; the caller learns of it from the element's status.
        lastStatus_ = EC_RepresentationNotFound;
        return 0;
    }
    return representations_[entry].sequence->encodedSize(xfer, lengthEncoding);
}

uint32_t DcmPixelDataElement::valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    if (isEncapsulated(xfer)) {
        size_t entry = findConforming(xfer, nullptr);
        if (entry != kPlain) return representations_[entry].sequence->valueLength(xfer, lengthEncoding);
    } else if (hasPlainValue_) {
        return DcmValueOX::valueLength(xfer, lengthEncoding);
    }
    lastStatus_ = EC_RepresentationNotFound;
    return 0;
}

// May be called again until the transfer is Ready. The first call throws away the old
// representations and decides between the inherited buffer and a new pixel sequence; later calls
// continue with that choice.
Condition DcmPixelDataElement::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                                    uint32_t maxReadLength) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    if (transferState_ == TransferState::Init) dropRepresentations();
    if (!isEncapsulated(xfer)) {
        if (transferState_ == TransferState::Init) {
            // The VR that came with the element is kept, so the plain value gets it back after a
            // write in an encapsulated syntax.
            plainVR_ = tag_.evr();
            hasPlainValue_ = true;
        }
        return DcmValueOX::read(stream, xfer, groupLengthMode, maxReadLength);
    }
    if (transferState_ == TransferState::Init) {
        // The sequence must be built before the tag turns to OB and the length to 0 below, as it
        // takes over both from the element.
        auto sequence = std::make_unique<DcmPixelSequence>(tag_, length_);
        readEntry_ = activeEntry_ = insertRepresentation({xfer, nullptr, std::move(sequence)});
        tag_.setVR(EVR_OB);
        hasPlainValue_ = false;
        // The fragments carry the value and its length; the element's own
        // buffer stays empty.
        releaseValue();
        length_ = 0;
        // Keeps the next call from dropping the half-read sequence and starting a new one.
        transferState_ = TransferState::InWork;
    }
    if (transferState_ == TransferState::Ready) return lastStatus_;
    lastStatus_ = representations_[readEntry_].sequence->read(stream, xfer, groupLengthMode, maxReadLength);
    // On any other status the state stays InWork, and the next call resumes the same sequence
    // through readEntry_.
    if (lastStatus_.good()) transferState_ = TransferState::Ready;
    return lastStatus_;
}

// Common path of write() and writeForSignature(), which differ only in the call made at the end.
// Like read(), it can be called repeatedly and makes its choice at the first call.
Condition DcmPixelDataElement::writePixels(DcmByteStream& stream, TransferSyntaxId xfer,
                                           LengthEncoding lengthEncoding, bool signature) {
    if (transferState_ == TransferState::NotInitialized) return lastStatus_ = EC_IllegalCall;
    if (isEncapsulated(xfer)) {
        if (transferState_ == TransferState::Init) {
            size_t entry = findConforming(xfer, nullptr);
            if (entry == kPlain) return lastStatus_ = EC_RepresentationNotFound;
            // Writing also makes the chosen representation the one in use, which later
            // loadValues() and print() calls follow.
            activeEntry_ = entry;
            tag_.setVR(EVR_OB);
            pixelSequenceForWrite_ = representations_[entry].sequence.get();
            transferState_ = TransferState::InWork;
        }
        if (transferState_ == TransferState::Ready) return lastStatus_;
        // The pointer is cleared when its sequence is replaced or dropped between two calls. The
        // write then ends with an error instead of following a destroyed sequence.
        if (pixelSequenceForWrite_ == nullptr) return lastStatus_ = EC_RepresentationNotFound;
        lastStatus_ = signature ? pixelSequenceForWrite_->writeForSignature(stream, xfer, lengthEncoding)
                                : pixelSequenceForWrite_->write(stream, xfer, lengthEncoding);
        if (lastStatus_.good()) transferState_ = TransferState::Ready;
        return lastStatus_;
    }
    if (hasPlainValue_) {
        // Only at the first call, because DcmValueOX::write() may turn an OB tag into OW until the
        // write is complete, and setting the VR again in between would undo that.
        if (transferState_ == TransferState::Init) {
            activeEntry_ = kPlain;
            tag_.setVR(plainVR_);
        }
    } else if (!representations_.empty()) {
        return lastStatus_ = EC_RepresentationNotFound;
    }
    return signature ? DcmValueOX::writeForSignature(stream, xfer, lengthEncoding)
                     : DcmValueOX::write(stream, xfer, lengthEncoding);
}

Condition DcmPixelDataElement::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return writePixels(stream, xfer, lengthEncoding, false);
}

Condition DcmPixelDataElement::writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                                 LengthEncoding lengthEncoding) {
    return writePixels(stream, xfer, lengthEncoding, true);
}

void DcmPixelDataElement::beginTransfer() {
    DcmValueOX::beginTransfer();
    // Each sequence has a transfer state of its own. All are prepared, since the one to be written
    // is chosen only at the first write call.
    for (Representation& entry : representations_) entry.sequence->beginTransfer();
}

void DcmPixelDataElement::endTransfer() {
    DcmValueOX::endTransfer();
    for (Representation& entry : representations_) entry.sequence->endTransfer();
}

Condition DcmPixelDataElement::loadValues() {
    // Only the representation in use is loaded; the others are left as they are.
    if (activeEntry_ != kPlain) return representations_[activeEntry_].sequence->loadValues();
    return DcmValueOX::loadValues();
}

void DcmPixelDataElement::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                                uint32_t* pixelCounter) {
    // An encapsulated representation prints itself and receives the file name too. For a plain
    // value a file name sends the pixels to a file instead of the dump.
    if (activeEntry_ != kPlain) {
        representations_[activeEntry_].sequence->print(out, showFullData, level, pixelFileName, pixelCounter);
    } else if (pixelFileName != nullptr) {
        writePixelFile(*this, out, showFullData, level, pixelFileName, pixelCounter);
    } else {
        DcmValueOX::print(out, showFullData, level, pixelFileName, pixelCounter);
    }
}
