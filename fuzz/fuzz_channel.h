// A transport layer for fuzz targets whose channels read the current fuzz
// input instead of their socket and keep what the program writes: the
// peer's side of one connection, played from the input. The socket is
// real (so the real accept or connect runs) and is closed with the
// channel; with resetOnClose it is reset, leaving no TIME_WAIT behind on
// the side that closes first.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "net/transport.h"

namespace fuzz {

// What the current run reads and what the program wrote in it.
struct Exchange {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    std::vector<uint8_t> written;

    void start(const uint8_t* bytes, size_t count) {
        data = bytes;
        size = count;
        position = 0;
        written.clear();
    }
};

inline Exchange& exchange() {
    static Exchange current;
    return current;
}

class InputChannel final : public DcmTransportChannel {
public:
    InputChannel(SocketHandle socket, bool resetOnClose) : DcmTransportChannel(socket), resetOnClose_(resetOnClose) {}
    ~InputChannel() override { close(); }

    int serverSideHandshake() override { return 0; }
    int clientSideHandshake() override { return 0; }
    int applySetting(const char*) override { return 0; }
    ssize_t read(void* buffer, size_t size) override {
        if (closed_) return -1;
        Exchange& input = exchange();
        const size_t count = std::min(size, input.size - input.position);
        std::memcpy(buffer, input.data + input.position, count);
        input.position += count;
        return ssize_t(count);
    }
    ssize_t write(const void* buffer, size_t size) override {
        if (closed_) return -1;
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        exchange().written.insert(exchange().written.end(), bytes, bytes + size);
        return ssize_t(size);
    }
    void close() override {
        closed_ = true;
        if (socket_ != kInvalidSocket) {
            if (resetOnClose_) {
                linger reset{1, 0};
                (void)::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(socket_);
            socket_ = kInvalidSocket;
        }
    }
    size_t peerCredentialsLength() override { return 0; }
    size_t copyPeerCredentials(void*, size_t) override { return 0; }
    // The rest of the input, or its end (a peer's close), is always there.
    bool waitForData(int) override { return true; }
    bool isTransparent() override { return true; }
    void printConnectionParameters(std::ostream&) override {}
    const char* errorText(int) override { return "fuzz input channel"; }

private:
    bool closed_ = false;
    bool resetOnClose_;
};

class InputTransportLayer final : public DcmTransportLayer {
public:
    explicit InputTransportLayer(bool resetOnClose = false) : resetOnClose_(resetOnClose) {}
    std::unique_ptr<DcmTransportChannel> createTransportChannel(SocketHandle socket, bool) override {
        return std::make_unique<InputChannel>(socket, resetOnClose_);
    }

private:
    bool resetOnClose_;
};

}  // namespace fuzz
