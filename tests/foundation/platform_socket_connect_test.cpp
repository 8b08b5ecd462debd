// Connecting with a time-out: a listener whose queue is full never answers
// the handshake, so the connect must give up on time; a listener that is
// there connects at once, and the socket is blocking again afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/platform_socket.h"

namespace {

// A listener on 127.0.0.1 with the smallest queue; returns its port.
int loopbackListener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    return fd;
}

TEST(PlatformSocketConnect, GivesUpWhenTheListenerNeverAnswers) {
    int port = 0;
    const int listener = loopbackListener(port);
    Ipv4Address loopback;
    ASSERT_TRUE(parseDottedAddress("127.0.0.1", &loopback));

    // Connections nobody accepts fill the queue; from then on the kernel
    // drops the handshake.
    std::vector<int> fillers;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(uint16_t(port));
    for (int n = 0; n < 3; ++n) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(filler, reinterpret_cast<sockaddr*>(&target), sizeof target);  // left pending on purpose
        fillers.push_back(filler);
    }
    usleep(100000);
    SocketHandle late = socketCreateTcp();
    const long long start = socketClockMilliseconds();
    EXPECT_EQ(socketConnectWithin(late, loopback, uint16_t(port), 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const long long waited = socketClockMilliseconds() - start;
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 5000);
    socketClose(late);
    for (int filler : fillers) ::close(filler);
    ::close(listener);
}

TEST(PlatformSocketConnect, ConnectsAtOnceAndLeavesTheSocketBlocking) {
    int port = 0;
    const int listener = loopbackListener(port);
    Ipv4Address loopback;
    ASSERT_TRUE(parseDottedAddress("127.0.0.1", &loopback));
    SocketHandle socket = socketCreateTcp();
    ASSERT_EQ(socketConnectWithin(socket, loopback, uint16_t(port), 5), 0);
    EXPECT_EQ(::fcntl(socket, F_GETFL) & O_NONBLOCK, 0);
    socketClose(socket);
    ::close(listener);

    // Nobody listening: refused at once, not after the time-out.
    SocketHandle refused = socketCreateTcp();
    const long long start = socketClockMilliseconds();
    EXPECT_EQ(socketConnectWithin(refused, loopback, uint16_t(port), 5), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_LT(socketClockMilliseconds() - start, 1000);
    socketClose(refused);
}

}  // namespace
