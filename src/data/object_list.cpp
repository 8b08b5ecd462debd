#include "data/object_list.h"

#include <algorithm>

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
    if (current_ >= objects_.size()) current_ = kNone;
    return object;
}

size_t DcmObjectList::indexOf(const DcmObject* object) const {
    auto it = std::find(objects_.begin(), objects_.end(), object);
    return size_t(it - objects_.begin());
}
