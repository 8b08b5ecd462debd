// How close the server comes to the machine's limits, side by side in one
// run over N worklist files of about 1.5 KB (each naming its own patient),
// with our own requestor as the client against the real build/taskfind:
//  - ReadFloor: this process opens, reads and closes every file, the least
//    a find that reads the files must pay;
//  - ColdSelective: --quiet, no cache, a query for one patient ID (one match);
//  - WarmSelective: --cache --quiet, the same query once the files are kept;
//  - WarmUniversal: --cache --quiet, every file answered;
//  - ColdConcurrent: R requestors at once on their own associations
//    (--max-associations R), each running cold selective finds.
// N is 10,000, and 100,000 with the default --cache-mb; the second
// argument 1 takes files of 1.5 KB instead of 0.7 KB (10,000 of them).
//
// Counters: ms (one find), x_floor (its time over the floor's), kept_x (the
// server's resident growth while it keeps the files, over the files'
// bytes), finds_per_s (ColdConcurrent, all requestors together).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "data/tree/item.h"
#include "data/tree/sequence.h"
#include "server_support.h"

namespace {

using namespace benchsupport;
using Clock = std::chrono::steady_clock;

// Files of 1.5 KB are asked for as the count plus this.
constexpr int kLarge = 1 << 24;

const BenchDatabase& database(int files) {
    static std::map<int, std::unique_ptr<BenchDatabase>> made;
    std::unique_ptr<BenchDatabase>& one = made[files];
    if (!one) one = std::make_unique<BenchDatabase>(files % kLarge, true, files >= kLarge);
    return *one;
}

int filesAsked(const benchmark::State& state) {
    return int(state.range(0)) + (state.range(1) != 0 ? kLarge : 0);
}

std::vector<std::string> fileNames(int files) {
    std::vector<std::string> names;
    const std::string directory = database(files).base() + "/" + kCalledTitle;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().extension() == ".wl") names.push_back(entry.path().string());
    return names;
}

size_t filesBytes(int files) {
    size_t total = 0;
    for (const std::string& name : fileNames(files)) total += std::filesystem::file_size(name);
    return total;
}

// The floor of each size, measured once per run.
std::map<int, double> floorMs;

double measureFloor(int files) {
    const std::vector<std::string> names = fileNames(files);
    std::vector<char> buffer(8192);
    size_t total = 0;
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (const std::string& name : names) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t got;
            while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += size_t(got);
            ::close(fd);
        }
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    benchmark::DoNotOptimize(total);
    return best;
}

double floorOf(int files) {
    auto found = floorMs.find(files);
    if (found == floorMs.end()) found = floorMs.emplace(files, measureFloor(files)).first;
    return found->second;
}

size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
    }
    return 0;
}

std::unique_ptr<DcmDataset> selectiveQuery(const std::string& patientId) {
    std::unique_ptr<DcmDataset> query = universalQuery();
    DcmElement* id = nullptr;
    mustSucceed(newElementForTag(id, DcmTag(DCM_PatientID), 0), "new element");
    mustSucceed(id->putString(patientId.c_str()), "patient ID");
    mustSucceed(query->insert(id, true), "insert");
    auto* sequence = new DcmSequenceOfItems(DcmTag(DCM_ScheduledProcedureStepSequence), 0);
    auto* item = new DcmItem();
    for (DcmTagId key : {DCM_Modality, DCM_ScheduledStationAETitle, DCM_ScheduledProcedureStepStartDate}) {
        DcmElement* element = nullptr;
        mustSucceed(newElementForTag(element, DcmTag(key), 0), "new element");
        mustSucceed(item->insert(element), "insert");
    }
    mustSucceed(sequence->append(item), "append");
    mustSucceed(query->insert(sequence), "insert");
    return query;
}

void report(benchmark::State& state, int files, Clock::duration elapsed) {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count() / double(state.iterations());
    state.counters["ms"] = ms;
    state.counters["x_floor"] = ms / floorOf(files);
}

void ReadFloor(benchmark::State& state) {
    const int files = filesAsked(state);
    for (auto _ : state) benchmark::DoNotOptimize(floorOf(files));
    state.counters["ms"] = floorOf(files);
    state.counters["MB"] = double(filesBytes(files)) / 1e6;
}

void runFinds(benchmark::State& state, const std::vector<std::string>& options, bool universal, bool keptMemory) {
    const int files = filesAsked(state);
    ServerProcess server(database(files).base(), options);
    Requestor requestor(nullptr);
    Association* association = requestor.associateWhenReady(server.port());
    if (association == nullptr) {
        state.SkipWithError("taskfind did not answer");
        return;
    }
    const size_t idle = residentBytes(server.pid());
    std::unique_ptr<DcmDataset> query = universal ? universalQuery() : selectiveQuery("Q0007");
    // Patient IDs have four digits: beyond 10,000 files they repeat.
    const long expected = universal ? files % kLarge : std::max(1, (files % kLarge) / 10000);
    uint16_t messageId = 1;
    if (find(association, messageId++, query.get()) != expected) state.SkipWithError("first find failed");
    const auto start = Clock::now();
    for (auto _ : state) {
        if (find(association, messageId++, query.get()) != expected) {
            state.SkipWithError("C-FIND failed or gave the wrong number of matches");
            break;
        }
    }
    report(state, files, Clock::now() - start);
    if (keptMemory)
        state.counters["kept_x"] =
            double(residentBytes(server.pid()) - std::min(idle, residentBytes(server.pid()))) / double(filesBytes(files));
    release(association);
}

void ColdSelective(benchmark::State& state) { runFinds(state, {"--quiet"}, false, false); }
void WarmSelective(benchmark::State& state) { runFinds(state, {"--quiet", "--cache"}, false, true); }
void WarmUniversal(benchmark::State& state) { runFinds(state, {"--quiet", "--cache"}, true, true); }

void ColdConcurrent(benchmark::State& state) {
    const int requestors = int(state.range(0));
    constexpr int kFiles = 10000;
    ServerProcess server(database(kFiles).base(), {"--quiet", "--max-associations", std::to_string(requestors)});
    Requestor requestor(nullptr);
    std::vector<Association*> associations;
    for (int r = 0; r < requestors; ++r) {
        Association* association = requestor.associateWhenReady(server.port());
        if (association == nullptr) {
            state.SkipWithError("taskfind did not answer");
            return;
        }
        associations.push_back(association);
    }
    std::atomic<long> finds{0};
    std::atomic<bool> failed{false};
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int r = 0; r < requestors; ++r) {
            threads.emplace_back([&, r] {
                std::unique_ptr<DcmDataset> query = selectiveQuery(BenchDatabase::patientId(r));
                for (int n = 0; n < 5; ++n) {
                    if (find(associations[r], uint16_t(n + 1), query.get()) != 1) failed = true;
                    ++finds;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        elapsed += Clock::now() - start;
    }
    if (failed) state.SkipWithError("a find failed");
    state.counters["finds_per_s"] = double(finds.load()) / std::chrono::duration<double>(elapsed).count();
    for (Association*& association : associations) release(association);
}

// 10,000 and 100,000 files of 0.7 KB, 10,000 of 1.5 KB.
void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({10000, 0})->Args({100000, 0})->Args({10000, 1});
}

}  // namespace

BENCHMARK(ReadFloor)->Apply(sizes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ColdSelective)->Apply(sizes)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WarmSelective)->Apply(sizes)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WarmUniversal)->Apply(sizes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ColdConcurrent)->Arg(1)->Arg(8)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
