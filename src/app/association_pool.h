// The threads of a server that serves several associations at once.
//
// The accept loop only accepts; each accepted connection gets a thread of
// its own, which reads the association request, applies the acceptance
// policy and serves the association to its end. A thread per association
// (rather than a fixed pool) because an association's thread spends nearly
// all its time waiting on its peer or on a worklist lock, and the limit
// already bounds the count: at most `limit` threads serve, and as many
// again may only read a request to refuse it (A-ASSOCIATE-RJ 2/3/2), so a
// flood of connections costs at most 2 x limit threads. Beyond that a
// connection is closed unread.
//
// stopAll() makes every open association end at once: every receive of the
// process is cancelled and each thread woken from the one it waits in, so
// it ends its association with an A-ABORT (service.h) and finishes.
//
// Threads: start(), reap(), serving() and stopAll() belong to the accept
// loop's thread; the worker threads touch only their own record, under
// the pool's mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <thread>

#include "foundation/sync.h"
#include "net/dul_network.h"

class AssociationPool {
public:
    // What a connection's thread is to do with it.
    enum class Role { Serve, Refuse };
    using Work = std::function<void(DulIncomingConnection&, Role, unsigned number)>;

    AssociationPool(unsigned limit, Work work);
    // Stops and joins whatever still runs.
    ~AssociationPool();
    AssociationPool(const AssociationPool&) = delete;
    AssociationPool& operator=(const AssociationPool&) = delete;

    // False when the pool's wake-up pipe could not be made.
    bool valid() const { return wakeRead_ >= 0; }
    // Readable when a thread has finished (reap() then joins it).
    int wakeDescriptor() const { return wakeRead_; }

    // Hands the connection to a new thread: served while fewer than the
    // limit are, else refused while fewer than the limit are being refused.
    // False (the connection left with the caller) when neither is possible
    // or no thread could be started.
    bool start(DulIncomingConnection& connection);
    // Joins the threads that have finished.
    void reap();
    // Associations being served (not those being refused).
    size_t serving();
    // Ends every open association and waits up to graceMs for the threads;
    // the number still running afterwards (detached, as the process is about
    // to exit).
    size_t stopAll(long long graceMs);

private:
    struct Worker {
        std::thread thread;
        Role role = Role::Serve;
        bool done = false;
    };
    void finished(Worker* worker);
    size_t count(Role role);

    const unsigned limit_;
    Work work_;
    Mutex mutex_;
    std::list<Worker> workers_;  // stable addresses for the threads
    unsigned nextNumber_ = 1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};
