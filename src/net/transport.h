// The transport under the upper layer: a connected socket seen as a channel
// that reads, writes, waits for data and closes, and the layer that makes
// channels.
//
// The upper layer only ever talks to a DcmTransportChannel, so the secure
// channel (DcmTlsChannel, net/tls_channel.h, made by DcmTlsTransportLayer)
// is one more subclass and the state machine does not know which it has.
// This plain layer makes DcmTcpChannel (plain TCP) only; asking it for a
// secure one yields no channel.
//
// Ownership: a channel owns its socket. close() shuts the sending direction
// and closes the socket; the destructor closes it too when close() was never
// called. A channel belongs to one association and is used by one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <ostream>

#include "foundation/condition.h"
#include "foundation/platform_socket.h"
#include "net/dul_parameters.h"

class DcmTransportChannel {
public:
    explicit DcmTransportChannel(SocketHandle socket) : socket_(socket) {}
    DcmTransportChannel(const DcmTransportChannel&) = delete;
    DcmTransportChannel& operator=(const DcmTransportChannel&) = delete;
    virtual ~DcmTransportChannel();

    // Handshakes after accept / connect; 0 or an error code for errorText().
    virtual int serverSideHandshake() = 0;
    virtual int clientSideHandshake() = 0;
    // Applies a channel setting (a secure client channel takes the name of
    // the host it connects to); 0 or an error code.
    virtual int applySetting(const char* setting) = 0;
    // Bytes read (at most size), 0 when the peer closed, -1 on error.
    virtual ssize_t read(void* buffer, size_t size) = 0;
    // Bytes written (size), or -1 on error (a reset peer included).
    virtual ssize_t write(const void* buffer, size_t size) = 0;
    // Closes the connection; later reads and writes fail.
    virtual void close() = 0;
    // The peer's credentials, where the channel has any: their length, and
    // a copy of at most size bytes (returns the bytes copied).
    virtual size_t peerCredentialsLength() = 0;
    virtual size_t copyPeerCredentials(void* buffer, size_t size) = 0;
    // True when data (or the peer's close) can be read within seconds.
    virtual bool waitForData(int seconds) = 0;
    // The same in milliseconds, for deadlines; channels without a finer
    // wait round up to whole seconds.
    virtual bool waitForDataMs(long long milliseconds);
    // True when the channel passes bytes through unchanged.
    virtual bool isTransparent() = 0;
    virtual void printConnectionParameters(std::ostream& stream) = 0;
    virtual const char* errorText(int code) = 0;

    // Pieces written back to back (PDU heads and their payloads); channels
    // that can gather them into few calls override it. Returns the total
    // size or -1.
    virtual ssize_t writeParts(const SendPart* parts, size_t count);

    SocketHandle socket() const { return socket_; }

protected:
    SocketHandle socket_;
};

// Reads are buffered: one receive takes what the connection holds, up to
// kReceiveBufferSize bytes, and the PDU heads and bodies after it are served
// from memory, so a train of small PDUs costs a system call per buffer, not
// two or three per PDU. waitForData() is true at once while buffered bytes
// remain. Reads of a whole buffer or more go straight to the caller.
class DcmTcpChannel final : public DcmTransportChannel {
public:
    static constexpr size_t kReceiveBufferSize = 32 * 1024;

    explicit DcmTcpChannel(SocketHandle socket) : DcmTransportChannel(socket) {}
    ~DcmTcpChannel() override { close(); }

    int serverSideHandshake() override { return 0; }
    int clientSideHandshake() override { return 0; }
    int applySetting(const char*) override { return 0; }
    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* buffer, size_t size) override;
    void close() override;
    size_t peerCredentialsLength() override { return 0; }
    size_t copyPeerCredentials(void*, size_t) override { return 0; }
    bool waitForData(int seconds) override;
    bool waitForDataMs(long long milliseconds) override;
    bool isTransparent() override { return true; }
    void printConnectionParameters(std::ostream& stream) override;
    const char* errorText(int code) override;
    ssize_t writeParts(const SendPart* parts, size_t count) override;

private:
    std::unique_ptr<unsigned char[]> received_;  // made at the first small read
    size_t receivedStart_ = 0;                   // next byte to hand out
    size_t receivedEnd_ = 0;                     // one past the last byte received
};

// Makes channels for connected sockets.
class DcmTransportLayer {
public:
    DcmTransportLayer() = default;
    DcmTransportLayer(const DcmTransportLayer&) = delete;
    DcmTransportLayer& operator=(const DcmTransportLayer&) = delete;
    virtual ~DcmTransportLayer() = default;

    // A plain TCP channel on socket; no channel when a secure one is asked
    // for, since there is no secure layer. The socket stays the caller's
    // when no channel is returned.
    virtual std::unique_ptr<DcmTransportChannel> createTransportChannel(SocketHandle socket, bool useSecureLayer);
};

// The seconds a non-blocking read may wait for data: the time-out, less the
// seconds the ARTIM timer has been running when it runs (artimStart != 0).
// May come out negative, which means: only look, do not wait.
long readWaitSeconds(int timeoutSeconds, long artimStart, long now);

// Reads exactly count bytes from channel. Non-blocking mode first waits up
// to readWaitSeconds() for data ("DUL network read timeout" when none
// comes); blocking mode reads at once. Interrupted reads are retried; an
// orderly close or a read error gives "DUL network closed". Without a
// channel: "NULL key passed to routine". *bytesRead (may be null) gets the
// number of bytes read, also on failure.
//
// idleSeconds > 0 bounds every further wait once the first bytes are in:
// a peer that stalls mid-PDU for that long gives "DUL network read timeout"
// instead of holding the connection forever.
//
// deadlineMs != 0 (a monotonicMilliseconds() value) bounds the whole read,
// in either mode: once it has passed, the next wait gives "DUL network read
// timeout", however steadily the peer trickles bytes. Receives cancelled
// by the process's stop (cancelSocketReceives) end the same way.
Condition transportReadExactly(DcmTransportChannel* channel, BlockMode mode, long artimStart, int timeoutSeconds,
                               void* buffer, size_t count, size_t* bytesRead, int idleSeconds = 0,
                               long long deadlineMs = 0);
