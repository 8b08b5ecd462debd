// Many requestors at once against the real server: build/taskfind over a
// directory of 1,000 worklist files, each naming its own patient, and R
// requestor threads of this process, each on its own association, running
// selective finds (one patient ID, one match) back to back for a fixed
// time. The server runs with --max-associations M.
//
// Cases (R requestors / M): 1/1 and 8/1 (one association at a time: the
// requestors queue for the server), then R/R for 4, 8, 16 and 64.
// Counters: finds_per_s over all requestors, p50_ms and p99_ms the latency
// of one find (request sent to final response), finds the total.
//
// With one at a time a requestor holds the server for as long as its
// association lasts, so in the 8/1 case each requestor runs its finds on a
// fresh association per find (otherwise only the first would ever be
// served); the R/R cases keep one association per requestor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "data/tree/item.h"
#include "data/tree/sequence.h"
#include "server_support.h"

namespace {

using namespace benchsupport;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
constexpr auto kRunTime = std::chrono::seconds(3);

const BenchDatabase& database() {
    static const BenchDatabase shared(kFiles, true);
    return shared;
}

// A selective query: the patient ID given, name and the step's modality
// returned.
DcmElement* addText(DcmItem& item, DcmTagId key, const char* text) {
    DcmElement* element = nullptr;
    if (newElementForTag(element, DcmTag(key), 0).bad() || element == nullptr) return nullptr;
    if (*text != '\0' && element->putString(text).bad()) {
        delete element;
        return nullptr;
    }
    if (item.insert(element, true).bad()) {
        delete element;
        return nullptr;
    }
    return element;
}

std::unique_ptr<DcmDataset> patientQuery(const std::string& patientId) {
    auto query = std::make_unique<DcmDataset>();
    addText(*query, DCM_PatientsName, "");
    addText(*query, DCM_PatientID, patientId.c_str());
    auto item = std::make_unique<DcmItem>();
    addText(*item, DCM_Modality, "");
    auto steps = std::make_unique<DcmSequenceOfItems>(DcmTag(DCM_ScheduledProcedureStepSequence), 0);
    if (steps->insert(item.get(), 0).good()) item.release();
    if (query->insert(steps.get()).good()) steps.release();
    return query;
}

struct RequestorResult {
    std::vector<double> latenciesMs;
    const char* failure = nullptr;
};

void runRequestor(Requestor& requestor, int port, int index, bool associationPerFind, Clock::time_point end,
                  RequestorResult* result) {
    uint16_t messageId = 1;
    Association* association = nullptr;
    for (int n = index; Clock::now() < end; n += 97) {
        const std::unique_ptr<DcmDataset> query = patientQuery(BenchDatabase::patientId(n % kFiles));
        const Clock::time_point start = Clock::now();
        // A refusal is transient (2/3/2): the previous association's
        // thread may not have ended yet.
        for (int attempt = 0; association == nullptr && attempt < 100; ++attempt) {
            association = requestor.associate(port);
            if (association == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (association == nullptr) {
            result->failure = "an association was not accepted";
            break;
        }
        const long matches = find(association, messageId++, query.get());
        if (matches != 1) {
            result->failure = matches < 0 ? "a find failed" : "a find gave the wrong number of matches";
            break;
        }
        if (associationPerFind) release(association);
        result->latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (association != nullptr) release(association);
}

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(at), values.end());
    return values[at];
}

void ConcurrentFinds(benchmark::State& state) {
    const int requestors = int(state.range(0));
    const int maxAssociations = int(state.range(1));
    ServerProcess server(database().base(), {"--max-associations", std::to_string(maxAssociations)});
    Requestor requestor;
    if (Association* first = requestor.associateWhenReady(server.port())) {
        release(first);
    } else {
        state.SkipWithError("taskfind did not answer");
        return;
    }
    const bool associationPerFind = maxAssociations < requestors;
    for (auto _ : state) {
        std::vector<RequestorResult> results(static_cast<size_t>(requestors));
        std::vector<std::thread> threads;
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + kRunTime;
        for (int r = 0; r < requestors; ++r)
            threads.emplace_back(runRequestor, std::ref(requestor), server.port(), r, associationPerFind, end,
                                 &results[static_cast<size_t>(r)]);
        for (std::thread& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<double> all;
        for (const RequestorResult& result : results) {
            if (result.failure != nullptr) state.SkipWithError(result.failure);
            all.insert(all.end(), result.latenciesMs.begin(), result.latenciesMs.end());
        }
        state.counters["finds"] = double(all.size());
        state.counters["finds_per_s"] = double(all.size()) / seconds;
        state.counters["p50_ms"] = percentile(all, 0.50);
        state.counters["p99_ms"] = percentile(all, 0.99);
    }
}

}  // namespace

BENCHMARK(ConcurrentFinds)
    ->ArgNames({"requestors", "max_assoc"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({4, 4})
    ->Args({8, 8})
    ->Args({16, 16})
    ->Args({64, 64})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
