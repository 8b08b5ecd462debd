// DcmObjectArena: memory for the nodes of a tree that is built and freed
// as a whole, such as a file loaded to answer one query.
//
// While a DcmArenaScope names an arena, every DcmObject created with `new`
// on that thread is placed in the arena instead of getting a heap block of
// its own. `delete` on such an object runs its destructor as usual and
// gives no memory back; the memory goes when the arena is destroyed (or
// reset). The value buffers and child lists of such nodes come from the
// same arena. Decoding a tree then costs one bump of a pointer per node,
// and freeing it a handful of large blocks instead of one free per node.
//
// The arena must outlive every object placed in it: keep it beside the
// tree's root and destroy the root first. Open a scope only around code
// that builds that one tree (the read of a file), so that no other object
// lands in the arena. Nodes created outside any scope, and their buffers,
// live on the heap as usual, whatever tree they are added to.
//
// Threads: an arena is filled on one thread at a time; the scope is per
// thread.
#pragma once

#include <cstddef>

class DcmObjectArena {
public:
    // The first block holds `firstBlockSize` bytes; later ones double up
    // to 64 KB (or the size of a larger object).
    explicit DcmObjectArena(size_t firstBlockSize = kDefaultFirstBlockSize) noexcept
        : firstBlockSize_(firstBlockSize < 64 ? 64 : firstBlockSize) {}
    ~DcmObjectArena();
    DcmObjectArena(const DcmObjectArena&) = delete;
    DcmObjectArena& operator=(const DcmObjectArena&) = delete;

    // `size` bytes aligned to 8; null when memory is exhausted.
    void* allocate(size_t size) noexcept;
    // Forgets every allocation, keeping the largest block for the next
    // tree. Only when no object placed in the arena is alive any more.
    void reset() noexcept;
    // The bytes of the blocks the arena holds, and those handed out
    // (alignment and skipped block ends included).
    size_t capacity() const noexcept;
    size_t used() const noexcept;
    // Asks the processor to bring the arena's memory into its caches, for a
    // tree about to be walked after a long while (a kept file).
    void prefetch() const noexcept;
    // True when `memory` lies in one of the arena's blocks.
    bool contains(const void* memory) const noexcept;

    static constexpr size_t kDefaultFirstBlockSize = 8192 - 32;

private:
    struct Block {
        Block* next;
        size_t size;  // usable bytes after the header
    };
    static constexpr size_t kMaxBlockSize = 64 * 1024;

    void* allocateSlow(size_t size) noexcept;

    size_t firstBlockSize_;
    Block* blocks_ = nullptr;  // newest first
    char* cursor_ = nullptr;
    char* end_ = nullptr;
};

// Places the DcmObjects created on this thread in `arena` until the scope
// ends; scopes nest, the inner one wins.
class DcmArenaScope {
public:
    explicit DcmArenaScope(DcmObjectArena& arena) noexcept;
    ~DcmArenaScope();
    DcmArenaScope(const DcmArenaScope&) = delete;
    DcmArenaScope& operator=(const DcmArenaScope&) = delete;

    // The arena of the innermost scope on this thread, or null.
    static DcmObjectArena* current() noexcept;

private:
    DcmObjectArena* previous_;
};
