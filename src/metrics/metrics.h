// The process's metrics: counters, gauges and histograms that the server
// core moves as it works and the HTTP side (/metrics) serves in the
// Prometheus text format.
//
// The functions below are the server's own metrics (taskfind_*); a
// companion program adds its families to the same registry
// (metrics_registry.h) and is served the same way. Counting costs an
// atomic add or two, so it runs whether or not anything serves the
// metrics; nothing is printed and nothing about the DICOM side changes.
//
// Threads: every function may be called from any thread at any time. The
// registry and its families are guarded by their own mutexes (a family's
// labelled series is looked up under it), the values are atomics; the
// families are made once, on first use, under the static initialisation
// guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How an association or a connection on the DICOM port went. Accepted
// counts acknowledgements; Aborted and TimedOut count accepted
// associations that ended so; Rejected counts A-ASSOCIATE-RJ (by reason);
// Refused counts connections closed without an association (over the
// connection cap, closed before a request or without one in time).
enum class AssociationOutcome { Accepted, Rejected, Refused, Aborted, TimedOut };

// taskfind_associations_total{outcome, reason}; reason only for Rejected.
void countAssociation(AssociationOutcome outcome, const char* reason = "");
// taskfind_associations_active: one more / one fewer being served.
void associationStarted();
void associationEnded();

// A finished C-FIND: taskfind_finds_total{status} by its final status
// ("0000", "FE00", "A700", ...) and taskfind_find_duration_seconds.
void countFind(uint16_t finalStatus, double seconds);
// taskfind_find_responses_total: every C-FIND response sent, pending and
// final.
void countFindResponse();

// taskfind_entries_read_total: a worklist entry read and decoded for a find
// (once per entry and find; one the cache held is a hit instead). A scan
// counts its entries once at its end: one shared increment per find, not
// one per entry on the cache line every association's scan writes.
void countEntryRead(size_t count = 1);
// taskfind_entry_read_errors_total: one that could not be read or decoded.
void countEntryReadError();

// The find cache: taskfind_cache_entries and taskfind_cache_bytes as kept
// now; taskfind_cache_hits_total / _misses_total per entry looked up.
void setCacheSize(size_t entries, size_t bytes);
void countCacheLookup(bool hit, size_t count = 1);

// taskfind_tls_handshake_failures_total (DICOM and HTTP ports alike).
void countTlsHandshakeFailure();
// taskfind_store_errors_total: a store call that failed for the store's
// own reasons (not a missing entry or a refused one).
void countStoreError();
// taskfind_mpps_operations_total{operation, status}: an N-CREATE or
// N-SET ("create", "set") answered with status ("0000", "0110", ...).
void countMppsOperation(const char* operation, uint16_t status);
// taskfind_audit_events_dropped_total: an audit event that was not sent (its
// queue full, or its collector unreachable until the program ended).
void countAuditEventDropped();

// Makes the server's families now (at zero), so that a scrape sees all of
// them before anything was counted; the server calls it at start-up.
void registerServerMetrics();

// taskfind_build_info{program, version} 1; set once at start-up. The
// version is the revision text's version ("3.5.1").
void setBuildInfo(const std::string& program, const std::string& version);

// Every family of the registry in the Prometheus text format (0.0.4).
std::string metricsText();

// "0000".."FFFF": a status as the labels spell it.
std::string statusLabel(uint16_t status);
