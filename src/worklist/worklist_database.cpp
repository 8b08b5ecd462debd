// WorklistDatabase: lifecycle, the read lock, the directory scan and the
// structure check of worklist files. Query validation lives in
// worklist_query_check.cpp, matching and responses in worklist_response.cpp.
#include "worklist/worklist_database.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <ostream>
#include <vector>

#include "data/tree/dataset.h"
#include "data/dictionary/dictionary.h"
#include "data/file/file_format.h"
#include "data/codec/buffer_stream.h"
#include "data/codec/file_stream.h"
#include "data/dictionary/tag_keys.h"
#include "data/values/numeric.h"
#include "data/values/string_vrs.h"
#include "foundation/console.h"
#include "foundation/file_read_ahead.h"
#include "metrics/metrics.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_file_check.h"
#include "worklist/worklist_keys.h"

namespace {


void reportUnsupportedAttribute(const DcmElement& element, const std::string& fileName) {
    ConsoleGuard(ConsoleChannel::Error) << "WLDB ERROR: unsupported attribute: " << element.tag().key().toString()
                                        << ' ' << element.tag().tagName() << '\n'
                                        << "            in worklist database file: " << fileName << '\n';
}

}  // namespace

bool worklistDirectoryPath(const std::string& databasePath, const std::string& calledAeTitle,
                           std::string& directoryPath) {
    // The title comes from the network: it must name one directory right
    // below the base and nothing else.
    if (calledAeTitle.empty() || calledAeTitle == "." || calledAeTitle == "..") return false;
    for (char c : calledAeTitle) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    directoryPath = databasePath + "/" + calledAeTitle;
    return true;
}

WorklistDatabase::WorklistDatabase(std::string directoryPath)
    : directoryPath_(std::move(directoryPath)),
      query_(std::make_unique<DcmDataset>()),
      offendingElements_(std::make_unique<DcmValueAT>(DcmTag(DCM_OffendingElement, EVR_AT), 0)),
      errorComment_(std::make_unique<DcmValueLO>(DcmTag(DCM_ErrorComment, EVR_LO), 0)) {
    if (!dataDictionary.isLoaded()) {
        errorLine("Warning: no data dictionary loaded, check environment variabe: DCMDICTPATH");
    }
}

WorklistDatabase::~WorklistDatabase() {
    // Members free the files, the query and the status detail; only a lock
    // still held needs its release (and message) here.
    if (lock_.isOpen()) releaseReadLock();
}

bool WorklistDatabase::setReadLock(const char* path, bool* busy) {
    if (busy != nullptr) *busy = false;
    if (path == nullptr) {
        errorLine("error: NULL path not allowed");
        return false;
    }
    if (lock_.isOpen()) {
        errorLine("error: nested read locks not allowed!");
        return false;
    }
    std::string name(path);
    if (name.empty() || name.back() != '/') name.push_back('/');
    name.append("lockfile");

    std::string errorText;
    if (!lock_.open(name, errorText)) {
        errorLine("error: cannot open file " + name + "\nreturn code: " + errorText);
        return false;
    }
    bool timedOut = false;
    const bool locked =
        lockTimeout_ == 0 ? lock_.lockShared(errorText) : lock_.lockSharedWithin(int(lockTimeout_), &timedOut, errorText);
    if (timedOut) {
        errorLine("WLDB: worklist database busy: no read lock on " + name + " within " +
                  std::to_string(lockTimeout_) + " s");
        if (busy != nullptr) *busy = true;
        lock_.close();
        return false;
    }
    if (!locked) {
        errorLine("error: cannot set read lock on file " + name + "\nreturn code: " + errorText);
        lock_.close();
        return false;
    }
    return true;
}

bool WorklistDatabase::releaseReadLock() {
    if (!lock_.isOpen()) {
        errorLine("error: no readlock to release");
        return false;
    }
    std::string errorText;
    const bool released = lock_.unlock(errorText);
    if (!released) errorLine("error: cannot release read lock\nreturn code: " + errorText);
    lock_.close();
    return released;
}

DcmElement* WorklistDatabase::offendingElements() {
    return offendingElements_->valueMultiplicity() > 0 ? offendingElements_.get() : nullptr;
}

