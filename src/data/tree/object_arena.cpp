#include "data/tree/object_arena.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "data/tree/object.h"

namespace {

thread_local DcmObjectArena* currentArena = nullptr;

// Every DcmObject block starts with one word telling where it came from,
// so that delete knows whether and how to free it: arena blocks go with
// their arena, heap blocks carry their size class. The object follows the
// word, 8-aligned like the objects themselves.
constexpr uint32_t kHeapBlock = 0x48656170;   // "Heap"
constexpr uint32_t kArenaBlock = 0x4172656e;  // "Aren"
constexpr size_t kHeader = sizeof(uint64_t);

constexpr size_t roundUp8(size_t n) { return (n + 7) & ~size_t(7); }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;  // let the sanitizer see every free
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
#else
constexpr bool kCacheBlocks = true;
#endif

// Freed heap nodes of the common sizes are kept per thread for the next
// ones: a response or a command set is built from the same classes that
// the previous one freed, and the C library's allocator is slow to hand
// small blocks back out of a heap full of freed neighbours. The cache is
// bounded, so an idle thread holds at most a few hundred kilobytes.
//
// The lists are plain thread-local data, which lives until the thread is
// gone; a separate thread-local object frees the kept blocks when the
// thread ends and closes the cache, so nodes deleted after that (by the
// destructors of static objects, say) go straight back to the heap.
class BlockCache {
public:
    static constexpr size_t kGranule = 16;
    static constexpr size_t kClasses = 32;  // blocks up to 512 bytes
    static constexpr uint32_t kMaxPerClass = 128;

    // The class of a block of `bytes`, or kClasses when it is not cached.
    static size_t classOf(size_t bytes) {
        const size_t c = (bytes + kGranule - 1) / kGranule;
        return c < kClasses ? c : kClasses;
    }
    void* take(size_t c) {
        FreeBlock* block = heads_[c];
        if (block == nullptr) return nullptr;
        heads_[c] = block->next;
        --counts_[c];
        return block;
    }
    bool keep(void* memory, size_t c);
    void close() {
        for (size_t c = 0; c < kClasses; ++c) {
            while (FreeBlock* block = heads_[c]) {
                heads_[c] = block->next;
                std::free(block);
            }
            counts_[c] = 0;
        }
        closed_ = true;
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    FreeBlock* heads_[kClasses];
    uint32_t counts_[kClasses];
    bool closed_;
    bool closerRegistered_;
};

// Zero-initialised and trivially destructible: usable at any time.
thread_local BlockCache blockCache;

struct BlockCacheCloser {
    ~BlockCacheCloser() { blockCache.close(); }
};
thread_local BlockCacheCloser blockCacheCloser;

bool BlockCache::keep(void* memory, size_t c) {
    if (closed_ || counts_[c] >= kMaxPerClass) return false;
    if (!closerRegistered_) {
        // The first block kept makes the thread's closer exist, so that it
        // runs when the thread ends.
        static_cast<void>(&blockCacheCloser);
        closerRegistered_ = true;
    }
    auto* block = static_cast<FreeBlock*>(memory);
    block->next = heads_[c];
    heads_[c] = block;
    ++counts_[c];
    return true;
}

void writeHeader(void* block, uint32_t kind, uint32_t sizeClass) {
    *static_cast<uint64_t*>(block) = (uint64_t(sizeClass) << 32) | kind;
}

void* placeObject(size_t size) noexcept {
    if (size > SIZE_MAX - 2 * BlockCache::kGranule) return nullptr;
    const size_t bytes = kHeader + size;
    void* block = nullptr;
    if (DcmObjectArena* arena = currentArena) {
        block = arena->allocate(bytes);
        if (block == nullptr) return nullptr;
        writeHeader(block, kArenaBlock, 0);
    } else {
        const size_t c = kCacheBlocks ? BlockCache::classOf(bytes) : BlockCache::kClasses;
        if (c < BlockCache::kClasses) {
            block = blockCache.take(c);
            if (block == nullptr) block = std::malloc(c * BlockCache::kGranule);
        } else {
            block = std::malloc(bytes);
        }
        if (block == nullptr) return nullptr;
        writeHeader(block, kHeapBlock, uint32_t(c));
    }
    return static_cast<uint64_t*>(block) + 1;
}

}  // namespace

DcmObjectArena::~DcmObjectArena() {
    while (blocks_ != nullptr) {
        Block* next = blocks_->next;
        std::free(blocks_);
        blocks_ = next;
    }
}

void* DcmObjectArena::allocate(size_t size) noexcept {
    if (size > SIZE_MAX - sizeof(Block) - 8) return nullptr;
    size = roundUp8(size);
    if (size_t(end_ - cursor_) >= size) {
        void* result = cursor_;
        cursor_ += size;
        return result;
    }
    return allocateSlow(size);
}

void* DcmObjectArena::allocateSlow(size_t size) noexcept {
    // Blocks grow with the tree, so a large dataset needs few of them.
    size_t blockSize = firstBlockSize_;
    if (blocks_ != nullptr) blockSize = blocks_->size < kMaxBlockSize / 2 ? blocks_->size * 2 : kMaxBlockSize;
    if (blockSize < size) blockSize = size;
    if (blockSize > SIZE_MAX - sizeof(Block)) return nullptr;
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + blockSize));
    if (block == nullptr) return nullptr;
    block->next = blocks_;
    block->size = blockSize;
    blocks_ = block;
    cursor_ = reinterpret_cast<char*>(block + 1) + size;
    end_ = reinterpret_cast<char*>(block + 1) + blockSize;
    return block + 1;
}

