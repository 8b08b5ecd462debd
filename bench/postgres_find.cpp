// A selective find (1 entry in 100 matches: one patient on its station,
// modality and day) over 10,000 and 100,000 entries of about 1.5 KB, side
// by side in one run, in the directory store and in the PostgreSQL store:
// - DirectoryColdFind / PostgresColdFind: the server's find, no cache;
// - DirectoryCachedFind / PostgresCachedFind: the find with --cache and
//   nothing changed since the last one;
// - PostgresCandidates: what a cold find asks the PostgreSQL store, the
//   candidates narrowed in SQL (one round trip, the entries' bytes);
// - PostgresChangeToken: the one indexed round trip a cached find makes.
// The PostgreSQL store is a private cluster in the build tree
// (tests/postgres/cluster.sh), started and stopped here, on a Unix socket.
//
// Counter: matches, the entries a find answers (or the store hands out).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <chrono>

#include "foundation/condition_codes.h"
#include "worklist/postgres_client.h"
#include "worklist/worklist_cache.h"
#include "worklist/worklist_postgres_store.h"
#include "bench_postgres.h"
#include "worklist_bench_support.h"

namespace {

using benchsupport::cluster;

constexpr int kMatchEvery = 100;
constexpr const char* kAeTitle = "BENCH";

// The typical file, and the same for another patient ("1007" -> "2007").
std::string entryFile(bool matching) {
    std::string bytes = typicalWorklistFile();
    if (matching) return bytes;
    const size_t id = bytes.find(std::string("\x10\x00\x20\x00LO\x04\x00", 8));
    if (id != std::string::npos) bytes[id + 8] = '2';
    return bytes;
}

// n entries in a directory and in a database, made once per n.
struct Worklists {
    explicit Worklists(int n) : directory("pgbench") {
        const std::string matching = entryFile(true), other = entryFile(false);
        for (int i = 0; i < n; ++i)
            std::ofstream(directory.directory() + "/wl" + std::to_string(i) + ".wl", std::ios::binary)
                << (i % kMatchEvery == 0 ? matching : other);
        ::sync();

        const std::string database = "bench_" + std::to_string(n);
        PgConnection admin;
        mustSucceed(PgConnection::connect(cluster().url("postgres"), 10, admin), "connect");
        mustSucceed(admin.execScript(("DROP DATABASE IF EXISTS " + database).c_str()), "drop database");
        mustSucceed(admin.execScript(("CREATE DATABASE " + database).c_str()), "create database");
        url = cluster().url(database);
        std::string report;
        mustSucceed(postgresSchemaInit(url, report), "db-init");
        Condition opened = EC_Normal;
        store = WorklistPostgresStore::open(url, opened);
        mustSucceed(opened, "open");
        bool changed = false;
        mustSucceed(store->addWorklist(kAeTitle, changed), "ae add");
        const std::vector<uint8_t> matchingBytes(matching.begin(), matching.end());
        const std::vector<uint8_t> otherBytes(other.begin(), other.end());
        constexpr int kBatch = 1000;
        for (int first = 0; first < n; first += kBatch) {
            mustSucceed(store->transact(kAeTitle, [&](WorklistStoreTransaction& transaction) {
                for (int i = first; i < std::min(n, first + kBatch); ++i) {
                    Condition put = transaction.putEntry("wl" + std::to_string(i) + ".wl",
                                                         i % kMatchEvery == 0 ? matchingBytes : otherBytes, false);
                    if (put.bad()) return put;
                }
                return Condition(EC_Normal);
            }),
                        "fill");
        }
        PgConnection owner;
        mustSucceed(PgConnection::connect(url, 10, owner), "connect");
        mustSucceed(owner.execScript("VACUUM ANALYZE"), "analyze");
    }
    BenchDirectory directory;
    std::string url;
    std::unique_ptr<WorklistPostgresStore> store;
};

Worklists& worklists(int n) {
    static std::map<int, std::unique_ptr<Worklists>> made;
    auto& slot = made[n];
    if (!slot) slot = std::make_unique<Worklists>(n);
    return *slot;
}

// The filter a find makes of selectiveQuery("1007").
EntryFilter selectiveFilter() {
    EntryFilter filter;
    filter.patientId = "1007";
    filter.stationAeTitle = "MR1";
    filter.modality = "MR";
    filter.startDateFrom = filter.startDateTo = "20011221";
    return filter;
}

void BM_DirectoryColdFind(benchmark::State& state) {
    Worklists& lists = worklists(int(state.range(0)));
    DevNullConsole console;
    const DcmDataset query = selectiveQuery("1007");
    WorklistDatabase db(lists.directory.directory());
    size_t responses = 0;
    for (auto _ : state) responses = find(db, query);
    state.counters["matches"] = double(responses);
    if (responses != size_t(state.range(0) / kMatchEvery)) state.SkipWithError("unexpected number of matches");
}

// The server's find through the PostgreSQL store, with or without a cache
// (warmed by one find first).
void runStoreFinds(benchmark::State& state, bool cached) {
    Worklists& lists = worklists(int(state.range(0)));
    DevNullConsole console;
    const DcmDataset query = selectiveQuery("1007");
    WorklistCache cache(size_t(512) << 20);
    WorklistDatabase db("");
    db.setStore(lists.store.get(), kAeTitle);
    if (cached) {
        db.setCache(&cache);
        (void)find(db, query);
    }
    size_t responses = 0;
    for (auto _ : state) responses = find(db, query);
    state.counters["matches"] = double(responses);
    if (responses != size_t(state.range(0) / kMatchEvery)) state.SkipWithError("unexpected number of matches");
}

void BM_PostgresColdFind(benchmark::State& state) { runStoreFinds(state, false); }
void BM_PostgresCachedFind(benchmark::State& state) { runStoreFinds(state, true); }

void BM_DirectoryCachedFind(benchmark::State& state) {
    Worklists& lists = worklists(int(state.range(0)));
    DevNullConsole console;
    const DcmDataset query = selectiveQuery("1007");
    WorklistCache cache(size_t(512) << 20);
    WorklistDatabase db(lists.directory.directory());
    db.setCache(&cache);
    // A cache trusts a file only once its last change is old enough.
    std::this_thread::sleep_for(std::chrono::nanoseconds(WorklistCache::kUntrustedAgeNs + 100'000'000));
    (void)find(db, query);
    size_t responses = 0;
    for (auto _ : state) responses = find(db, query);
    state.counters["matches"] = double(responses);
    if (responses != size_t(state.range(0) / kMatchEvery)) state.SkipWithError("unexpected number of matches");
}

void BM_PostgresCandidates(benchmark::State& state) {
    Worklists& lists = worklists(int(state.range(0)));
    const EntryFilter filter = selectiveFilter();
    std::vector<StoredEntry> entries;
    ChangeToken token;
    for (auto _ : state) mustSucceed(lists.store->findCandidates(kAeTitle, filter, entries, &token), "find");
    state.counters["matches"] = double(entries.size());
    if (entries.size() != size_t(state.range(0) / kMatchEvery)) state.SkipWithError("unexpected number of candidates");
}

void BM_PostgresChangeToken(benchmark::State& state) {
    Worklists& lists = worklists(int(state.range(0)));
    ChangeToken token;
    for (auto _ : state) mustSucceed(lists.store->changeToken(kAeTitle, token), "token");
}

BENCHMARK(BM_DirectoryColdFind)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostgresColdFind)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DirectoryCachedFind)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PostgresCachedFind)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PostgresCandidates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PostgresChangeToken)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
