/*
 * Keeps encapsulated pixel data as a list of fragments bound to one transfer syntax. Reading and
 * writing first go through switchTransferSyntax(), which binds an unbound sequence or refuses a
 * different syntax, and then hand over to the base sequence. The base class calls back into the
 * type through createItem(), which turns item headers into fragments. Size calculation and writing
 * both replace the caller's length encoding with undefined length, so that they agree with each
 * other.
 */
#include "data/values/pixel_sequence.h"

#include <string>


namespace {

DcmTag sequenceTag(const DcmTag& tag) {
    DcmTag result(tag);
    result.setVR(EVR_OB);
    return result;
}

constexpr DcmTagId kItemKey{0xfffe, 0xe000};
constexpr DcmTagId kItemEndKey{0xfffe, 0xe00d};
constexpr DcmTagId kSequenceEndKey{0xfffe, 0xe0dd};

}  // namespace

DcmPixelSequence::DcmPixelSequence(const DcmTag& tag, uint32_t length)
    : DcmSequenceOfItems(sequenceTag(tag), length) {}

// The base copy would turn fragments into empty items, so the fragments are
// copied here.
DcmPixelSequence::DcmPixelSequence(const DcmPixelSequence& other)
    : DcmSequenceOfItems(other.tag(), other.length()), xfer_(other.xfer_) {
    // The transfer progress is copied as well, so the copy starts in the same state as the source.
    transferState_ = other.transferState_;
    lastStatus_ = other.lastStatus_;
    transferredBytes_ = other.transferredBytes_;
    startPosition_ = other.startPosition_;
    for (uint32_t i = 0; i < other.items_.count(); ++i) {
        // The cast relies on the list holding fragments only: createItem() makes nothing else, and
        // the DcmItem insertions are refused.
        items_.append(new DcmPixelFragment(*static_cast<const DcmPixelFragment*>(other.items_.at(i))));
    }
}

DcmPixelSequence::~DcmPixelSequence() = default;

void DcmPixelSequence::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                             uint32_t* pixelCounter) {
    bool undefined = length_ == kUndefinedLength;
    std::string info = "(";
    info += undefined ? "PixelSequence" : "PixelSequence with explicit Length";
    info += " #=" + std::to_string(items_.count()) + ")";
    printLine(out, showFullData, level, info);
    for (uint32_t i = 0; i < items_.count(); ++i) {
        items_.at(i)->print(out, showFullData, level + 1, pixelFileName, pixelCounter);
    }
    // The closing line is printed for an explicit length too, with a different text, because
    // writing always uses undefined length and so adds the delimitation.
    printLine(out, showFullData, level, DcmTag(kSequenceEndKey), 0,
              undefined ? "(SequenceDelimitationItem)" : "(SequenceDelimitationItem for re-enc.)");
}

// An unbound sequence takes the first syntax it is given. Afterwards its own syntax is passed as
// the old one, so canEncodeIn() accepts only a repeat of the same encapsulated syntax. A refusal
// leaves xfer_ unchanged.
Condition DcmPixelSequence::switchTransferSyntax(TransferSyntaxId newXfer) {
    if (xfer_ != TransferSyntaxId::Unknown && !canEncodeIn(newXfer, xfer_)) return lastStatus_ = EC_IllegalCall;
    xfer_ = newXfer;
    return EC_Normal;
}

// Both arguments must name the syntax the sequence is bound to; an unbound sequence can therefore
// not be encoded in a real syntax yet.
bool DcmPixelSequence::canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) {
    return TransferSyntaxInfo(newXfer).encapsulated() && newXfer == oldXfer && newXfer == xfer_;
}

// The requested encoding is ignored on purpose: an explicit-length size would leave out the
// delimitation that write() produces.
uint32_t DcmPixelSequence::encodedSize(TransferSyntaxId xfer, LengthEncoding /*lengthEncoding*/) {
    return DcmSequenceOfItems::encodedSize(xfer, LengthEncoding::UndefinedLength);
}

uint32_t DcmPixelSequence::valueLength(TransferSyntaxId xfer, LengthEncoding /*lengthEncoding*/) {
    return DcmSequenceOfItems::valueLength(xfer, LengthEncoding::UndefinedLength);
}

Condition DcmPixelSequence::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding /*lengthEncoding*/) {
    // The syntax is checked before the base class writes, so a refused call puts no bytes into the
    // stream.
    Condition cond = switchTransferSyntax(xfer);
    if (cond.bad()) return cond;
    return DcmSequenceOfItems::write(stream, xfer, LengthEncoding::UndefinedLength);
}

