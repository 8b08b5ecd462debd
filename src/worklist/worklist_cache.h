// WorklistCache: the loaded worklist files of each database directory,
// kept in memory between finds (--cache, --cache-mb).
//
// A kept directory learns of its changes from the kernel (DirectoryWatch,
// inotify): a find that holds the directory's read lock drains the events
// queued since the last find (begin()) and reads again only the entries
// they name; when nothing changed it lists nothing and touches no entry,
// and the file name lines come from the kept listing, in its order. Events
// name the entries created, removed, moved, written or changed in their
// attributes; when entries came or went the directory is listed again (the
// listing's order is the directory's). Every change a writer made before
// it released its lock is queued by then (see directory_watch.h).
//
// Where there is no watch (a file system that does not report changes, no
// inotify, the watch limit), or the events cannot be trusted (the queue
// overflowed, the watch was lost), a find falls back to asking every
// listed entry for its identity (device, inode, size, modification and
// status-change time in nanoseconds) and reads again only files whose
// identity differs from the one they were loaded with; one warning line
// says so. Links are always asked: a change to their target is not the
// directory's. Timestamps are only as fine as their file system keeps
// them, so a file loaded without a watch while its last change is less
// than kUntrustedAgeNs old is read again at the next find.
//
// A file that could not be used is kept as that failure, with the console
// text its load wrote, so every find answers as the first one did until
// the file changes. The console text of a load is written again at every
// find that uses the kept file.
//
// Memory: a kept file is its bytes, its index, its name and the text its
// load wrote, and counts with all of them (about 1.3 times the file). When
// the total passes the budget, other directories are dropped, least
// recently used first; a directory that alone passes it keeps what fits,
// and a find reads the rest of its files as it would without the cache.
//
// Threads: one cache serves every association of the process. The map of
// directories, their watches and pending events, the use order and the
// byte count are guarded by one mutex, held only to look a directory up,
// drain its events (a read that never waits), publish it or evict, never
// while a file is read. A directory's contents are an immutable snapshot
// handed out as a shared_ptr: finds on one directory read the same snapshot
// at the same time, and a find that had to load something publishes a new
// one while finds still reading the old one go on with it; the old one goes
// with its last reader. A watched directory's new snapshot is published
// only over the one its find started from, so events another find has
// settled are never lost. A kept file is never changed after it is
// published: each find decodes its bytes into a tree of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/dictionary/transfer_syntax.h"
#include "data/tree/object_arena.h"
#include "foundation/console.h"
#include "foundation/directory_watch.h"
#include "foundation/platform_file.h"
#include "foundation/sync.h"
#include "worklist/worklist_entry_index.h"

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

