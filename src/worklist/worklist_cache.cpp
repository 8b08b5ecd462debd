#include "worklist/worklist_cache.h"

#include <utility>

#include "data/file/file_format.h"
#include "foundation/console.h"
#include "metrics/metrics.h"
#include "worklist/worklist_file_check.h"

// dataset reads the member file, not the parameter, which has been moved from; this works because
// file is declared before dataset.
WorklistTree::WorklistTree(std::unique_ptr<DcmObjectArena> treeArena, std::unique_ptr<DcmFileFormat> treeFile)
    : arena(std::move(treeArena)), file(std::move(treeFile)), dataset(file ? file->dataset() : nullptr) {}

// The nodes must be gone before the arena that holds them.
WorklistTree::~WorklistTree() { file.reset(); }

std::shared_ptr<const WorklistCache::Snapshot> WorklistCache::snapshot(const std::string& directory) {
    MutexGuard guard(mutex_);
    auto found = directories_.find(directory);
    if (found == directories_.end()) return nullptr;
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return found->second.contents;
}

WorklistCache::Directory& WorklistCache::directoryEntry(const std::string& directory) {
    auto found = directories_.find(directory);
    if (found == directories_.end()) {
        uses_.push_front(directory);
        found = directories_.emplace(directory, Directory{nullptr, uses_.begin(), nullptr}).first;
    } else {
        uses_.splice(uses_.begin(), uses_, found->second.use);
    }
    return found->second;
}

void WorklistCache::evict(std::vector<std::shared_ptr<const Snapshot>>& evicted, const std::string& kept) {
    // The directory just published is the most recently used: it is never
    // evicted for itself (its find kept only what fits).
    while (bytes_ > budget_ && uses_.size() > 1) {
        if (uses_.back() == kept) break;
        auto victim = directories_.find(uses_.back());
        bytes_ -= victim->second.contents ? victim->second.contents->bytes : 0;
        entries_ -= victim->second.contents ? victim->second.contents->files.size() : 0;
        evicted.push_back(std::move(victim->second.contents));
        directories_.erase(victim);
        uses_.pop_back();
    }
}

void WorklistCache::replaceContents(Directory& entry, const std::string& directory,
                                    std::shared_ptr<const Snapshot> contents,
                                    std::vector<std::shared_ptr<const Snapshot>>& gone) {
    bytes_ -= entry.contents ? entry.contents->bytes : 0;
    bytes_ += contents ? contents->bytes : 0;
    entries_ -= entry.contents ? entry.contents->files.size() : 0;
    entries_ += contents ? contents->files.size() : 0;
    gone.push_back(std::exchange(entry.contents, std::move(contents)));
    publications_.fetch_add(1, std::memory_order_relaxed);
    evict(gone, directory);  // may erase `entry`
    setCacheSize(entries_, bytes_);
}

void WorklistCache::publish(const std::string& directory, std::shared_ptr<const Snapshot> contents) {
    // The old snapshot may be the last reference to many trees: it is freed
    // after the mutex is given back.
    std::vector<std::shared_ptr<const Snapshot>> evicted;
    {
        MutexGuard guard(mutex_);
        Directory& entry = directoryEntry(directory);
        replaceContents(entry, directory, std::move(contents), evicted);
    }
}

void WorklistCache::publishChecked(const std::string& directory, const Start& start,
                                   std::shared_ptr<const Snapshot> contents) {
    std::vector<std::shared_ptr<const Snapshot>> evicted;
    {
        MutexGuard guard(mutex_);
        Directory& entry = directoryEntry(directory);
        if (!contents) {
            // Found as it was kept: trusted, unless another find has
            // published since.
            if (entry.watch && entry.contents == start.snapshot) entry.watch->verifyAll = false;
            return;
        }
        if (entry.watch) entry.watch->verifyAll = false;
        replaceContents(entry, directory, std::move(contents), evicted);
    }
}

WorklistCache::Start WorklistCache::begin(const std::string& directory) {
    Start start;
    std::string problem;
    {
        MutexGuard guard(mutex_);
        Directory& entry = directoryEntry(directory);
        start.snapshot = entry.contents;
        if (!entry.watch) {
            // Opened before the first find lists the directory, under its
            // read lock: no change falls between the listing and the watch.
            entry.watch = std::make_unique<Watch>();
            std::string reason = "not asked for";
            if (!watch_ || !entry.watch->watch.open(directory, reason)) {
                entry.watch->unavailable = true;
                if (watch_)
                    problem = "no change notifications for " + directory + " (" + reason +
                              "): every entry is checked at each find";
            }
            start.snapshot = nullptr;  // nothing kept can be trusted to the events
        }
        Watch& watch = *entry.watch;
        if (!watch.unavailable && watch.watch.isOpen()) {
            DirectoryWatch::Changes changes;
            std::string reason;
            if (watch.watch.drain(changes, reason)) {
                // Only worklist files count: the lock file is opened for
                // writing by every find, temporary files become entries by
                // a rename (which names the entry).
                for (DirectoryWatch::Event& event : changes.events) {
                    if (!isWorklistFileName(event.name)) continue;
                    watch.pending[std::move(event.name)] = ++watch.events;
                    if (event.cameOrWent) watch.listingEvent = watch.events;
                }
                start.watched = !watch.verifyAll;
            } else {
                // Events were lost: every entry is checked until a find
                // has checked them all; what happens from here on is
                // queued by the new watch.
                problem = "change notifications for " + directory + " lost (" + reason +
                          "): every entry is checked at this find";
                watch.pending.clear();
                watch.listingEvent = 0;
                watch.verifyAll = true;
                std::string reopened;
                if (!watch.watch.open(directory, reopened)) {
                    watch.unavailable = true;
                    problem += "; no more notifications (" + reopened + ")";
                }
            }
        }
        if (start.watched) {
            start.through = watch.events;
            start.listingChanged = watch.listingEvent != 0 || !start.snapshot;
            for (const auto& [name, event] : watch.pending) start.changed.insert(name);
        }
    }
    if (!problem.empty()) errorLine("WLDB: warning: " + problem);
    return start;
}

void WorklistCache::publishWatched(const std::string& directory, const Start& start,
                                   std::shared_ptr<const Snapshot> contents) {
    std::vector<std::shared_ptr<const Snapshot>> evicted;
    {
        MutexGuard guard(mutex_);
        auto found = directories_.find(directory);
        // Evicted, or another find published first: its snapshot stands.
        if (found == directories_.end() || found->second.contents != start.snapshot || !found->second.watch) return;
        Directory& entry = found->second;
        Watch& watch = *entry.watch;
        for (auto event = watch.pending.begin(); event != watch.pending.end();) {
            event = event->second <= start.through ? watch.pending.erase(event) : std::next(event);
        }
        if (watch.listingEvent <= start.through) watch.listingEvent = 0;
        replaceContents(entry, directory, std::move(contents), evicted);
    }
}

size_t WorklistCache::bytes() const {
    MutexGuard guard(mutex_);
    return bytes_;
}

size_t WorklistCache::entryCount() const {
    MutexGuard guard(mutex_);
    return entries_;
}

size_t WorklistCache::directoryCount() const {
    MutexGuard guard(mutex_);
    return directories_.size();
}
