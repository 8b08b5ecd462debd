// taskfind-query's client (QueryClient, what its load mode runs) measured on
// one association, so that a benchmark of the server measures the server.
//
//  - ClientDecode/N: a small SCP of our own toolkit in a child process
//    answers every C-FIND with N pending responses (a worklist file's
//    dataset) and a final success, encoded once per find and written in
//    one go, so the client sets the pace. items/s is responses received
//    and decoded per second on one association; client_cpu_us is the
//    client thread's CPU time per response (system calls included).
//  - UniversalFind/N: build/taskfind over N worklist files, the tool's
//    default query (every entry matches): items/s is responses per second
//    end to end, the wall time per find is the benchmark's time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_check.h"
#include "server_support.h"
#include "data/file/file_format.h"
#include "data/tree/dataset.h"
#include "net/asc_association.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"
#include "net/dul_association.h"
#include "net/transport.h"
#include "query_tool/query_client.h"
#include "query_tool/query_identifier.h"

using namespace benchsupport;

namespace {

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Keeps what the message layer writes instead of sending it.
class CapturingChannel final : public DcmTransportChannel {
public:
    CapturingChannel() : DcmTransportChannel(kInvalidSocket) {}
    int serverSideHandshake() override { return 0; }
    int clientSideHandshake() override { return 0; }
    int applySetting(const char*) override { return 0; }
    ssize_t read(void*, size_t) override { return -1; }
    ssize_t write(const void* buffer, size_t size) override {
        bytes.append(static_cast<const char*>(buffer), size);
        return ssize_t(size);
    }
    void close() override {}
    size_t peerCredentialsLength() override { return 0; }
    size_t copyPeerCredentials(void*, size_t) override { return 0; }
    bool waitForData(int) override { return false; }
    bool isTransparent() override { return true; }
    void printConnectionParameters(std::ostream&) override {}
    const char* errorText(int) override { return "capture"; }
    std::string bytes;
};

// The bytes of one C-FIND-RSP answering `request`, as the toolkit encodes
// them for this association.
std::string encodedResponse(Association* association, uint8_t presID, const CFindRQ& request, uint16_t status,
                            DcmDataset* identifier) {
    std::unique_ptr<DcmTransportChannel> real = std::move(association->dulAssociation->channel);
    auto capture = std::make_unique<CapturingChannel>();
    CapturingChannel* captured = capture.get();
    association->dulAssociation->channel = std::move(capture);
    CFindRSP response{};
    response.Status = status;
    mustSucceed(sendFindResponse(association, presID, &request, &response, identifier, nullptr), "encode response");
    std::string bytes = std::move(captured->bytes);
    association->dulAssociation->channel = std::move(real);
    return bytes;
}

// Answers every C-FIND of every association with `matches` copies of a
// worklist file's dataset and a final success. The responses are encoded
// by the toolkit once per find and then written in one go, so that the
// client, not this server, sets the pace. Runs in the child until killed.
[[noreturn]] void serveFinds(int port, int matches) {
    NetworkEndpoint* endpoint = nullptr;
    mustSucceed(ASC_openNetwork(NetworkRole::Acceptor, port, 30, &endpoint), "SCP network");
    DcmFileFormat file;
    mustSucceed(file.loadFile((std::string(TASKFIND_SOURCE_DIR) + "/tests/e2e/fixtures/ct1.wl").c_str()), "fixture");
    DcmDataset* answer = file.dataset();
    mustSucceed(answer->loadValues(), "fixture values");
    for (;;) {
        Association* association = nullptr;
        Condition cond = ASC_awaitAssociation(endpoint, &association, 16384, nullptr, nullptr, false,
                                              BlockMode::Blocking, 0);
        const char* abstracts[] = {kVerification, kWorklistFind};
        const char* syntaxes[] = {kExplicitLittle};
        if (cond.good()) cond = ASC_acceptContextsByPreference(association->params.get(), abstracts, 2, syntaxes, 1);
        if (cond.good()) cond = ASC_sendAssociationAC(association);
        while (cond.good()) {
            DimseMessage request;
            uint8_t presID = 0;
            cond = receiveCommand(association, BlockMode::Blocking, 0, &presID, &request);
            if (cond.bad() || request.CommandField != DIMSE_C_FIND_RQ) break;
            DcmDataset* query = nullptr;
            cond = DIMSE_receiveDataSetInMemory(association, BlockMode::Blocking, 0, &presID, &query);
            delete query;
            if (cond.bad()) break;
            const std::string pending =
                encodedResponse(association, presID, request.msg.CFindRQ, DimseStatus::Pending, answer);
            std::string train;
            train.reserve(pending.size() * size_t(matches) + 256);
            for (int n = 0; n < matches; ++n) train += pending;
            train += encodedResponse(association, presID, request.msg.CFindRQ, DimseStatus::Success, nullptr);
            if (association->dulAssociation->channel->write(train.data(), train.size()) != ssize_t(train.size()))
                break;
        }
        if (cond == DUL_PeerRequestedRelease) (void)ASC_sendReleaseRP(association);  // the client goes either way
        (void)ASC_closeAssociation(association);
        (void)ASC_freeAssociation(&association);
    }
}

// The SCP above as a child process on a free port.
class FindServer {
public:
    explicit FindServer(int matches) : port_(freePort()) {
        pid_ = fork();
        if (pid_ == 0) serveFinds(port_, matches);
    }
    ~FindServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_;
};

QuerySettings settingsFor(int port, const char* calledTitle) {
    QuerySettings settings;
    settings.host = "127.0.0.1";
    settings.port = uint32_t(port);
    settings.calledTitle = calledTitle;
    return settings;
}

// Every find of `state` on one association; the responses per find must
// be `expected`.
void runFinds(benchmark::State& state, const QuerySettings& settings, long expected) {
    QueryNetwork network;
    if (!network.open(settings, nullptr).ok()) {
        state.SkipWithError("network");
        return;
    }
    std::unique_ptr<DcmDataset> identifier;
    mustSucceed(buildIdentifier("", {}, identifier), "default query");
    // A fresh client per attempt: a failed open leaves nothing reusable.
    std::unique_ptr<QueryClient> client;
    for (int attempt = 0; attempt < 200 && !client; ++attempt) {
        client = std::make_unique<QueryClient>(settings, network);
        if (!client->open().ok()) {
            client.reset();
            usleep(25000);
        }
    }
    if (!client) {
        state.SkipWithError("the server did not answer");
        return;
    }
    long responses = 0;
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        FindSummary summary;
        if (!client->find(*identifier, {}, summary).ok() || summary.finalStatus != DimseStatus::Success ||
            long(summary.pendingResponses) != expected) {
            state.SkipWithError("the find failed or gave the wrong number of responses");
            break;
        }
        responses += summary.pendingResponses;
    }
    const double cpu = threadCpuSeconds() - cpuStart;
    (void)client->release();
    state.SetItemsProcessed(responses);
    if (responses > 0) state.counters["client_cpu_us"] = cpu * 1e6 / double(responses);
}

void ClientDecode(benchmark::State& state) {
    const int matches = int(state.range(0));
    FindServer server(matches);
    runFinds(state, settingsFor(server.port(), "ANY-SCP"), matches);
}

void UniversalFind(benchmark::State& state) {
    const int files = int(state.range(0));
    BenchDatabase database(files);
    ServerProcess server(database.base());
    runFinds(state, settingsFor(server.port(), kCalledTitle), files);
}

}  // namespace

BENCHMARK(ClientDecode)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UniversalFind)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
