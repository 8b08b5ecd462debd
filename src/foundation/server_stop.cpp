#include "foundation/server_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "foundation/platform_file.h"
#include "foundation/platform_socket.h"
#include "foundation/sync.h"

namespace {

std::atomic<bool> stopping{false};
std::atomic<int> stopWriteEnd{-1};
std::atomic<int> stopReadEnd{-1};
Mutex installMutex;

void markStop() {
    stopping.store(true);
    // Receives blocked now (the accept loop's own association, with one at
    // a time) must end too; the interrupted call then sees the flag.
    cancelSocketReceives();
    const int descriptor = stopWriteEnd.load();
    if (descriptor >= 0) {
        const char byte = 's';
        // Non-blocking: a full pipe is readable already.
        [[maybe_unused]] ssize_t written = write(descriptor, &byte, 1);
    }
}

extern "C" void onStopSignal(int) {
    const int saved = errno;
    markStop();
    errno = saved;
}

}  // namespace

bool installStopHandlers() {
    MutexGuard guard(installMutex);
    if (stopReadEnd.load() >= 0) return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    if (!prepareSocketWake()) return false;
    stopWriteEnd.store(ends[1]);
    stopReadEnd.store(ends[0]);
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // No restart: a receive the signal interrupts must return and see the
    // stop (every other call here retries on EINTR).
    action.sa_flags = 0;
    const bool installed = sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
    if (stopping.load()) markStop();  // asked for before the pipe existed
    return installed;
}

bool serverStopping() { return stopping.load(); }

void requestServerStop() { markStop(); }

int serverStopDescriptor() { return stopReadEnd.load(); }

void sleepUnlessStopping(unsigned seconds) {
    const int descriptor = stopReadEnd.load();
    if (descriptor < 0) {
        sleepSeconds(seconds);
        return;
    }
    const long long deadline = monotonicMilliseconds() + (long long)seconds * 1000;
    for (;;) {
        if (stopping.load()) return;
        const long long left = deadline - monotonicMilliseconds();
        if (left <= 0) return;
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = poll(&entry, 1, left > 0x7fffffff ? 0x7fffffff : int(left));
        if (ready > 0) return;
    }
}

StopSignalsBlocked::StopSignalsBlocked() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
