/*
 * Keeps child pointers in an array together with an index, current_, that serves as the cursor of
 * a list. Adding, seeking and removing move the cursor; kNone means there is no current node. The
 * operations over all children go by the array and, except for deleteAll, leave the cursor alone,
 * so they do not disturb a walk in progress. deleteAll is also the one that frees the objects.
 */
#include "data/object_list.h"

#include <algorithm>

#include "data/object.h"

void DcmObjectList::append(DcmObject* object) {
    if (!object) return;
    // Items usually hold a handful to a few dozen elements: skip the
    // smallest growth steps.
    if (objects_.capacity() == 0) objects_.reserve(8);
    objects_.push_back(object);
    current_ = objects_.size() - 1;
}

void DcmObjectList::prepend(DcmObject* object) {
    if (!object) return;
    objects_.insert(objects_.begin(), object);
    current_ = 0;
}

void DcmObjectList::insert(DcmObject* object, ListPosition position) {
    if (!object) return;
    if (objects_.empty() || position == ListPosition::Last || current_ == kNone) {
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
    // With A B C and B current, Previous inserts at index 1 and gives A X B C; Next inserts at 2
    // and gives A B X C. Current acts like Next.
    const size_t at = position == ListPosition::Previous ? current_ : current_ + 1;
    if (objects_.capacity() == objects_.size() && objects_.size() < 8) objects_.reserve(8);
    objects_.insert(objects_.begin() + at, object);
    current_ = at;
}

DcmObject* DcmObjectList::seek(ListPosition position) {
    switch (position) {
        case ListPosition::First:
            current_ = objects_.empty() ? kNone : 0;
            break;
        case ListPosition::Last:
            current_ = objects_.empty() ? kNone : objects_.size() - 1;
            break;
        case ListPosition::Previous:
            if (current_ != kNone) current_ = current_ == 0 ? kNone : current_ - 1;
            break;
        case ListPosition::Next:
            // kNone is the largest size_t, so it is tested first: adding 1 would wrap to 0 and
            // restart the walk at the first child.
            if (current_ != kNone) current_ = current_ + 1 < objects_.size() ? current_ + 1 : kNone;
            break;
        case ListPosition::Current:
            break;
    }
    return get();
}

DcmObject* DcmObjectList::seekTo(uint32_t n) {
    current_ = n < objects_.size() ? n : kNone;
    return get();
}

DcmObject* DcmObjectList::remove() {
    if (current_ >= objects_.size()) return nullptr;
    DcmObject* object = objects_[current_];
    objects_.erase(objects_.begin() + current_);
    // After the erase the same index already names the following node. Only removing the last one
    // leaves it out of range, as with index 2 once A B C has become A B.
    if (current_ >= objects_.size()) current_ = kNone;
    return object;
}

size_t DcmObjectList::indexOf(const DcmObject* object) const {
    auto it = std::find(objects_.begin(), objects_.end(), object);
    return size_t(it - objects_.begin());
}

// The cursor is tried first, which spares a walk that moves along with it a linear search at each
// step. An object not in the list gives null, and so does the last child, through the range check
// in at().
DcmObject* DcmObjectList::after(const DcmObject* previous) const {
    if (!previous) return at(0);
    // The reader and writer keep their position on the child they visit.
    const size_t index = current_ < objects_.size() && objects_[current_] == previous ? current_ : indexOf(previous);
    return index < objects_.size() ? at(index + 1) : nullptr;
}

void DcmObjectList::beginTransferAll() {
    for (DcmObject* object : objects_) object->beginTransfer();
}

void DcmObjectList::endTransferAll() {
    for (DcmObject* object : objects_) object->endTransfer();
}

uint32_t DcmObjectList::encodedSizeSum(TransferSyntaxId xfer, LengthEncoding lengthEncoding) const {
    uint32_t sum = 0;
    for (DcmObject* object : objects_) sum += object->encodedSize(xfer, lengthEncoding);
    return sum;
}

bool DcmObjectList::allCanEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) const {
    for (DcmObject* object : objects_) {
        if (!object->canEncodeIn(newXfer, oldXfer)) return false;
    }
    return true;
}

bool DcmObjectList::anyContainsUnknownVR() const {
    for (DcmObject* object : objects_) {
        if (object->containsUnknownVR()) return true;
    }
    return false;
}

bool DcmObjectList::verifyAll(bool autocorrect) const {
    bool good = true;
    for (DcmObject* object : objects_) {
        // No early exit: each child gets its verify call, and with it `autocorrect`, even after
        // one has failed.
        if (object->verify(autocorrect) != EC_Normal) good = false;
    }
    return good;
}

Condition DcmObjectList::loadValuesAll() const {
    Condition result = EC_Normal;
    for (DcmObject* object : objects_) {
        Condition loaded = object->loadValues();
        if (loaded != EC_Normal) result = loaded;
    }
    return result;
}

void DcmObjectList::deleteAll() {
    for (DcmObject* object : objects_) delete object;
    // Has to follow the deletes, or the array would keep dangling pointers and the cursor could
    // still select one.
    clear();
}
