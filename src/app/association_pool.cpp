#include "app/association_pool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "foundation/server_stop.h"
#include "foundation/platform_file.h"
#include "foundation/platform_socket.h"

AssociationPool::AssociationPool(unsigned limit, Work work)
    : limit_(limit < 1 ? 1 : limit), pendingCap_(pendingCap(limit_)), work_(std::move(work)) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = ends[0];
        wakeWrite_ = ends[1];
    }
}

AssociationPool::~AssociationPool() {
    stopAll(0x7fffffff);
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

size_t AssociationPool::count(Phase phase) {
    size_t n = 0;
    for (const Worker& worker : workers_)
        if (!worker.done && worker.phase == phase) ++n;
    return n;
}

size_t AssociationPool::serving() {
    MutexGuard guard(mutex_);
    return count(Phase::Serving);
}

void AssociationPool::leavePending(Worker& worker, Phase next) {
    if (worker.watch >= 0) close(worker.watch);
    worker.watch = -1;
    worker.phase = next;
}

bool AssociationPool::claim(Worker* worker) {
    MutexGuard guard(mutex_);
    // A connection cut meanwhile has lost its request with its socket.
    if (worker->phase != Phase::Pending) return false;
    const bool slot = count(Phase::Serving) < limit_;
    leavePending(*worker, slot ? Phase::Serving : Phase::Leaving);
    return slot;
}

bool AssociationPool::acceptable(long long* retryMs) {
    *retryMs = -1;
    MutexGuard guard(mutex_);
    // Threads that are leaving end soon (a cut read fails at once, a refusal
    // is one write), but a flood may outpace them.
    if (count(Phase::Leaving) >= pendingCap_) return false;
    if (count(Phase::Pending) < pendingCap_) return true;
    for (const Worker& oldest : workers_) {
        if (oldest.done || oldest.phase != Phase::Pending) continue;
        const long long age = monotonicMilliseconds() - oldest.startedMs;
        if (age >= kPendingGraceMs) return true;
        *retryMs = kPendingGraceMs - age;
        return false;
    }
    return true;
}

bool AssociationPool::start(DulIncomingConnection& connection, bool* cut, Ipv4Address* cutPeer) {
    MutexGuard guard(mutex_);
    if (cut != nullptr) *cut = false;
    if (count(Phase::Pending) >= pendingCap_) {
        for (Worker& oldest : workers_) {
            if (oldest.done || oldest.phase != Phase::Pending) continue;
            if (oldest.watch >= 0) shutdown(oldest.watch, SHUT_RDWR);
            leavePending(oldest, Phase::Leaving);
            if (cut != nullptr) *cut = true;
            if (cutPeer != nullptr) *cutPeer = oldest.peer;
            break;
        }
    }

    workers_.emplace_back();
    Worker* worker = &workers_.back();
    worker->watch = fcntl(connection.socket, F_DUPFD_CLOEXEC, 0);
    worker->peer = connection.peer;
    worker->startedMs = monotonicMilliseconds();
    const unsigned number = nextNumber_++;
    // The thread owns the connection from here on.
    auto owned = std::make_shared<DulIncomingConnection>(std::move(connection));

    // Stop signals belong to the accept loop's thread: a worker inherits a
    // mask that blocks them.
    StopSignalsBlocked blocked;
    try {
        worker->thread = std::thread([this, worker, owned, number] {
            {
                // Closed at the end of the work (when the work left it
                // unused), not later at the join.
                DulIncomingConnection mine = std::move(*owned);
                const ClaimSlot claimSlot = [this, worker] { return claim(worker); };
                work_(mine, claimSlot, number);
            }
            finished(worker);
        });
    } catch (const std::system_error&) {
        connection = std::move(*owned);
        leavePending(*worker, Phase::Leaving);
        workers_.pop_back();
        return false;
    }
    return true;
}

void AssociationPool::finished(Worker* worker) {
    {
        MutexGuard guard(mutex_);
        if (worker->phase == Phase::Pending) leavePending(*worker, Phase::Leaving);
        worker->done = true;
    }
    if (wakeWrite_ >= 0) {
        const char byte = 'w';
        [[maybe_unused]] ssize_t written = write(wakeWrite_, &byte, 1);
    }
}

void AssociationPool::reap() {
    if (wakeRead_ >= 0) {
        char drain[64];
        while (read(wakeRead_, drain, sizeof drain) > 0) {
        }
    }
    std::list<Worker> ended;
    {
        MutexGuard guard(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done) ended.splice(ended.end(), workers_, it);
            it = next;
        }
    }
    // Joined outside the lock: a finished thread may still be leaving
    // finished(), which takes it.
    for (Worker& worker : ended)
        if (worker.thread.joinable()) worker.thread.join();
}

size_t AssociationPool::stopAll(long long graceMs) {
    cancelSocketReceives();
    const long long deadline = monotonicMilliseconds() + graceMs;
    for (;;) {
        reap();
        {
            MutexGuard guard(mutex_);
            if (workers_.empty()) return 0;
            // Again and again: a signal that came just before its thread
            // blocked woke nothing.
            for (Worker& worker : workers_)
                if (!worker.done) wakeSocketReceive(worker.thread.native_handle());
        }
        const long long left = deadline - monotonicMilliseconds();
        if (left <= 0) break;
        bool readable = false;
        SocketHandle wake = wakeRead_;
        if (wake < 0 || socketWaitAnyReadable(&wake, &readable, 1, left < 20 ? left : 20) < 0) usleep(10000);
    }
    MutexGuard guard(mutex_);
    size_t left = 0;
    for (Worker& worker : workers_) {
        if (worker.thread.joinable()) worker.thread.detach();
        ++left;
    }
    return left;
}
