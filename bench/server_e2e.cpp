// The real server end to end: build/taskfind runs as a child process on
// 127.0.0.1 and this process talks to it through our own requestor side
// (association control and DIMSE from src/net), so every figure includes
// both protocol stacks, the loopback TCP and the server's worklist
// database.
//
//  - AssociateEchoRelease: associate, one C-ECHO, release; items/s is
//    associations per second.
//  - FindOverFiles/N: one C-FIND over a directory of N matching worklist
//    files (copies of an end-to-end fixture) on an open association,
//    received response by response with its identifier; time_per_file is
//    the wall time per file.
#include <benchmark/benchmark.h>

#include "server_support.h"

using namespace benchsupport;

namespace {

void AssociateEchoRelease(benchmark::State& state) {
    BenchSession session(1);
    runAssociateEchoRelease(state, session);
}

void FindOverFiles(benchmark::State& state) {
    const int files = int(state.range(0));
    BenchSession session(files);
    runFind(state, session, files);
}

}  // namespace

BENCHMARK(AssociateEchoRelease)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FindOverFiles)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
