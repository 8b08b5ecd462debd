// WorklistStore: where worklist entries live, behind every reader and writer.
//
// An entry is one DICOM file (preamble, meta header, dataset: the bytes a
// directory store keeps as "<base>/<AE title>/<name>.wl") held under a
// worklist, the called AE title that modalities query, and a name unique in
// that worklist (ending in ".wl"). Beside the entries a worklist may hold
// performed procedure steps (MPPS), each one DICOM dataset named by its SOP
// Instance UID.
//
// Two implementations, chosen at start-up:
//  - the directory store (worklist_directory_store.h): today's directory
//    of files, the lockfile, shared locks for readers, an exclusive one for
//    writers, temporary file + fsync + rename for every write;
//  - the PostgreSQL store (worklist_postgres_store.h): one row per entry,
//    every write a transaction.
//
// Writes: every change goes through transact(), which runs the caller's
// function with a WorklistStoreTransaction under the worklist's exclusive
// lock (directory) or inside one transaction (PostgreSQL). Changes made
// through the transaction become visible together when the function
// answers good, and not at all when it answers bad (nothing is written):
// a reader never sees half of them. add(), replace(), remove() and
// update() below are the common cases built on it.
//
// Reads: listEntries() and readEntry() see the worklist between two
// committed writes. The server's find reads the store through
// WorklistDatabase.
//
// Results are Conditions of module kModuleWorklistStore; their texts are
// whole sentences for the console ("worklist entry WLMSCP1/a.wl exists"),
// never holding a password.
//
// Threads: one store object serves every association and thread of the
// process; each implementation documents how (the directory store has no
// shared mutable state, the PostgreSQL store a pool of connections).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/condition.h"

constexpr uint16_t kModuleWorklistStore = 7;

// The codes of store conditions; callers tell the common failures apart by
// code() (the text says the rest).
enum class StoreCode : uint16_t {
    Failed = 1,          // a system or database error; the text says which
    NotServed = 2,       // the worklist (called AE title) is not served
    Exists = 3,          // add: an entry (or performed step) of that name exists
    NotFound = 4,        // no entry (or performed step) of that name
    Unavailable = 5,     // the store cannot be reached or confirmed current;
                         // the store reports each change of state itself
                         // (one line), so callers need not print it
    Busy = 6,            // the lock or transaction could not be had in time
    Invalid = 7,         // the caller's data was refused (too large, not DICOM)
};

Condition storeCondition(StoreCode code, std::string text);
inline bool isStoreCode(const Condition& condition, StoreCode code) {
    return condition.bad() && condition.module() == kModuleWorklistStore && condition.code() == uint16_t(code);
}

// One entry as stored: its name and its DICOM file bytes.
struct StoredEntry {
    std::string name;
    std::vector<uint8_t> bytes;
};

// What changed in a worklist since a change token was handed out: equal
// tokens (for the same worklist) mean nothing changed in between. Opaque.
using ChangeToken = std::string;

// What a find narrows a worklist's entries by before matching decides,
// each field only where that narrowing is exact for the query (a single
// value without wildcards, a date range); an empty field narrows nothing.
// A store may ignore any field: matching then decides alone. An entry is
// a candidate when one of its step items satisfies every step field.
struct EntryFilter {
    std::string stationAeTitle;   // (0040,0001), one value of it
    std::string modality;         // (0008,0060)
    std::string startDateFrom;    // (0040,0002), YYYYMMDD, inclusive
    std::string startDateTo;      // (0040,0002), YYYYMMDD, inclusive
    std::string stepStatus;       // (0040,0020)
    std::string accessionNumber;  // (0008,0050), top level
    std::string patientId;        // (0010,0020), top level
};

// The changes of one transaction, applied all or nothing.
class WorklistStoreTransaction {
public:
    virtual ~WorklistStoreTransaction() = default;

