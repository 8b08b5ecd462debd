// The upper layer's network endpoint: the listen socket of an acceptor, the
// transport layer that turns connected sockets into channels, the wait for
// and acceptance of incoming connections, and the outgoing connection of a
// requestor.
//
// Ownership: DUL_OpenNetwork hands the caller a DulNetwork that lives until
// DUL_CloseNetwork, which frees it and sets the caller's pointer to null.
// At most one network exists per process (a process-wide counter guards
// that). The network owns its listen socket and its transport layer; the
// channels it makes belong to the associations that receive them.
//
// Threads: a network is used by the thread that serves it. The open-network
// counter is guarded; hostLookupDisabled is read under its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/condition.h"
#include "foundation/platform_socket.h"
#include "net/dul_parameters.h"
#include "net/transport.h"

// Mode bits of a network (and of its associations).
constexpr int kDulModeAcceptor = 1;
constexpr int kDulModeRequestor = 2;

// Network options: name peers by their full host name instead of its first
// label.
constexpr uint32_t kDulFullHostName = 4;

// The time-out a network gets when it is given none.
constexpr int kDulDefaultTimeout = 100;

struct DulNetwork {
    DulNetwork();
    ~DulNetwork();
    DulNetwork(const DulNetwork&) = delete;
    DulNetwork& operator=(const DulNetwork&) = delete;

    char key[16];  // "KEY NETWORK" while the network is alive
    int modeBits = 0;
    int initialState = 1;
    // Seconds: default read time-out and ARTIM period, and how long a
    // requestor waits for its connection to be accepted.
    int timeout = kDulDefaultTimeout;
    uint32_t options = 0;
    int acceptorPort = 0;
    SocketHandle listenSocket = kInvalidSocket;
    std::unique_ptr<DcmTransportLayer> transportLayer;
    bool ownsTransportLayer = false;
};

// Opens the network. mode is exactly "AE ACCEPTOR", "AE REQUESTOR" or
// "AE BOTH"; an acceptor listens on port (0 lets the system choose; read the
// port back with socketLocalPort(DUL_ListenSocket(network))). timeout <= 0
// means 100 seconds. *network is null unless the result is good.
Condition DUL_OpenNetwork(const char* mode, int port, int timeout, uint32_t options, DulNetwork** network);

// Replaces the transport layer that makes the network's channels (a secure
// one, say); the network owns it from now on. Channels already made are not
// affected. "NULL key passed to routine" without a network or layer.
Condition DUL_SetTransportLayer(DulNetwork* network, std::unique_ptr<DcmTransportLayer> layer);

// Closes the listen socket, frees the network, sets *network to null.
Condition DUL_CloseNetwork(DulNetwork** network);

// The listen socket, or -1 without a network.
SocketHandle DUL_ListenSocket(DulNetwork* network);

// "NULL key passed to routine" without a network, "Illegal key" for one
// that is not alive; good otherwise.
Condition dulCheckNetwork(const DulNetwork* network);

// What an accepted connection yields.
struct DulAcceptedConnection {
    std::unique_ptr<DcmTransportChannel> channel;
    std::string peerHostName;       // empty when the peer has no name (or lookup is off)
    std::string callingAddress;     // the name, or the dotted address
};

// A connection taken from the listen socket and nothing more: no option
// set, no name looked up, no byte read. Owns its socket until it is handed
// on (dulAdoptConnection); closes it otherwise. Move-only.
struct DulIncomingConnection {
    DulIncomingConnection() = default;
    ~DulIncomingConnection();
    DulIncomingConnection(DulIncomingConnection&& other) noexcept;
    DulIncomingConnection& operator=(DulIncomingConnection&& other) noexcept;
    DulIncomingConnection(const DulIncomingConnection&) = delete;
    DulIncomingConnection& operator=(const DulIncomingConnection&) = delete;

    SocketHandle socket = kInvalidSocket;
    Ipv4Address peer;
    long long acceptedAtMs = 0;  // monotonicMilliseconds() at accept
};

// Waits for a connection on the listen socket and accepts it: non-blocking
// mode waits at most timeoutSeconds ("No requests for associations for this
// server"), blocking mode waits as long as it takes. Sets the socket options
// (linger off, reuse address, buffer sizes from TCP_BUFFER_LENGTH, no-delay
// from TCP_NODELAY), names the peer and makes the channel: dulAcceptSocket
// and then dulAdoptConnection.
Condition dulAcceptConnection(DulNetwork* network, BlockMode mode, int timeoutSeconds, bool useSecureLayer,
                              DulAcceptedConnection* accepted);

// The accept alone, waiting as dulAcceptConnection does; cheap, so that an
// accept loop can hand the rest (which may wait on the peer or on a name
// server) to the thread that serves the connection.
Condition dulAcceptSocket(DulNetwork* network, BlockMode mode, int timeoutSeconds, DulIncomingConnection* incoming);

// The rest of dulAcceptConnection for an accepted socket: options, the
// peer's name, the channel and its server-side handshake. The socket passes
// to the channel (or is closed on failure). deadlineMs (0: none) is when
// the association request must be complete; a channel's handshake counts
// against it.
Condition dulAdoptConnection(DulNetwork* network, DulIncomingConnection* incoming, bool useSecureLayer,
                             long long deadlineMs, DulAcceptedConnection* accepted);

// Connects to calledAddress ("host:port") and makes the channel. The host
// goes to the channel's applySetting before its handshake (a secure channel
// checks the peer's certificate against it).
Condition dulConnect(DulNetwork* network, const std::string& calledAddress, bool useSecureLayer,
                     std::unique_ptr<DcmTransportChannel>* channel);

// How a peer is named. With a looked-up name: the full name when options
// hold kDulFullHostName, else the text before its first '.'; cut to 63
// characters, it is both the host name and the calling address. Without a
// name: the dotted address, and an empty host name.
void dulNamePeer(bool haveName, const std::string& lookedUpName, const Ipv4Address& address, uint32_t options,
                 std::string* peerHostName, std::string* callingAddress);

// Which side sets a socket's options; they differ only in the messages
// printed for environment variables that do not parse.
enum class DulSocketSide { Acceptor, Requestor };

// Sets SO_SNDBUF and SO_RCVBUF from TCP_BUFFER_LENGTH (default 32768) and
// TCP_NODELAY (default 1; 0 leaves the option alone). Fails with "TCP
// Initialization Error: %s" when setting TCP_NODELAY fails.
Condition dulSetTransportOptions(SocketHandle socket, DulSocketSide side);
