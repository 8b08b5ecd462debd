// The secure transport: a TLS channel over a connected socket, and the
// transport layer that makes TLS channels (or plain TCP ones, when the
// association does not ask for the secure layer).
//
// A DcmTlsChannel reads and writes through OpenSSL over its own socket
// glue: sends never raise SIGPIPE, and every wait it makes on the socket is
// bounded where a deadline applies:
//  - the handshake (server or client side) must complete within the
//    layer's handshake time-out, so a peer that opens the connection and
//    stalls cannot hold the caller;
//  - waitForData(seconds) is true only when decrypted data, the peer's
//    close or a failure can be read at once, so the callers' read time-outs
//    work as over plain TCP (a partial record does not count);
//  - read() and write() block like their TCP counterparts; when the
//    process cancels every receive (its stop), reads fail with ECANCELED
//    and the session stays usable for a last A-ABORT, as over TCP.
// A peer that closes before sending a single byte (a monitor's probe) is
// no handshake failure: the channel then reads as closed, as a plain TCP
// channel would. Every other handshake failure gives error code kTlsFailed,
// whose errorText is OpenSSL's reason (with the certificate check's reason
// when that was the cause).
//
// Ownership: the channel owns its socket and its SSL object and shares the
// immutable TlsContext. One channel belongs to one association and is used
// by one thread; different channels may run on different threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/tls_context.h"
#include "net/transport.h"

// Channel error codes, as DcmTcpChannel::errorText numbers them.
constexpr int kTlsNotConnected = 1;
constexpr int kTlsFailed = 2;
constexpr int kTlsIllegalCall = 3;

class DcmTlsChannel final : public DcmTransportChannel {
public:
    DcmTlsChannel(SocketHandle socket, std::shared_ptr<const TlsContext> context, int handshakeSeconds);
    ~DcmTlsChannel() override;

    int serverSideHandshake() override;
    int clientSideHandshake() override;
    // Client side, before the handshake: the host name or IPv4 address
    // connected to, sent as the server name and, when the context checks
    // peer names, required in the server's certificate.
    int applySetting(const char* setting) override;
    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* buffer, size_t size) override;
    ssize_t writeParts(const SendPart* parts, size_t count) override;
    void close() override;
    // The peer's certificate in DER.
    size_t peerCredentialsLength() override;
    size_t copyPeerCredentials(void* buffer, size_t size) override;
    bool waitForData(int seconds) override;
    bool waitForDataMs(long long milliseconds) override;
    bool isTransparent() override { return false; }
    // "Transport connection: TLS over TCP/IP, <version>, cipher <suite>."
    // and a newline; nothing before the handshake.
    void printConnectionParameters(std::ostream& stream) override;
    const char* errorText(int code) override;

    // The negotiated version ("TLSv1.3") and cipher suite; empty before the
    // handshake.
    std::string protocolVersion() const;
    std::string cipherName() const;

    // The socket glue's view of the connection; used by its callbacks only.
    struct Glue {
        SocketHandle socket = kInvalidSocket;
        long long deadline = -1;  // socketClockMilliseconds(); -1: none
        bool timedOut = false;
        bool cancelled = false;  // the process stops: receives fail at once
        bool noWait = false;     // sends take what fits now (the closing alert)
    };

private:
    int handshake(bool server);
    // After a failed SSL_read/SSL_peek: 0 when the peer closed (with or
    // without close_notify: framing above us tells a cut PDU), else -1 with
    // the reason kept.
    ssize_t readEnd(int result);

    std::shared_ptr<const TlsContext> context_;
    int handshakeSeconds_;
    ssl_st* ssl_ = nullptr;
    Glue glue_;
    bool established_ = false;
    bool broken_ = false;      // a fatal error happened: no close_notify, reads fail
    bool peerClosed_ = false;  // reads give 0 from now on
    std::string failure_;
    std::vector<unsigned char> gather_;  // writeParts joins its pieces here, reused
};

// Makes TLS channels for associations that ask for the secure layer and
// plain TCP channels for the others. Handshakes get handshakeSeconds.
class DcmTlsTransportLayer final : public DcmTransportLayer {
public:
    DcmTlsTransportLayer(std::shared_ptr<const TlsContext> context, int handshakeSeconds)
        : context_(std::move(context)), handshakeSeconds_(handshakeSeconds) {}

    std::unique_ptr<DcmTransportChannel> createTransportChannel(SocketHandle socket, bool useSecureLayer) override;

private:
    std::shared_ptr<const TlsContext> context_;
    int handshakeSeconds_;
};
