// WorklistCache: the loaded worklist files of each database directory,
// kept in memory between finds (--cache, --cache-mb).
//
// A find still takes the read lock, lists the directory and asks every
// worklist entry for its identity (device, inode, size, modification and
// status-change time in nanoseconds); only a file whose identity differs
// from the one it was loaded with is read again, and files no longer listed
// are dropped. A file that could not be used is kept as that failure, with
// the console text its load wrote, so every find answers as the first one
// did until the file changes. The console text of a load is written again
// at every find that uses the kept file.
//
// Timestamps are only as fine as their file system keeps them: a file
// changed in place, at the same size, within that granularity keeps its
// identity. A file loaded while its last change is less than
// kUntrustedAgeNs old is therefore read again at the next find too, until
// it has been loaded once after that age. (Writers that replace a file by
// renaming a new one over it give it a new inode, which is seen at once.)
//
// Memory: every kept file counts with the arena its tree lives in and its
// name and text. When the total passes the budget, whole directories are
// dropped, least recently used first (the one just published last), and
// loaded again when next asked for.
//
// Threads: one cache serves every association of the process. The map of
// directories, the use order and the byte count are guarded by one mutex,
// held only to look a directory up, publish it or evict, never while a file
// is read. A directory's contents are an immutable snapshot handed out as a
// shared_ptr: finds on one directory read the same snapshot at the same
// time, and a find that had to load something publishes a new one while
// finds still reading the old one go on with it; the old one goes with its
// last reader. A kept tree is never changed after it is published: its
// texts are put into their machine form once at load, matching records the
// items that matched instead of removing the others, and responses are
// built as copies. The one read that goes through a value class's status
// (a number) takes the tree's own mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/tree/object_arena.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "foundation/sync.h"

class DcmDataset;
class DcmFileFormat;

// A loaded worklist file and the arena its nodes live in; the file goes
// first. `dataset` is the file's dataset (never null once loaded).
struct WorklistTree {
    WorklistTree() = default;
    WorklistTree(std::unique_ptr<DcmObjectArena> treeArena, std::unique_ptr<DcmFileFormat> treeFile);
    ~WorklistTree();
    WorklistTree(const WorklistTree&) = delete;
    WorklistTree& operator=(const WorklistTree&) = delete;

    std::unique_ptr<DcmObjectArena> arena;
    std::unique_ptr<DcmFileFormat> file;
    DcmDataset* dataset = nullptr;
    // Reads that record a status in the element (numbers) hold it while
    // the tree is shared.
    mutable Mutex statusReads;
};

// One worklist file as a find last found it. Immutable once published.
struct CachedWorklistFile {
    FileIdentity identity;
    // Changed too recently for its identity to be trusted: load it again.
    bool untrusted = false;
    // Unusable: a find ends with 0xC000 at it.
    bool failed = false;
    // No worklist file (not a regular file, or gone): passed over.
    bool skipped = false;
    // What its load and check wrote on the console.
    ConsoleTranscript messages;
    // The tree, when it can be used.
    WorklistTree tree;
    // What the entry holds in memory (arena blocks, texts, bookkeeping).
    size_t bytes = 0;
};

class WorklistCache {
public:
    // A file changed less than this long before it was loaded is loaded
    // again at the next find (coarse file system timestamps).
    static constexpr int64_t kUntrustedAgeNs = 2'000'000'000;

    using File = std::shared_ptr<const CachedWorklistFile>;
    // A directory's files by entry name, as one find left them.
    struct Snapshot {
        std::unordered_map<std::string, File> files;
        size_t bytes = 0;
        // A store's worklist (WorklistDatabase::setStore): the change token
        // it was read at, and its files in the store's order (pointing into
        // `files`). A directory's snapshot leaves both empty.
        std::string token;
        std::vector<std::pair<const std::string*, const File*>> inOrder;
    };

    // untrustedAgeNs: see kUntrustedAgeNs (tests of the kept path pass 0).
    explicit WorklistCache(size_t budgetBytes, int64_t untrustedAgeNs = kUntrustedAgeNs)
        : budget_(budgetBytes), untrustedAge_(untrustedAgeNs) {}
    WorklistCache(const WorklistCache&) = delete;
    WorklistCache& operator=(const WorklistCache&) = delete;

    // The directory's current snapshot, null when none is held; marks the
    // directory as just used.
    std::shared_ptr<const Snapshot> snapshot(const std::string& directory);
    // Makes `contents` the directory's snapshot, then evicts directories,
    // least recently used first, while the cache is over its budget.
    void publish(const std::string& directory, std::shared_ptr<const Snapshot> contents);

    size_t budget() const { return budget_; }
    int64_t untrustedAge() const { return untrustedAge_; }
    // Counts the files read for the cache (by every database using it).
    void countLoad() { loads_.fetch_add(1, std::memory_order_relaxed); }
    size_t loads() const { return loads_.load(std::memory_order_relaxed); }
    // The bytes of every snapshot held, and how many directories are held.
    size_t bytes() const;
    size_t directoryCount() const;

private:
    struct Directory {
        std::shared_ptr<const Snapshot> contents;
        std::list<std::string>::iterator use;  // its place in uses_
    };
    const size_t budget_;
    const int64_t untrustedAge_;
    std::atomic<size_t> loads_{0};
    mutable Mutex mutex_;
    std::unordered_map<std::string, Directory> directories_;
    std::list<std::string> uses_;  // most recently used first
    size_t bytes_ = 0;
};
