/*
 * Queues audit events and sends them from a separate thread per trail, so that a slow collector
 * does not hold up the callers. audit() gives an event to the post() of each trail that
 * startAudit() made; run() takes events off the queue in order, makes XML and frame, and sends,
 * retrying where the destination allows it. mutex_ guards the queue, counters and flags and is
 * released around calls to the destination and console lines, while wake_ signals new events, a
 * reopen or a stop. The list of trails has no lock, so starting and stopping must not overlap with
 * auditing.
 */
#include "net/audit_trail.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "foundation/command_line.h"
#include "foundation/console.h"
#include "foundation/console_application.h"
#include "foundation/hangup.h"
#include "foundation/platform_file.h"
#include "metrics/metrics.h"

// The sender starts in the body, after the members it uses are initialized. The description is
// copied before that, so post() can name the destination without calling into an object that
// belongs to the sender thread.
AuditTrail::AuditTrail(std::unique_ptr<AuditDestination> destination, AuditIdentity identity,
                       AuditTrailOptions options)
    : destination_(std::move(destination)),
      identity_(std::move(identity)),
      options_(options),
      description_(destination_->description()) {
    sender_ = std::thread([this] { run(); });
}

// With no time allowed, what is still queued is dropped and counted. After an earlier stop() the
// sender is already joined and nothing is left to do.
AuditTrail::~AuditTrail() { stop(0); }

bool AuditTrail::post(AuditEvent event) {
    // Stamped on the caller's thread, because the event may wait in the queue or through an outage
    // long after it happened. run() relies on the time being set when it makes the frame.
    if (event.time.empty()) event.time = auditTimestamp(auditNowMilliseconds());
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The event being sent has already left the queue, so with a capacity of 100 up to 101
        // events can be pending.
        if (!stopping_ && queue_.size() < options_.capacity) {
            queue_.push_back(std::move(event));
            wake_.notify_one();
            return true;
        }
        ++dropped_;
        countAuditEventDropped();
        // Warns once per overflow: the first refused event sets overflowing_, and run() clears it
        // when it finds the queue empty. Events refused after a stop are counted without a
        // warning.
        firstDrop = !stopping_ && !overflowing_;
        if (!stopping_) overflowing_ = true;
    }
    // Outside the lock: the console may be slow too.
    if (firstDrop) warn("audit queue for " + description_ + " full: dropping audit events until it empties");
    return false;
}

void AuditTrail::stop(int64_t flushMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first call fixes the deadline; a later one, the destructor's included, does not move
        // it.
        if (!stopping_) {
            stopping_ = true;
            deadlineMs_ = monotonicMilliseconds() + flushMs;
        }
        wake_.notify_all();
    }
    if (!sender_.joinable()) return;
    // The sender keeps to the deadline between sends; a send blocked on a
    // collector that stopped reading is cut short once it has passed.
    std::atomic<bool> joined{false};
    std::thread watchdog([this, &joined] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!joined.load()) {
            if (monotonicMilliseconds() >= deadlineMs_) {
                // The sender needs the mutex to go on once its send fails, so it is not held here.
                // The call repeats about every 20 ms until the join, which also covers a send that
                // had not yet begun at an earlier interrupt().
                lock.unlock();
                destination_->interrupt();
                lock.lock();
            }
            wake_.wait_for(lock, std::chrono::milliseconds(20));
        }
    });
    sender_.join();
    joined.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
        // What the deadline left unsent is lost: counted as dropped.
        for (size_t i = 0; i < queue_.size(); ++i) countAuditEventDropped();
        // An event the sender had in hand is not in the queue any more; run() has counted it as
        // sent or dropped itself.
        dropped_ += queue_.size();
        queue_.clear();
    }
    // The watchdog holds a reference to the local joined, so it has to end before this function
    // returns.
    watchdog.join();
    std::string problem;
    // Safe to touch the destination from this thread only now that the sender is gone. run()
    // returns without a last sync, so this one covers what it wrote since the previous.
    if (!destination_->sync(problem)) warn(problem);
}

void AuditTrail::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a flag, as the destination belongs to the sender thread, which acts on it before taking
    // the next event. Several calls before that lead to one reopen, and a send being retried
    // finishes first.
    reopen_ = true;
    wake_.notify_all();
}

uint64_t AuditTrail::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

uint64_t AuditTrail::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void AuditTrail::warn(const std::string& text) const { errorLine(identity_.source.programName + ": " + text); }

// Waits until untilMs with the mutex held by the caller, and returns false once a stop's deadline
// has passed. Each wakeup, such as a new event, recomputes the end: a wait until 5000 that meets a
// stop with deadline 3000 ends at 3000 with false. During a stop with time left it still returns
// true, so retries go on.
bool AuditTrail::pause(std::unique_lock<std::mutex>& lock, int64_t untilMs) {
    for (;;) {
        const int64_t now = monotonicMilliseconds();
        if (stopping_ && now >= deadlineMs_) return false;
        const int64_t end = stopping_ && deadlineMs_ < untilMs ? deadlineMs_ : untilMs;
        if (now >= end) return true;
        wake_.wait_for(lock, std::chrono::milliseconds(end - now));
    }
}

