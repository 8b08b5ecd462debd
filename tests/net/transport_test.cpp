// The TCP channel and the exact-length read, over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"
#include "net/loopback_peer.h"
#include "net/transport.h"

using namespace looptest;

namespace {

// A connected pair over 127.0.0.1: a channel on one end, a raw peer on the
// other.
struct ChannelPair {
    RawListener listener;
    RawPeer peer;
    std::unique_ptr<DcmTransportChannel> channel;

    ChannelPair() {
        std::thread connector([this] { peer.connect(listener.port()); });
        SocketHandle accepted = listener.accept();
        connector.join();
        channel = DcmTransportLayer().createTransportChannel(accepted, false);
    }
};

}  // namespace

TEST(ReadWait, ArtimShortensTheWaitBySecondsSinceItStarted) {
    struct Case {
        int timeout;
        long artimStart;
        long now;
        long expected;
    } cases[] = {
        {100, 0, 5000, 100},     // timer stopped: the whole time-out
        {100, 4970, 5000, 70},   // started 30 s ago
        {100, 4800, 5000, -100}, // long expired: do not wait at all
        {0, 0, 5000, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readWaitSeconds(c.timeout, c.artimStart, c.now), c.expected)
            << "timeout " << c.timeout << " start " << c.artimStart;
}

TEST(TransportRead, ReadsExactlyAcrossSeveralArrivals) {
    ChannelPair pair;
    std::thread writer([&] {
        pair.peer.send({1, 2, 3});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.peer.send({4, 5, 6, 7});
    });
    uint8_t buffer[7] = {};
    size_t read = 0;
    Condition cond = transportReadExactly(pair.channel.get(), BlockMode::NonBlocking, 0, kWaitSeconds, buffer,
                                          sizeof buffer, &read);
    writer.join();
    EXPECT_TRUE(cond.good()) << cond.text();
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[6], 7);
}

TEST(TransportRead, PeerClosingMidwayGivesNetworkClosedWithBytesSoFar) {
    ChannelPair pair;
    pair.peer.send({9, 9, 9});
    pair.peer.close();
    uint8_t buffer[10];
    size_t read = 0;
    Condition cond = transportReadExactly(pair.channel.get(), BlockMode::Blocking, 0, 0, buffer, sizeof buffer, &read);
    EXPECT_EQ(cond, DUL_NetworkClosed);
    EXPECT_EQ(read, 3u);
}

TEST(TransportRead, NothingArrivingInNonBlockingModeTimesOut) {
    ChannelPair pair;
    uint8_t buffer[1];
    auto start = std::chrono::steady_clock::now();
    // ARTIM started 1 s ago with a 2 s time-out: about 1 s of waiting.
    Condition cond = transportReadExactly(pair.channel.get(), BlockMode::NonBlocking, long(std::time(nullptr)) - 1, 2,
                                          buffer, 1, nullptr);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(cond, DUL_ReadTimeout);
    EXPECT_LT(waited, 2.5);
}

TEST(TransportRead, StallAfterTheFirstBytesIsBoundedByTheIdleTime) {
    ChannelPair pair;
    pair.peer.send({1, 2});
    uint8_t buffer[4];
    size_t read = 0;
    Condition cond = transportReadExactly(pair.channel.get(), BlockMode::Blocking, 0, 0, buffer, sizeof buffer, &read,
                                          1);
    EXPECT_EQ(cond, DUL_ReadTimeout);
    EXPECT_EQ(read, 2u);
}

