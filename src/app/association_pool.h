// The threads of a server that serves several associations at once.
//
// The accept loop only accepts; each accepted connection gets a thread of
// its own, which reads the association request, applies the acceptance
// policy and serves the association to its end. A thread per association
// (rather than a fixed pool) because an association's thread spends nearly
// all its time waiting on its peer or on a worklist lock.
//
// Slots go to associations, not to connections: a connection is pending
// while its TLS handshake and association request are read, and takes one
// of the `limit` slots only once its request has been read (claimSlot());
// with every slot taken the request is refused (A-ASSOCIATE-RJ 2/3/2).
// Pending connections are capped on their own, at max(2 x limit, 8): when
// the cap is full the oldest pending connection is cut (its socket shut
// down, so its read ends at once) to make room for the new one. So peers
// that trickle their request lose to a fresh modality, not the other way
// round. A connection pending for less than kPendingGraceMs is not cut:
// the new one waits in the listen queue until the oldest is that old, so
// a crowd that reconnects at once when cut cannot churn a fresh modality
// out before its thread has read its request. The threads stay bounded:
// limit serving, the pending cap,
// and as many again that are leaving (cut or refused); while that many
// are leaving the accept loop accepts nothing (acceptable()), so a new
// connection waits in the listen queue for the moment they need to end.
//
// stopAll() makes every open association end at once: every receive of the
// process is cancelled and each thread woken from the one it waits in, so
// it ends its association with an A-ABORT (service.h) and finishes.
//
// Threads: start(), reap(), serving() and stopAll() belong to the accept
// loop's thread; the worker threads touch only their own record, under
// the pool's mutex (claimSlot(), finished()).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <thread>

#include "foundation/sync.h"
#include "net/dul_network.h"

class AssociationPool {
public:
    // Asks for a slot once the connection's request has been read: true
    // when the association may be served, false when it is to be refused.
    using ClaimSlot = std::function<bool()>;
    using Work = std::function<void(DulIncomingConnection&, const ClaimSlot&, unsigned number)>;

    AssociationPool(unsigned limit, Work work);
    // Stops and joins whatever still runs.
    ~AssociationPool();
    AssociationPool(const AssociationPool&) = delete;
    AssociationPool& operator=(const AssociationPool&) = delete;

    // False when the pool's wake-up pipe could not be made.
    bool valid() const { return wakeRead_ >= 0; }
    // Readable when a thread has finished (reap() then joins it).
    int wakeDescriptor() const { return wakeRead_; }
    // The cap on pending connections for a limit.
    static size_t pendingCap(unsigned limit) { return limit * 2 < 8 ? 8 : size_t(limit) * 2; }

    static constexpr long long kPendingGraceMs = 500;
    // False while too many threads are leaving (accept nothing until the
    // wake descriptor tells one has finished), or while the pending cap is
    // full of connections younger than the grace (*retryMs: when the
    // oldest of them is old enough to be cut).
    bool acceptable(long long* retryMs);
    // Hands the connection to a new thread as pending, cutting the oldest
    // pending connection when the cap is full. False (the connection left
    // with the caller) when no thread could be started.
    // *cut (may be null) tells whether a pending connection was cut, and
    // *cutPeer whose.
    bool start(DulIncomingConnection& connection, bool* cut = nullptr, Ipv4Address* cutPeer = nullptr);
    // Joins the threads that have finished.
    void reap();
    // Associations being served (holding a slot).
    size_t serving();
    // Ends every open association and waits up to graceMs for the threads;
    // the number still running afterwards (detached, as the process is about
    // to exit).
    size_t stopAll(long long graceMs);

private:
    enum class Phase { Pending, Serving, Leaving };
    struct Worker {
        std::thread thread;
        Phase phase = Phase::Pending;
        bool done = false;
        // A duplicate of the connection's socket while pending: cutting it
        // cannot hit a descriptor number reused by another connection.
        int watch = -1;
        Ipv4Address peer;
        long long startedMs = 0;
    };
    void finished(Worker* worker);
    bool claim(Worker* worker);
    size_t count(Phase phase);
    // Leaves the pending phase: closes the watch descriptor (mutex held).
    static void leavePending(Worker& worker, Phase next);

    const unsigned limit_;
    const size_t pendingCap_;
    Work work_;
    Mutex mutex_;
    std::list<Worker> workers_;  // stable addresses for the threads, oldest first
    unsigned nextNumber_ = 1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};
