// WorklistDatabase: the worklist files of one called AE title, queried by
// C-FIND.
//
// On disk a database is a directory (<databasePath>/<called AE title>)
// holding worklist files, recognised by the name ending ".wl" (exactly, case
// included), and a file named "lockfile". Other programs write the files;
// while they do they hold an exclusive fcntl lock on "lockfile", and this
// class holds a shared one while it scans and loads, so a find never sees a
// half-written directory.
//
// A find: startFindRequest() validates the identifier, loads every worklist
// file, keeps those that match (with their procedure step items reduced to
// the matching ones) and answers the first status; nextFindResponse() then
// hands out one response identifier per kept file until it answers 0x0000.
// A file that does not match is freed as soon as it has been checked, so
// memory grows only with the matches kept.
//
// With a WorklistCache (setCache) the files are kept between finds and
// only changed ones are read again; answers and messages stay the same.
// Matching never changes a loaded file: the items that matched are
// recorded beside it, and responses are built from those.
//
// Ownership: the database owns its query copy, the kept files and the
// status detail elements; offendingElements() and errorComment() lend them
// out until the next find. A response from nextFindResponse() belongs to the
// caller. One database per association; not to be shared between threads
// (the cache it uses is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/codec/read_selection.h"
#include "data/tree/object_arena.h"
#include "data/dictionary/tag.h"
#include "foundation/platform_file.h"
#include "worklist/worklist_match.h"
#include "worklist/worklist_cache.h"
#include "worklist/worklist_status.h"
#include "worklist/worklist_store.h"

class DcmByteStream;
class DcmDataset;
class DcmElement;
class DcmFileFormat;
class DcmItem;
class DcmValueAT;
class DcmValueLO;

// The directory of a called AE title below the base directory
// ("<base>/<title>"), or false when the title could leave the base
// directory or name it itself: empty, ".", "..", or holding "/", "\" or a
// control character.
bool worklistDirectoryPath(const std::string& databasePath, const std::string& calledAeTitle,
                           std::string& directoryPath);

// Where a kept file's dataset starts in its bytes and its syntax, as its
// first decode found them; offset 0: unknown, the whole file is read.
struct DatasetPlace {
    uint32_t offset = 0;
    TransferSyntaxId xfer = TransferSyntaxId::Unknown;
};

class WorklistDatabase {
public:
    // Warns on the error stream when no data dictionary is loaded.
    explicit WorklistDatabase(std::string directoryPath);
    // Frees everything held and releases a read lock still held.
    ~WorklistDatabase();
    WorklistDatabase(const WorklistDatabase&) = delete;
    WorklistDatabase& operator=(const WorklistDatabase&) = delete;

    // Starts a find with a copy of the request identifier and answers the
    // first status: Pending or PendingWarning when something matched,
    // Success when nothing did, InvalidQuery, OutOfResources or
    // UnableToProcess.
    uint16_t startFindRequest(const DcmDataset& requestIdentifier);
    // The next response identifier with status Pending/PendingWarning, or an
    // empty dataset with Success when no match is left.
    std::unique_ptr<DcmDataset> nextFindResponse(uint16_t& status);
    // Drops the matches still held; answers Cancelled.
    uint16_t cancelFindRequest();

    // The tags found in error by the identifier check, null when none.
    DcmElement* offendingElements();
    // The error comment of the last find, null when it has no value.
    DcmElement* errorComment();

    const std::string& directoryPath() const { return directoryPath_; }

    // The entries the last startFindRequest kept (before any response was
    // taken), in the order of the responses: their names and whole files,
    // a file kept as its bytes decoded now (null when they do not decode).
    // A shared tree's values are read under its statusReads lock.
    size_t matchCount() const { return results_.size(); }
    const std::string& matchName(size_t index) const { return results_[index].name; }
    std::shared_ptr<const WorklistTree> matchTree(size_t index);
    // Whether the last query held keys that are not supported (the pending
    // responses then carry PendingWarning).
    bool unsupportedKeys() const { return unsupportedKeys_; }
    bool failOnInvalidQuery() const { return failOnInvalidQuery_; }
    void setFailOnInvalidQuery(bool on) { failOnInvalidQuery_ = on; }
    bool verbose() const { return verbose_; }
    void setVerbose(bool on) { verbose_ = on; }