DcmElement* WorklistDatabase::errorComment() { return errorComment_->length() > 0 ? errorComment_.get() : nullptr; }

void WorklistDatabase::setErrorComment(const char* comment) {
    // Fails only without memory; the status detail then lacks the comment.
    (void)errorComment_->putString(comment);
}

uint16_t WorklistDatabase::cancelFindRequest() {
    results_.clear();
    heldTreeBytes_ = 0;
    answered_ = matched_;
    keptItems_.clear();
    return WorklistStatus::Cancelled;
}

uint16_t WorklistDatabase::startFindRequest(const DcmDataset& requestIdentifier) {
    // The lines of a find (one per file) go out in few writes, all before
    // the find answers.
    ConsoleHold hold;
    offendingElements_ = std::make_unique<DcmValueAT>(DcmTag(DCM_OffendingElement, EVR_AT), 0);
    errorComment_ = std::make_unique<DcmValueLO>(DcmTag(DCM_ErrorComment, EVR_LO), 0);
    query_ = std::make_unique<DcmDataset>(requestIdentifier);
    // Removing cannot fail short of memory; a group length left behind
    // would only count as a key asked for.
    (void)query_->computeGroupLengthAndPadding(GroupLengthMode::WithoutGroupLength, PaddingMode::WithoutPadding,
                                         TransferSyntaxId::LittleEndianImplicit, LengthEncoding::ExplicitLength, 0,
                                         0, 0);
    results_.clear();
    heldTreeBytes_ = 0;
    keptItems_.clear();
    unsupportedKeys_ = false;
    matched_ = 0;
    answered_ = 0;

    queryKeys_.clear();
    if (!checkRequestIdentifiers(*query_) && failOnInvalidQuery_) return WorklistStatus::InvalidQuery;
    prepareQuery();
    prepareEntryFilter();
    matchSelection_.setKeys(queryKeys_);
    answerSelection_.setKeys(queryKeys_, true);

    if (verbose_) outputLine("=============================\nWorklist Database Files");
    if (store_ != nullptr) return findInStore(hold);
    if (directoryPath_.empty()) return WorklistStatus::OutOfResources;

    // A lock that cannot be taken has said why; the scan goes on without it.
    // One a writer holds past the lock time-out ends the find unread.
    bool busy = false;
    setReadLock(directoryPath_.c_str(), &busy);
    if (busy) {
        setErrorComment(kBusyErrorComment);
        return WorklistStatus::OutOfResources;
    }

    uint16_t status = WorklistStatus::Success;
    std::vector<std::string> names;
    std::vector<EntryKind> kinds;
    std::string errorText;
    if (!isDirectory(directoryPath_)) {
        status = WorklistStatus::OutOfResources;
    } else if (cache_ != nullptr) {
        scanCached(hold, status);
    } else if (!listDirectory(directoryPath_, names, kinds, errorText)) {
        status = WorklistStatus::OutOfResources;
    } else {
        // Files are opened by their names in the open directory: the path
        // above it is walked once, not once per file. Should the directory
        // not open now, each file is opened by its full name instead.
        DirectoryHandle directory;
        directory.open(directoryPath_, errorText);
        // The files listed as regular are read ahead, in this order, when
        // there are enough of them to pay for the thread.
        const auto readsAhead = [&](size_t n) { return kinds[n] == EntryKind::Regular && isWorklistFileName(names[n]); };
        std::vector<const std::string*> aheadNames;
        if (readAheadFrom_ > 0 && directory.isOpen()) {
            for (size_t n = 0; n < names.size(); ++n)
                if (readsAhead(n)) aheadNames.push_back(&names[n]);
            if (aheadNames.size() < readAheadFrom_) aheadNames.clear();
        }
        const bool ahead = !aheadNames.empty();
        // Stopped and gone before the directory closes and the lock goes.
        std::optional<FileReadAhead> readAhead;
        if (ahead) readAhead.emplace(directory, std::move(aheadNames));
        std::string fileName;
        for (size_t n = 0; n < names.size(); ++n) {
            const std::string& name = names[n];
            if (!isWorklistFileName(name)) continue;
            fileName.assign(directoryPath_).append("/").append(name);
            FileBytes bytes;
            const bool read = ahead && readsAhead(n) && readAhead->next(bytes.data, bytes.size);
            if (!scanFile(directory, name, kinds[n], fileName, status, read ? &bytes : nullptr)) break;
            if (hold.size() > kHeldConsoleBytes) hold.release();
        }
        countEntryRead(entriesScanned_);
        entriesScanned_ = 0;
    }
    releaseReadLock();
    reportTooManyMatches();
    return status;
}

