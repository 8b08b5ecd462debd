/*
 * Wraps IPv4 TCP sockets for the rest of the program: creation, options, connecting, waiting,
 * sending, receiving and name lookup, with most failures reported as -1 or false and the cause
 * left in errno. Timed waits turn a duration into an absolute deadline on the monotonic clock, so
 * a wait resumed after a signal does not start its time over. A process-wide flag,
 * receiveCancelled, ends receives: cancelSocketReceives() sets it, and a signal then knocks a
 * blocked thread out of its system call so that it meets the flag. The handler must be installed
 * with prepareSocketWake() before any thread is woken.
 */
#include "foundation/platform_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/platform_file.h"

namespace {

// The port is converted to network order here, while the address bytes are copied as they stand,
// since they are already in that order (first octet first).
sockaddr_in makeAddress(const Ipv4Address& address, uint16_t port) {
    sockaddr_in result;
    std::memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    std::memcpy(&result.sin_addr.s_addr, address.bytes, 4);
    return result;
}

int setIntOption(SocketHandle socket, int level, int name, int value) {
    return setsockopt(socket, level, name, &value, sizeof value) == 0 ? 0 : -1;
}

// A failed query comes back as -1, so this only suits options whose real values are never
// negative.
int getIntOption(SocketHandle socket, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(socket, level, name, &value, &length) == 0 ? value : -1;
}

// Polls one descriptor for the given events until the absolute deadline
// (-1: none), resuming after signals.
std::atomic<bool> receiveCancelled{false};

// Only waits for input can be cancelled; a wait for POLLOUT, as in connecting, runs on. Setting
// ECANCELED lets the caller tell this -1 from a real socket error.
bool cancelledNow(short events) {
    if ((events & POLLIN) == 0 || !receiveCancelled.load(std::memory_order_relaxed)) return false;
    errno = ECANCELED;
    return true;
}

// Does nothing on purpose: having a handler at all is what makes a blocking call return with
// EINTR, where the default action could end the process.
extern "C" void onWakeSignal(int) {}

// What poll() waits for until the deadline (-1: none): never negative, at
// most INT_MAX milliseconds.
int pollWaitMs(long long deadline) {
    // A deadline already 5 ms past gives 0, so poll() still checks once without blocking. One too
    // far off for an int is clamped, and the caller's loop waits again for the remainder.
    if (deadline < 0) return -1;
    const long long left = deadline - monotonicMilliseconds();
    return left < 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
}

// Returns 1 when poll() reports anything, which includes errors and hangups, 0 at the deadline,
// and -1 with errno set on failure or cancellation.
int pollUntil(SocketHandle socket, short events, long long deadline) {
    for (;;) {
        // Must stay inside the loop: a wake signal shows up as EINTR below, and only the next pass
        // through this check turns it into a cancellation.
        if (cancelledNow(events)) return -1;
        pollfd entry{socket, events, 0};
        int ready = poll(&entry, 1, pollWaitMs(deadline));
        if (ready > 0) return 1;
        if (ready == 0) {
            if (deadline < 0 || monotonicMilliseconds() >= deadline) return 0;
            continue;  // woke early; wait for the rest
        }
        if (errno != EINTR) return -1;
    }
}

}  // namespace

int lastSocketError() { return errno; }

SocketHandle socketCreateTcp() {
    // Close-on-exec is set in the same call, so a fork and exec in another thread cannot inherit
    // the descriptor in between.
    SocketHandle result = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return result < 0 ? kInvalidSocket : result;
}

int socketSetReuseAddress(SocketHandle socket, int value) {
    return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, value);
}

// With on set and 0 seconds, closing drops unsent data and resets the connection instead of ending
// it in order.
int socketSetLinger(SocketHandle socket, bool on, int seconds) {
    linger value{on ? 1 : 0, seconds};
    return setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0 ? 0 : -1;
}

int socketSetSendBuffer(SocketHandle socket, int bytes) { return setIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes); }
int socketSetReceiveBuffer(SocketHandle socket, int bytes) {
    return setIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}
int socketSetNoDelay(SocketHandle socket, int value) { return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, value); }

// Stops at the first option that fails, leaving the earlier ones in force. With idle 60, interval
// 10 and 5 probes, a silent peer is given up after about 60 + 5 * 10 = 110 seconds.
int socketSetKeepAlive(SocketHandle socket, int idleSeconds, int intervalSeconds, int probes) {
    if (setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) return -1;
    if (setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) != 0) return -1;
    if (setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds) != 0) return -1;
    return setIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

bool socketGetKeepAlive(SocketHandle socket, bool* on, int* idleSeconds, int* intervalSeconds, int* probes) {
    const int keepAlive = getIntOption(socket, SOL_SOCKET, SO_KEEPALIVE);
    *idleSeconds = getIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE);
    *intervalSeconds = getIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL);
    *probes = getIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT);
    *on = keepAlive > 0;
    // The outputs are written even on failure, where an option that could not be read holds -1.
    return keepAlive >= 0 && *idleSeconds >= 0 && *intervalSeconds >= 0 && *probes >= 0;
}

