#include "foundation/hangup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/platform_file.h"

namespace {

struct Registry {
    std::mutex mutex;  // guards callbacks and nextId; held during a pass
    std::vector<std::pair<int, std::function<void()>>> callbacks;
    int nextId = 1;
};

// Never destroyed: the hang-up thread may still use it while the process
// exits.
Registry& registry() {
    static Registry* const theRegistry = new Registry;
    return *theRegistry;
}

std::atomic<uint64_t> passes{0};
std::atomic<int> pipeWriteEnd{-1};
std::atomic<bool> stopping{false};
std::mutex startMutex;  // guards started and watcher
bool started = false;
std::thread* watcher = nullptr;  // never destroyed, like the registry

extern "C" void onHangupSignal(int) {
    const int saved = errno;
    const int descriptor = pipeWriteEnd.load();
    if (descriptor >= 0) {
        const char byte = 'h';
        // Non-blocking: a full pipe means a pass is due already.
        [[maybe_unused]] const ssize_t written = write(descriptor, &byte, 1);
    }
    errno = saved;
}

void watch(int readEnd) {
    for (;;) {
        pollfd entry{readEnd, POLLIN, 0};
        if (poll(&entry, 1, -1) < 0) continue;  // EINTR: the signal itself
        char bytes[64];
        // Every hang-up so far is answered by the one pass below.
        while (read(readEnd, bytes, sizeof bytes) > 0) {
        }
        if (stopping.load()) return;
        runHangupCallbacks();
    }
}

}  // namespace

bool startHangupHandling(std::string& problem) {
    std::lock_guard<std::mutex> lock(startMutex);
    if (started) return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        problem = "cannot make the SIGHUP pipe: " + systemErrorText(errno);
        return false;
    }
    pipeWriteEnd.store(ends[1]);
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    // The thread is started with SIGHUP blocked and unblocks it itself, so
    // that no signal is taken before the caller's block is in place.
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &hangup, &previous);
    try {
        const int readEnd = ends[0];
        watcher = new std::thread([readEnd, hangup] {
            pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
            watch(readEnd);
        });
    } catch (const std::system_error& failure) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pipeWriteEnd.store(-1);
        close(ends[0]);
        close(ends[1]);
        problem = std::string("cannot start the SIGHUP thread: ") + failure.what();
        return false;
    }
    struct sigaction action{};
    action.sa_handler = onHangupSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &action, nullptr) != 0) {
        // The thread stays, idle: nothing writes to its pipe.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        problem = "cannot install the SIGHUP handler: " + systemErrorText(errno);
        return false;
    }
    started = true;
    return true;
}

void stopHangupHandling() {
    std::lock_guard<std::mutex> lock(startMutex);
    if (watcher == nullptr || stopping.load()) return;
    stopping.store(true);
    const char byte = 's';
    [[maybe_unused]] const ssize_t written = write(pipeWriteEnd.load(), &byte, 1);
    if (watcher->joinable()) watcher->join();
}

int addHangupCallback(std::function<void()> callback) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int id = r.nextId++;
    r.callbacks.emplace_back(id, std::move(callback));
    return id;
}

void removeHangupCallback(int id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.callbacks.begin(); it != r.callbacks.end(); ++it) {
        if (it->first == id) {
            r.callbacks.erase(it);
            return;
        }
    }
}

void runHangupCallbacks() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& entry : r.callbacks) entry.second();
    }
    passes.fetch_add(1);
}

uint64_t hangupPasses() { return passes.load(); }
