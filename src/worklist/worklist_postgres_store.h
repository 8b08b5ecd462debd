// WorklistPostgresStore: the entry store in a PostgreSQL database, so that
// several servers answer from one worklist.
//
// Schema (created and migrated by postgresSchemaInit, never by the server;
// its version is in taskfind_schema):
//  - worklists: the served AE titles, each with its change counter, taken
//    from one sequence at every committed change (a counter value is never
//    handed out twice, even to a worklist removed and added again);
//  - worklist_entries: one row per entry: AE title, name, the whole DICOM
//    file, a version counting its writes, and its top-level keys
//    (accession number, patient ID);
//  - worklist_entry_steps: per scheduled step item its modality, start date
//    (normalised YYYYMMDD) and time, and status; worklist_entry_stations:
//    the step's station AE titles, one row per value;
//  - performed_steps: performed procedure steps by SOP Instance UID.
// Key values are stored as bytes (any character set), without leading
// blanks and trailing white space, and so are the filter's before they are
// compared. An entry the find's own check would refuse (not DICOM, the
// file check fails, no step sequence at the top) is indexed as such and is
// a candidate of every find, so that matching decides for it exactly as
// for a file of the directory store.
//
// Change tokens: "<store id>:<epoch>:<counter>". The store id is made by
// db-init (a database made anew never repeats tokens), the epoch counts the
// times this store object came back after losing the database (nothing kept
// is trusted across a lost connection).
//
// Faults: a failure to reach the database, or a connection that broke,
// answers Unavailable and marks the store down; it then reconnects only
// after a back-off (doubling from the first to the last delay), answering
// Unavailable at once meanwhile. Each change between up and down is one line
// on the error stream; a caller need not report Unavailable again.
//
// Threads: one store serves every thread. It keeps a pool of idle
// connections under a mutex: a call takes one (or connects a new one,
// outside the lock), uses it alone, and gives it back when it is healthy
// and idle; at most kMaxIdle are kept. The state (up or down, back-off) is
// under the same mutex.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sync.h"
#include "worklist/postgres_client.h"
#include "worklist/worklist_store.h"

// The schema version this build reads and writes.
constexpr int kPostgresSchemaVersion = 1;

class WorklistPostgresStore final : public WorklistStore {
public:
    struct Settings {
        int connectTimeoutSeconds = 5;
        std::chrono::milliseconds firstBackoff{250};
        std::chrono::milliseconds lastBackoff{4000};
        // Seconds a writer waits for another writer of the same worklist.
        int lockTimeoutSeconds = 30;
    };

    // Connects and checks the schema: null with the reason when the
    // database cannot be reached or holds no schema of this version.
    static std::unique_ptr<WorklistPostgresStore> open(const std::string& url, Condition& result);
    static std::unique_ptr<WorklistPostgresStore> open(const std::string& url, const Settings& settings,
                                                       Condition& result);

    std::string description() const override { return "postgresql " + description_; }
    Condition isServed(const std::string& aeTitle) override;
    Condition listWorklists(std::vector<std::string>& aeTitles) override;
    Condition ping() override;
    Condition listEntries(const std::string& aeTitle, std::vector<std::string>& names,
                          ChangeToken* token = nullptr) override;
    Condition readEntry(const std::string& aeTitle, const std::string& name, std::vector<uint8_t>& bytes) override;
    Condition readPerformedStep(const std::string& aeTitle, const std::string& uid,
                                std::vector<uint8_t>& bytes) override;
    Condition findCandidates(const std::string& aeTitle, const EntryFilter& filter, std::vector<StoredEntry>& entries,
                             ChangeToken* token) override;
    Condition changeToken(const std::string& aeTitle, ChangeToken& token) override;
    Condition transact(const std::string& aeTitle, const Work& work) override;

    // The served AE titles: `changed` tells whether the call changed
    // anything (adding a served one, or removing one not served, does not).
    // A worklist still holding entries or performed steps is not removed.
    Condition addWorklist(const std::string& aeTitle, bool& changed);
    Condition removeWorklist(const std::string& aeTitle, bool& changed);

    static constexpr size_t kMaxIdle = 16;

private:
    WorklistPostgresStore(std::string url, const Settings& settings, std::string storeId);

    // A connection for one call: from the pool, or new. `reused` tells
    // which, since a pooled one may have died unseen.
    // `attempted` is false when the back-off refused at once.
    Condition acquire(std::unique_ptr<PgConnection>& connection, bool& reused, bool& attempted);
    void release(std::unique_ptr<PgConnection> connection);
    // Runs `call` on a connection; when a pooled connection turns out
    // dead, once more on a new one (while *retryable, when given). Marks
    // the store up or down.
    template <class Call>
    Condition withConnection(Call call, const bool* retryable = nullptr);
    void markUp();
    // The condition the caller gets: "PostgreSQL ... unavailable: why".
    Condition markDown(const Condition& reason);
    std::string token(int64_t counter) const;

    const std::string url_;
    const std::string description_;
    const Settings settings_;
    const std::string storeId_;
    mutable Mutex mutex_;  // guards everything below
    std::vector<std::unique_ptr<PgConnection>> idle_;
    bool down_ = false;
    uint64_t epoch_ = 0;
    std::chrono::milliseconds backoff_{0};
    std::chrono::steady_clock::time_point nextAttempt_;
    std::string downReason_;
};

// db-init: creates the schema in an empty database or migrates an older
// one to kPostgresSchemaVersion, in one transaction; refuses a newer one.
// `report` says what was done ("created schema version 1", "schema version
// 1 is current").
Condition postgresSchemaInit(const std::string& url, std::string& report);
