// What auditing costs a find: build/taskfind as a child process answers a
// selective C-FIND (one patient ID, one match) over 10,000 worklist files
// on an open association, without auditing, with --audit-file, and with
// --audit-syslog to a TCP collector in this process that reads and
// discards. Each find is one Query event.
//
//  - SelectiveFind/0: no auditing; /1: --audit-file; /2: --audit-syslog
//    tcp://. The figure is the wall time per find.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "server_support.h"

using namespace benchsupport;

namespace {

constexpr int kFiles = 10000;

// A collector that takes connections and reads everything away.
class DiscardingCollector {
public:
    DiscardingCollector() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listen_, 4) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            std::vector<int> connections;
            char buffer[65536];
            while (!stop_.load()) {
                if (socketWaitReadableMs(listen_, 50) == 1) connections.push_back(::accept(listen_, nullptr, nullptr));
                for (int connection : connections)
                    while (::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                    }
            }
            for (int connection : connections) ::close(connection);
        });
    }
    ~DiscardingCollector() {
        stop_.store(true);
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }

private:
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void SelectiveFind(benchmark::State& state) {
    BenchDatabase database(kFiles, true);
    DiscardingCollector collector;
    const std::string auditFile = database.base() + "/audit.log";
    std::vector<std::string> options;
    if (state.range(0) == 1) options = {"--audit-file", auditFile};
    if (state.range(0) == 2) options = {"--audit-syslog", "tcp://127.0.0.1:" + std::to_string(collector.port())};
    ServerProcess server(database.base(), options);
    Requestor requestor;
    Association* association = requestor.associateWhenReady(server.port());
    if (association == nullptr) {
        state.SkipWithError("taskfind did not answer");
        return;
    }
    auto query = patientQuery(BenchDatabase::patientId(4242));
    uint16_t messageId = 1;
    for (auto _ : state) {
        if (find(association, messageId++, query.get()) != 1) {
            state.SkipWithError("C-FIND failed or did not find its one match");
            break;
        }
    }
    release(association);
}

}  // namespace

BENCHMARK(SelectiveFind)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
