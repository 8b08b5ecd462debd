/*
 * Checks the reader/writer lock, the counting semaphore and the scoped mutex guard, first on one
 * thread and then with real contention. Lock state is read back through two counters: readerCount
 * is positive while readers hold the lock, -1 for a writer and 0 when free, and semaphorePosts
 * rises when an unlock frees the lock. In the threaded tests an atomic records how far the other
 * threads have got, and the threads are joined before the final counts are read.
 */
#include <cerrno>
#include "foundation/sync.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ReadWriteLock, TwoReadersCountUpAndDownAndPostOnceAtZero) {
    ReadWriteLock lock;
    ASSERT_EQ(0, lock.readLock());
    EXPECT_EQ(1, lock.readerCount());
    ASSERT_EQ(0, lock.readLock());
    EXPECT_EQ(2, lock.readerCount());
    ASSERT_EQ(0, lock.unlock());
    EXPECT_EQ(1, lock.readerCount());
    // Going from two readers to one frees nobody, so no post is due yet; the unlock that reaches 0
    // makes the single post.
    EXPECT_EQ(0u, lock.semaphorePosts());
    ASSERT_EQ(0, lock.unlock());
    EXPECT_EQ(0, lock.readerCount());
    EXPECT_EQ(1u, lock.semaphorePosts());
}

TEST(ReadWriteLock, WriterCountsAsMinusOneAndFreesOnUnlock) {
    ReadWriteLock lock;
    ASSERT_EQ(0, lock.writeLock());
    EXPECT_EQ(-1, lock.readerCount());
    ASSERT_EQ(0, lock.unlock());
    EXPECT_EQ(0, lock.readerCount());
    EXPECT_EQ(1u, lock.semaphorePosts());
    ASSERT_EQ(0, lock.readLock());
    ASSERT_EQ(0, lock.unlock());
}

TEST(ReadWriteLock, BrokenLockAnswersTwentyTwo) {
    ReadWriteLock lock = ReadWriteLock::makeBroken();
    EXPECT_EQ(22, lock.readLock());
    EXPECT_EQ(22, lock.writeLock());
    EXPECT_EQ(22, lock.unlock());
    EXPECT_EQ(ReadWriteLock::kNoLock, 22);
}

TEST(ReadWriteLock, UnlockingAFreeLockIsRefusedAndLeavesItUsable) {
    ReadWriteLock lock;
    // The refusal must leave the count at 0: a plain decrement would give -1, the mark of a
    // writer, and the writeLock below would then block.
    EXPECT_EQ(lock.unlock(), EPERM);
    EXPECT_EQ(lock.readerCount(), 0);
    EXPECT_EQ(lock.writeLock(), 0);
    EXPECT_EQ(lock.unlock(), 0);
}

TEST(ReadWriteLock, ReaderWaitsForTheWriter) {
    ReadWriteLock lock;
    ASSERT_EQ(0, lock.writeLock());
    std::atomic<bool> reading{false};
    std::thread reader([&] {
        EXPECT_EQ(0, lock.readLock());
        reading = true;
        EXPECT_EQ(0, lock.unlock());
    });
    // Gives the reader time to start and block. A thread that starts late cannot make the next
    // check fail; the check then just proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(reading.load());
    ASSERT_EQ(0, lock.unlock());
    reader.join();
    EXPECT_TRUE(reading.load());
    EXPECT_EQ(0, lock.readerCount());
}

TEST(ReadWriteLock, WriterWaitsForTheReaders) {
    ReadWriteLock lock;
    ASSERT_EQ(0, lock.readLock());
    ASSERT_EQ(0, lock.readLock());
    std::atomic<bool> writing{false};
    std::thread writer([&] {
        EXPECT_EQ(0, lock.writeLock());
        writing = true;
        EXPECT_EQ(0, lock.unlock());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(0, lock.unlock());
    // One of two readers has left, so the count is 1 and the writer must still be held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writing.load());
    ASSERT_EQ(0, lock.unlock());
    writer.join();
    EXPECT_TRUE(writing.load());
}

// Many threads taking read and write turns: writers see no reader and no
// other writer, and every lock is given back.
TEST(ReadWriteLock, WritersAreExclusiveUnderContention) {
    ReadWriteLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Each thread writes on 100 of its 300 turns. Adding t staggers them: thread 0
                // writes at i = 0, 3, 6, thread 1 at i = 2, 5, 8.
                if ((i + t) % 3 == 0) {
                    ASSERT_EQ(0, lock.writeLock());
                    // fetch_add returns the value before the addition. A writer must find 0; a
                    // reader still inside would show as 1, another writer as 100.
                    if (inside.fetch_add(100) != 0) overlap = true;
                    inside.fetch_sub(100);
                } else {
                    ASSERT_EQ(0, lock.readLock());
                    // With four threads a reader finds at most 3 other readers, so 100 or more
                    // means a writer is inside.
                    if (inside.fetch_add(1) >= 100) overlap = true;
                    inside.fetch_sub(1);
                }
                ASSERT_EQ(0, lock.unlock());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(0, lock.readerCount());
}

TEST(Semaphore, CountsFromItsMaximum) {
    Semaphore semaphore(2);
    ASSERT_TRUE(semaphore.valid());
    EXPECT_EQ(2, semaphore.value());
    EXPECT_EQ(0, semaphore.wait());
    EXPECT_EQ(0, semaphore.wait());
    EXPECT_EQ(0, semaphore.value());
    EXPECT_EQ(0, semaphore.post());
    EXPECT_EQ(1, semaphore.value());
}

TEST(Mutex, GuardSerialisesIncrements) {
    Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The guard lives for one iteration. Without it the increments of a plain long
                // would race and the sum could fall short of 4 * 10000.
                MutexGuard guard(mutex);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(40000, counter);
}

}  // namespace
