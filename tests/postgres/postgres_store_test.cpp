#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <thread>

#include "postgres/postgres_test_support.h"
#include "foundation/condition_codes.h"
#include "support/console_capture.h"

namespace {

using pgtest::entryBytes;

// The test's own database, with the schema and the served worklist WL1.
class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("t_") + info->test_suite_name() + "_" + info->name();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        url_ = pgtest::freshDatabase(name.substr(0, 63));
        Condition opened = EC_Normal;
        store_ = WorklistPostgresStore::open(url_, opened);
        ASSERT_TRUE(store_) << opened.text();
        bool changed = false;
        ASSERT_TRUE(store_->addWorklist("WL1", changed).good());
    }

    std::vector<std::string> names(const std::string& aeTitle = "WL1") {
        std::vector<std::string> listed;
        Condition read = store_->listEntries(aeTitle, listed);
        EXPECT_TRUE(read.good()) << read.text();
        return listed;
    }

    std::string url_;
    std::unique_ptr<WorklistPostgresStore> store_;
};

const std::vector<uint8_t> kEntryA = entryBytes({"PatientID=P1", "AccessionNumber=A1", "Modality=MR",
                                                 "ScheduledStationAETitle=MR1\\MR2",
                                                 "ScheduledProcedureStepStartDate=20270103"});

TEST_F(PostgresStore, WritesAreAllOrNothingAndReadBack) {
    ASSERT_TRUE(store_->add("WL1", {{"b.wl", kEntryA}, {"a.wl", kEntryA}}).good());
    EXPECT_EQ(names(), (std::vector<std::string>{"a.wl", "b.wl"}));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(store_->readEntry("WL1", "a.wl", bytes).good());
    EXPECT_EQ(bytes, kEntryA);

    // A second add of one name refuses the whole batch.
    Condition again = store_->add("WL1", {{"c.wl", kEntryA}, {"a.wl", kEntryA}});
    EXPECT_TRUE(isStoreCode(again, StoreCode::Exists));
    EXPECT_STREQ(again.text(), "worklist entry WL1/a.wl exists");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.wl", "b.wl"}));

    Condition missing = store_->remove("WL1", {"a.wl", "zz.wl"});
    EXPECT_TRUE(isStoreCode(missing, StoreCode::NotFound));
    EXPECT_STREQ(missing.text(), "no worklist entry WL1/zz.wl");
    EXPECT_EQ(names().size(), 2u);

    const std::vector<uint8_t> other = entryBytes({"PatientID=P9", "Modality=CT"});
    ASSERT_TRUE(store_->replace("WL1", {{"a.wl", other}}).good());
    ASSERT_TRUE(store_->readEntry("WL1", "a.wl", bytes).good());
    EXPECT_EQ(bytes, other);

    // An update whose change fails writes nothing.
    Condition refused = store_->update("WL1", "a.wl", [](std::vector<uint8_t>& changed) {
        changed.clear();
        return storeCondition(StoreCode::Invalid, "no");
    });
    EXPECT_TRUE(isStoreCode(refused, StoreCode::Invalid));
    ASSERT_TRUE(store_->readEntry("WL1", "a.wl", bytes).good());
    EXPECT_EQ(bytes, other);
    ASSERT_TRUE(store_->update("WL1", "a.wl", [&](std::vector<uint8_t>& changed) {
                          changed = kEntryA;
                          return Condition(EC_Normal);
                      }).good());
    ASSERT_TRUE(store_->readEntry("WL1", "a.wl", bytes).good());
    EXPECT_EQ(bytes, kEntryA);

    ASSERT_TRUE(store_->remove("WL1", {"a.wl", "b.wl", "a.wl"}).good());
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(isStoreCode(store_->readEntry("WL1", "a.wl", bytes), StoreCode::NotFound));
}

