// Test helpers for the upper layer: a raw TCP peer on 127.0.0.1 that sends
// and receives exact bytes, a listener for requestor-side tests, and the
// wire bytes of the PDUs the tests send by hand. Every wait is bounded.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform_socket.h"
#include "net/pdu_test_bytes.h"

#include "foundation/condition.h"

// Failing comparisons of conditions show their text.
inline void PrintTo(const Condition& condition, std::ostream* os) { *os << conditionLine(condition); }

namespace looptest {

using Bytes = std::vector<uint8_t>;

// Seconds any single wait in a test may take before it counts as a hang.
constexpr int kWaitSeconds = 10;

inline uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A PDU header followed by body.
inline Bytes pdu(uint8_t type, const WireBytes& body) {
    return WireBytes().u8(type).u8(0).u32(uint32_t(body.size())).raw(body).bytes();
}

// One PDV item: length, context ID, control header, data.
inline WireBytes& appendPdv(WireBytes& body, uint8_t contextId, uint8_t control, const Bytes& data) {
    return body.u32(uint32_t(data.size() + 2)).u8(contextId).u8(control).text(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// A minimal well-formed A-ASSOCIATE-RQ (Verification, implicit little
// endian) with the given protocol version and maximum length.
inline Bytes associateRq(uint16_t version = 1, uint32_t maxLength = 16384) {
    WireBytes context;
    context.u8(1).u8(0).u8(0).u8(0).uid(0x30, "1.2.840.10008.1.1").uid(0x40, "1.2.840.10008.1.2");
    WireBytes user;
    user.item(0x51, 4, WireBytes().u32(maxLength)).uid(0x52, "1.2.3.4");
    WireBytes body;
    body.u16(version).u16(0).padded("ACCEPTOR", 16).padded("REQUESTOR", 16).zeros(32);
    body.uid(0x10, "1.2.840.10008.3.1.1.1");
    body.item(0x20, unsigned(context.size()), context).item(0x50, unsigned(user.size()), user);
    return pdu(0x01, body);
}

// Exactly count bytes from a socket, or fewer when the connection closed or
// nothing came within kWaitSeconds.
inline Bytes receiveFrom(SocketHandle socket, size_t count) {
    Bytes out(count);
    size_t done = 0;
    while (done < count && socketWaitReadable(socket, kWaitSeconds) == 1) {
        ssize_t got = socketReceive(socket, out.data() + done, count - done);
        if (got <= 0) break;
        done += size_t(got);
    }
    out.resize(done);
    return out;
}

// A raw TCP connection to 127.0.0.1.
class RawPeer {
public:
    RawPeer() = default;
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connect(int port) {
        socket_ = socketCreateTcp();
        Ipv4Address loopback;
        parseDottedAddress("127.0.0.1", &loopback);
        return socket_ != kInvalidSocket && socketConnect(socket_, loopback, uint16_t(port)) == 0;
    }
    // Adopts a connected socket (from RawListener::accept).
    explicit RawPeer(SocketHandle socket) : socket_(socket) {}

    bool send(const Bytes& bytes) { return socketSend(socket_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }

    Bytes receive(size_t count) { return receiveFrom(socket_, count); }

    // True when the peer closed the connection within kWaitSeconds (after
    // any bytes still unread).
    bool closedByPeer() {
        uint8_t scratch[4096];
        while (socketWaitReadable(socket_, kWaitSeconds) == 1) {
            ssize_t got = socketReceive(socket_, scratch, sizeof scratch);
            if (got <= 0) return true;
        }
        return false;
    }

    void close() {
        socketClose(socket_);
        socket_ = kInvalidSocket;
    }
    // Closes with a reset instead of an orderly close.
    void reset() {
        socketSetLinger(socket_, true, 0);
        close();
    }
    SocketHandle socket() const { return socket_; }

private:
    SocketHandle socket_ = kInvalidSocket;
};

// A listen socket on 127.0.0.1 with an ephemeral port.
class RawListener {
public:
    RawListener() {
        socket_ = socketCreateTcp();
        socketSetReuseAddress(socket_, 1);
        socketBindAny(socket_, 0);
        socketListen(socket_, 4);
    }
    ~RawListener() { socketClose(socket_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    int port() const { return socketLocalPort(socket_); }
    // The next connection within kWaitSeconds, or kInvalidSocket.
    SocketHandle accept() {
        if (socketWaitReadable(socket_, kWaitSeconds) != 1) return kInvalidSocket;
        return socketAccept(socket_, nullptr);
    }

private:
    SocketHandle socket_ = kInvalidSocket;
};

}  // namespace looptest