void WorklistDatabase::reportTooManyMatches() {
    if (maxAnswers_ != 0 && matched_ > maxAnswers_) {
        errorLine("WLDB: too many matches: " + std::to_string(matched_) +
                  " worklist files matched, answering the first " + std::to_string(maxAnswers_));
    }
}

bool WorklistDatabase::failScan(uint16_t& status) {
    if (skipBadFiles_) return true;
    setErrorComment(kStoreErrorComment);
    status = WorklistStatus::UnableToProcess;
    return false;
}

void WorklistDatabase::keepMatch(std::shared_ptr<const WorklistTree> tree,
                                 std::shared_ptr<const std::vector<uint8_t>> fileBytes, const std::string& name,
                                 bool whole, DatasetPlace place) {
    if (tree) heldTreeBytes_ += tree->arena->capacity();
    results_.push_back(Match{std::move(tree), std::move(fileBytes), keptItems_.size(), name, whole, place});
    keptItems_.insert(keptItems_.end(), matchScratch_.begin(), matchScratch_.end());
}

std::shared_ptr<const WorklistTree> WorklistDatabase::decodeBytes(const std::vector<uint8_t>& fileBytes,
                                                                  DcmReadSelection* selection, DatasetPlace place) {
    auto arena = std::make_unique<DcmObjectArena>(selection != nullptr ? answerTreeSizeHint_ : treeSizeHint_);
    std::unique_ptr<DcmFileFormat> file;
    DcmBufferByteStream stream;
    if (fileBytes.size() > UINT32_MAX || place.offset > fileBytes.size()) return nullptr;
    stream.setBuffer(fileBytes.data() + place.offset, uint32_t(fileBytes.size() - place.offset));
    stream.setEndOfStream();
    stream.setSelection(selection);
    ConsoleTranscript again;
    Load load;
    {
        ConsoleRecorder recorder(again);
        if (place.offset == 0) {
            load = readTree(stream, std::string(), *arena, file, false);
        } else {
            // The dataset alone, read as the whole file's read reads it.
            {
                DcmArenaScope scope(*arena);
                file = std::make_unique<DcmFileFormat>();
                file->beginTransfer();
                DcmDataset* data = file->dataset();
                const Condition read = data != nullptr ? data->read(stream, place.xfer, GroupLengthMode::WithoutGroupLength,
                                                                     kDefaultMaxReadLength)
                                                       : Condition(EC_IllegalCall);
                file->endTransfer();
                load = read == EC_Normal ? Load::Usable : Load::Unusable;
            }
            if (load == Load::Usable && !checkWorklistFile(*file->dataset(), std::string())) load = Load::Unusable;
        }
    }
    stream.releaseBuffer();
    if (load != Load::Usable) return nullptr;
    if (selection != nullptr) {
        // Selected trees of one find are alike: their arenas start as large
        // as the last one was.
        const size_t treeSize = arena->used();
        answerTreeSizeHint_ = treeSize + treeSize / 16 + 64;
    }
    return std::make_shared<const WorklistTree>(std::move(arena), std::move(file));
}

std::shared_ptr<const WorklistTree> WorklistDatabase::decodeForAnswers(const std::vector<uint8_t>& fileBytes,
                                                                       DatasetPlace place) {
    answerSelection_.reset();
    std::shared_ptr<const WorklistTree> tree = decodeBytes(fileBytes, &answerSelection_, place);
    if (tree && !answerSelection_.unsure()) return tree;
    return decodeBytes(fileBytes);
}

void WorklistDatabase::countMatch(uint16_t& status) {
    ++matched_;
    status = unsupportedKeys_ ? WorklistStatus::PendingWarning : WorklistStatus::Pending;
}

