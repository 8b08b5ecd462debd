/*
 * Measures a worklist server under parallel load. runLoad gives each worker thread its own result
 * slot and, through runWorker, its own client; it joins all threads before it reads a slot, so no
 * lock is needed here. The slots are then merged into one report whose latencies are sorted, which
 * percentile needs when loadReportText asks it for the p50, p90 and p99 values.
 */
#include "query_tool/query_load.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "data/tree/dataset.h"
#include "net/dimse_find.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one worker leaves behind for runLoad. The two time points mean something only when ran is
// true.
struct WorkerResult {
    std::vector<double> latencyMs;
    uint64_t responses = 0;
    uint64_t failedFinds = 0;
    std::string firstBadStatus;
    QueryResult failure;
    Clock::time_point start;
    Clock::time_point end;
    bool ran = false;
};

// Opens one association, runs the finds or echoes on it in sequence and releases it. An exchange
// that fails ends the loop and skips the release, leaving the rest to the client's destructor; a
// bad final status is only counted, and the loop goes on.
void runWorker(const QuerySettings& settings, QueryNetwork& network, const DcmDataset* identifier,
               WorkerResult& result) {
    QueryClient client(settings, network);
    result.failure = client.open();
    // find takes its dataset by non-const reference and the workers run at the same time, so each
    // one queries with its own copy.
    std::unique_ptr<DcmDataset> query = identifier ? std::make_unique<DcmDataset>(*identifier) : nullptr;
    if (!result.failure.ok()) return;
    result.latencyMs.reserve(settings.repeat);
    result.ran = true;
    // The clock starts after open and stops before release, so negotiating and ending the
    // association count neither in the latencies nor in the total time.
    result.start = Clock::now();
    for (uint32_t n = 0; n < settings.repeat; ++n) {
        const Clock::time_point begin = Clock::now();
        uint16_t status = 0;
        if (query) {
            FindSummary summary;
            result.failure = client.find(*query, {}, summary);
            // Added before the failure check, so pending responses the summary holds for a broken
            // find still count, though that find gets no latency and is not among the finished
            // ones.
            result.responses += summary.pendingResponses;
            status = summary.finalStatus;
        } else {
            result.failure = client.echo(status);
        }
        if (!result.failure.ok()) break;
        result.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (status != DimseStatus::Success) {
            if (result.failedFinds++ == 0) result.firstBadStatus = statusLine(status);
        }
    }
    result.end = Clock::now();
    if (result.failure.ok()) result.failure = client.release();
}

}  // namespace

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    // For five values and 0.50 the product is 2.5, the rank 3 and the index 2, the middle value;
    // for ten values and 0.99 the rank is 10, the largest value.
    size_t rank = size_t(std::ceil(fraction * double(sorted.size())));
    // A fraction of 0 would give rank 0 and an index before the first element.
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

LoadReport runLoad(const QuerySettings& settings, QueryNetwork& network, const DcmDataset* identifier) {
    // Sized once and not resized afterwards, because the threads hold references to its elements.
    std::vector<WorkerResult> results(settings.concurrency);
    std::vector<std::thread> threads;
    threads.reserve(settings.concurrency);
    for (uint32_t n = 0; n < settings.concurrency; ++n)
        threads.emplace_back(runWorker, std::cref(settings), std::ref(network), identifier, std::ref(results[n]));
    for (std::thread& thread : threads) thread.join();

    LoadReport report;
    bool timed = false;
    Clock::time_point first, last;
    for (WorkerResult& result : results) {
        // First means the lowest slot, not the earliest in time; the same goes for the bad status
        // below.
        if (!result.failure.ok() && report.failure.ok()) report.failure = result.failure;
        report.finds += result.latencyMs.size();
        report.responses += result.responses;
        if (result.failedFinds > 0 && report.failedFinds == 0) report.firstBadStatus = result.firstBadStatus;
        report.failedFinds += result.failedFinds;
        report.latencyMs.insert(report.latencyMs.end(), result.latencyMs.begin(), result.latencyMs.end());
        // A worker whose association did not open has no times, and its default ones would distort
        // the span.
        if (!result.ran) continue;
        if (!timed || result.start < first) first = result.start;
        if (!timed || result.end > last) last = result.end;
        timed = true;
    }
    // The span runs from the earliest start to the latest end: workers active from 0.0 to 2.0 s
    // and from 0.5 to 3.0 s give 3.0 s, not the sum of 4.5 s.
    if (timed) report.seconds = std::chrono::duration<double>(last - first).count();
    std::sort(report.latencyMs.begin(), report.latencyMs.end());
    return report;
}

std::string loadReportText(const QuerySettings& settings, const LoadReport& report) {
    const char* what = settings.echoOnly ? "echoes" : "finds";
    // Keeps the rates from dividing by zero when no association opened; the time printed is still
    // the report's own 0.000.
    const double seconds = report.seconds > 0 ? report.seconds : 1e-9;
    char text[512];
    int length = std::snprintf(text, sizeof text, "%u associations x %u %s: %llu %s, %llu responses in %.3f s\n",
                               settings.concurrency, settings.repeat, what, (unsigned long long)report.finds, what,
                               (unsigned long long)report.responses, report.seconds);
    length += std::snprintf(text + length, sizeof text - size_t(length), "%.1f %s/s, %.1f responses/s\n",
                            double(report.finds) / seconds, what, double(report.responses) / seconds);
    std::snprintf(text + length, sizeof text - size_t(length), "latency ms: p50 %.3f, p90 %.3f, p99 %.3f\n",
                  percentile(report.latencyMs, 0.50), percentile(report.latencyMs, 0.90),
                  percentile(report.latencyMs, 0.99));
    return text;
}
