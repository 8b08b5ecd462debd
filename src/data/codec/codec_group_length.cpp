// Group length elements and dataset trailing padding.
#include <cstring>

#include "data/tree/element_factory.h"
#include "data/tree/item.h"
#include "data/tree/sequence.h"
#include "foundation/console.h"

namespace {

// Walks the elements of an item once, going into nested sequences first, and drops, rebuilds or
// recalculates group lengths while removing old padding. A group's size is summed as its elements
// pass and is stored in its length element only when the next group begins or the walk ends. New
// padding comes last, since its size depends on the encoded size of everything the walk left in
// place.
constexpr DcmTagId kPaddingKey(0xfffc, 0xfffc);

// Returns null on failure; otherwise the caller owns the element until a list takes it.
DcmElement* newElement(DcmTagId key, DcmEVR vr) {
    DcmElement* element = nullptr;
    (void)newElementForTag(element, DcmTag(key, DcmVrType(vr)), 0);  // a null element says it failed
    return element;
}

// A value that cannot be stored (no memory) leaves the element without its
// bytes, and the write that follows fails on it and says so.
void setUint32(DcmElement* element, uint32_t value) {
    if (element->putUint32At(value, 0).bad()) (void)element->putValue(&value, 4);
}

// Falls back to the first four bytes in local byte order, and gives 0 when neither way yields a
// number.
uint32_t getUint32(DcmElement* element) {
    uint32_t value = 0;
    if (element->getUint32At(value, 0).good()) return value;
    const uint8_t* bytes = element->getValue(localByteOrder);
    if (bytes && element->length() >= 4) std::memcpy(&value, bytes, 4);
    return value;
}

}  // namespace

// A failure partway does not undo the removals and insertions already made.
Condition DcmItem::computeGroupLengthAndPadding(GroupLengthMode groupLengthMode, PaddingMode paddingMode,
                                                TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                                                uint32_t padLength, uint32_t subPadLength, uint32_t instanceLength) {
    const bool withPadding = paddingMode == PaddingMode::WithPadding;
    const bool buildLengths = groupLengthMode == GroupLengthMode::WithGroupLength;
    const bool updateLengths = buildLengths || groupLengthMode == GroupLengthMode::Recalculate;
    // Building sets both flags: old lengths go and new ones are filled. Recalculating only updates
    // those already present.
    const bool dropLengths = buildLengths || groupLengthMode == GroupLengthMode::WithoutGroupLength;
    // Zero passes this check and means no padding at that level.
    if (withPadding && (padLength % 2 != 0 || subPadLength % 2 != 0)) return lastStatus_ = EC_IllegalCall;
    // Encoded sizes depend on the transfer syntax; merely dropping elements needs none.
    if ((updateLengths || withPadding) && xfer == TransferSyntaxId::Unknown) return lastStatus_ = EC_IllegalCall;
    if (groupLengthMode == GroupLengthMode::NoChange && paddingMode == PaddingMode::NoChange) return EC_Normal;

    const TransferSyntaxInfo info(xfer);
    Condition result = EC_Normal;
    bool haveGroup = false;
    uint16_t currentGroup = 0;
    DcmElement* groupLength = nullptr;
    DcmElement* paddingGroupElement = nullptr;
    uint32_t sum = 0;

    // No increment here: after a removal, index i already names the following element.
    for (uint32_t i = 0; i < elements_.count();) {
        DcmElement* element = static_cast<DcmElement*>(elements_.at(i));
        const DcmTagId key = element->tag().key();
        if (element->tag().evr() == EVR_SQ) {
            if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element)) {
                // Must run before this sequence is added to the sum, because changes inside it
                // alter its encoded size. Nested levels use subPadLength from here down.
                result = sequence->computeGroupLengthAndPadding(groupLengthMode, paddingMode, xfer, lengthEncoding,
                                                                subPadLength, subPadLength,
                                                                instanceLength + info.tagHeaderSize(EVR_SQ));
                if (result.bad()) break;
            }
        }
        if ((dropLengths && key.element() == 0) || (paddingMode != PaddingMode::NoChange && key == kPaddingKey)) {
            delete remove(i);
            continue;
        }
        if (updateLengths) {
            // haveGroup lets a first group numbered 0000 count as new, although currentGroup also
            // starts at 0.
            if (!haveGroup || key.group() != currentGroup) {
                if (key.element() != 0 || element->ident() == EVR_UL) {
                    if (buildLengths) {
                        DcmElement* created = newElement(DcmTagId(key.group(), 0), EVR_UL);
                        if (!created) {
                            result = EC_MemoryExhausted;
                            break;
                        }
                        // The new element takes slot i and pushes the group's first element to i +
                        // 1, so the next pass visits that one and adds it to the sum.
                        elements_.setCurrent(i);
                        elements_.insert(created, ListPosition::Previous);
                        element = created;
                    }
                } else {
                    // Reached only when recalculating, since building has already dropped every
                    // old length.
                    DcmElement* replacement = newElement(key, EVR_UL);
                    if (!replacement) {
                        result = EC_MemoryExhausted;
                        break;
                    }
                    delete remove(i);
                    elements_.setCurrent(i);
                    // If the removed element was the last one, there is no current element to
                    // insert before, so the replacement goes to the end.
                    elements_.insert(replacement, elements_.get() ? ListPosition::Previous : ListPosition::Last);
                    element = replacement;
                    errorLine(
                        "Info: DcmItem::computeGroupLengthAndPadding() Group Length with VR other than UL found, "
                        "corrected.");
                }
                if (withPadding && key.group() == 0xfffc && !paddingGroupElement) paddingGroupElement = element;
                // The length element's own bytes are not in the sum: elements of 20 and 12 bytes
                // after it give 32.
                if (groupLength) setUint32(groupLength, sum);
                sum = 0;
                groupLength = element->tag().element() == 0 ? element : nullptr;
                currentGroup = key.group();
                haveGroup = true;
            } else {
                sum += element->encodedSize(xfer, lengthEncoding);
            }
        }
        ++i;
    }
    // The last group has no successor to trigger its store.
    if (result.good() && updateLengths && groupLength) setUint32(groupLength, sum);

    if (result.good() && withPadding && padLength != 0) {
        const uint32_t total = instanceLength + (ident() == EVR_dataset ? encodedSize(xfer, lengthEncoding)
                                                                        : valueLength(xfer, lengthEncoding));
        const uint32_t rest = total % padLength;
        if (rest != 0) {
            DcmElement* padding = newElement(kPaddingKey, EVR_OB);
            if (!padding) return lastStatus_ = EC_MemoryExhausted;
            // Still without a value, so this is the bare header size.
            const uint32_t header = padding->encodedSize(xfer, lengthEncoding);
            // The padding must hold at least its own header. With padLength 512 and a 12-byte
            // header, a total of 1000 leaves 24 to fill, a 12-byte value; a total of 1020 leaves
            // only 4, so fill grows to 516 and the value to 504.
            uint32_t fill = padLength - rest;
            while (fill < header) fill += padLength;
            (void)padding->createEmptyValue(fill - header);  // as setUint32: the write reports it
            if (insert(padding, false).bad()) {
                delete padding;
            } else if (paddingGroupElement) {
                setUint32(paddingGroupElement, getUint32(paddingGroupElement) + padding->encodedSize(xfer, lengthEncoding));
            }
        }
    }
    return lastStatus_ = result;
}
