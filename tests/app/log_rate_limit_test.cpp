#include "app/log_rate_limit.h"

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kPeerA = 0x0100007f;  // 127.0.0.1 as it lies in memory
constexpr uint32_t kPeerB = 0x0200007f;  // 127.0.0.2

// Each address has its own one-second window of `rate` blocks; a block past
// them is counted, and the report counts them all and names the address
// with the most, then starts again from nothing.
TEST(LogRateLimiter, AdmitsRateBlocksASecondPerAddressAndReportsTheRest) {
    LogRateLimiter limiter(2, 60000);
    struct Step {
        uint32_t peer;
        int64_t atMs;
        bool admitted;
    } steps[] = {
        {kPeerA, 1000, true},  {kPeerA, 1001, true},  {kPeerA, 1002, false}, {kPeerB, 1003, true},
        {kPeerA, 1999, false}, {kPeerA, 2000, true},  {kPeerA, 2500, true},  {kPeerA, 2999, false},
        {kPeerB, 1500, true},  {kPeerB, 1600, false},
    };
    for (const Step& step : steps)
        EXPECT_EQ(step.admitted, limiter.admit(step.peer, step.atMs)) << step.peer << " at " << step.atMs;
    EXPECT_EQ("taskfind: --log-rate: left out the error lines of 4 failed associations in 60 s (most from 127.0.0.1: 3)",
              limiter.takeReport());
    EXPECT_EQ("", limiter.takeReport()) << "nothing left out since the last report";
    EXPECT_FALSE(limiter.admit(kPeerB, 1700));
    EXPECT_EQ("taskfind: --log-rate: left out the error lines of 1 failed associations in 60 s (most from 127.0.0.2: 1)",
              limiter.takeReport());
    LogRateLimiter fast(1, 250);
    EXPECT_TRUE(fast.admit(kPeerA, 0));
    EXPECT_FALSE(fast.admit(kPeerA, 0));
    EXPECT_EQ("taskfind: --log-rate: left out the error lines of 1 failed associations in 250 ms (most from 127.0.0.1: 1)",
              fast.takeReport());
}

// Many addresses: the table never grows past its bound. While every window
// in it is open, newcomers share one overflow window; once windows have
// ended, they make room again.
TEST(LogRateLimiter, TheTableOfAddressesIsBounded) {
    LogRateLimiter limiter(1, 60000);
    const uint32_t count = uint32_t(LogRateLimiter::kMaxPeers);
    for (uint32_t peer = 1; peer <= count; ++peer) ASSERT_TRUE(limiter.admit(peer, 0));
    EXPECT_EQ(LogRateLimiter::kMaxPeers, limiter.peersTracked());
    EXPECT_TRUE(limiter.admit(count + 1, 10)) << "the overflow window has room for one";
    EXPECT_FALSE(limiter.admit(count + 2, 20)) << "newcomers share the overflow window";
    EXPECT_FALSE(limiter.admit(count + 3, 30));
    EXPECT_EQ(LogRateLimiter::kMaxPeers, limiter.peersTracked());
    EXPECT_EQ(std::string::npos, limiter.takeReport().find("most from")) << "the overflow window names nobody";

    EXPECT_TRUE(limiter.admit(count + 4, 1000)) << "ended windows make room";
    EXPECT_EQ(1u, limiter.peersTracked());
}

}  // namespace