namespace {

constexpr const char* kNotRegularWarning = "WLDB: warning: not a regular file, skipped: ";

// An entry the listing shows to be no file is passed over unopened.
bool isNoFile(EntryKind kind, const std::string& fileName) {
    if (kind != EntryKind::NoFile) return false;
    errorLine(kNotRegularWarning + fileName);
    return true;
}

void readError(const Condition& cond, const std::string& fileName) {
    errorLine(std::string("WLDB: error: ") + cond.text() + ": reading worklist file: " + fileName);
}

}  // namespace

void WorklistDatabase::MatchSelection::addKeys(const std::vector<QueryKey>& queryKeys) {
    for (const QueryKey& queryKey : queryKeys) {
        // Matching reads a file's value only for a key with a value of its
        // own; a key asked for empty matches whatever the file holds.
        if (queryKey.hasValue || queryKey.sequence || forAnswers_) kept_.push_back(queryKey.tag.key());
        if (queryKey.sequence && (queryKey.emptyItem || queryKey.wholeSequence)) wholeItems_ = true;
        addKeys(queryKey.itemKeys);
    }
}

void WorklistDatabase::MatchSelection::setKeys(const std::vector<QueryKey>& queryKeys, bool forAnswers) {
    clearAnswers();
    kept_.clear();
    forAnswers_ = forAnswers;
    wholeItems_ = false;
    // Matching reads the file's character set and step status (hidden
    // when finished) as well as the keys.
    kept_.push_back(DCM_SpecificCharacterSet);
    kept_.push_back(DCM_ScheduledProcedureStepStatus);
    addKeys(queryKeys);
    std::sort(kept_.begin(), kept_.end());
}

bool WorklistDatabase::MatchSelection::decide(DcmTagId key, uint32_t level) const {
    if (forAnswers_ && wholeItems_ && level == 1) return false;
    // The file check reports the first element it does not support, at
    // the top and in the first item of a sequence: every such element stays.
    return isSupportedReturnKey(key.group(), key.element(), int(level)) &&
           !std::binary_search(kept_.begin(), kept_.end(), key);
}

WorklistDatabase::Load WorklistDatabase::loadFile(const DirectoryHandle& directory, const std::string& entryName,
                                                  EntryKind kind, const std::string& fileName, DcmObjectArena& arena,
                                                  std::unique_ptr<DcmFileFormat>& file, size_t& deferredValues,
                                                  DcmReadSelection* selection, std::vector<uint8_t>* fileBytes) {
    DcmFileByteStream stream(directory, entryName.c_str(), fileName, true, kind == EntryKind::Regular);
    stream.setSelection(selection);
    // Only regular files are worklist files, whatever their names; one that
    // a writer removed since the listing is as if it had not been listed.
    if (stream.openFailure() == OpenFailure::NotRegular) {
        errorLine(kNotRegularWarning + fileName);
        return Load::Skipped;
    }
    if (stream.openFailure() == OpenFailure::Missing) {
        errorLine("WLDB: warning: worklist file vanished before it was read, skipped: " + fileName);
        return Load::Skipped;
    }
    if (stream.status().bad()) {
        errorLine("WLDB: cannot open worklist file: " + fileName);
        // The read below fails on the closed stream and reports the file.
    }
    Load load = readTree(stream, fileName, arena, file, selection == nullptr);
    deferredValues = stream.deferredValues();
    // Read under the same open: the bytes are those the tree was read from.
    if (load == Load::Usable && fileBytes != nullptr && !stream.copyFile(*fileBytes)) {
        errorLine("WLDB: error: cannot read worklist file again: " + fileName);
        load = Load::Unusable;
    }
    return load;
}

WorklistDatabase::Load WorklistDatabase::readTree(DcmByteStream& stream, const std::string& fileName,
                                                  DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& file,
                                                  bool wholeRead) {
    // The tree of a file is freed as a whole: its nodes share one arena.
    // Only the read runs in the scope; matching creates nothing to keep.
    {
        DcmArenaScope scope(arena);
        file = std::make_unique<DcmFileFormat>();
        file->beginTransfer();
        // The result stays in the file's lastCondition(), judged below.
        (void)file->read(stream, TransferSyntaxId::Unknown, GroupLengthMode::WithoutGroupLength, 4096);
        file->endTransfer();
    }
    // Files of one directory are alike: a new arena starts with a block
    // the size of the last whole tree, so a kept file wastes little.
    if (wholeRead) {
        const size_t treeSize = arena.used();
        treeSizeHint_ = treeSize + treeSize / 16 + 64;
    }

    const Condition loaded = file->lastCondition();
    if (loaded != EC_Normal) {
        readError(loaded, fileName);
        return Load::Unusable;
    }
    DcmDataset* dataset = file->dataset();
    if (dataset == nullptr) {
        errorLine("WLDB: error: empty worklist file: " + fileName);
        return Load::Unusable;
    }
    return checkWorklistFile(*dataset, fileName) ? Load::Usable : Load::Unusable;
}

