// DcmObjectList: the ordered child list of items and sequences, with a
// current position that the resumable reader and writer keep between calls.
//
// The list holds pointers it does not own: destroying it leaves the objects
// alone (containers delete them first). A contiguous array backs it, since
// datasets are small and the decoder appends in tag order; the positions
// and the current-node rules are those of a doubly linked list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/codec_types.h"
#include "data/transfer_syntax.h"
#include "foundation/condition.h"

class DcmObject;

enum class ListPosition { Current = 0, First = 1, Last = 2, Previous = 3, Next = 4 };

class DcmObjectList {
public:
    // Adds at the end / front; the new node becomes current. Null is ignored.
    void append(DcmObject* object);
    void prepend(DcmObject* object);
    // First -> prepend; Last or no current node -> append; Previous ->
    // before the current node; otherwise after it. The new node becomes
    // current.
    void insert(DcmObject* object, ListPosition position);
    // Moves the current node and returns its object (null when it moved off
    // either end; Previous/Next stay null once null).
    DcmObject* seek(ListPosition position);
    // seek(First), then n times seek(Next); n >= count() gives null.
    DcmObject* seekTo(uint32_t n);
    DcmObject* get() const { return current_ < objects_.size() ? objects_[current_] : nullptr; }
    // Unlinks the current node and returns its object (not deleted); the
    // following node becomes current. Null without a current node.
    DcmObject* remove();

    uint32_t count() const { return uint32_t(objects_.size()); }
    bool empty() const { return objects_.empty(); }
    // Direct access for walks that must not disturb the current position.
    DcmObject* at(size_t n) const { return n < objects_.size() ? objects_[n] : nullptr; }
    // Index of an object, or count() when it is not in the list.
    size_t indexOf(const DcmObject* object) const;
    // Places the current node on index n (count() or more: none).
    void setCurrent(size_t n) { current_ = n < objects_.size() ? n : kNone; }
    size_t currentIndex() const { return current_; }
    // Empties the list without deleting objects.
    void clear() {
        objects_.clear();
        current_ = kNone;
    }

    // Operations over every child, shared by items and sequences.
    // The child after `previous`, the first for null.
    DcmObject* after(const DcmObject* previous) const;
    void beginTransferAll();
    void endTransferAll();
    uint32_t encodedSizeSum(TransferSyntaxId xfer, LengthEncoding lengthEncoding) const;
    bool allCanEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) const;
    bool anyContainsUnknownVR() const;
    // True when every child verifies "Normal".
    bool verifyAll(bool autocorrect) const;
    // The last condition that was not "Normal", or "Normal".
    Condition loadValuesAll() const;
    // Deletes every object and empties the list.
    void deleteAll();

    static constexpr size_t kNone = static_cast<size_t>(-1);

private:
    std::vector<DcmObject*> objects_;
    size_t current_ = kNone;
};
