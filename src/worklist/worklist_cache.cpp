/*
 * Looks up, replaces and evicts directory snapshots while one mutex keeps the map, the use list
 * and the byte count in step. Each map entry holds an iterator to its directory's name in the
 * list, and splicing moves that name to the front without invalidating the iterator.
 */
#include "worklist/worklist_cache.h"

#include <utility>

#include "data/file/file_format.h"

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

void WorklistCache::publish(const std::string& directory, std::shared_ptr<const Snapshot> contents) {
    // The old snapshot may be the last reference to many trees: it is freed
    // after the mutex is given back.
    std::shared_ptr<const Snapshot> replaced;
    std::vector<std::shared_ptr<const Snapshot>> evicted;
    {
        MutexGuard guard(mutex_);
        auto found = directories_.find(directory);
        if (found == directories_.end()) {
            uses_.push_front(directory);
            found = directories_.emplace(directory, Directory{nullptr, uses_.begin()}).first;
        } else {
            uses_.splice(uses_.begin(), uses_, found->second.use);
            bytes_ -= found->second.contents ? found->second.contents->bytes : 0;
        }
        // The size is added before the next statement moves contents away.
        bytes_ += contents ? contents->bytes : 0;
        replaced = std::exchange(found->second.contents, std::move(contents));
        // With a budget of 100, A at 60 and B growing from 30 to 70, the total becomes 130, A goes
        // and 70 remains. A new snapshot larger than the whole budget is evicted too, leaving the
        // cache empty.
        while (bytes_ > budget_ && !uses_.empty()) {
            auto victim = directories_.find(uses_.back());
            bytes_ -= victim->second.contents ? victim->second.contents->bytes : 0;
            evicted.push_back(std::move(victim->second.contents));
            directories_.erase(victim);
            uses_.pop_back();
        }
    }
}

size_t WorklistCache::bytes() const {
    MutexGuard guard(mutex_);
    return bytes_;
}

size_t WorklistCache::directoryCount() const {
    MutexGuard guard(mutex_);
    return directories_.size();
}