// Linux reports twice the size that was set, as it counts its own bookkeeping, so this need not
// equal the value given to the setter.
int socketGetSendBuffer(SocketHandle socket) { return getIntOption(socket, SOL_SOCKET, SO_SNDBUF); }
int socketGetReceiveBuffer(SocketHandle socket) { return getIntOption(socket, SOL_SOCKET, SO_RCVBUF); }
int socketGetNoDelay(SocketHandle socket) { return getIntOption(socket, IPPROTO_TCP, TCP_NODELAY); }

int socketBindAny(SocketHandle socket, uint16_t port) {
    sockaddr_in address = makeAddress(Ipv4Address{}, port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

int socketBind(SocketHandle socket, const Ipv4Address& address, uint16_t port) {
    sockaddr_in local = makeAddress(address, port);
    return ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero means no
// timeout to the kernel.
int socketSetSendTimeout(SocketHandle socket, long long milliseconds) {
    timeval limit;
    limit.tv_sec = time_t(milliseconds / 1000);
    limit.tv_usec = suseconds_t((milliseconds % 1000) * 1000);
    return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 ? 0 : -1;
}

// Tells which port the system picked after binding to port 0.
int socketLocalPort(SocketHandle socket) {
    sockaddr_in address;
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

int socketListen(SocketHandle socket, int backlog) { return ::listen(socket, backlog) == 0 ? 0 : -1; }

SocketHandle socketAccept(SocketHandle listenSocket, Ipv4Address* peer) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    socklen_t length = sizeof address;
    SocketHandle result = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (result < 0) return kInvalidSocket;
    // The peer may be null when the caller does not need the address; it is written only once a
    // connection was accepted.
    if (peer) std::memcpy(peer->bytes, &address.sin_addr.s_addr, 4);
    return result;
}

int socketConnect(SocketHandle socket, const Ipv4Address& address, uint16_t port) {
    sockaddr_in target = makeAddress(address, port);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return 0;
    if (errno != EINTR) return -1;
    // An interrupted connect goes on in the background; wait for its end.
    if (pollUntil(socket, POLLOUT, -1) != 1) return -1;
    // Writability only says that the attempt ended; SO_ERROR holds its outcome. A negative value
    // means the query itself failed, reported as EIO.
    int error = getIntOption(socket, SOL_SOCKET, SO_ERROR);
    if (error == 0) return 0;
    errno = error < 0 ? EIO : error;
    return -1;
}

// Bounds the connect by making the socket non-blocking for its duration and polling for the end.
// Negative seconds mean no limit of its own.
int socketConnectWithin(SocketHandle socket, const Ipv4Address& address, uint16_t port, int seconds) {
    if (seconds < 0) return socketConnect(socket, address, port);
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    sockaddr_in target = makeAddress(address, port);
    int result = ::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target);
    // Saved at once, because the calls that follow may overwrite errno.
    int error = result == 0 ? 0 : errno;
    if (result != 0 && (error == EINPROGRESS || error == EINTR)) {
        const int ready = pollUntil(socket, POLLOUT, monotonicMilliseconds() + (long long)seconds * 1000);
        if (ready == 1) {
            const int pending = getIntOption(socket, SOL_SOCKET, SO_ERROR);
            error = pending < 0 ? EIO : pending;
        } else {
            error = ready == 0 ? ETIMEDOUT : (errno != 0 ? errno : EIO);
        }
    }
    // The original flags go back on success and failure alike. A failure to restore them is
    // reported only if the connect succeeded, so it never hides the earlier cause.
    if (::fcntl(socket, F_SETFL, flags) != 0 && error == 0) error = errno;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

int socketWaitReadable(SocketHandle socket, int seconds) {
    // Zero seconds gives a deadline of now, which checks once without waiting; a negative count
    // waits without limit.
    long long deadline = seconds < 0 ? -1 : monotonicMilliseconds() + (long long)seconds * 1000;
    return pollUntil(socket, POLLIN, deadline);
}

// The clock that socketWaitReadableUntil() measures its deadline on. A caller can add to it once
// and share that deadline among several waits.
long long socketClockMilliseconds() { return monotonicMilliseconds(); }

int socketWaitReadableUntil(SocketHandle socket, long long deadline) { return pollUntil(socket, POLLIN, deadline); }

int socketWaitReadableMs(SocketHandle socket, long long milliseconds) {
    long long deadline = milliseconds < 0 ? -1 : monotonicMilliseconds() + milliseconds;
    return pollUntil(socket, POLLIN, deadline);
}

// Returns 1, 0 or -1 like the single-socket waits. The readable array is filled only when the
// result is 1.
int socketWaitAnyReadable(const SocketHandle* sockets, bool* readable, size_t count, long long milliseconds) {
    constexpr size_t kMaxWatched = 8;
    if (count == 0 || count > kMaxWatched) {
        errno = EINVAL;
        return -1;
    }
    const long long deadline = milliseconds < 0 ? -1 : monotonicMilliseconds() + milliseconds;
    pollfd entries[kMaxWatched];
    for (;;) {
        for (size_t i = 0; i < count; ++i) entries[i] = pollfd{sockets[i], POLLIN, 0};
        const int ready = poll(entries, nfds_t(count), pollWaitMs(deadline));
        if (ready > 0) {
            // A hangup or error counts as readable, so that the caller's next receive meets it
            // instead of the socket being passed over.
            for (size_t i = 0; i < count; ++i) readable[i] = (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            return 1;
        }
        if (ready == 0) {
            if (deadline < 0 || monotonicMilliseconds() >= deadline) return 0;
            continue;
        }
        if (errno != EINTR) return -1;
    }
}

// Returns whatever one recv() delivers, possibly less than size, and 0 once the peer has ended its
// side. An interrupting signal leads back to the cancellation check before receiving again.
ssize_t socketReceive(SocketHandle socket, void* buffer, size_t size) {
    for (;;) {
        if (cancelledNow(POLLIN)) return -1;
        ssize_t got = ::recv(socket, buffer, size, 0);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ssize_t socketSend(SocketHandle socket, const void* buffer, size_t size) {
    SendPart part{buffer, size};
    return socketSendParts(socket, &part, 1);
}

// Never blocks: it may send only part of the data, and fails with EAGAIN when the send buffer is
// full. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE.
ssize_t socketSendNow(SocketHandle socket, const void* buffer, size_t size) {
    for (;;) {
        const ssize_t sent = ::send(socket, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return sent;
    }
}

// Sends all parts in order, in batches of up to 64, and returns the total size. On -1 some bytes
// may already be out and their number is not reported, so the stream cannot simply be resumed.
ssize_t socketSendParts(SocketHandle socket, const SendPart* parts, size_t count) {
    constexpr size_t kMaxParts = 64;  // per sendmsg; far below IOV_MAX
    size_t total = 0;
    while (count > 0) {
        iovec vector[kMaxParts];
        size_t used = count < kMaxParts ? count : kMaxParts;
        size_t left = 0;
        for (size_t i = 0; i < used; ++i) {
            vector[i].iov_base = const_cast<void*>(parts[i].data);
            vector[i].iov_len = parts[i].size;
            left += parts[i].size;
        }
        total += left;
        iovec* next = vector;
        size_t pending = used;
        while (left > 0) {
            msghdr message;
            std::memset(&message, 0, sizeof message);
            message.msg_iov = next;
            message.msg_iovlen = pending;
            ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            // With parts of 5 and 10 bytes and 8 sent, left drops to 7, the first part is skipped,
            // and the second goes on 3 bytes in with 7 to go.
            left -= size_t(sent);
            // Step over what went out; a piece may have gone out partly.
            while (pending > 0 && size_t(sent) >= next->iov_len) {
                sent -= ssize_t(next->iov_len);
                ++next;
                --pending;
            }
            // When the whole batch went out, next points past the last used entry and must not be
            // touched.
            if (pending > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + sent;
                next->iov_len -= size_t(sent);
            }
        }
        parts += used;
        count -= used;
    }
    return ssize_t(total);
}

void socketShutdownSend(SocketHandle socket) {
    if (socket >= 0) ::shutdown(socket, SHUT_WR);
}

bool prepareSocketWake() {
    // The static initialiser runs once even with several threads calling, and its result, failure
    // included, is what later calls return.
    static const bool installed = [] {
        struct sigaction action{};
        action.sa_handler = onWakeSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: the woken call must return
        return sigaction(kSocketWakeSignal, &action, nullptr) == 0;
    }();
    return installed;
}

// Nothing here clears the flag again, so later receives and single-socket read waits fail with
// ECANCELED too.
void cancelSocketReceives() { receiveCancelled.store(true); }

bool socketReceivesCancelled() { return receiveCancelled.load(); }

// Call cancelSocketReceives() first: without the flag no signal is sent, as an interrupted receive
// would merely resume. The thread must not have been joined yet.
void wakeSocketReceive(pthread_t thread) {
    if (receiveCancelled.load()) pthread_kill(thread, kSocketWakeSignal);
}

void socketClose(SocketHandle socket) {
    if (socket >= 0) ::close(socket);
}

bool parseDottedAddress(const char* text, Ipv4Address* address) {
    in_addr parsed;
    // inet_pton() returns 1 only for a complete dotted address, and on failure the output stays
    // untouched.
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
    std::memcpy(address->bytes, &parsed.s_addr, 4);
    return true;
}

// A dotted address is taken directly, without a resolver query. For a name the first IPv4 result
// wins, and the list is freed after its bytes are copied.
bool resolveHostIpv4(const char* host, Ipv4Address* address) {
    if (parseDottedAddress(host, address)) return true;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    const sockaddr_in* first = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::memcpy(address->bytes, &first->sin_addr.s_addr, 4);
    freeaddrinfo(found);
    return true;
}

bool reverseLookupIpv4(const Ipv4Address& address, std::string* name) {
    sockaddr_in target = makeAddress(address, 0);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise the numeric text would come back
    // as if it were one.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&target), sizeof target, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    *name = host;
    return true;
}

std::string dottedAddressText(const Ipv4Address& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", address.bytes[0], address.bytes[1], address.bytes[2],
                  address.bytes[3]);
    return text;
}
