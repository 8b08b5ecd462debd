// The audit trail: audit events handed over by any thread, sent to their
// destinations by a thread of their own, so that a slow or absent
// collector never holds an association, a find or a write.
//
// AuditTrail is one destination with its bounded queue and sender thread.
// post() only moves the event into the queue (under the trail's mutex);
// the sender makes the XML and the syslog frame and sends it. When the
// queue is full the event is dropped and counted; the first drop of a run
// writes one warning line, the next run (after the queue has emptied)
// another. A stream destination whose send fails is retried after a pause
// that doubles up to a limit, holding the event; events meanwhile queue up
// (and drop once the queue is full). A file is synced at most a second
// after a write, and reopened on request (log rotation).
//
// The process's audit log (the free functions below) is the trails the
// command line asked for: --audit-syslog and --audit-file, each its own
// trail so that one destination's outage leaves the other unaffected. It
// is started once before the program's threads and stopped after them;
// audit() and the counters may then be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/audit_destination.h"
#include "net/audit_message.h"

class CommandLine;
class ConsoleApplication;

struct AuditTrailOptions {
    size_t capacity = 4096;       // events queued at most
    int64_t syncIntervalMs = 1000;
    int64_t firstRetryMs = 200;   // pause after the first failed send
    int64_t longestRetryMs = 10000;
};

// What a frame's header and the XML take from the process.
struct AuditIdentity {
    AuditSource source;
    std::string procId;
};

class AuditTrail {
public:
    AuditTrail(std::unique_ptr<AuditDestination> destination, AuditIdentity identity,
               AuditTrailOptions options = AuditTrailOptions());
    ~AuditTrail();  // stop(0)
    AuditTrail(const AuditTrail&) = delete;
    AuditTrail& operator=(const AuditTrail&) = delete;

    // Queues the event (its time set now when it has none); false when it
    // was dropped, the queue being full or the trail stopped.
    bool post(AuditEvent event);
    // Sends what is queued for at most flushMs, then ends the sender (a send
    // still blocked then is cut short). Later posts are dropped.
    void stop(int64_t flushMs);
    // The file is reopened before the next write.
    void reopen();

    uint64_t dropped() const;
    uint64_t sent() const;
    std::string description() const { return description_; }

private:
    void run();
    void warn(const std::string& text) const;
    // Waits (lock held) until the stop's deadline or `until`; false once the
    // stop's deadline has passed.
    bool pause(std::unique_lock<std::mutex>& lock, int64_t untilMs);

    std::unique_ptr<AuditDestination> destination_;
    const AuditIdentity identity_;
    const AuditTrailOptions options_;
    const std::string description_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::deque<AuditEvent> queue_;
    bool stopping_ = false;
    int64_t deadlineMs_ = 0;  // of the stop, on the monotonic clock
    bool reopen_ = false;
    bool overflowing_ = false;
    uint64_t dropped_ = 0;
    uint64_t sent_ = 0;
    std::thread sender_;
};

// ---- The process's audit log.

struct AuditSettings {
    std::string syslogUrl;  // --audit-syslog
    std::string filePath;   // --audit-file
    std::string tlsCaFile;  // --audit-tls-ca
    AuditUrl url;           // syslogUrl parsed
    bool enabled() const { return !syslogUrl.empty() || !filePath.empty(); }
};

// The "audit options:" group; its column widths are the caller's.
void defineAuditOptions(CommandLine& cmd, int longColumns, int shortColumns);
// Reads and checks the options; a bad value ends the program through app.
void evaluateAuditOptions(ConsoleApplication& app, CommandLine& cmd, AuditSettings& settings);

// Starts the trails the settings ask for (none: auditing stays off), with
// programName as APP-NAME and the application's UserID. False with the
// reason when the file cannot be opened or the TLS set-up fails.
bool startAudit(const AuditSettings& settings, const std::string& programName, std::string& problem,
                AuditTrailOptions options = AuditTrailOptions());
// Sends what is queued for at most flushMs and ends auditing.
void stopAudit(int64_t flushMs);

bool auditing();
// Queues the event on every trail; nothing when auditing is off.
void audit(AuditEvent event);
// The Procedure Record of a change to an entry or a performed procedure
// step, when auditing is on. For MPPS: action 'C' for an N-CREATE, 'U' for
// an N-SET, mppsUid the step's SOP Instance UID, byAeTitle and byAddress
// the modality, the patient and accession number as the step names them,
// the outcome 8 with a description for a refused request.
void auditProcedureRecord(const AuditRecord& record);
// Events dropped so far (queues full), over all trails.
uint64_t auditEventsDropped();
// Reopens the audit file (after log rotation). With an audit file,
// startAudit registers it as a SIGHUP callback (foundation/hangup.h, and
// starts the hang-up handling should the program not have done so), and
// stopAudit removes it; each trail's sender reopens before its next write.
void reopenAuditFile();

// The login name the process runs as ("uid 1000" when it has none).
std::string processUserName();