bool WorklistDatabase::scanFile(const DirectoryHandle& directory, const std::string& entryName, EntryKind kind,
                                const std::string& fileName, uint16_t& status, const FileBytes* ahead) {
    if (listFiles_ || verbose_) outputLine(fileName);
    if (isNoFile(kind, fileName)) return true;
    ++entriesScanned_;
    return readAndMatch(directory, entryName, kind, fileName, status, ahead);
}

WorklistDatabase::Load WorklistDatabase::loadQuietly(const FileBytes& bytes, const std::string& fileName,
                                                     DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& file,
                                                     DcmReadSelection* selection) {
    ConsoleTranscript said;
    Load load;
    {
        ConsoleRecorder recorder(said);
        DcmBufferByteStream stream;
        stream.setBuffer(bytes.data, bytes.size);
        stream.setEndOfStream();
        stream.setSelection(selection);
        load = readTree(stream, fileName, arena, file, selection == nullptr);
        stream.releaseBuffer();
    }
    if (load == Load::Usable && said.empty()) return load;
    if (file) {
        file.reset();
        arena.reset();
    }
    return Load::Unusable;
}

bool WorklistDatabase::passesOver(const DirectoryHandle& directory, const std::string& entryName, EntryKind kind,
                                  const std::string& fileName, const FileBytes* ahead) {
    std::unique_ptr<DcmFileFormat> file;
    size_t deferredValues = 0;
    bool passed = false;
    passedOverMessages_.clear();
    if (ahead != nullptr) {
        matchSelection_.reset();
        if (loadQuietly(*ahead, fileName, *scanArena_, file, &matchSelection_) == Load::Usable) {
            passed = !matchSelection_.unsure() && !matchesQuery(*file->dataset(), matchScratch_);
            file.reset();
            scanArena_->reset();
            return passed;
        }
    }
    {
        // Held back: a file read again in full writes them itself.
        ConsoleRecorder recorder(passedOverMessages_);
        matchSelection_.reset();
        const Load load =
            loadFile(directory, entryName, kind, fileName, *scanArena_, file, deferredValues, &matchSelection_);
        passed = load == Load::Usable && !matchSelection_.unsure() && !matchesQuery(*file->dataset(), matchScratch_);
    }
    if (file) {
        file.reset();
        scanArena_->reset();
    }
    if (passed) passedOverMessages_.write();
    return passed;
}

bool WorklistDatabase::readAndMatch(const DirectoryHandle& directory, const std::string& entryName, EntryKind kind,
                                    const std::string& fileName, uint16_t& status, const FileBytes* ahead) {
    if (!scanArena_) scanArena_ = std::make_unique<DcmObjectArena>(treeSizeHint_);
    // Most files of a find do not match: a read of what matching looks at
    // tells, and only the others are read in full.
    if (passesOver(directory, entryName, kind, fileName, ahead)) return true;
    return matchLoaded(
        [&](DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& file, size_t& deferredValues,
            std::vector<uint8_t>* fileBytes) {
            if (ahead != nullptr && loadQuietly(*ahead, fileName, arena, file, nullptr) == Load::Usable) {
                if (fileBytes != nullptr) fileBytes->assign(ahead->data, ahead->data + ahead->size);
                return Load::Usable;
            }
            return loadFile(directory, entryName, kind, fileName, arena, file, deferredValues, nullptr, fileBytes);
        },
        entryName, fileName, status);
}