Condition DcmPixelSequence::writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                              LengthEncoding /*lengthEncoding*/) {
    Condition cond = switchTransferSyntax(xfer);
    if (cond.bad()) return cond;
    return DcmSequenceOfItems::writeForSignature(stream, xfer, LengthEncoding::UndefinedLength);
}

Condition DcmPixelSequence::computeGroupLengthAndPadding(GroupLengthMode, PaddingMode, TransferSyntaxId,
                                                         LengthEncoding, uint32_t, uint32_t, uint32_t) {
    return EC_Normal;
}

// The status tells the reader how to go on: end markers yield no object and their own condition,
// and a bad status does not by itself mean that item is null.
Condition DcmPixelSequence::createItem(DcmObject*& item, const DcmTag& tag, uint32_t length) {
    item = nullptr;
    if (tag.evr() == EVR_na) {
        if (tag.key() == kItemKey) {
            item = new DcmPixelFragment(tag, length);
            return EC_Normal;
        }
        if (tag.key() == kSequenceEndKey) return EC_SequEnd;
        if (tag.key() == kItemEndKey) return EC_ItemEnd;
        return EC_InvalidTag;
    }
    // A tag with a VR of its own is not an item header. The fragment is still handed out along
    // with the error, so the caller has an object to deal with.
    item = new DcmPixelFragment(tag, length);
    return EC_CorruptedData;
}

Condition DcmPixelSequence::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                                 uint32_t maxReadLength) {
    // Binding comes before any fragment is read, so a sequence already bound to another syntax is
    // not filled with foreign data.
    Condition cond = switchTransferSyntax(xfer);
    if (cond.bad()) return cond;
    return DcmSequenceOfItems::read(stream, xfer, groupLengthMode, maxReadLength);
}

Condition DcmPixelSequence::prepend(DcmItem* /*item*/) { return lastStatus_ = EC_IllegalCall; }

Condition DcmPixelSequence::insert(DcmItem* /*item*/, uint32_t /*position*/, bool /*before*/) {
    return lastStatus_ = EC_IllegalCall;
}

Condition DcmPixelSequence::append(DcmItem* /*item*/) { return lastStatus_ = EC_IllegalCall; }

DcmItem* DcmPixelSequence::itemAt(uint32_t /*n*/) { return nullptr; }

DcmItem* DcmPixelSequence::remove(DcmItem* /*item*/) { return nullptr; }

DcmItem* DcmPixelSequence::remove(uint32_t /*n*/) { return nullptr; }

// Insertion is after the given position, so a non-empty sequence cannot get a new first fragment
// this way. With three fragments, position 0 makes the new one second, while position 2 and
// anything higher put it last.
Condition DcmPixelSequence::insert(DcmPixelFragment* fragment, uint32_t position) {
    if (fragment == nullptr) return lastStatus_ = EC_IllegalCall;
    if (position >= items_.count()) {
        items_.append(fragment);
    } else {
        items_.seekTo(position);
        items_.insert(fragment, ListPosition::Next);
    }
    return lastStatus_ = EC_Normal;
}

// The fragment stays owned by the sequence; the caller must not delete it.
Condition DcmPixelSequence::getItem(DcmPixelFragment*& fragment, uint32_t position) {
    fragment = static_cast<DcmPixelFragment*>(items_.at(position));
    return lastStatus_ = fragment != nullptr ? EC_Normal : EC_IllegalCall;
}

Condition DcmPixelSequence::remove(DcmPixelFragment*& fragment, uint32_t position) {
    fragment = nullptr;
    if (position >= items_.count()) return lastStatus_ = EC_IllegalCall;
    // The list removes its current entry, so the position has to be set first. The caller owns the
    // fragment from here on.
    items_.seekTo(position);
    fragment = static_cast<DcmPixelFragment*>(items_.remove());
    return lastStatus_ = EC_Normal;
}

Condition DcmPixelSequence::remove(DcmPixelFragment* fragment) {
    size_t index = items_.indexOf(fragment);
    // An index at or beyond the count means that the fragment was not found. After a successful
    // removal the caller, who already holds the pointer, has to delete it.
    if (fragment == nullptr || index >= items_.count()) return lastStatus_ = EC_IllegalCall;
    items_.setCurrent(index);
    items_.remove();
    return lastStatus_ = EC_Normal;
}
