// A selective find (1 file in 100 matches) over 10,000 worklist files of
// about 1.5 KB, side by side in one run:
// - ReadLoop: a plain loop that opens, reads and closes every file, the
//   least any find that reads the files must pay;
// - WarmFind: the find through a warm cache (lock, listing, one identity
//   check per file, match, responses);
// - ColdFind / ColdFindNoMatch: the find without a cache.
// The console is an unbuffered stream on /dev/null, as the server's is, so
// the file name lines cost what they cost there.
//
// Counter: us_per_file, the wall time of one find (or loop) per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/dictionary/tag_keys.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "foundation/console.h"
#include "worklist/worklist_cache.h"
#include "worklist/worklist_database.h"
#include "worklist_bench_support.h"

namespace {

constexpr int kFiles = 10000;
constexpr int kMatchEvery = 100;

class BenchDatabase : public BenchDirectory {
public:
    BenchDatabase() : BenchDirectory("cache") {
        const std::string matching = typicalWorklistFile();
        // The same file for another patient: its ID (0010,0020) "1007"
        // becomes "2007".
        std::string other = matching;
        const size_t id = other.find(std::string("\x10\x00\x20\x00LO\x04\x00", 8));
        if (id != std::string::npos) other[id + 8] = '2';
        for (int n = 0; n < kFiles; ++n) {
            const std::string name = "wl" + std::to_string(n) + ".wl";
            names_.push_back(directory() + "/" + name);
            std::ofstream(names_.back(), std::ios::binary) << (n % kMatchEvery == 0 ? matching : other);
        }
        // The files are written back before anything is measured: the
        // finds would otherwise share the machine with that writeback.
        ::sync();
        // A cache trusts a file only once its last change is old enough.
        std::this_thread::sleep_for(std::chrono::nanoseconds(WorklistCache::kUntrustedAgeNs + 100'000'000));
    }
    const std::vector<std::string>& files() const { return names_; }

private:
    std::vector<std::string> names_;
};

BenchDatabase& database() {
    static BenchDatabase instance;
    return instance;
}

void perFile(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
    state.counters["us_per_file"] =
        std::chrono::duration<double, std::micro>(elapsed).count() / (double(kFiles) * double(state.iterations()));
}

void BM_ReadLoop(benchmark::State& state) {
    const std::vector<std::string>& files = database().files();
    std::vector<char> buffer(8192);
    size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const std::string& name : files) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t got;
            while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += size_t(got);
            ::close(fd);
        }
    }
    perFile(state, std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(total);
}

void runFinds(benchmark::State& state, WorklistCache* cache, const char* patientId, size_t expected) {
    const std::string& directory = database().directory();
    DevNullConsole console;
    const DcmDataset query = selectiveQuery(patientId);
    WorklistDatabase db(directory);
    db.setCache(cache);
    if (cache != nullptr && find(db, query) != expected) state.SkipWithError("warming find: wrong matches");
    size_t responses = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) responses = find(db, query);
    perFile(state, std::chrono::steady_clock::now() - start);
    if (responses != expected) state.SkipWithError("unexpected number of matches");
}

void BM_WarmFind(benchmark::State& state) {
    WorklistCache cache(size_t(256) << 20);
    runFinds(state, &cache, "1007", kFiles / kMatchEvery);
    state.counters["cache_mb"] = double(cache.bytes()) / double(1 << 20);
}

void BM_ColdFind(benchmark::State& state) { runFinds(state, nullptr, "1007", kFiles / kMatchEvery); }

void BM_ColdFindNoMatch(benchmark::State& state) { runFinds(state, nullptr, "no such patient", 0); }

BENCHMARK(BM_ReadLoop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WarmFind)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ColdFind)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ColdFindNoMatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