bool WorklistDatabase::matchLoaded(const Loader& load, const std::string& entryName, const std::string& fileName,
                                   uint16_t& status) {
    if (!scanArena_) scanArena_ = std::make_unique<DcmObjectArena>(treeSizeHint_);
    std::unique_ptr<DcmFileFormat> file;
    // The tree must be gone before its arena is reused.
    struct ResetArena {
        std::unique_ptr<DcmFileFormat>& file;
        std::unique_ptr<DcmObjectArena>& arena;
        ~ResetArena() {
            if (file) {
                file.reset();
                arena->reset();
            }
        }
    } resetArena{file, scanArena_};

    size_t deferredValues = 0;
    // Past the trees a find may hold, a match is kept as its bytes.
    std::vector<uint8_t> bytes;
    const bool asBytes = !holdsTreeRoom();
    switch (load(*scanArena_, file, deferredValues, asBytes ? &bytes : nullptr)) {
        case Load::Usable: break;
        case Load::Skipped: return true;
        case Load::Unusable: countEntryReadError(); return failScan(status);
    }
    DcmDataset& dataset = *file->dataset();
    if (matchesQuery(dataset, matchScratch_)) {
        // Responses are built after the lock is released, when a writer may
        // have replaced the file: values left in it are fetched now (or its
        // bytes kept), and a file whose values cannot be fetched is as
        // unusable as one that cannot be read. Beyond the answer cap a match
        // is only counted.
        if (maxAnswers_ == 0 || results_.size() < maxAnswers_) {
            if (asBytes) {
                keepMatch(nullptr, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), entryName);
            } else {
                if (deferredValues > 0) {
                    const Condition fetched = dataset.loadValues();
                    if (fetched.bad()) {
                        readError(fetched, fileName);
                        return failScan(status);
                    }
                }
                keepMatch(std::make_shared<const WorklistTree>(std::move(scanArena_), std::move(file)), nullptr, entryName);
            }
        }
        countMatch(status);
    }
    // A file that does not match is freed here, before the next is loaded.
    return true;
}

WorklistCache::File WorklistDatabase::loadForCache(const DirectoryHandle& directory, const std::string& entryName,
                                                   EntryKind kind, const std::string& fileName, bool identified,
                                                   const FileIdentity& identity, int64_t now) {
    auto kept = std::make_shared<CachedWorklistFile>();
    kept->identity = identity;
    // Loaded under a watch (now < 0), a file is current until its next
    // event; told by its identity, until that changes, once it is old
    // enough for its timestamps to tell.
    kept->untrusted =
        now >= 0 && (!identified || now - std::max(identity.modifiedNs, identity.changedNs) < cache_->untrustedAge());
    return loadIntoCache(
        kept, entryName,
        [&](DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& file, size_t& deferredValues,
            std::vector<uint8_t>* fileBytes) {
            return loadFile(directory, entryName, kind, fileName, arena, file, deferredValues, nullptr, fileBytes);
        });
}

WorklistCache::File WorklistDatabase::loadIntoCache(std::shared_ptr<CachedWorklistFile> kept,
                                                    const std::string& entryName, const Loader& load) {
    cache_->countLoad();
    countCacheLookup(false);
    countEntryRead();
    auto arena = std::make_unique<DcmObjectArena>(treeSizeHint_);
    std::unique_ptr<DcmFileFormat> file;
    size_t deferredValues = 0;
    Load loaded;
    {
        ConsoleRecorder recorder(kept->messages);
        loaded = load(*arena, file, deferredValues, &kept->fileBytes);
    }
    if (loaded == Load::Unusable) countEntryReadError();
    if (loaded == Load::Usable) {
        // The tree goes: a find decodes the bytes of the files that may
        // match it, narrowed by the index. A file whose bytes do not decode
        // in memory as they read from the file (a cut one may not) is not
        // kept, but read as without the cache.
        file.reset();
        const std::shared_ptr<const WorklistTree> again = decodeBytes(kept->fileBytes);
        if (!again) return nullptr;
        kept->index = indexEntry(*again->dataset);
        kept->datasetOffset = again->file->datasetOffset();
        kept->datasetXfer = again->dataset->originalXfer();
    } else {
        kept->failed = loaded == Load::Unusable;
        kept->skipped = loaded == Load::Skipped;
        std::vector<uint8_t>().swap(kept->fileBytes);
    }
    file.reset();
    kept->fileBytes.shrink_to_fit();
    kept->bytes = sizeof(CachedWorklistFile) + entryName.size() + kept->messages.size() +
                  kept->fileBytes.capacity() + kept->index.heapBytes();
    return kept;
}

