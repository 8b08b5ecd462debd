// DcmObject: the abstract node of a dataset tree.
//
// A dataset in memory is a tree. Leaves are elements (element.h) holding
// one attribute's value; inner nodes are items (item.h, the top one being a
// DcmDataset) and sequences (sequence.h, lists of items). Every node keeps
// its tag, its value length, the state of the running read or write
// (transferState, transferredBytes) and the condition of its last
// operation (lastCondition()).
//
// Reading and writing are resumable state machines kept in the nodes
// themselves: call beginTransfer() on the top object, then read() or
// write() until it answers "Normal"; EC_StreamNotifyClient means "feed or
// drain the stream and call again" and the call continues at the exact
// byte. endTransfer() forbids further transfers until the next
// beginTransfer().
//
// Ownership: a container owns its children and deletes them when it is
// destroyed or cleared; remove() hands a child back to the caller, who then
// owns it. An object is in at most one container. Factory results
// (newElementForTag, copyDcmObject) belong to the caller.
//
// Threads: a tree is used by one thread at a time; there is no locking
// inside. The dictionary is consulted under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>
#include <string_view>

#include "data/codec/codec_types.h"
#include "data/tree/search_stack.h"
#include "data/dictionary/tag.h"
#include "data/dictionary/transfer_syntax.h"
#include "data/dictionary/vr.h"
#include "foundation/condition.h"
#include "foundation/condition_codes.h"

class DcmByteStream;
class DcmObjectArena;

class DcmObject {
public:
    // The virtual operations, in their documented slot order.

    // 0: one dump line: indentation, tag, VR, info, length, multiplicity
    // and the dictionary name.
    virtual void printLine(std::ostream& out, bool showFullData, int level, const DcmTag& tag, uint32_t length,
                           std::string_view info);
    // 1: slot 0 with this object's own tag and length.
    virtual void printLine(std::ostream& out, bool showFullData, int level, std::string_view info);
    // 2: tag, VR and length in `xfer`; the count through bytesWritten.
    virtual Condition writeHeader(DcmByteStream& stream, TransferSyntaxId xfer, uint32_t& bytesWritten);
    // 3
    virtual ~DcmObject();
    // 4: the class identity (a VR for elements, an internal value for
    // containers).
    virtual DcmEVR ident() const = 0;
    // 5: true for elements, false for items and sequences.
    virtual bool isLeafNode() const = 0;
    // 6: the child after `previous`, the first child for null.
    virtual DcmObject* nextChild(const DcmObject* previous);
    // 7: the readable dump. pixelFileName (may be null) and pixelCounter
    // (may be null) are passed down unchanged; only pixel data uses them.
    virtual void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                       uint32_t* pixelCounter) = 0;
    // 8: Init, transferredBytes 0 (containers: recursively).
    virtual void beginTransfer();
    // 9: NotInitialized (containers: recursively).
    virtual void endTransfer();
    // 10: only raw OB/OW elements may change their VR; others answer
    // "Illegal Call, perhaps wrong parameters".
    virtual Condition setVR(DcmEVR vr);
    // 11
    virtual uint32_t valueMultiplicity() = 0;
    // 12: header + value + delimiters in `xfer`.
    virtual uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) = 0;
    // 13: the value part only.
    virtual uint32_t valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) = 0;
    // 14
    virtual bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) = 0;
    // 15: resumable read; values longer than maxReadLength are left in a
    // random-access file (deferred) until asked for.
    virtual Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                           uint32_t maxReadLength) = 0;
    // 16: resumable write.
    virtual Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) = 0;
    // 17: the form used for digital signatures (no item/sequence lengths).
    virtual Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                        LengthEncoding lengthEncoding) = 0;
    // 18
    virtual bool isSignable() const;
    // 19
    virtual bool containsUnknownVR() const;
    // 20
    virtual Condition clear() = 0;
    // 21
    virtual Condition verify(bool autocorrect) = 0;
    // 22: one step of a depth-first walk whose position is `stack`.
    virtual Condition nextInTree(DcmSearchStack& stack, bool intoSub);
    // 23: "Normal" with the path on `stack`, or "Tag Not Found".
    virtual Condition findTag(DcmTagId key, DcmSearchStack& stack, SearchMode searchMode, bool searchIntoSub);
    // 24: pushes, depth first, every object whose last condition is bad.
    virtual Condition collectErrors(DcmSearchStack& stack);
    // 25: loads deferred values (recursively for containers).
    virtual Condition loadValues() = 0;

    // Nodes are placed in the arena of the thread's DcmArenaScope when there
    // is one (object_arena.h), else on the heap; delete handles both.
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* object) noexcept;
    static void operator delete(void* object, const std::nothrow_t&) noexcept;
    // The block header keeps nodes 8-aligned only.
    static void* operator new(size_t size, std::align_val_t) = delete;
    static void* operator new[](size_t size) = delete;

    Condition lastCondition() const { return lastStatus_; }
    const DcmTag& tag() const { return tag_; }
    uint32_t length() const { return length_; }
    TransferState transferState() const { return transferState_; }
    uint32_t transferredBytes() const { return transferredBytes_; }
    void setTransferState(TransferState state) { transferState_ = state; }

protected:
    DcmObject(const DcmTag& tag, uint32_t length) : tag_(tag), length_(length), arena_(arenaHolding(this)) {}
    // Copies the five fields of the node's state; the arena is the copy's
    // own.
    DcmObject(const DcmObject& other)
        : tag_(other.tag_),
          length_(other.length_),
          transferState_(other.transferState_),
          lastStatus_(other.lastStatus_),
          transferredBytes_(other.transferredBytes_),
          arena_(arenaHolding(this)) {}
    DcmObject& operator=(const DcmObject&) = delete;

    // The depth-first walk shared by the containers (nextInTree).
    Condition walkTree(DcmSearchStack& stack, bool intoSub);

    // The arena this node was placed in, or null: its value buffers and
    // child lists are taken from the same arena, as they die with it.
    DcmObjectArena* arena() const { return arena_; }

    DcmTag tag_;
    uint32_t length_;  // kUndefinedLength: undefined
    TransferState transferState_ = TransferState::Init;
    Condition lastStatus_ = EC_Normal;
    uint32_t transferredBytes_ = 0;

private:
    // The arena of the thread's scope when `object` lies in it.
    static DcmObjectArena* arenaHolding(const void* object) noexcept;

    DcmObjectArena* const arena_;
};

// Writes group and element in the byte order of `xfer`; an Unknown order
// writes nothing and answers "Illegal Call, perhaps wrong parameters".
Condition writeTag(DcmByteStream& stream, DcmTagId tag, TransferSyntaxId xfer);