    // Modality options; all off by default, set once per association.
    // A query whose Scheduled Station AE Title is absent or empty matches
    // as if it held the title (exactly, no wildcards); the response still
    // carries only what the query asked for.
    void setCallerStation(std::string callingTitle) {
        callerStation_ = std::move(callingTitle);
        useCallerStation_ = true;
    }
    // At most n pending responses per find (0: no limit); when more files
    // match, the find ends with OutOfResources and "Too many matches".
    void setMaxAnswers(uint32_t n) { maxAnswers_ = n; }
    // Seconds a find waits for the read lock while a writer holds it (0:
    // as long as it takes); past them the find ends with OutOfResources and
    // "Worklist database busy", nothing read.
    void setLockTimeout(uint32_t seconds) { lockTimeout_ = seconds; }
    // Whether each worklist file read is named on the output stream (always
    // with verbose).
    void setListFiles(bool on) { listFiles_ = on; }
    // Person names match without case (ASCII, and the letters of Latin-1
    // and UTF-8 text).
    void setNamesIgnoreCase(bool on) { namesIgnoreCase_ = on; }
    // Modality, Scheduled Station AE Title and the step's start date and
    // time at the top level of a query are matched in the step item and
    // answered where the query put them.
    void setLenientQuery(bool on) { lenientQuery_ = on; }
    // Step items whose Scheduled Procedure Step Status is COMPLETED or
    // DISCONTINUED match no query, and an entry left without a step item
    // that could match matches none.
    void setHideFinished(bool on) { hideFinished_ = on; }
    // A worklist file that cannot be used (not read, not parsed, failing
    // the structure check) is left out of the answer, its error lines
    // written as ever, and the find goes on; off, such a file ends the
    // find with UnableToProcess. The same holds for a store's entries.
    void setSkipBadFiles(bool on) { skipBadFiles_ = on; }
    // A find without the cache over at least this many files the listing
    // shows to be regular has them read ahead on a thread of its own
    // (file_read_ahead.h); 0 never. Answers and messages are the same.
    void setReadAheadFrom(size_t files) { readAheadFrom_ = files; }
    static constexpr size_t kDefaultReadAheadFrom = 32;
    // Keeps the loaded files in `cache` between finds; null (the default)
    // reads every file at every find. The cache must outlive the database.
    void setCache(WorklistCache* cache) { cache_ = cache; }
    // Reads the worklist `aeTitle` from `store` instead of the directory;
    // null (the default) scans the directory. For every store but the
    // directory store, whose scan above stays its code path: the store's
    // candidates are decoded from their bytes, checked and matched as
    // files are, and answered the same. With a cache, the decoded entries
    // are kept per worklist while the store's change token stays the same
    // (worklist_store_find.cpp). The store must outlive the database.
    void setStore(WorklistStore* store, std::string aeTitle) {
        store_ = store;
        storeAeTitle_ = std::move(aeTitle);
    }
    // What the last query narrows a store's entries by, only where that is
    // exact (EntryFilter): set by startFindRequest.
    const EntryFilter& entryFilter() const { return entryFilter_; }

private:
    // The tests reach the steps of a find one by one through it
    // (tests/worklist/worklist_test_support.h).
    friend class WorklistDatabaseTestAccess;

    static constexpr const char* kStoreErrorComment = "Error in SCP Worklist Database";
    static constexpr const char* kBusyErrorComment = "Worklist database busy";
    // A find holds back at most this much console text before writing it.
    static constexpr size_t kHeldConsoleBytes = 64 * 1024;

    // The shared whole-file lock on <path>/lockfile, blocking while a writer
    // holds it exclusively (at most the lock time-out, when one is set:
    // *busy, may be null, then tells that it ran out). Both write their
    // error lines themselves.
    bool setReadLock(const char* path, bool* busy = nullptr);
    bool releaseReadLock();

    // The structure check of a loaded worklist file: a Scheduled Procedure
    // Step Sequence somewhere, and only supported return keys at level 0 and
    // in the first item of each sequence at level 1.
    bool checkWorklistFile(DcmDataset& dataset, const std::string& fileName);