bool WorklistDatabase::matchKept(const WorklistCache::File& file, const std::string& name, uint16_t& status) {
    const CachedWorklistFile& kept = *file;
    kept.messages.write();
    if (kept.failed) return failScan(status);
    if (kept.skipped) return true;
    // The index rules out only what cannot match.
    if (!mayMatch(kept.index, entryFilter_)) return true;
    const DatasetPlace place{kept.datasetOffset, kept.datasetXfer};
    std::shared_ptr<const WorklistTree> tree = decodeForAnswers(kept.fileBytes, place);
    if (!tree) {
        setErrorComment(kStoreErrorComment);
        errorLine("WLDB: error: a kept worklist file cannot be decoded again");
        status = WorklistStatus::UnableToProcess;
        return false;
    }
    if (matchesQuery(*tree->dataset, matchScratch_)) {
        // The bytes are the kept file's: shared, not copied.
        if (maxAnswers_ == 0 || results_.size() < maxAnswers_) {
            std::shared_ptr<const std::vector<uint8_t>> bytes(file, &kept.fileBytes);
            if (holdsTreeRoom())
                keepMatch(std::move(tree), std::move(bytes), name, false, place);
            else
                keepMatch(nullptr, std::move(bytes), name, true, place);
        }
        countMatch(status);
    }
    return true;
}

