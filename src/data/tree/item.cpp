/*
 * Implements the element container of the tree: sorted insertion, lookup, removal, search, size
 * calculation and printing. Most whole-item operations delegate to the DcmObjectList, which visits
 * the children, and then record the outcome in lastStatus_. insert() keeps the list in ascending
 * key order without duplicates, and other code relies on that order to stop a scan early. Searches
 * and error collection pass a caller's stack down the tree, and the two helpers for them take any
 * child list so that sequences can share them.
 */
#include "data/tree/item.h"

#include <cstdio>
#include <string>

#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "foundation/console.h"

namespace {

constexpr DcmTagId kItemKey(0xfffe, 0xe000);
constexpr DcmTagId kItemDelimitationKey(0xfffe, 0xe00d);

}  // namespace

DcmTag itemTag() { return DcmTag(kItemKey, DcmVrType(EVR_na)); }

// The arena comes from the DcmObject base, which is constructed before the members, so the list
// can use it here.
DcmItem::DcmItem() : DcmObject(itemTag(), 0), elements_(arena()) {}

DcmItem::DcmItem(const DcmTag& tag, uint32_t length) : DcmObject(tag, length), elements_(arena()) {}

DcmItem::DcmItem(const DcmItem& other)
    : DcmObject(other), elements_(arena()), startPosition_(other.startPosition_) {
    // The source is already sorted, so plain appends keep the order without comparisons. An
    // element that copyDcmObject answers with null is left out, and the copy can then hold fewer
    // elements than the source. The nesting depth and the selection state start at their defaults.
    for (uint32_t i = 0; i < other.elements_.count(); ++i) {
        if (DcmElement* copy = copyDcmObject(*other.elements_.at(i))) elements_.append(copy);
    }
    elements_.setCurrent(DcmObjectList::kNone);
}

DcmItem::~DcmItem() { deleteElements(); }

void DcmItem::deleteElements() { elements_.deleteAll(); }

DcmObject* DcmItem::nextChild(const DcmObject* previous) { return elements_.after(previous); }

void DcmItem::beginTransfer() {
    DcmObject::beginTransfer();
    startPosition_ = 0;
    currentElementDone_ = true;
    elements_.beginTransferAll();
}

void DcmItem::endTransfer() {
    DcmObject::endTransfer();
    elements_.endTransferAll();
}

uint32_t DcmItem::encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    // The fixed 8 bytes are the item header, a 4-byte tag and a 4-byte length. Elements summing to
    // 20 bytes give 28 with an explicit length and 36 with an undefined one.
    return 8 + valueLength(xfer, lengthEncoding) + (lengthEncoding == LengthEncoding::UndefinedLength ? 8 : 0);
}

uint32_t DcmItem::valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return elements_.encodedSizeSum(xfer, lengthEncoding);
}

bool DcmItem::canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) {
    // The test for Unknown comes first so that an empty item refuses it too.
    return newXfer != TransferSyntaxId::Unknown && elements_.allCanEncodeIn(newXfer, oldXfer);
}

bool DcmItem::containsUnknownVR() const {
    return elements_.anyContainsUnknownVR();
}

Condition DcmItem::clear() {
    // Element pointers obtained earlier from elementAt() or child() dangle after this.
    deleteElements();
    length_ = 0;
    return lastStatus_ = EC_Normal;
}

Condition DcmItem::verify(bool autocorrect) {
    lastStatus_ = elements_.verifyAll(autocorrect) ? EC_Normal : EC_CorruptedData;
    // Runs after verifyAll() so that the new length counts what the elements corrected. It is the
    // implicit little endian size with nested delimiters, whatever syntax the item was read in.
    if (autocorrect) length_ = valueLength(TransferSyntaxId::LittleEndianImplicit, LengthEncoding::UndefinedLength);
    return lastStatus_;
}

Condition DcmItem::nextInTree(DcmSearchStack& stack, bool intoSub) { return lastStatus_ = walkTree(stack, intoSub); }

Condition DcmItem::findTag(DcmTagId key, DcmSearchStack& stack, SearchMode searchMode, bool searchIntoSub) {
    return lastStatus_ = findTagBelow(*this, key, stack, searchMode, searchIntoSub,
                                      [&] { return findInChildren(key, stack, searchIntoSub); });
}

// Depth-first search in list order, a child before its own descendants. With searchIntoSub the
// stack ends up holding the path to the hit: for a match inside the first item of a sequence, it
// gains the sequence, the item and the element. Without it, just the matching child is pushed.
Condition findInChildList(const DcmObjectList& children, DcmTagId key, DcmSearchStack& stack, bool searchIntoSub) {
    for (uint32_t i = 0; i < children.count(); ++i) {
        DcmObject* child = children.at(i);
        if (!searchIntoSub) {
            if (child->tag().key() == key) {
                stack.push(child);
                return EC_Normal;
            }
            continue;
        }
        // The child has to be on top before its findTag() runs, because FromStackTop searches a
        // container's children when the container itself is the top.
        stack.push(child);
        if (child->tag().key() == key) return EC_Normal;
        if (child->findTag(key, stack, SearchMode::FromStackTop, true).good()) return EC_Normal;
        // Takes the child off again after a miss, so a failed search leaves the stack as it was
        // found.
        stack.pop();
    }
    return EC_TagNotFound;
}

