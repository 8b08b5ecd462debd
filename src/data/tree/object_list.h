// DcmObjectList: the ordered child list of items and sequences, with a
// current position that the resumable reader and writer keep between calls.
//
// The list holds pointers it does not own: destroying it leaves the objects
// alone (containers delete them first). A contiguous array backs it, since
// datasets are small and the decoder appends in tag order; the positions
// and the current-node rules are those of a doubly linked list. The array
// comes from the arena of the container when it has one (object_arena.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/codec/codec_types.h"
#include "data/dictionary/transfer_syntax.h"
#include "foundation/condition.h"

class DcmObject;
class DcmObjectArena;

enum class ListPosition { Current = 0, First = 1, Last = 2, Previous = 3, Next = 4 };

class DcmObjectList {
public:
    // The array lives in `arena` when given (the container's own), else on
    // the heap.
    explicit DcmObjectList(DcmObjectArena* arena = nullptr) : arena_(arena) {}
    ~DcmObjectList();
    DcmObjectList(const DcmObjectList&) = delete;
    DcmObjectList& operator=(const DcmObjectList&) = delete;

    // Adds at the end / front; the new node becomes current. Null is ignored.
    void append(DcmObject* object) {
        if (object == nullptr) return;
        // The decoder appends every element: no call while there is room.
        if (size_ < capacity_) {
            objects_[size_] = object;
            current_ = size_++;
            return;
        }
        insertAt(size_, object);
        current_ = size_ - 1;
    }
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
    DcmObject* get() const { return current_ < size_ ? objects_[current_] : nullptr; }
    // Unlinks the current node and returns its object (not deleted); the
    // following node becomes current. Null without a current node.
    DcmObject* remove();

    uint32_t count() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Direct access for walks that must not disturb the current position.
    DcmObject* at(size_t n) const { return n < size_ ? objects_[n] : nullptr; }
    // Index of an object, or count() when it is not in the list.
    size_t indexOf(const DcmObject* object) const;
    // Places the current node on index n (count() or more: none).
    void setCurrent(size_t n) { current_ = n < size_ ? n : kNone; }
    size_t currentIndex() const { return current_; }
    // Empties the list without deleting objects.
    void clear() {
        size_ = 0;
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
    DcmObject** begin() const { return objects_; }
    DcmObject** end() const { return objects_ + size_; }
    // Room for one more; throws std::bad_alloc like the containers' other
    // allocations.
    void reserveOneMore();
    // Opens a gap at `at` (<= size) and puts `object` there.
    void insertAt(size_t at, DcmObject* object);

    DcmObjectArena* arena_;
    DcmObject** objects_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
    size_t current_ = kNone;
};