TEST_F(PostgresStore, UnservedWorklistsAndBadNamesAreRefused) {
    std::vector<uint8_t> bytes;
    std::vector<std::string> listed;
    std::vector<StoredEntry> entries;
    ChangeToken token;
    EXPECT_TRUE(isStoreCode(store_->isServed("WL2"), StoreCode::NotServed));
    EXPECT_TRUE(store_->isServed("WL1").good());
    EXPECT_TRUE(isStoreCode(store_->add("WL2", {{"a.wl", kEntryA}}), StoreCode::NotServed));
    EXPECT_TRUE(isStoreCode(store_->listEntries("WL2", listed), StoreCode::NotServed));
    EXPECT_TRUE(isStoreCode(store_->readEntry("WL2", "a.wl", bytes), StoreCode::NotServed));
    EXPECT_TRUE(isStoreCode(store_->findCandidates("WL2", EntryFilter(), entries, &token), StoreCode::NotServed));
    EXPECT_TRUE(isStoreCode(store_->changeToken("WL2", token), StoreCode::NotServed));
    for (const char* name : {"", ".hidden.wl", "a/b.wl"})
        EXPECT_TRUE(isStoreCode(store_->add("WL1", {{name, kEntryA}}), StoreCode::Invalid)) << name;
    // SQL in a name is a name like any other.
    ASSERT_TRUE(store_->add("WL1", {{"x'); DROP TABLE worklists; --.wl", kEntryA}}).good());
    EXPECT_EQ(names().size(), 1u);
}

TEST_F(PostgresStore, TheChangeTokenMovesWithCommittedChangesOnly) {
    ChangeToken first, second, third;
    ASSERT_TRUE(store_->changeToken("WL1", first).good());
    ASSERT_TRUE(store_->add("WL1", {{"a.wl", kEntryA}}).good());
    ASSERT_TRUE(store_->changeToken("WL1", second).good());
    EXPECT_NE(first, second);
    // Reads and refused writes leave it.
    std::vector<StoredEntry> entries;
    ChangeToken found;
    ASSERT_TRUE(store_->findCandidates("WL1", EntryFilter(), entries, &found).good());
    EXPECT_EQ(found, second);
    EXPECT_TRUE(store_->add("WL1", {{"b.wl", kEntryA}, {"a.wl", kEntryA}}).bad());
    ASSERT_TRUE(store_->changeToken("WL1", third).good());
    EXPECT_EQ(third, second);
    // A worklist removed and served again never repeats a token.
    ASSERT_TRUE(store_->remove("WL1", {"a.wl"}).good());
    ASSERT_TRUE(store_->changeToken("WL1", first).good());
    bool changed = false;
    ASSERT_TRUE(store_->removeWorklist("WL1", changed).good());
    ASSERT_TRUE(store_->addWorklist("WL1", changed).good());
    ASSERT_TRUE(store_->changeToken("WL1", third).good());
    EXPECT_NE(third, first);
}

TEST_F(PostgresStore, ConcurrentIdenticalAddsLeaveOneRow) {
    constexpr int kThreads = 8;
    std::atomic<int> added{0}, exists{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            Condition result = store_->add("WL1", {{"same.wl", kEntryA}});
            if (result.good()) ++added;
            if (isStoreCode(result, StoreCode::Exists)) ++exists;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(added.load(), 1);
    EXPECT_EQ(exists.load(), kThreads - 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"same.wl"}));
}

