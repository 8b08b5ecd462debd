/*
 * Chooses the concrete class for an element, both when one is created from a tag and when an
 * existing object is copied. Creation switches on the tag's VR, with the key and an undefined
 * length deciding the special cases; copying switches on ident() and then confirms the class with
 * dynamic_cast. Objects are allocated with nothrow new and belong to the caller, so a null pointer
 * has to be checked for as well as the Condition. putTextElement() shows the whole path: create,
 * set the text, and hand the element to an item.
 */
#include "data/tree/element_factory.h"

#include <new>

#include "data/codec/codec.h"
#include "data/tree/dataset.h"
#include "data/file/dir_record.h"
#include "data/file/meta_info.h"
#include "data/values/overlay_data.h"
#include "data/values/pixel_data.h"
#include "data/values/pixel_fragment.h"
#include "data/tree/sequence.h"
#include "data/values/numeric.h"
#include "data/values/obow.h"
#include "data/values/string_vrs.h"
#include "foundation/console.h"

namespace {

constexpr DcmTagId kPixelDataKey(0x7fe0, 0x0010);
constexpr DcmTagId kItemDelimitationKey(0xfffe, 0xe00d);
constexpr DcmTagId kSequenceDelimitationKey(0xfffe, 0xe0dd);

// The mask ignores bits 1 to 4 of the group, so the even groups 0x6000 to 0x601e match. 0x6001
// fails because bit 0 is kept, and 0x6020 because bit 5 is.
bool isOverlayData(DcmTagId key) { return key.element() == 0x3000 && (key.group() & 0xffe1) == 0x6000; }

template <class T>
DcmElement* make(const DcmTag& tag, uint32_t length) {
    // Null when memory runs out. newElementForTag() passes that on together with EC_Normal, so its
    // callers must test the pointer too.
    return new (std::nothrow) T(tag, length);
}

// OB, OW and ox: pixel and overlay data have their own classes.
DcmElement* makeRaw(const DcmTag& tag, uint32_t length, bool undefinedMakesSequence) {
    // The key is tested before the length, so pixel data of undefined length keeps its own class
    // and does not become a sequence.
    if (tag.key() == kPixelDataKey) return make<DcmPixelDataElement>(tag, length);
    if (isOverlayData(tag.key())) return make<DcmOverlayDataElement>(tag, length);
    // Asked for with OB and OW but not with ox, where an undefined length still gives a raw value.
    if (undefinedMakesSequence && length == kUndefinedLength) return make<DcmSequenceOfItems>(tag, length);
    return make<DcmValueOBOW>(tag, length);
}

// ident() follows the tag's VR for raw values, and a stream or setVR()
// can give a raw element any VR, pixel data's included: check the class
// before copying, and copy raw elements as raw.
template <class T>
DcmElement* copyAs(const DcmObject& object) {
    // A static cast on the strength of ident() alone could treat a raw element as a T it is not.
    // Null means that the object is of neither class or that memory ran out.
    if (const auto* typed = dynamic_cast<const T*>(&object)) return new (std::nothrow) T(*typed);
    if (const auto* raw = dynamic_cast<const DcmValueOBOW*>(&object)) return new (std::nothrow) DcmValueOBOW(*raw);
    return nullptr;
}

template <class T>
DcmObject* copyMemberAs(const DcmObject& object) {
    // Unlike copyAs(), there is no raw fallback: an object whose class does not match its ident()
    // gives null.
    const auto* typed = dynamic_cast<const T*>(&object);
    return typed ? new (std::nothrow) T(*typed) : nullptr;
}

}  // namespace

Condition newElementForTag(DcmElement*& element, const DcmTag& tag, uint32_t length) {
    // Cleared first, so the delimiter and invalid-tag returns below leave the caller with null and
    // not an old pointer.
    element = nullptr;
    switch (tag.evr()) {
        case EVR_AE: element = make<DcmValueAE>(tag, length); break;
        case EVR_AS: element = make<DcmValueAS>(tag, length); break;
        case EVR_CS: element = make<DcmValueCS>(tag, length); break;
        case EVR_DA: element = make<DcmValueDA>(tag, length); break;
        case EVR_DS: element = make<DcmValueDS>(tag, length); break;
        case EVR_DT: element = make<DcmValueDT>(tag, length); break;
        case EVR_IS: element = make<DcmValueIS>(tag, length); break;
        case EVR_LO: element = make<DcmValueLO>(tag, length); break;
        case EVR_LT: element = make<DcmValueLT>(tag, length); break;
        case EVR_PN: element = make<DcmValuePN>(tag, length); break;
        case EVR_SH: element = make<DcmValueSH>(tag, length); break;
        case EVR_ST: element = make<DcmValueST>(tag, length); break;
        case EVR_TM: element = make<DcmValueTM>(tag, length); break;
        case EVR_UI: element = make<DcmValueUI>(tag, length); break;
        case EVR_UT: element = make<DcmValueUT>(tag, length); break;
        case EVR_AT: element = make<DcmValueAT>(tag, length); break;
        case EVR_FL: element = make<DcmValueFL>(tag, length); break;
        case EVR_FD: element = make<DcmValueFD>(tag, length); break;
        case EVR_SL: element = make<DcmValueSL>(tag, length); break;
        case EVR_SS: element = make<DcmValueSS>(tag, length); break;
        case EVR_US:
        // An xs tag gets the unsigned class, the same as US; copyDcmObject() pairs the two in the
        // same way.
        case EVR_xs: element = make<DcmValueUS>(tag, length); break;
        case EVR_UL:
        case EVR_up:
            // The tag is rebuilt from its key alone, so the VR that the key itself yields decides,
            // not the one passed in: a tag given as UL still becomes a DcmValueUP if its key
            // yields up.
            if (DcmTag(tag.key()).evr() == EVR_up) {
                element = make<DcmValueUP>(tag, length);
            } else {
                element = make<DcmValueUL>(tag, length);
            }
            break;
        case EVR_OB:
        case EVR_OW: element = makeRaw(tag, length, true); break;
        case EVR_ox: element = makeRaw(tag, length, false); break;
        case EVR_SQ: element = make<DcmSequenceOfItems>(tag, length); break;
        case EVR_na:
            // Delimiters carry no value, so no element is made; the condition tells the caller
            // which level has ended.
            if (tag.key() == kItemDelimitationKey) return EC_ItemEnd;
            if (tag.key() == kSequenceDelimitationKey) return EC_SequEnd;
            return EC_InvalidTag;
        default:
            // An undefined length gives no byte count for a raw buffer, so the content is taken as
            // a sequence of items; with a defined length the bytes are kept raw.
            if (length == kUndefinedLength) {
                element = make<DcmSequenceOfItems>(tag, length);
            } else {
                element = make<DcmValueOBOW>(tag, length);
            }
            break;
    }
    return EC_Normal;
}

