// Orders per second through the real build/taskfind-hl7: C senders of this
// process, each on its own MLLP connection, send new orders (ORM^O01, one
// entry each) back to back for a fixed time, each waiting for its AA. An
// AA comes only after the entry and the answer are on disk, so every order
// counted is durable.
//
// Cases: 1 and 8 connections, on the directory store (a temporary
// directory) and on the PostgreSQL store (a database of the private
// cluster with fsync on, bench_postgres.h). Counters: orders_per_s over all senders,
// p50_ms and p99_ms the latency of one order (frame sent to ACK read),
// orders the total.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_postgres.h"
#include "foundation/condition_codes.h"
#include "server_support.h"
#include "worklist/postgres_client.h"
#include "worklist/worklist_postgres_store.h"

namespace {

using namespace benchsupport;
using benchsupport::durableCluster;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(3);

std::string orderMessage(int sender, long n) {
    const std::string key = std::to_string(sender) + "-" + std::to_string(n);
    return "\x0bMSH|^~\\&|RIS|HOSP|TF|RAD|20260105||ORM^O01|B" + key + "|P|2.3.1\r"
           "PID|1||P" + key + "^^^HOSP||DOE^JOHN||19600101|M\r"
           "ORC|NW|PL" + key + "|FL" + key + "||||^^^202601051030^^R\r"
           "OBR|1|PL" + key + "|FL" + key + "|CT1^CT Head||||||||||||||A" + key + "|RP1|SPS1||||CT\r\x1c\r";
}

struct SenderResult {
    std::vector<double> latenciesMs;
    const char* failure = nullptr;
};

SocketHandle connectTo(int port) {
    Ipv4Address loopback;
    parseDottedAddress("127.0.0.1", &loopback);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const SocketHandle socket = socketCreateTcp();
        if (socketConnect(socket, loopback, uint16_t(port)) == 0) {
            (void)socketSetNoDelay(socket, 1);
            return socket;
        }
        socketClose(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return kInvalidSocket;
}

void runSender(int port, int index, Clock::time_point end, SenderResult* result) {
    const SocketHandle socket = connectTo(port);
    if (socket == kInvalidSocket) {
        result->failure = "cannot connect";
        return;
    }
    std::string answer;
    char buffer[4096];
    for (long n = 0; Clock::now() < end; ++n) {
        const std::string message = orderMessage(index, n);
        const auto start = Clock::now();
        if (socketSend(socket, message.data(), message.size()) != ssize_t(message.size())) {
            result->failure = "send failed";
            break;
        }
        answer.clear();
        while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\x1c\r") != 0) {
            const ssize_t got = socketReceive(socket, buffer, sizeof buffer);
            if (got <= 0) break;
            answer.append(buffer, size_t(got));
        }
        if (answer.find("\rMSA|AA|") == std::string::npos) {
            result->failure = "no AA";
            break;
        }
        result->latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    socketClose(socket);
}

// A fresh database of the cluster serving the worklist; its URL.
std::string freshPostgresWorklist() {
    static int made = 0;
    const std::string database = "bench_hl7_" + std::to_string(++made);
    PgConnection admin;
    if (PgConnection::connect(durableCluster().url("postgres"), 10, admin).bad() ||
        admin.execScript(("DROP DATABASE IF EXISTS " + database).c_str()).bad() ||
        admin.execScript(("CREATE DATABASE " + database).c_str()).bad())
        return "";
    const std::string url = durableCluster().url(database);
    std::string report;
    Condition opened = EC_Normal;
    if (postgresSchemaInit(url, report).bad()) return "";
    std::unique_ptr<WorklistPostgresStore> store = WorklistPostgresStore::open(url, opened);
    bool changed = false;
    if (!store || store->addWorklist(kCalledTitle, changed).bad()) return "";
    return url;
}

void Hl7Orders(benchmark::State& state) {
    const int senders = int(state.range(0));
    const bool postgres = state.range(1) == 1;
    BenchDatabase database(0);
    std::vector<std::string> options = {"--worklist", kCalledTitle};
    if (postgres) {
        const std::string url = freshPostgresWorklist();
        if (url.empty()) {
            state.SkipWithError("cannot set up the PostgreSQL worklist");
            return;
        }
        options.insert(options.end(), {"--database-url", url, "--answer-file", database.base() + "/answers"});
    }
    ServerProcess server(postgres ? "" : database.base(), options, "taskfind-hl7");
    std::vector<double> all;
    for (auto _ : state) {
        std::vector<SenderResult> results{size_t(senders)};
        std::vector<std::thread> threads;
        const auto end = Clock::now() + kRunTime;
        for (int i = 0; i < senders; ++i) threads.emplace_back(runSender, server.port(), i, end, &results[size_t(i)]);
        for (std::thread& thread : threads) thread.join();
        for (const SenderResult& result : results) {
            if (result.failure != nullptr) {
                state.SkipWithError(result.failure);
                return;
            }
            all.insert(all.end(), result.latenciesMs.begin(), result.latenciesMs.end());
        }
    }
    if (all.empty()) {
        state.SkipWithError("no order answered");
        return;
    }
    std::sort(all.begin(), all.end());
    const double seconds = std::chrono::duration<double>(kRunTime).count() * double(state.iterations());
    state.counters["orders_per_s"] = double(all.size()) / seconds;
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["orders"] = double(all.size());
}

}  // namespace

BENCHMARK(Hl7Orders)
    ->ArgNames({"connections", "postgres"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
