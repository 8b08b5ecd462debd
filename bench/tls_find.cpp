// What TLS costs end to end: build/taskfind as a child process answers one
// C-FIND with 10,000 matching worklist files on an open association, to
// our own requestor over loopback, once over plain TCP and once over TLS
// with mutual authentication (certificates made by
// tools/make_test_certificates.sh into the build tree).
//
//  - Find/plain, Find/tls: one universal C-FIND, every response received
//    with its identifier; time_per_file is the wall time per file.
//  - AssociateEchoRelease/tls: associate (with the handshake), one C-ECHO,
//    release; items/s is associations per second.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "server_support.h"

using namespace benchsupport;

namespace {

constexpr int kFiles = 10000;

std::string certificate(const char* name) {
    static const std::string directory = [] {
        const std::string made = std::string(TASKFIND_BINARY_DIR) + "/tls-test-certificates";
        const std::string command =
            "sh '" + std::string(TASKFIND_SOURCE_DIR) + "/tools/make_test_certificates.sh' '" + made + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot make the test certificates\n");
        return made;
    }();
    return directory + "/" + name;
}

std::vector<std::string> serverTlsOptions() {
    return {"--tls-key", certificate("server.key"), "--tls-cert", certificate("server.pem"),
            "--tls-ca",  certificate("ca.pem")};
}

std::shared_ptr<const TlsContext> clientContext() {
    TlsSettings settings;
    settings.keyFile = certificate("client.key");
    settings.certFile = certificate("client.pem");
    settings.caFile = certificate("ca.pem");
    std::shared_ptr<const TlsContext> context;
    if (TlsContext::create(TlsRole::Client, settings, &context).bad()) return nullptr;
    return context;
}

BenchSession session(int files, bool tls) {
    if (!tls) return BenchSession(files);
    return BenchSession(files, serverTlsOptions(), clientContext());
}

void Find(benchmark::State& state, bool tls) {
    BenchSession running = session(kFiles, tls);
    runFind(state, running, kFiles);
}

void AssociateEchoRelease(benchmark::State& state, bool tls) {
    BenchSession running = session(1, tls);
    runAssociateEchoRelease(state, running);
}

}  // namespace

BENCHMARK_CAPTURE(Find, plain, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Find, tls, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AssociateEchoRelease, plain, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(AssociateEchoRelease, tls, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
