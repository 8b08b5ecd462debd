// Hl7Server: the MLLP listener of taskfind-hl7.
//
// Each connection gets a thread of its own (at most maxConnections at once;
// one more is accepted and closed at once with a warning). A connection
// reads MLLP frames (MllpFramer, capped at maxMessageBytes), answers each
// message with its ACK on the same connection, and is closed after
// idleSeconds without a byte. Per message:
//  - a frame that is no message, or too long, gets an AR and the
//    connection goes on;
//  - a message sent before by the same sender with the same control ID
//    gets the answer it got then (Hl7Answers), and nothing is written;
//  - otherwise the processor applies it; an AA (or AE) is made durable in
//    the answer file before it is sent. The messages of all connections
//    are applied by one committer, in groups (hl7_committer.h).
// Every message is logged as one line: the peer, the control ID, the type,
// the answer and what was done (or why not); verbose adds the whole
// message with its segment ends shown.
//
// The stop (foundation/server_stop.h): the accept loop ends, each
// connection finishes the message in hand, sends its answer and closes,
// and run() returns once every connection has ended.
//
// Threads: the server object lives on the accept loop's thread; the
// connection threads share the committer (which documents how); the
// connection count is guarded by its own mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/platform_socket.h"
#include "net/tls_context.h"

class Hl7Answers;
class Hl7Committer;
class Hl7Processor;

struct Hl7ServerSettings {
    uint16_t port = 0;
    size_t maxMessageBytes = 1u << 20;
    uint32_t idleSeconds = 600;
    uint32_t maxConnections = 32;
    uint32_t handshakeSeconds = 30;
    bool verbose = false;
    std::shared_ptr<const TlsContext> tls;  // null: plain TCP
};

class Hl7Server {
public:
    Hl7Server(Hl7ServerSettings settings, const Hl7Processor& processor, Hl7Answers& answers);
    ~Hl7Server();

    // Binds and listens; false with the reason.
    bool listen(std::string& problem);
    // The port bound (useful when settings.port was 0).
    uint16_t port() const { return port_; }
    // Accepts until the stop; waits for the connections to end.
    void run();

private:
    void serve(SocketHandle socket, std::string peer);
    bool handleFrame(class DcmTransportChannel& channel, const std::string& peer, int event, std::string& frame);

    Hl7ServerSettings settings_;
    std::unique_ptr<Hl7Committer> committer_;
    SocketHandle listener_ = kInvalidSocket;
    uint16_t port_ = 0;

    std::mutex connectionsMutex_;
    std::condition_variable connectionsEnded_;
    uint32_t connections_ = 0;  // guarded by connectionsMutex_
};
