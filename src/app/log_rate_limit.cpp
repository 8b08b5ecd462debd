/*
 * Counts error blocks per peer in one-second windows and turns the refused ones into a periodic
 * line on the error console. admit() gets the peer's window from windowOf() and either uses up one
 * of its places or raises the counts that takeReport() later prints and clears. The reporter
 * thread and stop() both go through takeReport(), so no refusal is counted in two reports. The
 * functions at the end own the process-wide limiter; no lock guards that pointer, so starting and
 * stopping it must not overlap with its use.
 */
#include "app/log_rate_limit.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "app/server_settings.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"

namespace {

// 60000 gives "60 s", 1500 gives "1500 ms".
std::string periodText(int64_t periodMs) {
    return periodMs % 1000 == 0 ? std::to_string(periodMs / 1000) + " s" : std::to_string(periodMs) + " ms";
}

// The key holds the address bytes in memory order, as admit() copied them, so copying them back
// works on either byte order.
std::string addressText(uint32_t peer) {
    Ipv4Address address;
    std::memcpy(address.bytes, &peer, 4);
    return dottedAddressText(address);
}

}  // namespace

LogRateLimiter::LogRateLimiter(uint32_t rate, int64_t periodMs) : rate_(rate), periodMs_(periodMs) {}

LogRateLimiter::~LogRateLimiter() { stop(); }

// The caller must hold mutex_. Inserting into the map leaves references to other windows valid;
// only the sweep below ends them.
LogRateLimiter::Window& LogRateLimiter::windowOf(uint32_t peer, int64_t nowMs) {
    const auto found = windows_.find(peer);
    if (found != windows_.end()) return found->second;
    if (windows_.size() >= kMaxPeers) {
        // Erasing loses a window's own leftOut, but leftOut_, topPeer_ and topCount_ already
        // include it.
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (nowMs - it->second.startMs >= kWindowMs)
                it = windows_.erase(it);
            else
                ++it;
        }
    }
    if (windows_.size() >= kMaxPeers) return overflow_;
    Window& window = windows_[peer];
    window.startMs = nowMs;
    return window;
}

bool LogRateLimiter::admit(uint32_t peer, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Window& window = windowOf(peer, nowMs);
    // Restarted in place: leftOut stays, as it belongs to the report period. A window begun at
    // 5000 still counts at 5999 and restarts at 6000.
    if (nowMs - window.startMs >= kWindowMs) {
        window.startMs = nowMs;
        window.blocks = 0;
    }
    if (window.blocks < rate_) {
        ++window.blocks;
        return true;
    }
    ++leftOut_;
    ++window.leftOut;
    // The overflow window mixes addresses, so it cannot name a top peer. On a tie the peer that
    // got there first stays.
    if (&window != &overflow_ && window.leftOut > topCount_) {
        topCount_ = window.leftOut;
        topPeer_ = peer;
    }
    return false;
}

bool LogRateLimiter::admit(const Ipv4Address& peer) {
    uint32_t key;
    std::memcpy(&key, peer.bytes, 4);
    return admit(key, monotonicMilliseconds());
}

std::string LogRateLimiter::takeReport() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (leftOut_ == 0) return {};
    std::string line = std::string(kProgramName) + ": --log-rate: left out the error lines of " +
                       std::to_string(leftOut_) + " failed associations in " + periodText(periodMs_);
    if (topCount_ > 0) line += " (most from " + addressText(topPeer_) + ": " + std::to_string(topCount_) + ")";
    leftOut_ = 0;
    topCount_ = 0;
    overflow_.leftOut = 0;
    // Cleared together with topCount_; otherwise a peer's old refusals would count towards the
    // next period's top.
    for (auto& entry : windows_) entry.second.leftOut = 0;
    return line;
}

size_t LogRateLimiter::peersTracked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_.size();
}

void LogRateLimiter::start() {
    reporter_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            // Fixed before the inner loop, so a spurious wake-up does not lengthen the period.
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs_);
            while (!stopping_ && wake_.wait_until(lock, due) != std::cv_status::timeout) {
            }
            if (stopping_) break;
            // takeReport() locks mutex_ itself, and the mutex is not recursive.
            lock.unlock();
            // Outside the lock: the console may be slow.
            const std::string line = takeReport();
            if (!line.empty()) errorLine(line);
            lock.lock();
        }
    });
}

void LogRateLimiter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lets the destructor follow an explicit stop() without a second join or report.
        if (stopping_) return;
        stopping_ = true;
        wake_.notify_all();
    }
    // Joined without the lock, which the reporter needs to leave its wait. Not joinable when
    // start() never made a thread.
    if (reporter_.joinable()) reporter_.join();
    const std::string line = takeReport();
    if (!line.empty()) errorLine(line);
}

namespace {

// Set before the accept loop, cleared after it.
std::unique_ptr<LogRateLimiter> serverLimiter;

}  // namespace

LogRateLimiter* serverLogRateLimiter() { return serverLimiter.get(); }

void startServerLogRate(uint32_t rate) {
    int64_t periodMs = LogRateLimiter::kDefaultPeriodMs;
    if (const char* text = std::getenv("TASKFIND_LOG_RATE_PERIOD_MS")) {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        // The whole text must be a number from 1 to 86400000 (one day); "500x" or an empty value
        // keeps the default.
        if (end != text && *end == '\0' && value > 0 && value <= 86400000) periodMs = value;
    }
    serverLimiter = std::make_unique<LogRateLimiter>(rate, periodMs);
    try {
        serverLimiter->start();
    } catch (const std::system_error&) {
        // Without the reporter the counts are written at the end only.
        errorMessage("warning: --log-rate reports only at the end: no thread for them");
    }
}

void stopServerLogRate() {
    if (serverLimiter) serverLimiter->stop();
    serverLimiter.reset();
}