// The result is a new object owned by the caller, or null. The warning is printed only for an
// ident() without a case whose object is not raw either; a failed class check or allocation inside
// copyAs() gives null silently.
DcmElement* copyDcmObject(const DcmObject& object) {
    switch (object.ident()) {
        case EVR_AE: return copyAs<DcmValueAE>(object);
        case EVR_AS: return copyAs<DcmValueAS>(object);
        case EVR_CS: return copyAs<DcmValueCS>(object);
        case EVR_DA: return copyAs<DcmValueDA>(object);
        case EVR_DS: return copyAs<DcmValueDS>(object);
        case EVR_DT: return copyAs<DcmValueDT>(object);
        case EVR_IS: return copyAs<DcmValueIS>(object);
        case EVR_LO: return copyAs<DcmValueLO>(object);
        case EVR_LT: return copyAs<DcmValueLT>(object);
        case EVR_PN: return copyAs<DcmValuePN>(object);
        case EVR_SH: return copyAs<DcmValueSH>(object);
        case EVR_ST: return copyAs<DcmValueST>(object);
        case EVR_TM: return copyAs<DcmValueTM>(object);
        case EVR_UI: return copyAs<DcmValueUI>(object);
        case EVR_UT: return copyAs<DcmValueUT>(object);
        case EVR_AT: return copyAs<DcmValueAT>(object);
        case EVR_FL: return copyAs<DcmValueFL>(object);
        case EVR_FD: return copyAs<DcmValueFD>(object);
        case EVR_SL: return copyAs<DcmValueSL>(object);
        case EVR_SS: return copyAs<DcmValueSS>(object);
        case EVR_US:
        case EVR_xs: return copyAs<DcmValueUS>(object);
        case EVR_UL: return copyAs<DcmValueUL>(object);
        case EVR_up: return copyAs<DcmValueUP>(object);
        case EVR_SQ: return copyAs<DcmSequenceOfItems>(object);
        case EVR_OB:
        case EVR_OW:
        case EVR_ox:
        // Unknown VRs share the raw class with OB and OW, matching the default branch of
        // newElementForTag() for defined lengths.
        case EVR_UN:
        case EVR_unknownLong:
        case EVR_unknownShort: return copyAs<DcmValueOBOW>(object);
        case EVR_PixelData: return copyAs<DcmPixelDataElement>(object);
        case EVR_OverlayData: return copyAs<DcmOverlayDataElement>(object);
        default: break;
    }
    // A raw value under an internal VR read from a stream is still a value.
    if (const auto* raw = dynamic_cast<const DcmValueOBOW*>(&object)) return new (std::nothrow) DcmValueOBOW(*raw);
    errorLine("Warning: DcmItem::copyDcmObject(): unsupported Element(" + codec::shortKey(object.tag().key()) +
                     ") with ident()=" + DcmVrType(object.ident()).vrName() + " found.");
    return nullptr;
}

// Covers items, their derived kinds and pixel fragments, which copyDcmObject() has no cases for.
// Any other ident() gives null without a warning.
DcmObject* copySequenceMember(const DcmObject& object) {
    switch (object.ident()) {
        case EVR_item: return copyMemberAs<DcmItem>(object);
        case EVR_dirRecord: return copyMemberAs<DcmDirectoryRecord>(object);
        case EVR_dataset: return copyMemberAs<DcmDataset>(object);
        case EVR_pi: return copyMemberAs<DcmPixelFragment>(object);
        case EVR_metainfo: return copyMemberAs<DcmMetaInfo>(object);
        default: return nullptr;
    }
}

bool putTextElement(DcmItem& item, DcmTagId tag, const std::string& value) {
    DcmElement* element = nullptr;
    // The Condition catches delimiter and invalid tags, the pointer test catches failed memory.
    // Length 0 is enough, as putString() supplies the value.
    if (newElementForTag(element, DcmTag(tag), 0).bad() || element == nullptr) return false;
    // insert() is tried only when the text was accepted; a class without a text form answers
    // EC_IllegalCall from the base putString(). Until insert() succeeds the element belongs to
    // this function, so either failure deletes it; afterwards the item has it and it must not be
    // deleted here.
    if (element->putString(value).bad() || item.insert(element, true).bad()) {
        delete element;
        return false;
    }
    return true;
}