// One worklist file as a find last found it: its bytes and the facts the
// exact narrowing of a find looks at; a find decodes the bytes of the files
// that may match. Immutable once published.
struct CachedWorklistFile {
    FileIdentity identity;
    // Changed too recently for its identity to be trusted: load it again.
    bool untrusted = false;
    // Unusable: a find ends with 0xC000 at it (or, skipping bad files,
    // passes over it).
    bool failed = false;
    // No worklist file (not a regular file, or gone): passed over.
    bool skipped = false;
    // What its load and check wrote on the console.
    ConsoleTranscript messages;
    // The file, when it can be used, and its index.
    std::vector<uint8_t> fileBytes;
    EntryIndex index;
    // Where its dataset starts in fileBytes and the syntax it is read in,
    // so that a find reads the dataset alone (offset 0: the whole file).
    uint32_t datasetOffset = 0;
    TransferSyntaxId datasetXfer = TransferSyntaxId::Unknown;
    // What the entry holds in memory (bytes, index, texts, bookkeeping).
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
        // A watched directory: its worklist file names (and what the
        // listing showed each to be), in the listing's order.
        std::vector<std::string> listedNames;
        std::vector<EntryKind> listedKinds;
        // The kept file of each listed name (into `files`; null where none
        // is kept), so that a find over an unchanged listing walks it in
        // order instead of looking each name up. Empty: look them up.
        std::vector<const File*> listedFiles;
    };

    // What a find of a directory starts from (begin()).
    struct Start {
        std::shared_ptr<const Snapshot> snapshot;  // null: nothing kept
        // The kernel reports the directory's changes: only the entries
        // in `changed` need a look (and the listing, when it changed);
        // false: every entry is asked for its identity.
        bool watched = false;
        bool listingChanged = false;
        std::unordered_set<std::string> changed;
        uint64_t through = 0;  // the last event counted in
    };

    // untrustedAgeNs: see kUntrustedAgeNs (tests of the kept path pass 0);
    // watch false: no directory is watched (the tests of the identity check).
    explicit WorklistCache(size_t budgetBytes, int64_t untrustedAgeNs = kUntrustedAgeNs, bool watch = true)
        : budget_(budgetBytes), untrustedAge_(untrustedAgeNs), watch_(watch) {}
    WorklistCache(const WorklistCache&) = delete;
    WorklistCache& operator=(const WorklistCache&) = delete;

    // The directory's current snapshot, null when none is held; marks the
    // directory as just used.
    std::shared_ptr<const Snapshot> snapshot(const std::string& directory);
    // Makes `contents` the directory's snapshot, then evicts directories,
    // least recently used first, while the cache is over its budget.
    void publish(const std::string& directory, std::shared_ptr<const Snapshot> contents);

    // For a find that holds the directory's read lock: drains the events
    // queued since the last find (watching the directory from its first
    // find on) and hands out the snapshot; marks the directory as just used.
    Start begin(const std::string& directory);
    // Publishes the snapshot a watched find built from `start` (every
    // changed entry read again, the listing as it now is), unless another
    // find has published since: the events it read are then settled.
    void publishWatched(const std::string& directory, const Start& start, std::shared_ptr<const Snapshot> contents);
    // Publishes the snapshot of a find that checked every entry's identity
    // (not watched, and not stopped early; null: it found the snapshot it
    // started from current). After lost events, finds trust the events
    // again from here on.
    void publishChecked(const std::string& directory, const Start& start, std::shared_ptr<const Snapshot> contents);

    size_t budget() const { return budget_; }
    int64_t untrustedAge() const { return untrustedAge_; }
    // Counts the files read for the cache (by every database using it).
    void countLoad() { loads_.fetch_add(1, std::memory_order_relaxed); }
    size_t loads() const { return loads_.load(std::memory_order_relaxed); }
    // Counts the snapshots published (a find that changed nothing
    // publishes none).
    size_t publications() const { return publications_.load(std::memory_order_relaxed); }
    // Counts the entries asked for their identity.
    void countCheck() { checks_.fetch_add(1, std::memory_order_relaxed); }
    size_t checks() const { return checks_.load(std::memory_order_relaxed); }
    // The bytes of every snapshot held, and how many directories are held.
    size_t bytes() const;
    size_t directoryCount() const;
    // The files of every snapshot held (the metrics' taskfind_cache_entries,
    // kept current with taskfind_cache_bytes at every change).
    size_t entryCount() const;

private:
    // The kernel's events of a directory not yet in its snapshot.
    struct Watch {
        DirectoryWatch watch;
        bool unavailable = false;  // could not be opened: identities only
        bool verifyAll = false;    // events were lost: identities until checked
        std::unordered_map<std::string, uint64_t> pending;  // name: last event
        uint64_t listingEvent = 0;  // the last event that came or went; 0: none
        uint64_t events = 0;        // events counted so far
    };
    struct Directory {
        std::shared_ptr<const Snapshot> contents;
        std::list<std::string>::iterator use;  // its place in uses_
        std::unique_ptr<Watch> watch;
    };
    // The directory's entry, made (and marked as just used) when new.
    Directory& directoryEntry(const std::string& directory);
    // Under the mutex: makes `contents` the entry's snapshot, counts it and
    // evicts; the snapshots that go are added to `gone`, for the caller to
    // free after the mutex is given back.
    void replaceContents(Directory& entry, const std::string& directory, std::shared_ptr<const Snapshot> contents,
                         std::vector<std::shared_ptr<const Snapshot>>& gone);
    // Evicts least recently used directories but `kept` while over the
    // budget.
    void evict(std::vector<std::shared_ptr<const Snapshot>>& evicted, const std::string& kept);
    const size_t budget_;
    const int64_t untrustedAge_;
    const bool watch_;
    std::atomic<size_t> loads_{0};
    std::atomic<size_t> checks_{0};
    std::atomic<size_t> publications_{0};
    mutable Mutex mutex_;
    std::unordered_map<std::string, Directory> directories_;
    std::list<std::string> uses_;  // most recently used first
    size_t bytes_ = 0;
    size_t entries_ = 0;  // files of every snapshot held
};