    // Validates a query: key support (sets unsupportedKeys()), the sequence
    // item count and the character repertoires; fills the offending element
    // list and the error comment. True when the query is valid.
    bool checkRequestIdentifiers(DcmDataset& query);
    // True unless the element's VR has a repertoire and its text leaves it;
    // then its tag is listed as offending and the VR's comment set.
    bool checkCharacterRepertoire(DcmElement& element);

    // True when the file matches the query of the last startFindRequest.
    // The file is not changed: for each sequence key of the query, in
    // order, keptItems gets kAllItems or the number of the items that
    // matched followed by their positions.
    bool matchesQuery(DcmDataset& fileDataset, std::vector<uint32_t>& keptItems);
    static constexpr uint32_t kAllItems = 0xFFFFFFFFu;

    // A whole file read ahead (FileReadAhead), or none.
    struct FileBytes {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
    };
    // Loads, checks and matches one worklist file; false stops the scan
    // with the status already set. With `ahead`, the file's bytes as read
    // ahead are decoded; a file they do not decode cleanly from (not
    // usable, or anything said) is read from the file as without them, so
    // what is said of it stays the same.
    bool scanFile(const DirectoryHandle& directory, const std::string& entryName, EntryKind kind,
                  const std::string& fileName, uint16_t& status, const FileBytes* ahead = nullptr);
    // scanFile without the file name line.
    bool readAndMatch(const DirectoryHandle& directory, const std::string& entryName, EntryKind kind,
                      const std::string& fileName, uint16_t& status, const FileBytes* ahead = nullptr);
    // The scan of a directory through the cache.
    void scanCached(ConsoleHold& hold, uint16_t& status);
    // Reads one worklist file into `arena` and checks it; Unusable (ends
    // the find) or Skipped (not a regular file, or gone) with its messages
    // written, `file` then null or to be dropped. `kind` is what the
    // listing showed the entry to be. With a selection, only what it keeps
    // is read (read_selection.h).
    enum class Load { Usable, Unusable, Skipped };
    Load loadFile(const DirectoryHandle& directory, const std::string& entryName, EntryKind kind,
                  const std::string& fileName, DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& file,
                  size_t& deferredValues, DcmReadSelection* selection = nullptr,
                  std::vector<uint8_t>* fileBytes = nullptr);
    // Loads a file from its bytes in memory (through `selection` when given);
    // Usable only when nothing was said on the way (else `file` is dropped).
    Load loadQuietly(const FileBytes& bytes, const std::string& fileName, DcmObjectArena& arena,
                     std::unique_ptr<DcmFileFormat>& file, DcmReadSelection* selection);
    // Whether a read of the file without the elements matching never
    // looks at shows that it does not match; its messages are then written
    // as the complete read would have written them. Otherwise nothing is
    // written, and the file is to be read in full.
    bool passesOver(const DirectoryHandle& directory, const std::string& entryName, EntryKind kind,
                    const std::string& fileName, const FileBytes* ahead);
    // Reads one file's tree from the stream and checks it (loadFile's
    // second half); `wholeRead`: not through a read selection.
    Load readTree(DcmByteStream& stream, const std::string& fileName, DcmObjectArena& arena,
                  std::unique_ptr<DcmFileFormat>& file, bool wholeRead);
    // What loads one file (loadFile, or a stored entry's bytes); with
    // fileBytes, it hands out the bytes of a usable file too.
    using Loader = std::function<Load(DcmObjectArena& arena, std::unique_ptr<DcmFileFormat>& file,
                                      size_t& deferredValues, std::vector<uint8_t>* fileBytes)>;
    // Loads one file with `load` and keeps it when it matches; false stops
    // the scan with the status already set.
    bool matchLoaded(const Loader& load, const std::string& entryName, const std::string& fileName,
                     uint16_t& status);
    // Loads `kept`'s file with `load`, recording what the load wrote.
    WorklistCache::File loadIntoCache(std::shared_ptr<CachedWorklistFile> kept, const std::string& entryName,
                                      const Loader& load);
    // Writes what a kept file's load wrote and matches it (keeping it when
    // it matches); false stops the scan at a file that cannot be used.
    bool matchKept(const WorklistCache::File& file, const std::string& name, uint16_t& status);
    // A file loaded for the cache, with what its load wrote.
    WorklistCache::File loadForCache(const DirectoryHandle& directory, const std::string& entryName, EntryKind kind,
                                     const std::string& fileName, bool identified, const FileIdentity& identity,
                                     int64_t now);
    // The first step item of a kept file that matched (the answer of keys
    // taken from the step item), from its recorded items `kept`.
    DcmItem* firstMatchingStep(DcmDataset& fileDataset, const uint32_t* kept) const;
    // Keeps a file that matched, with the items matchesQuery recorded.
    // Keeps a match as its tree while the trees kept by this find stay
    // within kHeldTreeBytes, else as its bytes, to be decoded when it is
    // answered.
    // A tree decoded for the answers only (not `whole`) comes with the
    // bytes it was decoded from.
    void keepMatch(std::shared_ptr<const WorklistTree> tree, std::shared_ptr<const std::vector<uint8_t>> fileBytes,
                   const std::string& name, bool whole = true, DatasetPlace place = {});
    bool holdsTreeRoom() const { return heldTreeBytes_ < kHeldTreeBytes; }
    static constexpr size_t kHeldTreeBytes = size_t(32) << 20;
    // The tree of a kept file's bytes (decoded as they were when loaded;
    // what the decoding writes was written at the load). Null on failure.
    // With a selection, only what it keeps (and the tree is then not
    // trusted when the selection is unsure).
    std::shared_ptr<const WorklistTree> decodeBytes(const std::vector<uint8_t>& fileBytes,
                                                    DcmReadSelection* selection = nullptr, DatasetPlace place = {});
    // The tree of a kept file's bytes as matching and the responses of
    // this find read it: its dataset alone where its place is known (the
    // answers never look at the meta header), without the plain elements
    // no key of the query names (answerSelection_); else, or where leaving
    // out is unsure, the whole file.
    std::shared_ptr<const WorklistTree> decodeForAnswers(const std::vector<uint8_t>& fileBytes, DatasetPlace place);
    // Counts a match (kept or beyond the answer cap) and sets the status.
    void countMatch(uint16_t& status);
    // At a file that cannot be used: false ends the scan (with the status
    // set), true passes over the file (setSkipBadFiles).
    bool failScan(uint16_t& status);
    // The line for matches beyond the answer cap, once a scan is done.
    void reportTooManyMatches();
    void addOffendingElement(DcmTagId tag);
    void setErrorComment(const char* comment);
    // The key test of one query element at a level.
    void checkKeySupport(DcmElement& element, int level);
    // One query element as matching and responses read it, worked out once
    // per find rather than once per file (the values, the key tables).
    struct QueryKey {
        DcmTag tag;             // the query element's tag and VR
        bool hasValue = false;  // value length not 0
        bool sequence = false;
        bool returnKey = false;  // supported return key of its level
        bool matchOnly = false;  // added by an option: matched, never answered
        uint8_t rule = 0;        // how it matches (worklist_match.cpp)
        std::string pattern;     // its text value, for the keys that match
        // Text in a character set, for name and ID keys: whether the key
        // is such text, ignores case, and its value as UTF-8 when the
        // query's set was decoded.
        bool charsetText = false;
        bool foldCase = false;
        bool hasUtf8 = false;
        std::string patternUtf8;
        // A top-level step key under --lenient-query: its response value
        // comes from the file's first matching step item.
        bool answeredFromItem = false;
        // A sequence: whether its first item is missing or empty, whether
        // its items take part in matching, and that item's elements.
        bool emptyItem = true;
        bool matchItems = false;
        // A code or reference sequence: answered whole from the file.
        bool wholeSequence = false;
        std::vector<QueryKey> itemKeys;
    };
    void prepareQuery();
    void prepareEntryFilter();
    // The find through store_ (setStore), after the query is prepared.
    uint16_t findInStore(ConsoleHold& hold);
    void scanStoreCached(ConsoleHold& hold, uint16_t& status);
    // A store that failed: the find ends with its one error line.
    void storeFailed(const Condition& condition, uint16_t& status);
    // Loads one stored entry's file from its bytes.
    Load loadStored(const StoredEntry& entry, const std::string& fileName, DcmObjectArena& arena,
                    std::unique_ptr<DcmFileFormat>& file);
    void applyCallerStation();
    void moveStepKeysIntoItem();
    // The query's step sequence key, added as match-only when it has none.
    std::vector<QueryKey>::iterator stepSequenceKey();
    bool matchTextKey(const QueryKey& queryKey, std::string_view value, bool anyValue);
    bool matchItem(const std::vector<QueryKey>& itemKeys, DcmItem& fileItem);
    void fillResponseItem(const QueryKey& sequenceKey, DcmItem& fileItem, DcmItem& responseItem,
                          const WorklistTree& tree);

