#include "worklist/worklist_postgres_store.h"

#include <algorithm>
#include <thread>

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "worklist/worklist_directory_store.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_entry_index.h"
#include "worklist/worklist_file_check.h"
#include "worklist/worklist_match.h"

namespace {

// ---------------------------------------------------------------- schema

// Each step brings the schema from the version before it to its own; the
// first creates it. Run in one transaction by db-init.
const char* const kMigrations[] = {
    // 1
    "CREATE TABLE taskfind_schema ("
    "  singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),"
    "  version integer NOT NULL,"
    "  store_id text NOT NULL);"
    "CREATE SEQUENCE worklist_changes;"
    "CREATE TABLE worklists ("
    "  ae_title text PRIMARY KEY,"
    "  change_counter bigint NOT NULL DEFAULT nextval('worklist_changes'));"
    "CREATE TABLE worklist_entries ("
    "  id bigserial PRIMARY KEY,"
    "  ae_title text NOT NULL REFERENCES worklists ON DELETE RESTRICT,"
    "  name text NOT NULL,"
    "  bytes bytea NOT NULL,"
    "  version bigint NOT NULL,"
    "  indexed boolean NOT NULL,"
    "  accession_number bytea NOT NULL,"
    "  patient_id bytea NOT NULL,"
    "  UNIQUE (ae_title, name));"
    "CREATE INDEX worklist_entries_accession ON worklist_entries (ae_title, accession_number);"
    "CREATE INDEX worklist_entries_patient ON worklist_entries (ae_title, patient_id);"
    "CREATE INDEX worklist_entries_unindexed ON worklist_entries (ae_title) WHERE NOT indexed;"
    "CREATE TABLE worklist_entry_steps ("
    "  entry_id bigint NOT NULL REFERENCES worklist_entries ON DELETE CASCADE,"
    "  step integer NOT NULL,"
    "  modality bytea NOT NULL,"
    "  start_date text,"
    "  start_time text,"
    "  status bytea NOT NULL,"
    "  PRIMARY KEY (entry_id, step));"
    "CREATE INDEX worklist_entry_steps_modality ON worklist_entry_steps (modality, start_date);"
    "CREATE INDEX worklist_entry_steps_date ON worklist_entry_steps (start_date);"
    "CREATE INDEX worklist_entry_steps_status ON worklist_entry_steps (status);"
    "CREATE TABLE worklist_entry_stations ("
    "  entry_id bigint NOT NULL,"
    "  step integer NOT NULL,"
    "  station bytea NOT NULL,"
    "  FOREIGN KEY (entry_id, step) REFERENCES worklist_entry_steps ON DELETE CASCADE);"
    "CREATE INDEX worklist_entry_stations_station ON worklist_entry_stations (station, entry_id);"
    "CREATE INDEX worklist_entry_stations_entry ON worklist_entry_stations (entry_id, step);"
    "CREATE TABLE performed_steps ("
    "  ae_title text NOT NULL REFERENCES worklists ON DELETE RESTRICT,"
    "  uid text NOT NULL,"
    "  bytes bytea NOT NULL,"
    "  version bigint NOT NULL,"
    "  PRIMARY KEY (ae_title, uid));"
    "INSERT INTO taskfind_schema (version, store_id) VALUES (1, gen_random_uuid()::text);",
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kPostgresSchemaVersion,
              "one migration step per schema version");

constexpr const char* kLockNotAvailable = "55P03";
constexpr const char* kQueryCanceled = "57014";

// The schema's version and store id; version 0 when there is no schema.
// Asked without an error for a missing table, so a transaction goes on.
Condition readSchema(PgConnection& connection, int& version, std::string& storeId) {
    PgResult exists;
    Condition asked = connection.exec("SELECT to_regclass('taskfind_schema') IS NOT NULL", PgParams(), exists);
    if (asked.bad()) return asked;
    version = 0;
    if (exists.value(0, 0) != "t") return EC_Normal;
    PgResult result;
    Condition read = connection.exec("SELECT version, store_id FROM taskfind_schema", PgParams(), result);
    if (read.bad()) return read;
    if (result.rows() != 1) return storeCondition(StoreCode::Failed, "PostgreSQL: taskfind_schema holds no version");
    version = int(result.int64(0, 0));
    storeId = std::string(result.value(0, 1));
    return EC_Normal;
}

// ---------------------------------------------------------------- index

PgParams& keyBytes(PgParams& params, std::string_view text) {
    return params.bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

PgParams& optionalText(PgParams& params, const std::string& text) {
    return text.empty() ? params.null() : params.text(text);
}

// ---------------------------------------------------------------- statements

// One statement, one snapshot: the change counter and the candidates
// together. A worklist without candidates gives one row of nulls; one that
// is not served no row. Only the conditions of the filter's fields are in
// the text (each value a parameter), so that the planner sees plain joins
// and picks its indexes; unindexed entries come in beside them.
std::string findCandidatesSql(const EntryFilter& filter, PgParams& params) {
    auto bind = [&params](std::string_view value, bool text = false) {
        if (text)
            params.text(value);
        else
            keyBytes(params, value);
        return "$" + std::to_string(params.size());
    };
    std::string sql =
        "SELECT w.change_counter, c.name, c.bytes FROM worklists w LEFT JOIN LATERAL ("
        "SELECT e.name, e.bytes FROM worklist_entries e WHERE e.ae_title = w.ae_title AND e.indexed";
    const std::string_view accession = keyText(filter.accessionNumber), patient = keyText(filter.patientId);
    if (!accession.empty()) sql += " AND e.accession_number = " + bind(accession);
    if (!patient.empty()) sql += " AND e.patient_id = " + bind(patient);
    std::string steps;
    const std::string_view modality = keyText(filter.modality), status = keyText(filter.stepStatus);
    const std::string_view from = keyText(filter.startDateFrom), to = keyText(filter.startDateTo);
    const std::string_view station = keyText(filter.stationAeTitle);
    if (!modality.empty()) steps += " AND s.modality = " + bind(modality);
    if (!from.empty()) steps += " AND s.start_date >= " + bind(from, true);
    if (!to.empty()) steps += " AND s.start_date <= " + bind(to, true);
    if (!status.empty()) steps += " AND s.status = " + bind(status);
    if (!station.empty())
        steps += " AND EXISTS (SELECT 1 FROM worklist_entry_stations t WHERE t.entry_id = s.entry_id"
                 " AND t.step = s.step AND t.station = " + bind(station) + ")";
    if (!steps.empty()) sql += " AND EXISTS (SELECT 1 FROM worklist_entry_steps s WHERE s.entry_id = e.id" + steps + ")";
    sql += " UNION ALL SELECT e.name, e.bytes FROM worklist_entries e WHERE e.ae_title = w.ae_title AND NOT e.indexed"
           ") c ON true WHERE w.ae_title = $1 ORDER BY c.name COLLATE \"C\"";
    return sql;
}

// The texts are the directory store's, so that callers and their users
// see one store whichever is behind it.
Condition notServed(const std::string& aeTitle) {
    return storeCondition(StoreCode::NotServed, "the worklist " + aeTitle + " is not served");
}

Condition exists(const char* what, const std::string& aeTitle, const std::string& name) {
    return storeCondition(StoreCode::Exists, std::string(what) + " " + aeTitle + "/" + name + " exists");
}

Condition missing(const char* what, const std::string& aeTitle, const std::string& name) {
    return storeCondition(StoreCode::NotFound, std::string("no ") + what + " " + aeTitle + "/" + name);
}

constexpr const char* kEntry = "worklist entry";
constexpr const char* kStep = "performed procedure step";

// The bound of the directory store, so that export never meets a file
// that it refuses.
Condition checkSize(const char* what, const std::string& aeTitle, const std::string& name,
                    const std::vector<uint8_t>& bytes) {
    if (!bytes.empty() && bytes.size() <= WorklistDirectoryStore::kMaxFileBytes) return EC_Normal;
    return storeCondition(StoreCode::Invalid, std::string("the ") + what + " " + aeTitle + "/" + name +
                                                  " is empty or larger than " +
                                                  std::to_string(WorklistDirectoryStore::kMaxFileBytes) + " bytes");
}

std::vector<uint8_t> bytesOf(std::string_view value) { return std::vector<uint8_t>(value.begin(), value.end()); }

// The changes of one transaction on one connection, inside BEGIN ...
// COMMIT that transact() runs.
class PostgresTransaction final : public WorklistStoreTransaction {
public:
    PostgresTransaction(PgConnection& connection, const std::string& aeTitle)
        : connection_(connection), aeTitle_(aeTitle) {}

    bool changed() const { return changed_; }

    Condition listEntries(std::vector<std::string>& names) override {
        names.clear();
        PgResult result;
        Condition listed = connection_.exec(
            "SELECT name FROM worklist_entries WHERE ae_title = $1 ORDER BY name COLLATE \"C\"",
            PgParams().text(aeTitle_), result);
        if (listed.bad()) return listed;
        for (int row = 0; row < result.rows(); ++row) names.emplace_back(result.value(row, 0));
        return EC_Normal;
    }

    Condition readEntry(const std::string& name, std::vector<uint8_t>& bytes) override {
        PgResult result;
        Condition read = connection_.exec("SELECT bytes FROM worklist_entries WHERE ae_title = $1 AND name = $2",
                                          PgParams().text(aeTitle_).text(name), result, true);
        if (read.bad()) return read;
        if (result.rows() == 0) return missing(kEntry, aeTitle_, name);
        bytes = bytesOf(result.value(0, 0));
        return EC_Normal;
    }

    bool hasEntry(const std::string& name) override {
        PgResult result;
        return connection_
                   .exec("SELECT 1 FROM worklist_entries WHERE ae_title = $1 AND name = $2",
                         PgParams().text(aeTitle_).text(name), result)
                   .good() &&
               result.rows() > 0;
    }

    Condition putEntry(const std::string& name, std::vector<uint8_t> bytes, bool replace) override {
        if (!isStorableEntryName(name))
            return storeCondition(StoreCode::Invalid, "not a worklist file name: " + name);
        Condition valid = checkSize(kEntry, aeTitle_, name, bytes);
        if (valid.bad()) return valid;
        int64_t version = 1;
        if (replace) {
            // The old row goes with its steps and stations (cascade); the
            // new one counts on from its version.
            PgResult removed;
            Condition gone = connection_.exec(
                "DELETE FROM worklist_entries WHERE ae_title = $1 AND name = $2 RETURNING version",
                PgParams().text(aeTitle_).text(name), removed);
            if (gone.bad()) return gone;
            if (removed.rows() > 0) version = removed.int64(0, 0) + 1;
        }
        const EntryIndex index = indexEntryBytes(bytes);
        PgParams params;
        params.text(aeTitle_).text(name).bytes(bytes).int64(version).text(index.indexed ? "true" : "false");
        keyBytes(params, index.accessionNumber);
        keyBytes(params, index.patientId);
        PgResult inserted;
        Condition put = connection_.exec(
            "INSERT INTO worklist_entries (ae_title, name, bytes, version, indexed, accession_number, patient_id)"
            " VALUES ($1, $2, $3, $4, $5::boolean, $6, $7) ON CONFLICT (ae_title, name) DO NOTHING RETURNING id",
            params, inserted);
        if (put.bad()) return put;
        if (inserted.rows() == 0) return exists(kEntry, aeTitle_, name);
        const int64_t id = inserted.int64(0, 0);
        Condition steps = putSteps(id, index);
        if (steps.bad()) return steps;
        changed_ = true;
        return EC_Normal;
    }

    Condition removeEntry(const std::string& name) override {
        PgResult removed;
        Condition gone = connection_.exec("DELETE FROM worklist_entries WHERE ae_title = $1 AND name = $2",
                                          PgParams().text(aeTitle_).text(name), removed);
        if (gone.bad()) return gone;
        if (removed.affectedRows() == 0) return missing(kEntry, aeTitle_, name);
        changed_ = true;
        return EC_Normal;
    }

    Condition readPerformedStep(const std::string& uid, std::vector<uint8_t>& bytes) override {
        PgResult result;
        Condition read = connection_.exec("SELECT bytes FROM performed_steps WHERE ae_title = $1 AND uid = $2",
                                          PgParams().text(aeTitle_).text(uid), result, true);
        if (read.bad()) return read;
        if (result.rows() == 0) return missing(kStep, aeTitle_, uid);
        bytes = bytesOf(result.value(0, 0));
        return EC_Normal;
    }

    Condition putPerformedStep(const std::string& uid, std::vector<uint8_t> bytes, bool replace) override {
        if (!isStorableStepUid(uid)) return storeCondition(StoreCode::Invalid, "not a SOP Instance UID: " + uid);
        Condition valid = checkSize(kStep, aeTitle_, uid, bytes);
        if (valid.bad()) return valid;
        PgResult result;
        Condition put = connection_.exec(
            replace ? "INSERT INTO performed_steps (ae_title, uid, bytes, version) VALUES ($1, $2, $3, 1)"
                      " ON CONFLICT (ae_title, uid) DO UPDATE SET bytes = EXCLUDED.bytes,"
                      " version = performed_steps.version + 1"
                    : "INSERT INTO performed_steps (ae_title, uid, bytes, version) VALUES ($1, $2, $3, 1)"
                      " ON CONFLICT (ae_title, uid) DO NOTHING",
            PgParams().text(aeTitle_).text(uid).bytes(bytes), result);
        if (put.bad()) return put;
        if (result.affectedRows() == 0) return exists(kStep, aeTitle_, uid);
        changed_ = true;
        return EC_Normal;
    }

    Condition removePerformedStep(const std::string& uid) override {
        PgResult removed;
        Condition gone = connection_.exec("DELETE FROM performed_steps WHERE ae_title = $1 AND uid = $2",
                                          PgParams().text(aeTitle_).text(uid), removed);
        if (gone.bad()) return gone;
        if (removed.affectedRows() == 0) return missing(kStep, aeTitle_, uid);
        changed_ = true;
        return EC_Normal;
    }

    Condition listPerformedSteps(std::vector<std::string>& uids) override {
        uids.clear();
        PgResult result;
        Condition listed =
            connection_.exec("SELECT uid FROM performed_steps WHERE ae_title = $1 ORDER BY uid COLLATE \"C\"",
                             PgParams().text(aeTitle_), result);
        if (listed.bad()) return listed;
        for (int row = 0; row < result.rows(); ++row) uids.emplace_back(result.value(row, 0));
        return EC_Normal;
    }

private:
    // The step and station rows of a new entry, one statement each: the
    // VALUES list grows with the items, every value stays a parameter.
    Condition putSteps(int64_t id, const EntryIndex& index) {
        if (index.steps.empty()) return EC_Normal;
        std::string steps = "INSERT INTO worklist_entry_steps (entry_id, step, modality, start_date, start_time, status) VALUES ";
        std::string stations = "INSERT INTO worklist_entry_stations (entry_id, step, station) VALUES ";
        PgParams stepParams, stationParams;
        stepParams.int64(id);
        stationParams.int64(id);
        size_t stationCount = 0;
        for (size_t i = 0; i < index.steps.size(); ++i) {
            const StepIndex& step = index.steps[i];
            const size_t base = stepParams.size();
            if (i > 0) steps += ", ";
            steps += "($1, $" + std::to_string(base + 1) + ", $" + std::to_string(base + 2) + ", $" +
                     std::to_string(base + 3) + ", $" + std::to_string(base + 4) + ", $" + std::to_string(base + 5) + ")";
            stepParams.int64(int64_t(i));
            keyBytes(stepParams, step.modality);
            optionalText(stepParams, step.startDate);
            optionalText(stepParams, step.startTime);
            keyBytes(stepParams, step.status);
            for (const std::string& station : step.stations) {
                const size_t at = stationParams.size();
                if (stationCount++ > 0) stations += ", ";
                stations += "($1, $" + std::to_string(at + 1) + ", $" + std::to_string(at + 2) + ")";
                stationParams.int64(int64_t(i));
                keyBytes(stationParams, station);
            }
        }
        Condition put = connection_.exec(steps.c_str(), stepParams);
        if (put.bad() || stationCount == 0) return put;
        return connection_.exec(stations.c_str(), stationParams);
    }

    PgConnection& connection_;
    const std::string& aeTitle_;
    bool changed_ = false;
};

}  // namespace

// ---------------------------------------------------------------- the store

std::unique_ptr<WorklistPostgresStore> WorklistPostgresStore::open(const std::string& url, Condition& result) {
    return open(url, Settings(), result);
}

std::unique_ptr<WorklistPostgresStore> WorklistPostgresStore::open(const std::string& url, const Settings& settings,
                                                                   Condition& result) {
    std::string problem;
    if (!checkConnectionUrl(url, problem)) {
        result = storeCondition(StoreCode::Invalid, "not a PostgreSQL connection string or URI: " + problem);
        return nullptr;
    }
    auto connection = std::make_unique<PgConnection>();
    result = PgConnection::connect(url, settings.connectTimeoutSeconds, *connection);
    if (result.bad()) return nullptr;
    int version = 0;
    std::string storeId;
    result = readSchema(*connection, version, storeId);
    if (result.bad()) return nullptr;
    const std::string where = "PostgreSQL " + connectionDescription(url);
    if (version == 0) {
        result = storeCondition(StoreCode::Failed,
                                where + " holds no worklist schema: run taskfind-worklist db-init URL");
        return nullptr;
    }
    if (version < kPostgresSchemaVersion) {
        result = storeCondition(StoreCode::Failed, where + " holds schema version " + std::to_string(version) +
                                                       ", older than version " +
                                                       std::to_string(kPostgresSchemaVersion) +
                                                       ": run taskfind-worklist db-init URL to migrate it");
        return nullptr;
    }
    if (version > kPostgresSchemaVersion) {
        result = storeCondition(StoreCode::Failed, where + " holds schema version " + std::to_string(version) +
                                                       ", newer than version " +
                                                       std::to_string(kPostgresSchemaVersion) + " of this program");
        return nullptr;
    }
    std::unique_ptr<WorklistPostgresStore> store(new WorklistPostgresStore(url, settings, storeId));
    store->release(std::move(connection));
    result = EC_Normal;
    return store;
}

WorklistPostgresStore::WorklistPostgresStore(std::string url, const Settings& settings, std::string storeId)
    : url_(std::move(url)), description_(connectionDescription(url_)), settings_(settings), storeId_(std::move(storeId)) {}

Condition WorklistPostgresStore::acquire(std::unique_ptr<PgConnection>& connection, bool& reused, bool& attempted) {
    attempted = true;
    {
        MutexGuard guard(mutex_);
        if (!idle_.empty()) {
            connection = std::move(idle_.back());
            idle_.pop_back();
            reused = true;
            return EC_Normal;
        }
        if (down_ && std::chrono::steady_clock::now() < nextAttempt_) {
            attempted = false;
            return storeCondition(StoreCode::Unavailable, "PostgreSQL " + description_ + " unavailable: " + downReason_);
        }
    }
    reused = false;
    connection = std::make_unique<PgConnection>();
    Condition connected = PgConnection::connect(url_, settings_.connectTimeoutSeconds, *connection);
    if (connected.bad()) connection.reset();
    return connected;
}

void WorklistPostgresStore::release(std::unique_ptr<PgConnection> connection) {
    if (!connection || !connection->isIdle()) return;
    MutexGuard guard(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

void WorklistPostgresStore::markUp() {
    MutexGuard guard(mutex_);
    if (!down_) return;
    down_ = false;
    backoff_ = std::chrono::milliseconds(0);
    ++epoch_;
    errorLine("PostgreSQL " + description_ + " available again");
}

Condition WorklistPostgresStore::markDown(const Condition& reason) {
    MutexGuard guard(mutex_);
    // Every pooled connection is suspect once one has failed.
    idle_.clear();
    // The reason without the "PostgreSQL ...: " the line starts with.
    const std::string text = reason.text();
    const size_t colon = text.find(": ");
    downReason_ = text.rfind("PostgreSQL", 0) == 0 && colon != std::string::npos ? text.substr(colon + 2) : text;
    backoff_ = down_ ? std::min(backoff_ * 2, settings_.lastBackoff) : settings_.firstBackoff;
    nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
    Condition unavailable =
        storeCondition(StoreCode::Unavailable, "PostgreSQL " + description_ + " unavailable: " + downReason_);
    if (down_) return unavailable;
    down_ = true;
    errorLine(unavailable.text());
    return unavailable;
}

template <class Call>
Condition WorklistPostgresStore::withConnection(Call call, const bool* retryable) {
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<PgConnection> connection;
        bool reused = false, attempted = false;
        Condition result = acquire(connection, reused, attempted);
        if (result.good()) result = call(*connection);
        if (!isStoreCode(result, StoreCode::Unavailable)) {
            markUp();
            release(std::move(connection));
            return result;
        }
        // Still in the back-off: nothing was tried, nothing is new.
        if (!attempted) return result;
        // A pooled connection may have died while it waited (a restarted
        // server): once more on a new one before the store is down.
        if (reused && attempt == 0 && (retryable == nullptr || *retryable)) {
            MutexGuard guard(mutex_);
            idle_.clear();
            continue;
        }
        return markDown(result);
    }
}

std::string WorklistPostgresStore::token(int64_t counter) const {
    MutexGuard guard(mutex_);
    return storeId_ + ":" + std::to_string(epoch_) + ":" + std::to_string(counter);
}

Condition WorklistPostgresStore::isServed(const std::string& aeTitle) {
    return withConnection([&](PgConnection& connection) {
        PgResult result;
        Condition read =
            connection.exec("SELECT 1 FROM worklists WHERE ae_title = $1", PgParams().text(aeTitle), result);
        if (read.bad()) return read;
        return result.rows() > 0 ? Condition(EC_Normal) : notServed(aeTitle);
    });
}

Condition WorklistPostgresStore::listWorklists(std::vector<std::string>& aeTitles) {
    return withConnection([&](PgConnection& connection) {
        aeTitles.clear();
        PgResult result;
        Condition read =
            connection.exec("SELECT ae_title FROM worklists ORDER BY ae_title COLLATE \"C\"", PgParams(), result);
        if (read.bad()) return read;
        for (int row = 0; row < result.rows(); ++row) aeTitles.emplace_back(result.value(row, 0));
        return Condition(EC_Normal);
    });
}

Condition WorklistPostgresStore::ping() {
    return withConnection([](PgConnection& connection) { return connection.exec("SELECT 1"); });
}

Condition WorklistPostgresStore::listEntries(const std::string& aeTitle, std::vector<std::string>& names,
                                            ChangeToken* token) {
    return withConnection([&](PgConnection& connection) {
        names.clear();
        PgResult result;
        Condition read = connection.exec(
            "SELECT w.change_counter, e.name FROM worklists w LEFT JOIN worklist_entries e ON e.ae_title = w.ae_title"
            " WHERE w.ae_title = $1 ORDER BY e.name COLLATE \"C\"",
            PgParams().text(aeTitle), result);
        if (read.bad()) return read;
        if (result.rows() == 0) return notServed(aeTitle);
        for (int row = 0; row < result.rows(); ++row)
            if (!result.isNull(row, 1)) names.emplace_back(result.value(row, 1));
        if (token != nullptr) *token = this->token(result.int64(0, 0));
        return Condition(EC_Normal);
    });
}

Condition WorklistPostgresStore::readEntry(const std::string& aeTitle, const std::string& name,
                                          std::vector<uint8_t>& bytes) {
    return withConnection([&](PgConnection& connection) {
        PgResult result;
        Condition read = connection.exec(
            "SELECT e.bytes FROM worklists w LEFT JOIN worklist_entries e ON e.ae_title = w.ae_title AND e.name = $2"
            " WHERE w.ae_title = $1",
            PgParams().text(aeTitle).text(name), result, true);
        if (read.bad()) return read;
        if (result.rows() == 0) return notServed(aeTitle);
        if (result.isNull(0, 0)) return missing(kEntry, aeTitle, name);
        bytes = bytesOf(result.value(0, 0));
        return Condition(EC_Normal);
    });
}

Condition WorklistPostgresStore::readPerformedStep(const std::string& aeTitle, const std::string& uid,
                                                  std::vector<uint8_t>& bytes) {
    return withConnection([&](PgConnection& connection) {
        PgResult result;
        Condition read = connection.exec(
            "SELECT p.bytes FROM worklists w LEFT JOIN performed_steps p ON p.ae_title = w.ae_title AND p.uid = $2"
            " WHERE w.ae_title = $1",
            PgParams().text(aeTitle).text(uid), result, true);
        if (read.bad()) return read;
        if (result.rows() == 0) return notServed(aeTitle);
        if (result.isNull(0, 0)) return missing(kStep, aeTitle, uid);
        bytes = bytesOf(result.value(0, 0));
        return Condition(EC_Normal);
    });
}

Condition WorklistPostgresStore::findCandidates(const std::string& aeTitle, const EntryFilter& filter,
                                               std::vector<StoredEntry>& entries, ChangeToken* token) {
    return withConnection([&](PgConnection& connection) {
        entries.clear();
        PgParams params;
        params.text(aeTitle);
        const std::string sql = findCandidatesSql(filter, params);
        PgResult result;
        Condition read = connection.exec(sql.c_str(), params, result, true);
        if (read.bad()) return read;
        if (result.rows() == 0) return notServed(aeTitle);
        entries.reserve(size_t(result.rows()));
        for (int row = 0; row < result.rows(); ++row) {
            if (result.isNull(row, 1)) continue;
            entries.push_back(StoredEntry{std::string(result.value(row, 1)), bytesOf(result.value(row, 2))});
        }
        if (token != nullptr) *token = this->token(result.int64(0, 0));
        return Condition(EC_Normal);
    });
}

Condition WorklistPostgresStore::changeToken(const std::string& aeTitle, ChangeToken& token) {
    return withConnection([&](PgConnection& connection) {
        PgResult result;
        Condition read = connection.exec("SELECT change_counter FROM worklists WHERE ae_title = $1",
                                         PgParams().text(aeTitle), result);
        if (read.bad()) return read;
        if (result.rows() == 0) return notServed(aeTitle);
        token = this->token(result.int64(0, 0));
        return Condition(EC_Normal);
    });
}

Condition WorklistPostgresStore::transact(const std::string& aeTitle, const Work& work) {
    // Only a BEGIN that failed is tried again: once work has run, a broken
    // connection is the caller's failure to see.
    bool retryable = true;
    return withConnection([&](PgConnection& connection) {
        Condition begin = connection.exec("BEGIN");
        if (begin.bad()) return begin;
        retryable = false;
        auto rollback = [&connection](Condition failed) {
            (void)connection.exec("ROLLBACK");
            return failed;
        };
        const std::string lockTimeout = "SET LOCAL lock_timeout = '" + std::to_string(settings_.lockTimeoutSeconds) + "s'";
        Condition set = connection.exec(lockTimeout.c_str());
        if (set.bad()) return rollback(set);
        // The worklist's row, locked: writers of one worklist take turns,
        // and the second of two identical adds sees the first one's row.
        PgResult served;
        Condition locked = connection.exec("SELECT 1 FROM worklists WHERE ae_title = $1 FOR UPDATE",
                                           PgParams().text(aeTitle), served);
        if (locked.bad() && (connection.lastSqlState() == kLockNotAvailable || connection.lastSqlState() == kQueryCanceled))
            return rollback(storeCondition(StoreCode::Busy, "worklist " + aeTitle + " is busy: another writer holds it"));
        if (locked.bad()) return rollback(locked);
        if (served.rows() == 0) return rollback(notServed(aeTitle));

        PostgresTransaction transaction(connection, aeTitle);
        Condition done = work(transaction);
        if (done.good() && transaction.changed()) {
            done = connection.exec(
                "UPDATE worklists SET change_counter = nextval('worklist_changes') WHERE ae_title = $1",
                PgParams().text(aeTitle));
        }
        if (done.bad()) return rollback(done);
        return connection.exec("COMMIT");
    }, &retryable);
}

Condition WorklistPostgresStore::addWorklist(const std::string& aeTitle, bool& changed) {
    changed = false;
    if (aeTitle.empty() || aeTitle.size() > 16 || aeTitle.find('\\') != std::string::npos ||
        keyText(aeTitle) != aeTitle)
        return storeCondition(StoreCode::Invalid, "not an AE title: \"" + aeTitle + "\"");
    for (char c : aeTitle)
        if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7f)
            return storeCondition(StoreCode::Invalid, "not an AE title: \"" + aeTitle + "\"");
    return withConnection([&](PgConnection& connection) {
        PgResult result;
        Condition added = connection.exec("INSERT INTO worklists (ae_title) VALUES ($1) ON CONFLICT DO NOTHING",
                                          PgParams().text(aeTitle), result);
        if (added.bad()) return added;
        changed = result.affectedRows() > 0;
        return Condition(EC_Normal);
    });
}

Condition WorklistPostgresStore::removeWorklist(const std::string& aeTitle, bool& changed) {
    changed = false;
    return withConnection([&](PgConnection& connection) {
        PgResult result;
        Condition removed = connection.exec(
            "DELETE FROM worklists w WHERE ae_title = $1"
            " AND NOT EXISTS (SELECT 1 FROM worklist_entries e WHERE e.ae_title = w.ae_title)"
            " AND NOT EXISTS (SELECT 1 FROM performed_steps p WHERE p.ae_title = w.ae_title)"
            " RETURNING ae_title",
            PgParams().text(aeTitle), result);
        if (removed.bad()) return removed;
        changed = result.rows() > 0;
        if (changed) return Condition(EC_Normal);
        PgResult exists;
        Condition read =
            connection.exec("SELECT 1 FROM worklists WHERE ae_title = $1", PgParams().text(aeTitle), exists);
        if (read.bad()) return read;
        if (exists.rows() == 0) return Condition(EC_Normal);
        return storeCondition(StoreCode::Invalid,
                              "worklist " + aeTitle + " still holds entries or performed steps: remove them first");
    });
}

Condition postgresSchemaInit(const std::string& url, std::string& report) {
    report.clear();
    std::string problem;
    if (!checkConnectionUrl(url, problem))
        return storeCondition(StoreCode::Invalid, "not a PostgreSQL connection string or URI: " + problem);
    PgConnection connection;
    Condition connected = PgConnection::connect(url, 10, connection);
    if (connected.bad()) return connected;
    Condition begin = connection.exec("BEGIN");
    if (begin.bad()) return begin;
    auto rollback = [&connection](Condition failed) {
        (void)connection.exec("ROLLBACK");
        return failed;
    };
    // Two db-init runs at once take turns.
    Condition locked = connection.exec("SELECT pg_advisory_xact_lock(7361202501)");
    if (locked.bad()) return rollback(locked);
    int version = 0;
    std::string storeId;
    Condition read = readSchema(connection, version, storeId);
    if (read.bad()) return rollback(read);
    const std::string where = "PostgreSQL " + connectionDescription(url);
    if (version > kPostgresSchemaVersion)
        return rollback(storeCondition(StoreCode::Failed, where + " holds schema version " + std::to_string(version) +
                                                              ", newer than version " +
                                                              std::to_string(kPostgresSchemaVersion) +
                                                              " of this program: left as it is"));
    if (version == kPostgresSchemaVersion) {
        (void)connection.exec("ROLLBACK");
        report = "schema version " + std::to_string(version) + " is current; nothing changed";
        return EC_Normal;
    }
    for (int step = version; step < kPostgresSchemaVersion; ++step) {
        Condition migrated = connection.execScript(kMigrations[step]);
        if (migrated.bad()) return rollback(migrated);
    }
    if (version > 0) {
        Condition set = connection.exec("UPDATE taskfind_schema SET version = $1",
                                        PgParams().int64(kPostgresSchemaVersion));
        if (set.bad()) return rollback(set);
    }
    Condition committed = connection.exec("COMMIT");
    if (committed.bad()) return committed;
    report = version == 0 ? "created schema version " + std::to_string(kPostgresSchemaVersion)
                          : "migrated schema version " + std::to_string(version) + " to " +
                                std::to_string(kPostgresSchemaVersion);
    return EC_Normal;
}
