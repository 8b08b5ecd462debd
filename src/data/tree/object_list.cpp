/*
 * Keeps a container's children as a growable array of pointers with a cursor, current_, that
 * inserting, seeking and removing move. The array comes from the arena when the list has one,
 * otherwise from malloc, and that choice decides who frees it. The bulk methods pass one operation
 * to the children in list order and combine the answers, leaving the cursor alone.
 */
#include "data/tree/object_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "data/tree/object.h"
#include "data/tree/object_arena.h"

// Releases the pointer array but not the children, which need deleteAll() or remove() first.
DcmObjectList::~DcmObjectList() {
    if (arena_ == nullptr) std::free(objects_);
}

void DcmObjectList::reserveOneMore() {
    if (size_ < capacity_) return;
    // Items usually hold a handful to a few dozen elements: skip the
    // smallest growth steps.
    const size_t capacity = capacity_ == 0 ? 8 : size_t(capacity_) * 2;
    // The capacity is stored in 32 bits; doubling 0x80000000 would otherwise be stored as 0.
    if (capacity > 0xffffffffu) throw std::bad_alloc();
    const size_t bytes = capacity * sizeof(DcmObject*);
    void* memory = arena_ != nullptr ? arena_->allocate(bytes) : std::malloc(bytes);
    // No member has changed yet, so a failed allocation leaves the list as it was.
    if (memory == nullptr) throw std::bad_alloc();
    auto* objects = static_cast<DcmObject**>(memory);
    if (size_ > 0) std::memcpy(objects, objects_, size_ * sizeof(DcmObject*));
    // An outgrown arena array stays in the arena until it goes.
    if (arena_ == nullptr) std::free(objects_);
    objects_ = objects;
    capacity_ = uint32_t(capacity);
}

// Needs at <= size_; at == size_ adds at the end. The cursor is not adjusted here, so callers set
// it afterwards.
void DcmObjectList::insertAt(size_t at, DcmObject* object) {
    reserveOneMore();
    if (at < size_) std::memmove(objects_ + at + 1, objects_ + at, (size_ - at) * sizeof(DcmObject*));
    objects_[at] = object;
    ++size_;
}

void DcmObjectList::prepend(DcmObject* object) {
    if (!object) return;
    insertAt(0, object);
    current_ = 0;
}

void DcmObjectList::insert(DcmObject* object, ListPosition position) {
    if (!object) return;
    // Without a cursor there is no neighbour to insert beside, so every position but First
    // appends.
    if (size_ == 0 || position == ListPosition::Last || current_ == kNone) {
        if (position == ListPosition::First) {
            prepend(object);
        } else {
            append(object);
        }
        return;
    }
    if (position == ListPosition::First) {
        prepend(object);
        return;
    }
    // With the cursor at 1, Previous inserts at 1 and moves the old child to 2, while Next and
    // Current insert at 2. The new child becomes the current one.
    const size_t at = position == ListPosition::Previous ? current_ : current_ + 1;
    insertAt(at, object);
    current_ = at;
}

// Stepping past either end sets kNone, and Previous or Next then stay there; First, Last or
// seekTo() bring the cursor back.
DcmObject* DcmObjectList::seek(ListPosition position) {
    switch (position) {
        case ListPosition::First:
            current_ = size_ == 0 ? kNone : 0;
            break;
        case ListPosition::Last:
            current_ = size_ == 0 ? kNone : size_ - 1;
            break;
        case ListPosition::Previous:
            if (current_ != kNone) current_ = current_ == 0 ? kNone : current_ - 1;
            break;
        case ListPosition::Next:
            if (current_ != kNone) current_ = current_ + 1 < size_ ? current_ + 1 : kNone;
            break;
        case ListPosition::Current:
            break;
    }
    return get();
}

DcmObject* DcmObjectList::seekTo(uint32_t n) {
    current_ = n < size_ ? n : kNone;
    return get();
}

// The child is handed over, not deleted. The cursor then stands on its successor: removing b from
// [a, b, c] makes c current, so a following Next would skip c. Removing the last child leaves no
// cursor.
DcmObject* DcmObjectList::remove() {
    if (current_ >= size_) return nullptr;
    DcmObject* object = objects_[current_];
    std::memmove(objects_ + current_, objects_ + current_ + 1, (size_ - current_ - 1) * sizeof(DcmObject*));
    --size_;
    if (current_ >= size_) current_ = kNone;
    return object;
}

// An absent object yields the list size, which after() takes as not found.
size_t DcmObjectList::indexOf(const DcmObject* object) const {
    return size_t(std::find(begin(), end(), object) - begin());
}

DcmObject* DcmObjectList::after(const DcmObject* previous) const {
    // Testing the cursor first spares a search from the front for each step of a sequential pass.
    if (!previous) return at(0);
    // The reader and writer keep their position on the child they visit.
    const size_t index = current_ < size_ && objects_[current_] == previous ? current_ : indexOf(previous);
    // An object that is not in the list gives null rather than the first child, so a walk cannot
    // restart by mistake.
    return index < size_ ? at(index + 1) : nullptr;
}

void DcmObjectList::beginTransferAll() {
    for (DcmObject* object : *this) object->beginTransfer();
}

void DcmObjectList::endTransferAll() {
    for (DcmObject* object : *this) object->endTransfer();
}

uint32_t DcmObjectList::encodedSizeSum(TransferSyntaxId xfer, LengthEncoding lengthEncoding) const {
    uint32_t sum = 0;
    for (DcmObject* object : *this) sum += object->encodedSize(xfer, lengthEncoding);
    return sum;
}

// Stops at the first refusal; an empty list can be encoded in anything.
bool DcmObjectList::allCanEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) const {
    for (DcmObject* object : *this) {
        if (!object->canEncodeIn(newXfer, oldXfer)) return false;
    }
    return true;
}

bool DcmObjectList::anyContainsUnknownVR() const {
    for (DcmObject* object : *this) {
        if (object->containsUnknownVR()) return true;
    }
    return false;
}

// Goes on after a failure so that autocorrect reaches every child.
bool DcmObjectList::verifyAll(bool autocorrect) const {
    bool good = true;
    for (DcmObject* object : *this) {
        if (object->verify(autocorrect) != EC_Normal) good = false;
    }
    return good;
}

// Tries every child even after a failure and returns the last failure met.
Condition DcmObjectList::loadValuesAll() const {
    Condition result = EC_Normal;
    for (DcmObject* object : *this) {
        Condition loaded = object->loadValues();
        if (loaded != EC_Normal) result = loaded;
    }
    return result;
}

void DcmObjectList::deleteAll() {
    for (DcmObject* object : *this) delete object;
    // The pointers dangle once the loop is done, so the list must be emptied before any other use.
    clear();
}
