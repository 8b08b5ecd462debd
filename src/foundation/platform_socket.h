// The thin POSIX layer for IPv4 TCP sockets.
//
// Plain functions over socket descriptors; nothing throws. Functions that
// can fail return -1 (or false) and leave errno set, so callers can report
// systemErrorText(lastSocketError()) after their own message. Interrupted
// calls (EINTR) are retried here wherever a retry is the right answer, and
// sends never raise SIGPIPE: a peer that reset the connection makes the send
// fail with EPIPE/ECONNRESET instead. All functions may be called from any
// thread; a descriptor itself is not shared between threads.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 address as its four bytes in wire order (10.0.0.7 is {10,0,0,7}).
struct Ipv4Address {
    uint8_t bytes[4] = {0, 0, 0, 0};
};

// errno of the last failing call of this thread.
int lastSocketError();

// A new IPv4 stream socket, or kInvalidSocket.
SocketHandle socketCreateTcp();

// setsockopt wrappers; 0 on success, -1 on failure.
int socketSetReuseAddress(SocketHandle socket, int value);
int socketSetLinger(SocketHandle socket, bool on, int seconds);
int socketSetSendBuffer(SocketHandle socket, int bytes);
int socketSetReceiveBuffer(SocketHandle socket, int bytes);
int socketSetNoDelay(SocketHandle socket, int value);
// Turns TCP keepalive on: after idleSeconds without traffic a probe every
// intervalSeconds, and the connection fails after `probes` unanswered ones.
int socketSetKeepAlive(SocketHandle socket, int idleSeconds, int intervalSeconds, int probes);

// Read-backs of the options, for diagnostics and tests; -1 on failure.
// Bounds every blocking send (SO_SNDTIMEO): a send the peer does not take
// within milliseconds fails with EAGAIN. 0 or -1.
int socketSetSendTimeout(SocketHandle socket, long long milliseconds);
int socketGetSendBuffer(SocketHandle socket);
int socketGetReceiveBuffer(SocketHandle socket);
int socketGetNoDelay(SocketHandle socket);
// SO_KEEPALIVE and the three settings above; false when they cannot be read.
bool socketGetKeepAlive(SocketHandle socket, bool* on, int* idleSeconds, int* intervalSeconds, int* probes);

// Binds to every local address at port (0 chooses a free port).
int socketBindAny(SocketHandle socket, uint16_t port);
// bind() to one local address (127.0.0.1, say). 0 or -1.
int socketBind(SocketHandle socket, const Ipv4Address& address, uint16_t port);
// The locally bound port (getsockname); -1 on failure.
int socketLocalPort(SocketHandle socket);
int socketListen(SocketHandle socket, int backlog);

// accept(); the peer's address goes to *peer. kInvalidSocket on failure with
// errno set (EINTR is reported, not retried: the caller decides).
SocketHandle socketAccept(SocketHandle listenSocket, Ipv4Address* peer);

// connect() to address:port, retrying an interrupted call by waiting for
// the connection to complete. 0 or -1.
int socketConnect(SocketHandle socket, const Ipv4Address& address, uint16_t port);
// The same, giving up after `seconds` (< 0: no limit) with errno ETIMEDOUT.
// The socket is blocking again afterwards.
int socketConnectWithin(SocketHandle socket, const Ipv4Address& address, uint16_t port, int seconds);

// Waits until the socket is readable (data, orderly close or error pending).
// seconds < 0 waits without limit; 0 only polls. 1 readable, 0 time-out,
// -1 failure. A signal does not shorten the wait.
int socketWaitReadable(SocketHandle socket, int seconds);
// The same with a wait in milliseconds (< 0 without limit).
int socketWaitReadableMs(SocketHandle socket, long long milliseconds);
// Waits until at least one of count (1..8) descriptors is readable (or
// closed) and marks which in readable[]; milliseconds < 0 waits without
// limit. 1 when one is, 0 time-out, -1 failure. Signals do not shorten it.
int socketWaitAnyReadable(const SocketHandle* sockets, bool* readable, size_t count, long long milliseconds);

// Milliseconds of a monotonic clock, the time base of the deadlines below.
long long socketClockMilliseconds();
// As socketWaitReadable, until an absolute deadline of
// socketClockMilliseconds() (-1 waits without limit).
int socketWaitReadableUntil(SocketHandle socket, long long deadline);

// One recv of at most size bytes, retried when interrupted: bytes read, 0
// when the peer closed, -1 on failure.
ssize_t socketReceive(SocketHandle socket, void* buffer, size_t size);

// One piece of a gathered send.
struct SendPart {
    const void* data;
    size_t size;
};

// Sends all size bytes (several sends when the kernel takes less), retried
// when interrupted, never raising SIGPIPE: size, or -1 on failure.
ssize_t socketSend(SocketHandle socket, const void* buffer, size_t size);
// One send of what the socket takes at once, without waiting and without
// SIGPIPE: bytes sent (possibly fewer), or -1 (EAGAIN when nothing fit).
ssize_t socketSendNow(SocketHandle socket, const void* buffer, size_t size);
// As socketSend for several pieces written back to back with as few calls
// as possible (PDU heads and their payloads): the total, or -1.
ssize_t socketSendParts(SocketHandle socket, const SendPart* parts, size_t count);

// shutdown() of the sending direction; close(). Both ignore a closed handle.
void socketShutdownSend(SocketHandle socket);
// Ending every receive of the process (a server's stop): after
// cancelSocketReceives(), socketReceive, socketWaitReadable and
// socketWaitReadableMs fail
// at once with errno ECANCELED, while sends still go out (an A-ABORT, say).
// A thread already blocked in one is woken by wakeSocketReceive(thread),
// which sends it kSocketWakeSignal (prepareSocketWake() installs its
// handler; call it once before any wake); repeat it until the thread is
// done, as the signal may come just before the thread blocks. There is no
// way back. cancelSocketReceives() only sets a flag, so a signal handler
// may call it.
constexpr int kSocketWakeSignal = SIGUSR2;
bool prepareSocketWake();
void cancelSocketReceives();
bool socketReceivesCancelled();
void wakeSocketReceive(pthread_t thread);
void socketClose(SocketHandle socket);

// Parses a dotted IPv4 address ("127.0.0.1"); false when it is not one.
bool parseDottedAddress(const char* text, Ipv4Address* address);
// Resolves a host name or dotted address to its first IPv4 address.
bool resolveHostIpv4(const char* host, Ipv4Address* address);
// Reverse lookup of an address; false when it has no name.
bool reverseLookupIpv4(const Ipv4Address& address, std::string* name);
// "%d.%d.%d.%d" of the four bytes.
std::string dottedAddressText(const Ipv4Address& address);