void AuditTrail::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool unsynced = false;
    int64_t lastSyncMs = monotonicMilliseconds();
    bool failing = false;
    std::string problem;
    for (;;) {
        // Comes first in each round, so a reopen takes effect before the next event is written.
        // The loop then starts over, because the state may have changed while the lock was
        // released.
        if (reopen_) {
            reopen_ = false;
            lock.unlock();
            if (!destination_->reopen(problem)) warn(problem);
            lock.lock();
            continue;
        }
        if (queue_.empty()) {
            overflowing_ = false;
            if (stopping_) return;
            if (unsynced) {
                // Syncs only when the queue is empty, at intervals of at least syncIntervalMs, so
                // a burst costs one sync and not one per event. If the last sync is already older
                // than that, the first idle moment syncs at once.
                const int64_t due = lastSyncMs + options_.syncIntervalMs;
                if (monotonicMilliseconds() >= due) {
                    lock.unlock();
                    if (!destination_->sync(problem)) warn(problem);
                    lock.lock();
                    unsynced = false;
                    lastSyncMs = monotonicMilliseconds();
                } else {
                    wake_.wait_for(lock, std::chrono::milliseconds(due - monotonicMilliseconds()));
                }
                continue;
            }
            wake_.wait(lock);
            continue;
        }
        // Leaves the remaining events in the queue, where stop() counts them as dropped.
        if (stopping_ && monotonicMilliseconds() >= deadlineMs_) return;
        AuditEvent event = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();

        const std::string xml = auditMessageXml(event, identity_.source);
        const std::string frame =
            syslogFrame(event.isSecurityAlert() ? kAuditSeverityWarning : kAuditSeverityNotice, event.time,
                        identity_.source.hostName, identity_.source.programName, identity_.procId, xml);
        int64_t retryMs = options_.firstRetryMs;
        bool delivered = false;
        for (;;) {
            if (destination_->send(frame, problem)) {
                delivered = true;
                break;
            }
            // One line when an outage starts, one when it ends.
            if (!failing) warn("audit: " + problem + (destination_->retries() ? "; retrying" : ""));
            failing = true;
            // Without retries the event is given up and counted below. failing stays set, so
            // further failures are silent until a send succeeds.
            if (!destination_->retries()) break;
            lock.lock();
            const bool goOn = pause(lock, monotonicMilliseconds() + retryMs);
            lock.unlock();
            if (!goOn) break;
            // Doubles the wait up to the limit: with 1000 and 5000 as first and longest, the waits
            // are 1000, 2000, 4000, 5000 and then 5000 each time. Each event starts again from the
            // first.
            retryMs = retryMs * 2 < options_.longestRetryMs ? retryMs * 2 : options_.longestRetryMs;
        }
        if (delivered && failing) {
            warn("audit: " + description_ + " reachable again");
            failing = false;
        }
        lock.lock();
        if (delivered) {
            ++sent_;
            unsynced = true;
        } else {
            ++dropped_;
            countAuditEventDropped();
        }
    }
}

// ---- The process's audit log.