    // Reads, seeing the changes made earlier in the same transaction.
    virtual Condition listEntries(std::vector<std::string>& names) = 0;
    virtual Condition readEntry(const std::string& name, std::vector<uint8_t>& bytes) = 0;
    virtual bool hasEntry(const std::string& name) = 0;

    // Writes. putEntry adds or replaces (`replace` false: Exists when the
    // name is taken); removeEntry answers NotFound when there is none.
    virtual Condition putEntry(const std::string& name, std::vector<uint8_t> bytes, bool replace) = 0;
    virtual Condition removeEntry(const std::string& name) = 0;

    // Performed procedure steps of the worklist, by SOP Instance UID; the
    // bytes are a DICOM file like an entry's.
    virtual Condition readPerformedStep(const std::string& uid, std::vector<uint8_t>& bytes) = 0;
    virtual Condition putPerformedStep(const std::string& uid, std::vector<uint8_t> bytes, bool replace) = 0;
    virtual Condition removePerformedStep(const std::string& uid) = 0;
    virtual Condition listPerformedSteps(std::vector<std::string>& uids) = 0;
};

class WorklistStore {
public:
    virtual ~WorklistStore() = default;

    // "directory <path>" or "postgresql <host/db>" (never a password).
    virtual std::string description() const = 0;

    // Whether the called AE title is served: good, or NotServed (or
    // Unavailable / Failed when that cannot be told).
    virtual Condition isServed(const std::string& aeTitle) = 0;
    // The served AE titles, sorted.
    virtual Condition listWorklists(std::vector<std::string>& aeTitles) = 0;
    // Good when the store answers now (readiness checks).
    virtual Condition ping() = 0;

    // The entry names of a worklist, sorted, and its change token.
    virtual Condition listEntries(const std::string& aeTitle, std::vector<std::string>& names,
                                  ChangeToken* token = nullptr) = 0;
    virtual Condition readEntry(const std::string& aeTitle, const std::string& name,
                                std::vector<uint8_t>& bytes) = 0;
    virtual Condition readPerformedStep(const std::string& aeTitle, const std::string& uid,
                                        std::vector<uint8_t>& bytes) = 0;
    // The entries a find may match (a superset of the matches), read
    // consistently at one point between committed writes, with the
    // worklist's change token at that point.
    virtual Condition findCandidates(const std::string& aeTitle, const EntryFilter& filter,
                                     std::vector<StoredEntry>& entries, ChangeToken* token) = 0;
    // The worklist's change token alone: one cheap read (a kept copy of
    // the worklist is current while the token is unchanged).
    virtual Condition changeToken(const std::string& aeTitle, ChangeToken& token) = 0;

    // Runs `work` with the worklist's write transaction (see above). The
    // condition is work's own when it fails, else the commit's.
    using Work = std::function<Condition(WorklistStoreTransaction&)>;
    virtual Condition transact(const std::string& aeTitle, const Work& work) = 0;

    // The common writes, each one transaction.
    Condition add(const std::string& aeTitle, const std::vector<StoredEntry>& entries);
    Condition replace(const std::string& aeTitle, const std::vector<StoredEntry>& entries);
    Condition remove(const std::string& aeTitle, const std::vector<std::string>& names);
    // Reads the entry, lets `change` rewrite its bytes, writes them back;
    // `change` failing changes nothing.
    using Change = std::function<Condition(std::vector<uint8_t>& bytes)>;
    Condition update(const std::string& aeTitle, const std::string& name, const Change& change);
};

// The store the server and the tools use: the directory store below
// `databasePath` when `databaseUrl` is empty, else the PostgreSQL store
// at the URL. Null with the reason in `condition` when it cannot be
// opened. Opening the directory store checks nothing: callers keep their
// own checks and messages for the base directory.
std::unique_ptr<WorklistStore> openWorklistStore(const std::string& databasePath, const std::string& databaseUrl,
                                                 Condition& condition);