// What SQL narrows: every field against entries whose keys sit in
// different step items, so that a field met by one item and another field
// by the next does not count; an entry that is no usable worklist file is
// always a candidate, for matching to refuse as it would from a directory.
TEST_F(PostgresStore, FindCandidatesNarrowsPerStepItem) {
    const std::vector<uint8_t> twoSteps = entryBytes(
        {"PatientID=P2", "AccessionNumber=A2", "Modality=CT", "ScheduledStationAETitle=CT1",
         "ScheduledProcedureStepStartDate=20270105", "ScheduledProcedureStepSequence[1].Modality=MR",
         "ScheduledProcedureStepSequence[1].ScheduledStationAETitle=MR1",
         "ScheduledProcedureStepSequence[1].ScheduledProcedureStepStartDate=2027.01.10",
         "ScheduledProcedureStepSequence[1].ScheduledProcedureStepStatus=STARTED"});
    ASSERT_TRUE(store_->add("WL1", {{"a.wl", kEntryA}, {"b.wl", twoSteps}, {"c.wl", {'n', 'o', 't', '!'}}}).good());

    struct Case {
        const char* what;
        EntryFilter filter;
        std::vector<std::string> expected;
    };
    auto filter = [](auto set) {
        EntryFilter made;
        set(made);
        return made;
    };
    const Case cases[] = {
        {"nothing", EntryFilter(), {"a.wl", "b.wl", "c.wl"}},
        {"modality of any item", filter([](EntryFilter& f) { f.modality = "MR"; }), {"a.wl", "b.wl", "c.wl"}},
        {"modality of one item", filter([](EntryFilter& f) { f.modality = "CT"; }), {"b.wl", "c.wl"}},
        {"case counts", filter([](EntryFilter& f) { f.modality = "mr"; }), {"c.wl"}},
        {"fields met by different items",
         filter([](EntryFilter& f) {
             f.modality = "CT";
             f.stationAeTitle = "MR1";
         }),
         {"c.wl"}},
        {"one of several stations", filter([](EntryFilter& f) { f.stationAeTitle = " MR2 "; }), {"a.wl", "c.wl"}},
        {"date range", filter([](EntryFilter& f) {
             f.startDateFrom = "20270104";
             f.startDateTo = "20270106";
         }),
         {"b.wl", "c.wl"}},
        {"dotted date, open range", filter([](EntryFilter& f) { f.startDateFrom = "20270106"; }), {"b.wl", "c.wl"}},
        {"up to a date", filter([](EntryFilter& f) { f.startDateTo = "20270103"; }), {"a.wl", "c.wl"}},
        {"modality and date in one item",
         filter([](EntryFilter& f) {
             f.modality = "MR";
             f.startDateFrom = "20270106";
         }),
         {"b.wl", "c.wl"}},
        {"step status", filter([](EntryFilter& f) { f.stepStatus = "STARTED"; }), {"b.wl", "c.wl"}},
        {"status and modality of different items",
         filter([](EntryFilter& f) {
             f.stepStatus = "STARTED";
             f.modality = "CT";
         }),
         {"c.wl"}},
        {"patient ID", filter([](EntryFilter& f) { f.patientId = "P1"; }), {"a.wl", "c.wl"}},
        {"accession number", filter([](EntryFilter& f) { f.accessionNumber = "A2"; }), {"b.wl", "c.wl"}},
        {"top-level keys together",
         filter([](EntryFilter& f) {
             f.patientId = "P1";
             f.accessionNumber = "A2";
         }),
         {"c.wl"}},
    };
    ChangeToken expectedToken;
    ASSERT_TRUE(store_->changeToken("WL1", expectedToken).good());
    for (const Case& each : cases) {
        std::vector<StoredEntry> entries;
        ChangeToken token;
        Condition found = store_->findCandidates("WL1", each.filter, entries, &token);
        ASSERT_TRUE(found.good()) << each.what << ": " << found.text();
        std::vector<std::string> got;
        for (const StoredEntry& entry : entries) got.push_back(entry.name);
        EXPECT_EQ(got, each.expected) << each.what;
        EXPECT_EQ(token, expectedToken) << each.what;
    }
    std::vector<StoredEntry> entries;
    ASSERT_TRUE(store_->findCandidates("WL1", filter([](EntryFilter& f) { f.patientId = "P1"; }), entries, nullptr).good());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].bytes, kEntryA);
}

TEST_F(PostgresStore, PerformedStepsAndServedTitles) {
    ASSERT_TRUE(store_->transact("WL1", [&](WorklistStoreTransaction& transaction) {
                          return transaction.putPerformedStep("1.2.3", kEntryA, false);
                      }).good());
    Condition twice = store_->transact("WL1", [&](WorklistStoreTransaction& transaction) {
        return transaction.putPerformedStep("1.2.3", kEntryA, false);
    });
    EXPECT_TRUE(isStoreCode(twice, StoreCode::Exists));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(store_->readPerformedStep("WL1", "1.2.3", bytes).good());
    EXPECT_EQ(bytes, kEntryA);

    bool changed = true;
    ASSERT_TRUE(store_->addWorklist("WL1", changed).good());
    EXPECT_FALSE(changed);
    ASSERT_TRUE(store_->addWorklist("CT_ROOM", changed).good());
    EXPECT_TRUE(changed);
    EXPECT_TRUE(isStoreCode(store_->addWorklist("TOO_LONG_FOR_AN_AE", changed), StoreCode::Invalid));
    std::vector<std::string> titles;
    ASSERT_TRUE(store_->listWorklists(titles).good());
    EXPECT_EQ(titles, (std::vector<std::string>{"CT_ROOM", "WL1"}));
    // Nothing is lost by removing a served title.
    EXPECT_TRUE(isStoreCode(store_->removeWorklist("WL1", changed), StoreCode::Invalid));
    ASSERT_TRUE(store_->transact("WL1", [](WorklistStoreTransaction& transaction) {
                          return transaction.removePerformedStep("1.2.3");
                      }).good());
    ASSERT_TRUE(store_->removeWorklist("WL1", changed).good());
    EXPECT_TRUE(changed);
    ASSERT_TRUE(store_->removeWorklist("WL1", changed).good());
    EXPECT_FALSE(changed);
}

