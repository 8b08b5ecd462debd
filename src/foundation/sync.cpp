/*
 * Builds a readers-writer lock from a mutex, a reader count and a one-unit semaphore. The mutex
 * guards the count, and the semaphore's unit stays taken while the lock is held, so blocked
 * threads can sleep on it. A semaphore has no owner, so the last reader may post what the first
 * took.
 */
#include "foundation/sync.h"

#include <cerrno>

Semaphore::Semaphore(unsigned maximum) { valid_ = sem_init(&handle_, 0, maximum) == 0; }

Semaphore::~Semaphore() {
    if (valid_) sem_destroy(&handle_);
}

int Semaphore::wait() {
    if (!valid_) return EINVAL;
    // A signal can interrupt the wait before a unit is taken, so EINTR retries.
    while (sem_wait(&handle_) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int Semaphore::post() {
    if (!valid_) return EINVAL;
    return sem_post(&handle_) == 0 ? 0 : errno;
}

int Semaphore::value() {
    int v = 0;
    if (valid_) sem_getvalue(&handle_, &v);
    return v;
}

ReadWriteLock::ReadWriteLock() : record_(std::make_unique<Record>()) {
    if (!record_->semaphore.valid()) record_.reset();
}

ReadWriteLock ReadWriteLock::makeBroken() { return ReadWriteLock(nullptr); }

int ReadWriteLock::readLock() {
    if (!record_) return kNoLock;
    for (;;) {
        if (int rc = record_->mutex.lock()) return rc;
        if (record_->readers >= 0) {
            // Only the first reader takes the unit. Waiting under the mutex cannot deadlock with a
            // woken thread, which posts the unit back without needing the mutex.
            if (record_->readers == 0) {
                if (int rc = record_->semaphore.wait()) {
                    record_->mutex.unlock();
                    return rc;
                }
            }
            ++record_->readers;
            return record_->mutex.unlock();
        }
        // A writer holds the lock: sleep until it hands the semaphore back.
        record_->mutex.unlock();
        if (int rc = record_->semaphore.wait()) return rc;
        // Waking grants nothing: return the unit and recheck the count, as another thread may get
        // in first.
        if (int rc = record_->semaphore.post()) return rc;
    }
}

int ReadWriteLock::writeLock() {
    if (!record_) return kNoLock;
    for (;;) {
        if (int rc = record_->mutex.lock()) return rc;
        // Readers still enter while a writer waits, so it gets in only once the count is zero.
        if (record_->readers == 0) {
            if (int rc = record_->semaphore.wait()) {
                record_->mutex.unlock();
                return rc;
            }
            record_->readers = -1;
            return record_->mutex.unlock();
        }
        record_->mutex.unlock();
        if (int rc = record_->semaphore.wait()) return rc;
        if (int rc = record_->semaphore.post()) return rc;
    }
}

int ReadWriteLock::unlock() {
    if (!record_) return kNoLock;
    if (int rc = record_->mutex.lock()) return rc;
    if (record_->readers == 0) {
        // Unlocking a free lock would leave a phantom writer behind.
        record_->mutex.unlock();
        return EPERM;
    }
    if (record_->readers == -1)
        record_->readers = 0;
    else
        --record_->readers;
    // Three readers count down 3, 2, 1, 0, and only the last step posts.
    if (record_->readers == 0) {
        if (int rc = record_->semaphore.post()) {
            record_->mutex.unlock();
            return rc;
        }
        ++record_->posts;
    }
    return record_->mutex.unlock();
}

int ReadWriteLock::readerCount() {
    if (!record_) return 0;
    MutexGuard guard(record_->mutex);
    return record_->readers;
}

unsigned ReadWriteLock::semaphorePosts() const { return record_ ? record_->posts : 0; }