void WorklistDatabase::scanCached(ConsoleHold& hold, uint16_t& status) {
    // Under the read lock: every change a writer made is in the events now.
    const WorklistCache::Start start = cache_->begin(directoryPath_);
    const std::shared_ptr<const WorklistCache::Snapshot>& before = start.snapshot;
    // The worklist file names in the directory's order: kept, when the
    // kernel says none came or went, else listed now.
    std::vector<std::string> listedNames;
    std::vector<EntryKind> listedKinds;
    const bool relist = !start.watched || start.listingChanged || !before;
    std::string errorText;
    if (relist) {
        std::vector<std::string> all;
        std::vector<EntryKind> allKinds;
        if (!listDirectory(directoryPath_, all, allKinds, errorText)) {
            status = WorklistStatus::OutOfResources;
            return;
        }
        for (size_t n = 0; n < all.size(); ++n) {
            if (!isWorklistFileName(all[n])) continue;
            listedNames.push_back(std::move(all[n]));
            listedKinds.push_back(allKinds[n]);
        }
    }
    const std::vector<std::string>& names = relist ? listedNames : before->listedNames;
    const std::vector<EntryKind>& kinds = relist ? listedKinds : before->listedKinds;
    DirectoryHandle directory;
    directory.open(directoryPath_, errorText);

    // Files used this find: the kept ones by their place in `before`, the
    // loaded ones in `loaded`; both stay put until the snapshot is built.
    struct Visit {
        const std::string* name;
        const WorklistCache::File* file;
    };
    std::vector<Visit> visits;
    visits.reserve(names.size());
    std::deque<WorklistCache::File> loaded;
    size_t reused = 0;
    // What the snapshot will hold: the listing, then every file kept.
    const size_t budget = cache_->budget();
    size_t keptBytes = 0;
    for (const std::string& name : names) keptBytes += name.size() + sizeof(std::string) + sizeof(EntryKind) + sizeof(const WorklistCache::File*);
    bool complete = true;
    const int64_t now = currentTimeNanoseconds();
    std::string fileName;
    // The listing kept walks with its files; a new one looks each name up.
    const bool inListingOrder = !relist && before->listedFiles.size() == names.size();
    size_t hits = 0;
    for (size_t n = 0; n < names.size(); ++n) {
        const std::string& name = names[n];
        fileName.assign(directoryPath_).append("/").append(name);
        if (listFiles_ || verbose_) outputLine(fileName);
        if (isNoFile(kinds[n], fileName)) continue;
        const WorklistCache::File* file = nullptr;
        if (inListingOrder) {
            file = before->listedFiles[n];
        } else if (before) {
            auto found = before->files.find(name);
            if (found != before->files.end()) file = &found->second;
        }
        // A link's target may change elsewhere: links are always asked.
        const bool byEvents = start.watched && kinds[n] != EntryKind::Unknown;
        FileIdentity identity;
        bool identified = false;
        bool current;
        if (byEvents) {
            current = file != nullptr && !(*file)->untrusted && (start.changed.empty() || start.changed.count(name) == 0);
        } else {
            cache_->countCheck();
            identified = directory.isOpen() && directory.identifyEntry(name.c_str(), identity);
            current = file != nullptr && identified && !(*file)->untrusted && (*file)->identity == identity;
        }
        if (current) {
            ++reused;
            ++hits;
        } else if (keptBytes >= budget) {
            // Over the budget the rest is read as without the cache: never
            // costlier than that, and nothing kept is dropped for it.
            countCacheLookup(false);
            countEntryRead();
            if (!readAndMatch(directory, name, kinds[n], fileName, status)) {
                complete = false;
                break;
            }
            continue;
        } else {
            WorklistCache::File fresh =
                loadForCache(directory, name, kinds[n], fileName, byEvents || identified, identity, byEvents ? -1 : now);
            if (!fresh) {
                if (!readAndMatch(directory, name, kinds[n], fileName, status)) {
                    complete = false;
                    break;
                }
                continue;
            }
            if (keptBytes + fresh->bytes + name.size() > budget) {
                // Used by this find, not kept.
                if (!matchKept(fresh, name, status)) {
                    complete = false;
                    break;
                }
                continue;
            }
            loaded.push_back(std::move(fresh));
            file = &loaded.back();
        }
        visits.push_back(Visit{&name, file});
        keptBytes += (*file)->bytes + name.size();
        if (!matchKept(*file, name, status)) {
            complete = false;
            break;
        }
        if (hold.size() > kHeldConsoleBytes) hold.release();
    }
    countCacheLookup(true, hits);
    const size_t beforeCount = before ? before->files.size() : 0;
    const bool unchanged = loaded.empty() && reused == beforeCount && !relist && start.changed.empty();
    if (start.watched) {
        // A scan that stopped early has not looked at every change: the
        // next find looks again.
        if (!complete || unchanged) return;
    } else if (loaded.empty() && (!complete || reused == beforeCount)) {
        if (complete) cache_->publishChecked(directoryPath_, start, nullptr);
        return;
    }

    auto after = std::make_shared<WorklistCache::Snapshot>();
    after->files.reserve(complete ? visits.size() : beforeCount + loaded.size());
    for (const Visit& visit : visits) {
        after->files.emplace(*visit.name, *visit.file);
        after->bytes += (*visit.file)->bytes + visit.name->size();
    }
    // A scan that stopped early has not looked at the rest: what was kept
    // of it stays, to be checked at the next find.
    if (!complete && before) {
        for (const auto& [name, file] : before->files) {
            if (after->files.emplace(name, file).second) after->bytes += file->bytes + name.size();
        }
    }
    after->listedNames = names;
    after->listedKinds = kinds;
    after->listedFiles.reserve(names.size());
    for (const std::string& name : names) {
        auto found = after->files.find(name);
        after->listedFiles.push_back(found != after->files.end() ? &found->second : nullptr);
    }
    for (const std::string& name : names) after->bytes += name.size() + sizeof(std::string) + sizeof(EntryKind) + sizeof(const WorklistCache::File*);
    if (start.watched)
        cache_->publishWatched(directoryPath_, start, std::move(after));
    else if (complete)
        cache_->publishChecked(directoryPath_, start, std::move(after));
    else
        cache_->publish(directoryPath_, std::move(after));
}

bool WorklistDatabase::checkWorklistFile(DcmDataset& dataset, const std::string& fileName) {
    DcmElement* offending = nullptr;
    switch (checkWorklistFileStructure(dataset, offending)) {
        case WorklistFileFault::None: return true;
        case WorklistFileFault::MissingStepSequence:
            errorLine("WLDB ERROR: missing ScheduledProcedureStepSequence in worklist database file: " + fileName);
            return false;
        case WorklistFileFault::UnsupportedAttribute: reportUnsupportedAttribute(*offending, fileName); return false;
    }
    return false;
}