TEST(PostgresSchema, InitCreatesOnceAndRefusesWhatItDoesNotKnow) {
    const std::string url = pgtest::freshDatabase("t_schema_versions", false);
    Condition opened = EC_Normal;
    EXPECT_FALSE(WorklistPostgresStore::open(url, opened));
    EXPECT_NE(std::string(opened.text()).find("holds no worklist schema: run taskfind-worklist db-init URL"),
              std::string::npos)
        << opened.text();

    std::string report;
    ASSERT_TRUE(postgresSchemaInit(url, report).good());
    EXPECT_EQ(report, "created schema version 1");
    ASSERT_TRUE(postgresSchemaInit(url, report).good());
    EXPECT_EQ(report, "schema version 1 is current; nothing changed");
    EXPECT_TRUE(WorklistPostgresStore::open(url, opened));

    PgConnection connection;
    ASSERT_TRUE(PgConnection::connect(url, 10, connection).good());
    ASSERT_TRUE(connection.exec("UPDATE taskfind_schema SET version = 2").good());
    EXPECT_FALSE(WorklistPostgresStore::open(url, opened));
    EXPECT_NE(std::string(opened.text()).find("holds schema version 2, newer than version 1"), std::string::npos)
        << opened.text();
    Condition refused = postgresSchemaInit(url, report);
    EXPECT_TRUE(refused.bad());
    EXPECT_NE(std::string(refused.text()).find("left as it is"), std::string::npos) << refused.text();
}

TEST(PostgresUrl, ThePasswordNeverShows) {
    EXPECT_EQ(connectionDescription("postgresql://alice:s3cret@db.example:5433/worklist"),
              "db.example:5433/worklist as alice");
    EXPECT_EQ(connectionDescription("host=/run/pg dbname=wl user=bob password=s3cret"), "/run/pg/wl as bob");
    Condition opened = EC_Normal;
    EXPECT_FALSE(WorklistPostgresStore::open("host=/nonexistent-socket-dir dbname=x password=s3cret", opened));
    EXPECT_TRUE(isStoreCode(opened, StoreCode::Unavailable));
    EXPECT_EQ(std::string(opened.text()).find("s3cret"), std::string::npos) << opened.text();
    EXPECT_FALSE(WorklistPostgresStore::open("postgresql://[broken", opened));
    EXPECT_TRUE(isStoreCode(opened, StoreCode::Invalid));
}

