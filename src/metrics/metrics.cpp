/*
 * Keeps the program's counters, gauges and histogram in one Prometheus registry and writes them
 * out as text. The count and set functions reach their series through families(), which registers
 * the server's families on first use and then hands out the same references. Label values known
 * only at run time, such as a status, are looked up in their family at each call. metricsText()
 * collects whatever the registry holds at that moment, including families registered elsewhere
 * through metricsRegistry().
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>

#include <cstdio>
#include <sstream>

#include "metrics/metrics_registry.h"

// Made at the first call, so code that runs during static initialisation can use it too; the
// language makes that first call thread-safe.
prometheus::Registry& metricsRegistry() {
    static prometheus::Registry registry;
    return registry;
}

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The server's families and the series without variable labels, made once.
struct ServerFamilies {
    // References into the registry, which owns the families and their series and lives until the
    // program ends. Whole families are kept where a label varies, single series where the labels
    // are fixed.
    Family<Counter>& associations;
    Gauge& associationsActive;
    Counter& accepted;
    Counter& refused;
    Counter& aborted;
    Counter& timedOut;
    Family<Counter>& finds;
    Histogram& findDuration;
    Counter& findResponses;
    Counter& entriesRead;
    Counter& entryReadErrors;
    Gauge& cacheEntries;
    Gauge& cacheBytes;
    Counter& cacheHits;
    Counter& cacheMisses;
    Counter& tlsFailures;
    Counter& storeErrors;
    Family<Counter>& mpps;
    Counter& auditDropped;

    static ServerFamilies make(prometheus::Registry& r) {
        auto& associations = prometheus::BuildCounter()
                                 .Name("taskfind_associations_total")
                                 .Help("DICOM associations and connections by outcome")
                                 .Register(r);
        auto& active = prometheus::BuildGauge()
                           .Name("taskfind_associations_active")
                           .Help("DICOM associations being served")
                           .Register(r);
        auto& finds = prometheus::BuildCounter()
                          .Name("taskfind_finds_total")
                          .Help("C-FIND requests answered, by final status")
                          .Register(r);
        auto& duration = prometheus::BuildHistogram()
                             .Name("taskfind_find_duration_seconds")
                             .Help("Time from a C-FIND request to its final response")
                             .Register(r);
        // A series without labels is added at once, so it is exported as 0 before anything has
        // been counted.
        auto counter = [&r](const char* name, const char* help) -> Counter& {
            return prometheus::BuildCounter().Name(name).Help(help).Register(r).Add({});
        };
        auto gauge = [&r](const char* name, const char* help) -> Gauge& {
            return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
        };
        auto& mpps = prometheus::BuildCounter()
                         .Name("taskfind_mpps_operations_total")
                         .Help("MPPS N-CREATE and N-SET requests, by status")
                         .Register(r);
        // The values are matched to the members by position. Many neighbours have the same type,
        // so a swapped pair would compile and count under the wrong name: change both lists
        // together.
        return ServerFamilies{
            associations,
            active.Add({}),
            associations.Add({{"outcome", "accepted"}}),
            associations.Add({{"outcome", "refused"}}),
            associations.Add({{"outcome", "aborted"}}),
            associations.Add({{"outcome", "timed_out"}}),
            finds,
            duration.Add({}, Histogram::BucketBoundaries{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                          1, 2.5, 5, 10}),
            counter("taskfind_find_responses_total", "C-FIND responses sent, pending and final"),
            counter("taskfind_entries_read_total", "Worklist entries read for finds"),
            counter("taskfind_entry_read_errors_total", "Worklist entries that could not be read or decoded"),
            gauge("taskfind_cache_entries", "Worklist entries kept by the find cache"),
            gauge("taskfind_cache_bytes", "Bytes kept by the find cache"),
            counter("taskfind_cache_hits_total", "Entries a find took from the cache"),
            counter("taskfind_cache_misses_total", "Entries a find had to read although the cache was on"),
            counter("taskfind_tls_handshake_failures_total", "TLS handshakes that failed"),
            counter("taskfind_store_errors_total", "Entry store calls that failed for the store's own reasons"),
            mpps,
            counter("taskfind_audit_events_dropped_total", "Audit events that were not sent"),
        };
    }
};

// Registration happens once; later calls return the same object and cost no lookup by name.
ServerFamilies& families() {
    static ServerFamilies made = ServerFamilies::make(metricsRegistry());
    return made;
}

}  // namespace

// Four upper-case hex digits with leading zeros: 0 gives "0000", 0xFF00 gives "FF00".
std::string statusLabel(uint16_t status) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(status));
    return text;
}

// `reason` is used for Rejected only and must not be null there, since it becomes a string.
void countAssociation(AssociationOutcome outcome, const char* reason) {
    ServerFamilies& f = families();
    switch (outcome) {
        case AssociationOutcome::Accepted: f.accepted.Increment(); break;
        case AssociationOutcome::Refused: f.refused.Increment(); break;
        case AssociationOutcome::Aborted: f.aborted.Increment(); break;
        case AssociationOutcome::TimedOut: f.timedOut.Increment(); break;
        case AssociationOutcome::Rejected:
            // Add() returns the existing series when the labels are the same. Each new reason
            // makes another series that stays, so reasons should come from a small fixed set.
            f.associations.Add({{"outcome", "rejected"}, {"reason", reason}}).Increment();
            break;
    }
}

// Each start needs exactly one associationEnded(), on error paths too, or the gauge drifts.
void associationStarted() { families().associationsActive.Increment(); }
void associationEnded() { families().associationsActive.Decrement(); }

// One call per finished find: it feeds both the count by status and the duration, which must be in
// seconds to fit the buckets.
void countFind(uint16_t finalStatus, double seconds) {
    ServerFamilies& f = families();
    f.finds.Add({{"status", statusLabel(finalStatus)}}).Increment();
    f.findDuration.Observe(seconds);
}

void countFindResponse() { families().findResponses.Increment(); }

void countEntryRead(size_t count) {
    if (count > 0) families().entriesRead.Increment(double(count));
}
void countEntryReadError() { families().entryReadErrors.Increment(); }

// Takes the current totals, not the change since the last call.
void setCacheSize(size_t entries, size_t bytes) {
    ServerFamilies& f = families();
    f.cacheEntries.Set(double(entries));
    f.cacheBytes.Set(double(bytes));
}

// `count` lookups with the same result are added in one step; 0 does nothing.
void countCacheLookup(bool hit, size_t count) {
    if (count > 0) (hit ? families().cacheHits : families().cacheMisses).Increment(double(count));
}

void countTlsHandshakeFailure() { families().tlsFailures.Increment(); }
void countStoreError() { families().storeErrors.Increment(); }

void countMppsOperation(const char* operation, uint16_t status) {
    families().mpps.Add({{"operation", operation}, {"status", statusLabel(status)}}).Increment();
}

void countAuditEventDropped() { families().auditDropped.Increment(); }

// Makes the server's series appear in the output before their first event. A program that never
// calls this or a counting function does not export them.
void registerServerMetrics() { (void)families(); }

// Does not go through families(), so it can be used without registering the server's series. The
// information is in the labels; another program or version adds a second series beside the first.
void setBuildInfo(const std::string& program, const std::string& version) {
    static Family<Gauge>& build = prometheus::BuildGauge()
                                      .Name("taskfind_build_info")
                                      .Help("The program and its version; always 1")
                                      .Register(metricsRegistry());
    build.Add({{"program", program}, {"version", version}}).Set(1);
}

std::string metricsText() {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, metricsRegistry().Collect());
    return out.str();
}