// A peer that trickles a byte every 100 ms never stalls long enough for an
// idle bound, but the deadline bounds the whole read in either mode.
TEST(TransportRead, DeadlineBoundsTheWholeReadHoweverSteadilyThePeerTrickles) {
    for (BlockMode mode : {BlockMode::Blocking, BlockMode::NonBlocking}) {
        ChannelPair pair;
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            for (int n = 0; n < 30 && !done; ++n) {
                pair.peer.send({uint8_t(n)});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        uint8_t buffer[64];
        size_t read = 0;
        const auto start = std::chrono::steady_clock::now();
        const long long deadline = monotonicMilliseconds() + 450;
        Condition cond =
            transportReadExactly(pair.channel.get(), mode, 0, 10, buffer, sizeof buffer, &read, 10, deadline);
        const auto waited = std::chrono::steady_clock::now() - start;
        done = true;
        trickle.join();
        EXPECT_EQ(cond, DUL_ReadTimeout);
        EXPECT_GE(read, 3u);
        EXPECT_LT(read, 10u);
        EXPECT_GE(waited, std::chrono::milliseconds(400));
        EXPECT_LT(waited, std::chrono::milliseconds(1500));
    }
}

TEST(TransportRead, NoChannelIsNullKey) {
    uint8_t buffer[1];
    EXPECT_EQ(transportReadExactly(nullptr, BlockMode::Blocking, 0, 0, buffer, 1, nullptr), DUL_NullKey);
}

TEST(TcpChannel, WriteToAResetPeerFailsWithoutSignal) {
    ChannelPair pair;
    pair.peer.reset();
    std::vector<uint8_t> block(65536, 0x55);
    // The first write may still be taken by the kernel; the reset shows up
    // by the next ones at the latest. SIGPIPE would end the test program.
    ssize_t result = 0;
    for (int i = 0; i < 20 && result >= 0; ++i) {
        result = pair.channel->write(block.data(), block.size());
        if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result, -1);
}

TEST(TcpChannel, CloseEndsTheConnectionAndLaterUseFails) {
    ChannelPair pair;
    pair.channel->close();
    EXPECT_TRUE(pair.peer.closedByPeer());
    uint8_t byte = 0;
    EXPECT_EQ(pair.channel->write(&byte, 1), -1);
    EXPECT_EQ(pair.channel->read(&byte, 1), -1);
    EXPECT_FALSE(pair.channel->waitForData(0));
}

TEST(TcpChannel, BufferedReadsHandOutEveryByteInOrderWhateverTheReadSizes) {
    ChannelPair pair;
    // Many small pieces in one arrival, then one piece larger than the
    // buffer: small reads come from the buffer (waitForData is true while
    // it holds bytes, although the socket has nothing more), a large read
    // takes what is buffered first and the rest straight from the socket.
    Bytes sent;
    for (int i = 0; i < 3000; ++i) sent.push_back(uint8_t(i * 7));
    pair.peer.send(sent);
    Bytes got(sent.size());
    size_t done = 0;
    for (size_t size : {6u, 1u, 994u, 5u}) {
        size_t read = 0;
        ASSERT_TRUE(transportReadExactly(pair.channel.get(), BlockMode::NonBlocking, 0, kWaitSeconds, &got[done], size,
                                         &read)
                        .good());
        done += read;
        EXPECT_TRUE(pair.channel->waitForData(0)) << "after " << done << " bytes";
    }
    ASSERT_TRUE(transportReadExactly(pair.channel.get(), BlockMode::NonBlocking, 0, kWaitSeconds, &got[done],
                                     sent.size() - done, nullptr)
                    .good());
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(pair.channel->waitForData(0));

    Bytes large(DcmTcpChannel::kReceiveBufferSize * 2 + 3);
    for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i % 251);
    std::thread writer([&] { pair.peer.send(large); });
    Bytes back(large.size());
    const Condition cond = transportReadExactly(pair.channel.get(), BlockMode::NonBlocking, 0, kWaitSeconds,
                                                back.data(), back.size(), nullptr);
    writer.join();
    EXPECT_TRUE(cond.good()) << cond.text();
    EXPECT_EQ(back, large);
}

TEST(TcpChannel, GatheredWriteSendsEveryPieceInOrder) {
    ChannelPair pair;
    // More pieces than one gathered call takes, some large enough to be
    // sent partly.
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<SendPart> parts;
    Bytes expected;
    for (int i = 0; i < 150; ++i) {
        pieces.emplace_back(i % 10 == 0 ? 50000 : 3, uint8_t(i));
        expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
    }
    pieces.emplace_back();  // an empty piece is fine too
    for (const auto& piece : pieces) parts.push_back({piece.data(), piece.size()});
    ssize_t written = 0;
    std::thread writer([&] { written = pair.channel->writeParts(parts.data(), parts.size()); });
    Bytes got = pair.peer.receive(expected.size());
    writer.join();
    EXPECT_EQ(written, ssize_t(expected.size()));
    EXPECT_EQ(got, expected);
}

TEST(TcpChannel, PlainTcpAnswers) {
    ChannelPair pair;
    DcmTransportChannel& channel = *pair.channel;
    EXPECT_EQ(channel.serverSideHandshake(), 0);
    EXPECT_EQ(channel.clientSideHandshake(), 0);
    EXPECT_TRUE(channel.isTransparent());
    std::ostringstream printed;
    channel.printConnectionParameters(printed);
    EXPECT_EQ(printed.str(), "Transport connection: TCP/IP, unencrypted.\n");
    const char* texts[] = {"no error", "no secure connection in place", "TLS error", "illegal call",
                           "unspecified error", "unknown error code"};
    for (int code = 0; code < 6; ++code) EXPECT_STREQ(channel.errorText(code), texts[code]) << code;
    EXPECT_STREQ(channel.errorText(99), "unknown error code");
}

TEST(TransportLayer, SecureChannelIsNotAvailable) {
    DcmTransportLayer layer;
    EXPECT_EQ(layer.createTransportChannel(kInvalidSocket, true), nullptr);
}