// A cluster of the test's own, stopped and started under a store that
// stays open.
class PrivateCluster {
public:
    PrivateCluster() : directory_(std::string(TASKFIND_BINARY_DIR) + "/pg-fault-" + std::to_string(getpid())) {
        ok_ = run("start");
    }
    ~PrivateCluster() { run("remove"); }
    bool run(const char* action) {
        const std::string command =
            std::string("sh ") + TASKFIND_PG_CLUSTER_SCRIPT + " " + action + " " + directory_ + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    bool ok() const { return ok_; }
    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
    bool ok_ = false;
};

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(PostgresFaults, ALostDatabaseIsOneLineAndComesBack) {
    PrivateCluster cluster;
    ASSERT_TRUE(cluster.ok());
    const std::string url = pgtest::freshDatabase("t_faults", true, cluster.directory());
    WorklistPostgresStore::Settings settings;
    settings.firstBackoff = std::chrono::milliseconds(20);
    settings.lastBackoff = std::chrono::milliseconds(200);
    Condition opened = EC_Normal;
    auto store = WorklistPostgresStore::open(url, settings, opened);
    ASSERT_TRUE(store) << opened.text();
    bool changed = false;
    ASSERT_TRUE(store->addWorklist("WL1", changed).good());
    ASSERT_TRUE(store->add("WL1", {{"a.wl", kEntryA}}).good());
    ChangeToken before;
    ASSERT_TRUE(store->changeToken("WL1", before).good());

    ConsoleCapture console;
    ASSERT_TRUE(cluster.run("stop"));
    std::vector<StoredEntry> entries;
    for (int i = 0; i < 20; ++i) {
        Condition found = store->findCandidates("WL1", EntryFilter(), entries, nullptr);
        EXPECT_TRUE(isStoreCode(found, StoreCode::Unavailable)) << found.text();
        EXPECT_NE(std::string(found.text()).find("unavailable"), std::string::npos) << found.text();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(countOf(console.error(), "\n"), 1u) << console.error();
    EXPECT_EQ(countOf(console.error(), " unavailable: "), 1u) << console.error();

    ASSERT_TRUE(cluster.run("resume"));
    Condition found = EC_IllegalCall;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (found.bad() && std::chrono::steady_clock::now() < deadline) {
        found = store->findCandidates("WL1", EntryFilter(), entries, nullptr);
        if (found.bad()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(found.good()) << found.text();
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(countOf(console.error(), " available again"), 1u) << console.error();
    EXPECT_EQ(countOf(console.error(), "\n"), 2u) << console.error();
    // Nothing kept from before the loss is current.
    ChangeToken after;
    ASSERT_TRUE(store->changeToken("WL1", after).good());
    EXPECT_NE(after, before);
}

}  // namespace

// The roles the README sets up: the server's reads need SELECT alone, the
// writers' transactions INSERT, UPDATE and DELETE (and the sequences).
TEST(PostgresRoles, TheServerNeedsOnlySelectAndWritersNoMore) {
    const std::string url = pgtest::freshDatabase("t_roles");
    PgConnection owner;
    ASSERT_TRUE(PgConnection::connect(url, 10, owner).good());
    // The README's statements, word for word but for the role names.
    const char* grants =
        "DROP ROLE IF EXISTS t_roles_server; DROP ROLE IF EXISTS t_roles_writer;"
        "CREATE ROLE t_roles_server LOGIN; CREATE ROLE t_roles_writer LOGIN;"
        "GRANT USAGE ON SCHEMA public TO t_roles_server, t_roles_writer;"
        "GRANT SELECT ON ALL TABLES IN SCHEMA public TO t_roles_server;"
        "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO t_roles_writer;"
        "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO t_roles_writer;";
    ASSERT_TRUE(owner.execScript("REVOKE ALL ON SCHEMA public FROM PUBLIC").good());
    Condition granted = owner.execScript(grants);
    ASSERT_TRUE(granted.good()) << granted.text();

    Condition opened = EC_Normal;
    auto writer = WorklistPostgresStore::open(url + " user=t_roles_writer", opened);
    ASSERT_TRUE(writer) << opened.text();
    bool changed = false;
    ASSERT_TRUE(writer->addWorklist("WL1", changed).good());
    ASSERT_TRUE(writer->add("WL1", {{"a.wl", kEntryA}}).good());
    ASSERT_TRUE(writer->update("WL1", "a.wl", [](std::vector<uint8_t>&) { return Condition(EC_Normal); }).good());
    ASSERT_TRUE(writer->transact("WL1", [](WorklistStoreTransaction& transaction) {
                          return transaction.putPerformedStep("1.2", kEntryA, false);
                      }).good());

    auto server = WorklistPostgresStore::open(url + " user=t_roles_server", opened);
    ASSERT_TRUE(server) << opened.text();
    std::vector<StoredEntry> entries;
    ChangeToken token;
    EntryFilter filter;
    filter.stationAeTitle = "MR1";
    ASSERT_TRUE(server->findCandidates("WL1", filter, entries, &token).good());
    EXPECT_EQ(entries.size(), 1u);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(server->readPerformedStep("WL1", "1.2", bytes).good());
    EXPECT_TRUE(server->changeToken("WL1", token).good());
    Condition refused = server->add("WL1", {{"b.wl", kEntryA}});
    EXPECT_TRUE(isStoreCode(refused, StoreCode::Failed));
    EXPECT_NE(std::string(refused.text()).find("permission denied"), std::string::npos) << refused.text();
}

namespace {

// What every connection sets: no JIT, and a bound on a statement, so that
// a database that stops answering cannot hold an association for ever; a
// URL's own options take the place of both.
TEST(PostgresSession, ConnectionsBoundTheirStatements) {
    const std::string url = pgtest::urlOf(pgtest::clusterDirectory(), "postgres");
    struct Case {
        std::string url;
        const char* timeout;
        const char* jit;
    };
    for (const Case& c :
         {Case{url, "1min", "off"}, Case{url + " options='-c statement_timeout=5s'", "5s", "on"}}) {
        PgConnection connection;
        ASSERT_TRUE(PgConnection::connect(c.url, 10, connection).good()) << c.url;
        PgResult result;
        ASSERT_TRUE(connection.exec("SELECT current_setting('statement_timeout'), current_setting('jit')", PgParams(),
                                    result)
                        .good());
        EXPECT_EQ(result.value(0, 0), c.timeout) << c.url;
        EXPECT_EQ(result.value(0, 1), c.jit) << c.url;
    }
}

}  // namespace
