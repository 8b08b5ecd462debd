// --log-rate: the error blocks of failed associations are written for at
// most `rate` associations a second per peer address; the others are
// counted, and one line a period (a minute) tells how many were left out.
//
// An association's error block is everything it writes from its first error
// line to its end (ConsoleErrorGate, foundation/console.h): admit() is asked
// then, and the block is written or left out whole.
//
// Each address has a window of one second, opened by the first block in it,
// that holds `rate` blocks; a block past them is left out. A hostile client
// can use many addresses, so the table of windows is bounded (kMaxPeers):
// when it is full, the windows that have ended are dropped (they hold
// nothing an admission needs); when every one is still open, a newcomer
// shares one overflow window with every other address beyond the table. The
// table so stays within its bound, and the output within (kMaxPeers + 1) ×
// rate blocks a second.
//
// The report: after each period in which blocks were left out, one line for
// all addresses, with the address that had the most:
//   taskfind: --log-rate: left out the error lines of 120 failed
//   associations in 60 s (most from 10.0.0.7: 118)
// (one line). The reporter thread writes it; stop() writes the last one.
//
// Threads: admit() and takeReport() may be called from any thread; all the
// state is guarded by the limiter's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "foundation/platform_socket.h"

class LogRateLimiter {
public:
    static constexpr size_t kMaxPeers = 4096;
    static constexpr int64_t kWindowMs = 1000;
    static constexpr int64_t kDefaultPeriodMs = 60000;

    LogRateLimiter(uint32_t rate, int64_t periodMs);
    ~LogRateLimiter();  // stop()
    LogRateLimiter(const LogRateLimiter&) = delete;
    LogRateLimiter& operator=(const LogRateLimiter&) = delete;

    // True when the error block of an association from peer may be written
    // at nowMs (monotonic); false counts it as left out.
    bool admit(uint32_t peer, int64_t nowMs);
    bool admit(const Ipv4Address& peer);
    // The report line for what was left out since the last one, which
    // starts a new count; empty when nothing was.
    std::string takeReport();
    // Addresses with a window in the table.
    size_t peersTracked() const;

    // Starts the reporter thread: a report every period.
    void start();
    // Ends it and writes the last report.
    void stop();

private:
    struct Window {
        int64_t startMs = 0;
        uint32_t blocks = 0;
        uint64_t leftOut = 0;  // in this period
    };
    Window& windowOf(uint32_t peer, int64_t nowMs);

    const uint32_t rate_;
    const int64_t periodMs_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::unordered_map<uint32_t, Window> windows_;
    Window overflow_;
    uint64_t leftOut_ = 0;  // in this period, over all addresses
    uint32_t topPeer_ = 0;
    uint64_t topCount_ = 0;
    bool stopping_ = false;
    std::thread reporter_;
};

// The server's limiter while --log-rate is in force, else null. Started
// before the accept loop and stopped after it.
LogRateLimiter* serverLogRateLimiter();
// The period is a minute; the environment variable
// TASKFIND_LOG_RATE_PERIOD_MS (milliseconds, for tests) sets another.
void startServerLogRate(uint32_t rate);
void stopServerLogRate();
