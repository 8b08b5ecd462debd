/*
 * Moves bytes between the upper layer and a connected socket, with waits bounded by time-outs and
 * deadlines. transportReadExactly loops over a channel's read until the count is reached, and
 * waitWithin picks a wait in seconds or milliseconds before a read may block. In the TCP channel,
 * read and both waits share the window from receivedStart_ to receivedEnd_, so buffered bytes are
 * served before the socket is asked again. After close() socket_ is kInvalidSocket, and reads,
 * writes and waits then fail at once.
 */
#include "net/transport.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"

DcmTransportChannel::~DcmTransportChannel() = default;

ssize_t DcmTransportChannel::writeParts(const SendPart* parts, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        // A short write counts as a failure. Earlier pieces may already be on the wire by then, so
        // -1 does not mean that nothing was sent.
        if (parts[i].size > 0 && write(parts[i].data, parts[i].size) != ssize_t(parts[i].size)) return -1;
        total += parts[i].size;
    }
    return ssize_t(total);
}

ssize_t DcmTcpChannel::read(void* buffer, size_t size) {
    if (socket_ == kInvalidSocket) return -1;
    if (size == 0) return 0;
    if (receivedStart_ == receivedEnd_) {
        // Going straight to the caller's memory is right only because the window is empty here;
        // with bytes still buffered, newer data would overtake older.
        if (size >= kReceiveBufferSize) return socketReceive(socket_, buffer, size);
        if (!received_) received_.reset(new (std::nothrow) unsigned char[kReceiveBufferSize]);
        if (!received_) return socketReceive(socket_, buffer, size);
        const ssize_t got = socketReceive(socket_, received_.get(), kReceiveBufferSize);
        if (got <= 0) return got;
        receivedStart_ = 0;
        receivedEnd_ = size_t(got);
    }
    // With 100 bytes buffered, a request for 6 leaves 94, and a following request for 200 gets
    // just those 94. Callers that need an exact count must loop.
    const size_t taken = std::min(size, receivedEnd_ - receivedStart_);
    std::memcpy(buffer, received_.get() + receivedStart_, taken);
    receivedStart_ += taken;
    return ssize_t(taken);
}

ssize_t DcmTcpChannel::write(const void* buffer, size_t size) {
    if (socket_ == kInvalidSocket) return -1;
    return socketSend(socket_, buffer, size);
}

ssize_t DcmTcpChannel::writeParts(const SendPart* parts, size_t count) {
    if (socket_ == kInvalidSocket) return -1;
    return socketSendParts(socket_, parts, count);
}

void DcmTcpChannel::close() {
    if (socket_ == kInvalidSocket) return;
    socketShutdownSend(socket_);
    socketClose(socket_);
    socket_ = kInvalidSocket;
}

bool DcmTransportChannel::waitForDataMs(long long milliseconds) {
    // Rounds up, so 1 ms waits 1 second and 1500 ms waits 2; rounding down would turn a wait below
    // one second into a mere look.
    const long long seconds = milliseconds <= 0 ? 0 : (milliseconds + 999) / 1000;
    return waitForData(seconds > 0x7fffffffLL ? 0x7fffffff : int(seconds));
}

bool DcmTcpChannel::waitForData(int seconds) {
    if (socket_ == kInvalidSocket) return false;
    // Bytes already taken into memory no longer make the socket readable, so without this test a
    // wait could time out with a whole PDU at hand.
    if (receivedStart_ < receivedEnd_) return true;
    return socketWaitReadable(socket_, seconds < 0 ? 0 : seconds) == 1;
}

bool DcmTcpChannel::waitForDataMs(long long milliseconds) {
    if (socket_ == kInvalidSocket) return false;
    if (receivedStart_ < receivedEnd_) return true;
    return socketWaitReadableMs(socket_, milliseconds < 0 ? 0 : milliseconds) == 1;
}

void DcmTcpChannel::printConnectionParameters(std::ostream& stream) {
    stream << "Transport connection: TCP/IP, unencrypted." << std::endl;
}

const char* DcmTcpChannel::errorText(int code) {
    switch (code) {
        case 0: return "no error";
        case 1: return "no secure connection in place";
        case 2: return "TLS error";
        case 3: return "illegal call";
        case 4: return "unspecified error";
        default: return "unknown error code";
    }
}

std::unique_ptr<DcmTransportChannel> DcmTransportLayer::createTransportChannel(SocketHandle socket,
                                                                              bool useSecureLayer) {
    if (useSecureLayer) return nullptr;
    return std::make_unique<DcmTcpChannel>(socket);
}

long readWaitSeconds(int timeoutSeconds, long artimStart, long now) {
    // With a time-out of 30 and a timer started at 100, 20 seconds are left at 110 and -10 at 140.
    if (artimStart == 0) return timeoutSeconds;
    return long(timeoutSeconds) + artimStart - now;
}

namespace {

// Waits for data at most waitSeconds (< 0: no limit of its own) and never
// past deadlineMs (0: none). True when data came, or when there is neither
// limit (the read may then block).
bool waitWithin(DcmTransportChannel* channel, long waitSeconds, long long deadlineMs) {
    if (deadlineMs == 0) return waitSeconds < 0 || channel->waitForData(int(waitSeconds));
    const long long left = deadlineMs - monotonicMilliseconds();
    if (left <= 0) return false;
    // The shorter limit wins: 30 seconds with 12000 ms left until the deadline waits 12000 ms.
    long long wait = waitSeconds < 0 ? left : (long long)waitSeconds * 1000;
    if (wait > left) wait = left;
    return channel->waitForDataMs(wait);
}

}  // namespace

Condition transportReadExactly(DcmTransportChannel* channel, BlockMode mode, long artimStart, int timeoutSeconds,
                               void* buffer, size_t count, size_t* bytesRead, int idleSeconds, long long deadlineMs) {
    if (bytesRead) *bytesRead = 0;
    if (channel == nullptr) return DUL_NullKey;
    if (count == 0) return EC_Normal;  // an empty body is complete without waiting
    if (mode == BlockMode::NonBlocking) {
        long wait = readWaitSeconds(timeoutSeconds, artimStart, long(std::time(nullptr)));
        if (wait > 0x7fffffffL) wait = 0x7fffffffL;
        // waitWithin takes a negative wait as no limit, so an ARTIM timer that has run out must
        // become 0 here or the read could wait forever.
        if (wait < 0) wait = 0;
        if (!waitWithin(channel, wait, deadlineMs)) return DUL_ReadTimeout;
    } else if (!waitWithin(channel, -1, deadlineMs)) {
        return DUL_ReadTimeout;
    }
    unsigned char* position = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        // The first pass skips this because the wait above already covered it.
        if (done > 0 && (idleSeconds > 0 || deadlineMs != 0) &&
            !waitWithin(channel, idleSeconds > 0 ? idleSeconds : -1, deadlineMs)) {
            if (bytesRead) *bytesRead = done;
            return DUL_ReadTimeout;
        }
        ssize_t got = channel->read(position + done, count - done);
        // errno is looked at only after a negative result, since a successful read may leave an
        // old value in it.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ECANCELED) {
            // The process is stopping: like a deadline that passed, this
            // leaves the connection open for a last A-ABORT.
            if (bytesRead) *bytesRead = done;
            return DUL_ReadTimeout;
        }
        if (got <= 0) {
            if (bytesRead) *bytesRead = done;
            return DUL_NetworkClosed;
        }
        done += size_t(got);
    }
    if (bytesRead) *bytesRead = done;
    return EC_Normal;
}
