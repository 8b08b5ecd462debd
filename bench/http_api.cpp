// The HTTP side against the DICOM side in the same run: build/taskfind as a
// child process with --cache and --http-port over 10,000 worklist files of
// distinct patients, asked for one patient (one match) by C-FIND on an
// open association and by GET .../entries on a kept-alive HTTP connection;
// then /healthz and /metrics from 8 clients at once.
//
//  - SelectiveFind: C-FIND PatientID=Q4242 (with PatientName as a return
//    key); wall time per find.
//  - SelectiveGet: GET /api/v1/worklists/BENCH/entries?PatientID=Q4242&
//    PatientName= (the same keys), the whole entry as DICOM JSON; wall time
//    per request. Target: at most twice SelectiveFind.
//  - Healthz, Metrics (8 threads): items/s is requests per second.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <mutex>

#include "server_support.h"

using namespace benchsupport;

namespace {

constexpr int kFiles = 10000;

// One server for every benchmark of the run (10,000 files take a while to
// write and to cache).
struct HttpSession {
    HttpSession() : database(kFiles, true), httpPort(freePort()),
                    server(database.base(), {"--cache", "--http-port", std::to_string(httpPort)}) {
        association = requestor.associateWhenReady(server.port());
        query = patientQuery(BenchDatabase::patientId(4242));
        // Fills the cache, so both sides answer from it.
        if (association != nullptr && find(association, 1, query.get()) != 1) association = nullptr;
    }
    ~HttpSession() {
        if (association != nullptr) release(association);
    }
    BenchDatabase database;
    int httpPort;
    ServerProcess server;
    Requestor requestor;
    Association* association = nullptr;
    std::unique_ptr<DcmDataset> query;
};

HttpSession& session() {
    static HttpSession made;
    return made;
}

std::unique_ptr<httplib::Client> client() {
    auto made = std::make_unique<httplib::Client>("127.0.0.1", session().httpPort);
    made->set_keep_alive(true);
    made->set_read_timeout(30, 0);
    return made;
}

void SelectiveFind(benchmark::State& state) {
    HttpSession& s = session();
    if (s.association == nullptr) {
        state.SkipWithError("taskfind did not answer");
        return;
    }
    uint16_t messageId = 2;
    for (auto _ : state) {
        if (find(s.association, messageId++, s.query.get()) != 1) {
            state.SkipWithError("C-FIND failed or did not find its one match");
            break;
        }
    }
}

void SelectiveGet(benchmark::State& state) {
    const std::string path =
        "/api/v1/worklists/" + std::string(kCalledTitle) + "/entries?PatientID=" + BenchDatabase::patientId(4242) +
        "&PatientName=";
    auto http = client();
    for (auto _ : state) {
        const httplib::Result result = http->Get(path.c_str());
        if (!result || result->status != 200 || result->body.find("\"total\":1,") == std::string::npos) {
            state.SkipWithError("GET failed or did not find its one match");
            break;
        }
    }
}

void Get(benchmark::State& state, const char* path) {
    (void)session();
    auto http = client();
    for (auto _ : state) {
        const httplib::Result result = http->Get(path);
        if (!result || result->status != 200) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void Healthz(benchmark::State& state) { Get(state, "/healthz"); }
void Metrics(benchmark::State& state) { Get(state, "/metrics"); }

}  // namespace

BENCHMARK(SelectiveFind)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SelectiveGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Healthz)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Metrics)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