namespace {

// Set by startAudit before the program's threads, cleared by stopAudit
// after them; the trails guard themselves.
std::vector<std::unique_ptr<AuditTrail>> auditTrails;
// The SIGHUP callback that reopens them (0: none).
int hangupCallback = 0;

constexpr const char kSyslogOption[] = "--audit-syslog";
constexpr const char kFileOption[] = "--audit-file";
constexpr const char kTlsCaOption[] = "--audit-tls-ca";

std::string hostNameText() {
    char name[256] = {};
    // The buffer is zeroed and its last byte withheld from the call, so the name is terminated
    // even if gethostname() cuts it short.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace

void defineAuditOptions(CommandLine& cmd, int longColumns, int shortColumns) {
    cmd.addGroup("audit options:", longColumns, shortColumns);
    cmd.addOption(kSyslogOption, 1, "[u]rl: string",
                  "send audit messages to syslog collector u:\nudp://host[:port], tcp://host[:port] or\n"
                  "tls://host[:port]");
    cmd.addOption(kFileOption, 1, "[f]ile: string", "append audit messages to f, one per line\n(reopened on SIGHUP)");
    cmd.addOption(kTlsCaOption, 1, "[f]ile: string",
                  "CA certificates (PEM) the tls:// collector's\ncertificate must chain to");
}

void evaluateAuditOptions(ConsoleApplication& app, CommandLine& cmd, AuditSettings& settings) {
    if (cmd.findOption(kSyslogOption)) {
        app.checkText(cmd.getValue(settings.syslogUrl));
        std::string problem;
        if (!parseAuditUrl(settings.syslogUrl, settings.url, problem))
            app.printError(CommandLine::invalidValueMessage(kSyslogOption, settings.syslogUrl) +
                           ": udp://, tcp:// or tls://host[:port]");
    }
    if (cmd.findOption(kFileOption)) app.checkText(cmd.getValue(settings.filePath));
    // Has to follow the parsing of --audit-syslog, because the check reads the URL's kind.
    if (cmd.findOption(kTlsCaOption)) {
        app.checkText(cmd.getValue(settings.tlsCaFile));
        if (settings.syslogUrl.empty() || settings.url.kind != AuditUrl::Kind::Tls)
            app.printError("--audit-tls-ca needs --audit-syslog tls://...");
    }
}

bool startAudit(const AuditSettings& settings, const std::string& programName, std::string& problem,
                AuditTrailOptions options) {
    AuditIdentity identity;
    identity.source.hostName = hostNameText();
    identity.source.sourceId = identity.source.hostName;
    identity.source.programName = programName;
    identity.procId = std::to_string(getpid());
    // Collected locally and published only when all destinations exist. On a failure the trails
    // made so far are stopped as this vector goes away, and auditTrails is left as it was.
    std::vector<std::unique_ptr<AuditTrail>> trails;
    if (!settings.filePath.empty()) {
        std::unique_ptr<AuditDestination> file;
        if (!makeFileDestination(settings.filePath, file, problem)) return false;
        trails.push_back(std::make_unique<AuditTrail>(std::move(file), identity, options));
    }
    if (!settings.syslogUrl.empty()) {
        // Stays null for UDP and TCP, which need no context.
        std::shared_ptr<const TlsContext> tls;
        if (settings.url.kind == AuditUrl::Kind::Tls) {
            TlsSettings tlsSettings;
            tlsSettings.caFile = settings.tlsCaFile;
            const Condition made = TlsContext::create(TlsRole::Client, tlsSettings, &tls);
            if (made.bad()) {
                problem = made.text();
                return false;
            }
        }
        trails.push_back(
            std::make_unique<AuditTrail>(makeSyslogDestination(settings.url, std::move(tls)), identity, options));
    }
    auditTrails = std::move(trails);
    // Registered after auditTrails is set, since the callback walks that list. A failure here only
    // costs the reopening, so auditing starts all the same.
    if (!settings.filePath.empty()) {
        // The program normally started the handling already, before its
        // threads; this keeps the promise for one that did not.
        std::string hangupProblem;
        if (startHangupHandling(hangupProblem))
            hangupCallback = addHangupCallback(reopenAuditFile);
        else
            errorLine(programName + ": warning: SIGHUP will not reopen the audit file: " + hangupProblem);
    }
    return true;
}

void stopAudit(int64_t flushMs) {
    // Removed before the list is cleared, because reopenAuditFile() walks it without a lock.
    if (hangupCallback != 0) removeHangupCallback(hangupCallback);
    hangupCallback = 0;
    // One deadline for all: the senders run side by side meanwhile.
    const int64_t deadline = monotonicMilliseconds() + flushMs;
    for (auto& trail : auditTrails) {
        // Each trail gets what the ones before it left: of 2000 ms, a first stop that takes 1500
        // leaves 500 for the second, and an overrun leaves 0.
        const int64_t left = deadline - monotonicMilliseconds();
        trail->stop(left > 0 ? left : 0);
    }
    auditTrails.clear();
}

bool auditing() { return !auditTrails.empty(); }

// All trails but the last get a copy and the last takes the event itself, so a single trail costs
// no copy. If the time is empty, each post() stamps its own copy.
void audit(AuditEvent event) {
    // A drop is counted by the trail.
    for (size_t i = 0; i + 1 < auditTrails.size(); ++i) (void)auditTrails[i]->post(event);
    if (!auditTrails.empty()) (void)auditTrails.back()->post(std::move(event));
}

void auditProcedureRecord(const AuditRecord& record) {
    // Asks first, so that no event is built when auditing is off.
    if (auditing()) audit(procedureRecordEvent(record));
}

// Sums over the current trails, so it gives 0 again once stopAudit() has cleared them.
uint64_t auditEventsDropped() {
    uint64_t dropped = 0;
    for (auto& trail : auditTrails) dropped += trail->dropped();
    return dropped;
}

void reopenAuditFile() {
    for (auto& trail : auditTrails) trail->reopen();
}

std::string processUserName() {
    // The effective user, whose rights the process runs with. The entry's strings live in buffer,
    // so the name is copied into the result before buffer goes away. A failed lookup or an empty
    // name gives, for user 1234, "uid 1234".
    const uid_t uid = geteuid();
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0')
        return found->pw_name;
    return "uid " + std::to_string(uid);
}