Condition DcmItem::findInChildren(DcmTagId key, DcmSearchStack& stack, bool searchIntoSub) {
    return findInChildList(elements_, key, stack, searchIntoSub);
}

// The stack gathers a flat list of failed objects here, not a path, with a container ahead of its
// children. The last failing child decides the answer: if children 2 and 5 fail, the condition of
// child 5 is returned, even over the container's own.
Condition collectChildErrors(DcmObject& self, const Condition& own, const DcmObjectList& children,
                             DcmSearchStack& stack) {
    Condition result = own;
    if (own != EC_Normal) stack.push(&self);
    for (uint32_t i = 0; i < children.count(); ++i) {
        Condition child = children.at(i)->collectErrors(stack);
        if (child != EC_Normal) result = child;
    }
    return result;
}

Condition DcmItem::collectErrors(DcmSearchStack& stack) {
    return collectChildErrors(*this, lastStatus_, elements_, stack);
}

Condition DcmItem::loadValues() {
    return lastStatus_ = elements_.loadValuesAll();
}

uint32_t DcmItem::elementCount() const { return elements_.count(); }

Condition DcmItem::insert(DcmElement* element, bool replaceOld) {
    if (!element) return lastStatus_ = EC_IllegalCall;
    const DcmTagId key = element->tag().key();
    // The decoder appends in tag order: one comparison with the last
    // element. Anything else finds its place by bisection, so that a stream
    // in reverse order cannot make reading quadratic in comparisons.
    size_t low = 0;
    size_t high = elements_.count();
    if (high == 0 || elements_.at(high - 1)->tag().key() < key) {
        elements_.append(element);
        return lastStatus_ = EC_Normal;
    }
    // Finds the first element whose key is not below the new one. With keys 10, 20, 30 and a new
    // 20, the range shrinks from 0..3 to 0..1 to 1..1, and index 1 is the duplicate. The append
    // test above has ensured that such an element exists.
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (elements_.at(middle)->tag().key() < key) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    DcmObject* here = elements_.at(low);
    if (here && here->tag().key() == key) {
        // Tested before replaceOld is honoured: replacing an element by itself would delete the
        // object about to be inserted.
        if (here == element) {
            errorLine("Warning: DcmItem::insert(): element " + key.toString() + "VR=\"" +
                             element->tag().vr().vrName() + " was already in list: not inserted");
            return lastStatus_ = EC_DoubledTag;
        }
        if (!replaceOld) return lastStatus_ = EC_DoubledTag;
        elements_.setCurrent(low);
        delete elements_.remove();
    }
    // The removal may have moved the current position, so it is set again. If the replaced element
    // was the last one, nothing is current at low and the new element goes to the end.
    elements_.setCurrent(low);
    elements_.insert(element, elements_.get() ? ListPosition::Previous : ListPosition::Last);
    return lastStatus_ = EC_Normal;
}

DcmElement* DcmItem::elementAt(uint32_t n) {
    if (n >= elements_.count()) {
        lastStatus_ = EC_IllegalCall;
        return nullptr;
    }
    lastStatus_ = EC_Normal;
    // The cast holds because the list is filled with DcmElement pointers, by insert() and by the
    // copy constructor.
    return static_cast<DcmElement*>(elements_.at(n));
}

DcmElement* DcmItem::remove(DcmTagId key) {
    for (uint32_t i = 0; i < elements_.count(); ++i) {
        if (elements_.at(i)->tag().key() == key) return remove(i);
    }
    lastStatus_ = EC_TagNotFound;
    return nullptr;
}

// The object is compared by address, so an equal element elsewhere doesn't count. Null is refused
// explicitly.
DcmElement* DcmItem::remove(DcmObject* object) {
    const size_t index = elements_.indexOf(object);
    if (!object || index >= elements_.count()) {
        lastStatus_ = EC_IllegalCall;
        return nullptr;
    }
    return remove(uint32_t(index));
}

DcmElement* DcmItem::remove(uint32_t n) {
    if (n >= elements_.count()) {
        lastStatus_ = EC_IllegalCall;
        return nullptr;
    }
    elements_.setCurrent(n);
    // Set before returning so that the key and pointer overloads, which end here, report success
    // as well.
    lastStatus_ = EC_Normal;
    return static_cast<DcmElement*>(elements_.remove());
}

void DcmItem::printItemElements(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                                uint32_t* pixelCounter) {
    for (uint32_t i = 0; i < elements_.count(); ++i)
        elements_.at(i)->print(out, showFullData, level, pixelFileName, pixelCounter);
}

void DcmItem::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                    uint32_t* pixelCounter) {
    const bool undefined = length_ == kUndefinedLength;
    char info[80];
    std::snprintf(info, sizeof info, "(%s  #=%ld)", undefined ? "Item with undefined length" : "Item with explicit Length",
                  long(elements_.count()));
    printLine(out, showFullData, level, info);
    printItemElements(out, showFullData, level + 1, pixelFileName, pixelCounter);
    // The closing line is printed for explicit lengths too, although such an item has no
    // delimiter; the text tells the two cases apart.
    printLine(out, showFullData, level, DcmTag(kItemDelimitationKey), 0,
              undefined ? "(ItemDelimitationItem)" : "(ItemDelimitationItem for re-encoding)");
}
