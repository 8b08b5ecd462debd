// The find through a store other than the directory (setStore): the
// store's candidates, decoded from their bytes, checked and matched as the
// directory scan does it, so the answers are the same.
#include <memory>

#include "data/codec/buffer_stream.h"
#include "data/file/file_format.h"
#include "foundation/console.h"
#include "metrics/metrics.h"
#include "worklist/worklist_database.h"

void WorklistDatabase::storeFailed(const Condition& condition, uint16_t& status) {
    if (!isStoreCode(condition, StoreCode::NotServed)) countStoreError();
    // An unreachable store has said so once, when it became unreachable;
    // a line per find would bury everything else.
    if (!isStoreCode(condition, StoreCode::Unavailable))
        errorLine("WLDB: error: cannot read the worklist " + storeAeTitle_ + ": " + condition.text());
    // As the directory store answers: a worklist gone or busy is out of
    // resources, anything else an error of the database.
    if (isStoreCode(condition, StoreCode::NotServed)) {
        status = WorklistStatus::OutOfResources;
    } else if (isStoreCode(condition, StoreCode::Busy)) {
        setErrorComment(kBusyErrorComment);
        status = WorklistStatus::OutOfResources;
    } else {
        setErrorComment(kStoreErrorComment);
        status = WorklistStatus::UnableToProcess;
    }
}

WorklistDatabase::Load WorklistDatabase::loadStored(const StoredEntry& entry, const std::string& fileName,
                                                    DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& file) {
    // The stream reads the bytes in place and never past their end.
    DcmBufferByteStream stream;
    if (entry.bytes.size() > UINT32_MAX) {
        errorLine("WLDB: error: worklist entry too large: " + fileName);
        return Load::Unusable;
    }
    stream.setBuffer(entry.bytes.data(), uint32_t(entry.bytes.size()));
    stream.setEndOfStream();
    const Load load = readTree(stream, fileName, arena, file, true);
    stream.releaseBuffer();
    return load;
}

uint16_t WorklistDatabase::findInStore(ConsoleHold& hold) {
    uint16_t status = WorklistStatus::Success;
    if (cache_ != nullptr) {
        scanStoreCached(hold, status);
        reportTooManyMatches();
        return status;
    }
    std::vector<StoredEntry> entries;
    const Condition read = store_->findCandidates(storeAeTitle_, entryFilter_, entries, nullptr);
    if (read.bad()) {
        storeFailed(read, status);
        return status;
    }
    std::string fileName;
    for (StoredEntry& entry : entries) {
        fileName.assign(storeAeTitle_).append("/").append(entry.name);
        if (listFiles_ || verbose_) outputLine(fileName);
        countEntryRead();
        const bool goOn = matchLoaded(
            [&](DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& file, size_t&, std::vector<uint8_t>* bytes) {
                const Load load = loadStored(entry, fileName, arena, file);
                if (bytes != nullptr) *bytes = std::move(entry.bytes);
                return load;
            },
            entry.name, fileName, status);
        // The bytes are decoded: they need not wait for the rest.
        std::vector<uint8_t>().swap(entry.bytes);
        if (!goOn) break;
        if (hold.size() > kHeldConsoleBytes) hold.release();
    }
    reportTooManyMatches();
    return status;
}

void WorklistDatabase::scanStoreCached(ConsoleHold& hold, uint16_t& status) {
    // Worklists of a store are kept under their title, which holds no "/"
    // and so never meets a directory's path.
    const std::string key = "store " + storeAeTitle_;
    std::shared_ptr<const WorklistCache::Snapshot> kept = cache_->snapshot(key);
    // One read tells whether the kept copy is current; nothing is answered
    // from a copy that cannot be confirmed.
    ChangeToken token;
    Condition read = store_->changeToken(storeAeTitle_, token);
    if (read.bad()) {
        storeFailed(read, status);
        return;
    }
    const bool current = kept && kept->token == token;
    if (!current) {
        // Resynchronised whole: every entry, at one point between writes.
        std::vector<StoredEntry> entries;
        read = store_->findCandidates(storeAeTitle_, EntryFilter(), entries, &token);
        if (read.bad()) {
            storeFailed(read, status);
            return;
        }
        auto fresh = std::make_shared<WorklistCache::Snapshot>();
        fresh->token = token;
        fresh->files.reserve(entries.size());
        fresh->inOrder.reserve(entries.size());
        std::string fileName;
        for (StoredEntry& entry : entries) {
            fileName.assign(storeAeTitle_).append("/").append(entry.name);
            WorklistCache::File file = loadIntoCache(
                std::make_shared<CachedWorklistFile>(), entry.name,
                [&](DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& tree, size_t&, std::vector<uint8_t>* bytes) {
                    const Load load = loadStored(entry, fileName, arena, tree);
                    if (bytes != nullptr) *bytes = std::move(entry.bytes);
                    return load;
                });
            std::vector<uint8_t>().swap(entry.bytes);
            if (!file) {
                // Not reached (stored values are read whole); an entry
                // not kept would fail the find as any unusable one.
                auto unusable = std::make_shared<CachedWorklistFile>();
                unusable->failed = true;
                file = std::move(unusable);
            }
            auto placed = fresh->files.emplace(std::move(entry.name), std::move(file));
            if (!placed.second) continue;  // a store hands out each name once
            fresh->bytes += placed.first->second->bytes + placed.first->first.size();
            fresh->inOrder.emplace_back(&placed.first->first, &placed.first->second);
        }
        cache_->publish(key, fresh);
        kept = std::move(fresh);
    }
    std::string fileName;
    for (const auto& [name, file] : kept->inOrder) {
        fileName.assign(storeAeTitle_).append("/").append(*name);
        if (listFiles_ || verbose_) outputLine(fileName);
        if (current) countCacheLookup(true);
        if (!matchKept(*file, *name, status)) return;
        if (hold.size() > kHeldConsoleBytes) hold.release();
    }
}
