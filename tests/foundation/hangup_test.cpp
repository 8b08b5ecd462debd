#include "foundation/hangup.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Waits (bounded) until the hang-up thread has completed more than `after`
// passes.
bool passCompletedAfter(uint64_t after) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hangupPasses() <= after) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A process-directed SIGHUP (as kill and log rotation send it) runs every
// callback in order on the hang-up thread, the process goes on, and a
// removed callback runs no more.
TEST(Hangup, ASignalRunsTheCallbacksInOrderOnTheirOwnThreadAndNeverEndsTheProcess) {
    std::string problem;
    ASSERT_TRUE(startHangupHandling(problem)) << problem;
    ASSERT_TRUE(startHangupHandling(problem)) << "a second start is a no-op";

    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    const int first = addHangupCallback([&] {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("first");
        threads.push_back(std::this_thread::get_id());
    });
    const int second = addHangupCallback([&] {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("second");
    });

    uint64_t before = hangupPasses();
    ASSERT_EQ(0, kill(getpid(), SIGHUP));
    ASSERT_TRUE(passCompletedAfter(before)) << "no pass after SIGHUP";
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ("first", calls[0]);
        EXPECT_EQ("second", calls[1]);
        EXPECT_NE(std::this_thread::get_id(), threads[0]) << "the callbacks ran on the signalled thread";
    }

    // Several signals at once: at least one more pass, never a lost one.
    removeHangupCallback(first);
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
    before = hangupPasses();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, kill(getpid(), SIGHUP));
    ASSERT_TRUE(passCompletedAfter(before));
    removeHangupCallback(second);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(calls.empty());
    for (const std::string& call : calls) EXPECT_EQ("second", call);
}

TEST(Hangup, APassOnTheCallingThreadRunsWhatIsRegistered) {
    int runs = 0;
    const int id = addHangupCallback([&] { ++runs; });
    const uint64_t before = hangupPasses();
    runHangupCallbacks();
    EXPECT_EQ(1, runs);
    EXPECT_EQ(before + 1, hangupPasses());
    removeHangupCallback(id);
    runHangupCallbacks();
    EXPECT_EQ(1, runs);
}

}  // namespace