    std::string directoryPath_;
    std::unique_ptr<DcmDataset> query_;
    std::vector<QueryKey> queryKeys_;  // query_'s top level, prepared
    // What a read only for matching may leave out: plain elements that
    // are no key of the query with a value (at any level) and that the
    // file check would pass (so levels 0 and 1 only). Set up with the query.
    // forAnswers: a read for matching and the responses, which keeps every
    // key of the query, with a value or not, and every element of the
    // items at level 1 when a sequence of the query is answered with
    // whole items (an empty item asked for, or a code or reference
    // sequence), as the responses copy them.
    class MatchSelection final : public DcmReadSelection {
    public:
        void setKeys(const std::vector<QueryKey>& queryKeys, bool forAnswers = false);
        // Neither the file check nor matching looks at it.
        bool ignoresMetaGroup() const override { return true; }

    private:
        bool decide(DcmTagId key, uint32_t level) const override;
        void addKeys(const std::vector<QueryKey>& queryKeys);
        std::vector<DcmTagId> kept_;  // sorted
        bool forAnswers_ = false;
        bool wholeItems_ = false;  // nothing at level 1 is left out
    };
    MatchSelection matchSelection_;
    MatchSelection answerSelection_;
    size_t answerTreeSizeHint_ = DcmObjectArena::kDefaultFirstBlockSize;
    ConsoleTranscript passedOverMessages_;
    // A matching file (owned here, or shared with the cache) and where its
    // matching items are recorded in keptItems_.
    struct Match {
        std::shared_ptr<const WorklistTree> tree;            // or null:
        std::shared_ptr<const std::vector<uint8_t>> fileBytes;  // decoded when answered
        size_t keptItems = 0;
        std::string name;  // the entry's name in the worklist
        bool wholeTree = true;  // false: `tree` holds what the answers need
        DatasetPlace place;     // of fileBytes' dataset
    };
    size_t heldTreeBytes_ = 0;  // of the trees in results_
    std::deque<Match> results_;
    std::vector<uint32_t> keptItems_;     // of every match of this find
    std::vector<uint32_t> matchScratch_;  // of the file being matched
    WorklistCache* cache_ = nullptr;
    WorklistStore* store_ = nullptr;
    std::string storeAeTitle_;
    EntryFilter entryFilter_;
    // The arena the next file is decoded into; kept across files that do
    // not match, so a scan reuses one block for all of them.
    std::unique_ptr<DcmObjectArena> scanArena_;
    size_t treeSizeHint_ = DcmObjectArena::kDefaultFirstBlockSize;
    std::unique_ptr<DcmValueAT> offendingElements_;
    std::unique_ptr<DcmValueLO> errorComment_;
    FileLock lock_;  // open (and locked) only inside startFindRequest
    bool unsupportedKeys_ = false;
    bool failOnInvalidQuery_ = true;
    bool verbose_ = false;
    bool listFiles_ = true;
    bool useCallerStation_ = false;
    std::string callerStation_;
    uint32_t maxAnswers_ = 0;
    size_t readAheadFrom_ = kDefaultReadAheadFrom;
    size_t entriesScanned_ = 0;  // by the scan under way, counted at its end
    uint32_t lockTimeout_ = 0;
    bool namesIgnoreCase_ = false;
    bool lenientQuery_ = false;
    bool hideFinished_ = false;
    bool skipBadFiles_ = false;
    worklist::TextMatcher textMatcher_;
    // Of the current find: files that matched, responses handed out.
    size_t matched_ = 0;
    size_t answered_ = 0;
};
