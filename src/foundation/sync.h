// Thin wrappers over the platform's synchronisation primitives.
//
// All operations return 0 on success or the platform's error code; none
// throws. Mutex is constant-initialised so it can guard objects that are
// themselves used during static initialisation (the process-wide switches).
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <memory>

class Mutex {
public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex() { pthread_mutex_destroy(&handle_); }

    int lock() { return pthread_mutex_lock(&handle_); }
    int unlock() { return pthread_mutex_unlock(&handle_); }

private:
    pthread_mutex_t handle_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a Mutex for the lifetime of the guard.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexGuard() { mutex_.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

// A counting semaphore created with its count at the maximum.
class Semaphore {
public:
    explicit Semaphore(unsigned maximum = 1);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    bool valid() const { return valid_; }
    int wait();
    int post();
    // Current count; for tests and diagnostics only.
    int value();

private:
    sem_t handle_;
    bool valid_ = false;
};

// Many readers or one writer. A lock whose primitives could not be created
// answers every operation with 22 (EINVAL).
class ReadWriteLock {
public:
    static constexpr int kNoLock = 22;

    ReadWriteLock();
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    int readLock();
    int writeLock();
    int unlock();

    // Reader count (0 free, n readers, -1 a writer); for tests.
    int readerCount();
    // Number of times the semaphore was posted back; for tests.
    unsigned semaphorePosts() const;

    // Builds a lock whose record could not be made, as after a failed
    // creation of its primitives; for tests of the error path.
    static ReadWriteLock makeBroken();

private:
    struct Record {
        Mutex mutex;
        Semaphore semaphore{1};
        int readers = 0;
        unsigned posts = 0;
    };
    explicit ReadWriteLock(std::nullptr_t) {}
    std::unique_ptr<Record> record_;
};