void DcmObjectArena::reset() noexcept {
    if (blocks_ == nullptr) return;
    // The newest block is the largest: the next tree of the same kind
    // likely fits in it alone.
    Block* keep = blocks_;
    Block* older = keep->next;
    while (older != nullptr) {
        Block* next = older->next;
        std::free(older);
        older = next;
    }
    keep->next = nullptr;
    blocks_ = keep;
    cursor_ = reinterpret_cast<char*>(keep + 1);
    end_ = cursor_ + keep->size;
}

size_t DcmObjectArena::used() const noexcept {
    size_t total = 0;
    for (const Block* block = blocks_; block != nullptr; block = block->next) {
        total += block == blocks_ ? size_t(cursor_ - reinterpret_cast<const char*>(block + 1)) : block->size;
    }
    return total;
}

size_t DcmObjectArena::capacity() const noexcept {
    size_t total = 0;
    for (const Block* block = blocks_; block != nullptr; block = block->next) total += block->size;
    return total;
}

void DcmObjectArena::prefetch() const noexcept {
    constexpr size_t kLine = 64;
    for (const Block* block = blocks_; block != nullptr; block = block->next) {
        const char* start = reinterpret_cast<const char*>(block + 1);
        const char* stop = block == blocks_ ? cursor_ : start + block->size;
        for (const char* line = start; line < stop; line += kLine) __builtin_prefetch(line, 0, 2);
    }
}

bool DcmObjectArena::contains(const void* memory) const noexcept {
    const char* address = static_cast<const char*>(memory);
    for (const Block* block = blocks_; block != nullptr; block = block->next) {
        const char* start = reinterpret_cast<const char*>(block + 1);
        if (address >= start && address < start + block->size) return true;
    }
    return false;
}

DcmObjectArena* DcmObject::arenaHolding(const void* object) noexcept {
    DcmObjectArena* arena = currentArena;
    // A node built on the stack inside a scope is not in the arena.
    return arena != nullptr && arena->contains(object) ? arena : nullptr;
}

DcmArenaScope::DcmArenaScope(DcmObjectArena& arena) noexcept : previous_(currentArena) { currentArena = &arena; }

DcmArenaScope::~DcmArenaScope() { currentArena = previous_; }

DcmObjectArena* DcmArenaScope::current() noexcept { return currentArena; }

void* DcmObject::operator new(size_t size) {
    void* object = placeObject(size);
    if (object == nullptr) throw std::bad_alloc();
    return object;
}

void* DcmObject::operator new(size_t size, const std::nothrow_t&) noexcept { return placeObject(size); }

void DcmObject::operator delete(void* object) noexcept {
    if (object == nullptr) return;
    uint64_t* block = static_cast<uint64_t*>(object) - 1;
    const uint64_t header = *block;
    // Arena memory goes with its arena.
    if (uint32_t(header) != kHeapBlock) return;
    const size_t c = size_t(header >> 32);
    if (c < BlockCache::kClasses && blockCache.keep(block, c)) return;
    std::free(block);
}

void DcmObject::operator delete(void* object, const std::nothrow_t&) noexcept { operator delete(object); }
