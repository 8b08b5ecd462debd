/*
 * Opens and closes the process's one network endpoint and turns TCP sockets into transport
 * channels for both roles. Opening claims a process-wide count, validates the mode, listens if
 * accepting and installs a default transport layer; closing frees the object and then gives the
 * count back. An incoming connection passes through two stages, a bare accept and then an adoption
 * that sets options, names the peer, makes the channel and runs the handshake. An outgoing one
 * resolves, connects, makes the channel and then handshakes. Socket ownership moves along each
 * path, so the error exits differ in who closes the socket.
 */
#include "net/dul_network.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "foundation/switches.h"
#include "foundation/sync.h"
#include "net/dul_state_table.h"

namespace {

constexpr const char kNetworkKey[] = "KEY NETWORK";
constexpr int kListenBacklog = 50;
constexpr int kDefaultBufferLength = 32768;
constexpr int kBlockingAcceptWake = 5;  // seconds between looks in blocking mode
// TCP keepalive on accepted connections: idle, interval (seconds), probes.
constexpr int kKeepAliveIdleSeconds = 60;
// With the idle time and the probe count this gives 60 + 6 * 10 = 120 seconds before a silent peer
// is given up.
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
constexpr size_t kMaxPeerName = 63;

Mutex networkCountMutex;
// Guarded by networkCountMutex. Refused opens raise it too, so it can exceed 1; it is therefore
// put back to 0 rather than decremented.
int openNetworks = 0;

// Builds the condition from the last socket error, so call it straight after the failing call,
// before a close or any other socket call can replace that error. The socket number appears in the
// text only when a context is given.
Condition tcpInitError(const char* context = nullptr, int socket = 0) {
    std::string text = systemErrorText(lastSocketError());
    if (context == nullptr)
        return makeConditionF(kModuleNet, NetCode::DUL_TcpInitializationError, ConditionStatus::Error,
                              "TCP Initialization Error: %s", text.c_str());
    return makeConditionF(kModuleNet, NetCode::DUL_TcpInitializationError, ConditionStatus::Error,
                          "TCP Initialization Error: %s, %s failed on socket %d", text.c_str(), context, socket);
}

// The "cannot parse" line: the acceptor prints the TCP_NODELAY line on
// standard output and the buffer line on standard error; the requestor
// prints both on the console's error stream.
void printParseFailure(DulSocketSide side, bool onOutput, const char* variable, const char* value) {
    ConsoleGuard line(onOutput ? ConsoleChannel::Output : ConsoleChannel::Error);
    line << (side == DulSocketSide::Acceptor ? "DUL" : "DULFSM") << ": cannot parse environment variable " << variable
         << "=" << value << "\n";
}

// The value of an integer environment variable read with "%d", or the
// default (with the printed line) when it is set but does not parse.
int environmentInteger(const char* variable, int defaultValue, DulSocketSide side, bool printOnOutput) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return defaultValue;
    int value = 0;
    // A leading number is enough: "64k" gives 64, while "abc" gives the default and a printed
    // line. No range is checked here.
    if (std::sscanf(text, "%d", &value) != 1) {
        printParseFailure(side, printOnOutput, variable, text);
        return defaultValue;
    }
    return value;
}

// Shuts down the sending side first, so a connected peer sees the end of the stream, then releases
// the handle.
void closeSocket(SocketHandle socket) {
    socketShutdownSend(socket);
    socketClose(socket);
}

Condition openListenSocket(DulNetwork* network, int port) {
    // Keeps the port as requested: with port 0 this stays 0, and the port the system chose has to
    // be read from the socket.
    network->acceptorPort = port;
    SocketHandle socket = socketCreateTcp();
    if (socket == kInvalidSocket) return tcpInitError();
    // Stored before the options are set, so on each later error return the network's destructor
    // closes the socket.
    network->listenSocket = socket;
    if (socketSetReuseAddress(socket, 1) != 0) return tcpInitError();
    if (socketBindAny(socket, uint16_t(port)) != 0) return tcpInitError();
    // Checks only that the bound port can be read back; the value is not kept.
    if (socketLocalPort(socket) < 0) return tcpInitError();
    if (socketSetLinger(socket, false, 0) != 0) return tcpInitError();
    if (dulDebugTransport) outputText("\n\n\n***BEFORE LISTEN***\n");
    socketListen(socket, kListenBacklog);
    if (dulDebugTransport) outputText("***AFTER LISTEN***\n\n\n");
    return EC_Normal;
}

}  // namespace

// Copies 12 bytes, the 11 characters and their terminator, into the 16-byte key. dulCheckNetwork
// compares with strcmp and relies on that terminator.
DulNetwork::DulNetwork() { std::memcpy(key, kNetworkKey, sizeof kNetworkKey); }

DulNetwork::~DulNetwork() {
    // A freed network must never pass the key test.
    std::memset(key, 0, sizeof key);
    if (listenSocket != kInvalidSocket) closeSocket(listenSocket);
    // A layer the network does not own is let go without being freed; otherwise the unique_ptr
    // member would delete it after this body.
    if (!ownsTransportLayer) transportLayer.release();
}

// The entry test of the functions here that work on an open network. Null and a wrong key give
// different conditions, so a caller can tell a missing network from one that is not alive.
Condition dulCheckNetwork(const DulNetwork* network) {
    if (network == nullptr) return DUL_NullKey;
    if (std::strcmp(network->key, kNetworkKey) != 0) return DUL_IllegalKey;
    return EC_Normal;
}

SocketHandle DUL_ListenSocket(DulNetwork* network) {
    if (network == nullptr) return kInvalidSocket;
    return network->listenSocket;
}

Condition DUL_OpenNetwork(const char* mode, int port, int timeout, uint32_t options, DulNetwork** network) {
    DUL_InitStateTable();
    // Tested before the count is touched, so a call without an output pointer claims nothing.
    if (network == nullptr) return DUL_NullKey;
    *network = nullptr;
    {
        MutexGuard guard(networkCountMutex);
        // Test and increment happen under one lock, so of two threads opening at once only one
        // sees 0. The loser returns with *network already null.
        if (openNetworks++ != 0) return DUL_NetworkAlreadyInitialized;
    }
    int modeBits = 0;
    const char* text = mode ? mode : "";
    if (std::strcmp(text, "AE REQUESTOR") == 0)
        modeBits = kDulModeRequestor;
    else if (std::strcmp(text, "AE ACCEPTOR") == 0)
        modeBits = kDulModeAcceptor;
    else if (std::strcmp(text, "AE BOTH") == 0)
        modeBits = kDulModeAcceptor | kDulModeRequestor;
    else {
        MutexGuard guard(networkCountMutex);
        // The count was claimed before the mode was examined, so an unknown mode must give it back
        // or later opens would be refused.
        openNetworks = 0;
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalParameter, ConditionStatus::Error,
                              "Unrecognized Network Mode: %s", text);
    }

    auto created = std::make_unique<DulNetwork>();
    created->modeBits = modeBits;
    created->initialState = 1;
    // Zero and negative values both select the default: 0 or -1 becomes 100, while 30 stays 30.
    created->timeout = timeout > 0 ? timeout : kDulDefaultTimeout;
    created->options = options;
    if (modeBits & kDulModeAcceptor) {
        // On failure the unique_ptr destroys the half-built network, which closes any listen
        // socket already stored in it.
        Condition cond = openListenSocket(created.get(), port);
        if (cond.bad()) {
            // No network exists to be closed later, so give the count back
            // here; otherwise no network could ever be opened again.
            MutexGuard guard(networkCountMutex);
            openNetworks = 0;
            return cond;
        }
    }
    // Requestors and acceptors alike start with this layer; DUL_SetTransportLayer can replace it
    // afterwards.
    created->transportLayer = std::make_unique<DcmTransportLayer>();
    created->ownsTransportLayer = true;
    *network = created.release();
    return EC_Normal;
}

Condition DUL_SetTransportLayer(DulNetwork* network, std::unique_ptr<DcmTransportLayer> layer) {
    Condition cond = dulCheckNetwork(network);
    if (cond.bad()) return cond;
    if (!layer) return DUL_NullKey;
    // Must come before the assignment below, which would otherwise delete a layer that belongs to
    // someone else.
    if (!network->ownsTransportLayer) (void)network->transportLayer.release();  // not ours to free
    network->transportLayer = std::move(layer);
    network->ownsTransportLayer = true;
    return EC_Normal;
}

Condition DUL_CloseNetwork(DulNetwork** network) {
    if (network == nullptr) return DUL_NullKey;
    Condition cond = dulCheckNetwork(*network);
    if (cond.bad()) return cond;
    // Deleted before the count is cleared, so another thread cannot open a network while this
    // listen socket still holds its port.
    delete *network;  // closes the listen socket, frees an owned transport layer
    *network = nullptr;
    MutexGuard guard(networkCountMutex);
    openNetworks = 0;
    return EC_Normal;
}

void dulNamePeer(bool haveName, const std::string& lookedUpName, const Ipv4Address& address, uint32_t options,
                 std::string* peerHostName, std::string* callingAddress) {
    if (!haveName) {
        peerHostName->clear();
        *callingAddress = dottedAddressText(address);
        return;
    }
    std::string name = lookedUpName;
    // Without a dot, find returns npos and substr keeps the whole name. "ws1.lab.local" becomes
    // "ws1" unless the full-name option is set; the length cut comes after this step.
    if ((options & kDulFullHostName) == 0) name = name.substr(0, name.find('.'));
    if (name.size() > kMaxPeerName) name.resize(kMaxPeerName);
    *peerHostName = name;
    *callingAddress = name;
}

// Buffer sizes are best effort, their results being ignored; only a refused no-delay setting fails
// the call. The caller keeps the socket and must close it, or leave it to its channel, on failure.
Condition dulSetTransportOptions(SocketHandle socket, DulSocketSide side) {
    bool acceptor = side == DulSocketSide::Acceptor;
    int bufferLength = environmentInteger("TCP_BUFFER_LENGTH", kDefaultBufferLength, side, false);
    socketSetSendBuffer(socket, bufferLength);
    socketSetReceiveBuffer(socket, bufferLength);
    int noDelay = environmentInteger("TCP_NODELAY", 1, side, acceptor);
    // Zero skips the call and leaves the system's setting; any other number is passed on as it is.
    if (noDelay != 0 && socketSetNoDelay(socket, noDelay) != 0) return tcpInitError();
    // A peer whose network went away sends no close: keepalive probes end
    // its association within about two minutes of silence, time-out or not.
    // Without them the connection still works, so a refusal is no failure.
    if (acceptor) (void)socketSetKeepAlive(socket, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes);
    return EC_Normal;
}

DulIncomingConnection::~DulIncomingConnection() {
    if (socket != kInvalidSocket) closeSocket(socket);
}

// The source gives up its handle, so its destructor closes nothing and the socket has one owner.
DulIncomingConnection::DulIncomingConnection(DulIncomingConnection&& other) noexcept
    : socket(other.socket), peer(other.peer), acceptedAtMs(other.acceptedAtMs) {
    other.socket = kInvalidSocket;
}

DulIncomingConnection& DulIncomingConnection::operator=(DulIncomingConnection&& other) noexcept {
    // Without this test a self-move would close the very socket it is meant to keep.
    if (this != &other) {
        if (socket != kInvalidSocket) closeSocket(socket);
        socket = other.socket;
        peer = other.peer;
        acceptedAtMs = other.acceptedAtMs;
        other.socket = kInvalidSocket;
    }
    return *this;
}

Condition dulAcceptConnection(DulNetwork* network, BlockMode mode, int timeoutSeconds, bool useSecureLayer,
                              DulAcceptedConnection* accepted) {
    DulIncomingConnection incoming;
    Condition cond = dulAcceptSocket(network, mode, timeoutSeconds, &incoming);
    if (cond.bad()) return cond;
    // If adoption fails before it takes the socket, incoming still holds it and closes it on
    // return; after the takeover its handle is invalid and its destructor does nothing.
    return dulAdoptConnection(network, &incoming, useSecureLayer, 0, accepted);
}

Condition dulAcceptSocket(DulNetwork* network, BlockMode mode, int timeoutSeconds, DulIncomingConnection* incoming) {
    Condition cond = dulCheckNetwork(network);
    if (cond.bad()) return cond;
    if (network->listenSocket == kInvalidSocket) return DUL_AcceptByRequestor;

    if (mode == BlockMode::NonBlocking) {
        // A negative time-out becomes 0, a single look without waiting. A failed wait is reported
        // the same way as no request.
        if (socketWaitReadable(network->listenSocket, timeoutSeconds < 0 ? 0 : timeoutSeconds) != 1)
            return DUL_NoAssociationRequest;
    } else {
        int ready;
        // A result of 0 means the 5 seconds passed without a connection, so the wait starts again;
        // a connection or an error ends the loop.
        while ((ready = socketWaitReadable(network->listenSocket, kBlockingAcceptWake)) == 0) {
        }
        if (ready < 0) return tcpInitError();
    }

    Ipv4Address peer;
    SocketHandle socket;
    for (;;) {
        if (dulDebugTransport) outputText("\n\n\n*************BEFORE ACCEPT*************\n");
        socket = socketAccept(network->listenSocket, &peer);
        // Read right after the accept, because the debug output below could change the error
        // value.
        int error = lastSocketError();
        if (dulDebugTransport) {
            std::string line = "*************AFTER ACCEPT(sock: " + std::to_string(socket) +
                               "/errno: " + std::to_string(error) +
                               ")*************\n\n\n";
            outputText(line.c_str());
        }
        // An accept interrupted by a signal is tried again; success or another error leaves the
        // loop.
        if (socket != kInvalidSocket || error != EINTR) break;
    }
    if (socket == kInvalidSocket) return tcpInitError("accept", socket);
    incoming->socket = socket;
    incoming->peer = peer;
    // Taken at accept, so time spent before another thread adopts the connection still shows in
    // the value.
    incoming->acceptedAtMs = monotonicMilliseconds();
    return EC_Normal;
}

Condition dulAdoptConnection(DulNetwork* network, DulIncomingConnection* incoming, bool useSecureLayer,
                             long long /*deadlineMs*/, DulAcceptedConnection* accepted) {
    Condition cond = dulCheckNetwork(network);
    if (cond.bad()) return cond;
    // An already adopted connection has an invalid handle, so adopting it twice ends here.
    if (incoming == nullptr || incoming->socket == kInvalidSocket) return DUL_NullKey;
    const SocketHandle socket = incoming->socket;
    const Ipv4Address peer = incoming->peer;
    // From here on this function closes the socket or hands it to the channel.
    incoming->socket = kInvalidSocket;

    if (socketSetLinger(socket, false, 0) != 0) {
        // The condition is built before the close, which could overwrite the error it reports. The
        // branches below keep the same order.
        Condition failed = tcpInitError("setsockopt", socket);
        closeSocket(socket);
        return failed;
    }
    if (socketSetReuseAddress(socket, 1) != 0) {
        Condition failed = tcpInitError();
        closeSocket(socket);
        return failed;
    }
    cond = dulSetTransportOptions(socket, DulSocketSide::Acceptor);
    if (cond.bad()) {
        closeSocket(socket);
        return cond;
    }

    std::string name;
    // The switch is tested first, so with lookups disabled no name server is asked and the peer is
    // named by its dotted address.
    bool haveName = !hostLookupDisabled.get() && reverseLookupIpv4(peer, &name);
    dulNamePeer(haveName, name, peer, network->options, &accepted->peerHostName, &accepted->callingAddress);

    // Drops a channel left from earlier use, so that the null test below speaks only of this
    // connection.
    accepted->channel.reset();
    if (network->transportLayer) accepted->channel = network->transportLayer->createTransportChannel(socket, useSecureLayer);
    if (!accepted->channel) {
        Condition failed = tcpInitError();
        closeSocket(socket);
        return failed;
    }
    // The socket now belongs to the channel, so a failed handshake returns without closing it
    // here. The channel stays in accepted, and its owner disposes of both.
    int code = accepted->channel->serverSideHandshake();
    if (code != 0)
        return makeConditionF(kModuleNet, NetCode::DUL_TlsError, ConditionStatus::Error,
                              "DUL secure transport layer: %s", accepted->channel->errorText(code));
    return EC_Normal;
}

Condition dulConnect(DulNetwork* network, const std::string& calledAddress, bool useSecureLayer,
                     std::unique_ptr<DcmTransportChannel>* channel) {
    Condition cond = dulCheckNetwork(network);
    if (cond.bad()) return cond;
    // Room for 63 characters and the terminator, matching the width in the scan format. "pacs:104"
    // yields host "pacs" and port 104; an address without a colon or a host fails the parse.
    char host[kDulMaxPresentationAddress + 1] = {0};
    int port = 0;
    // "%[^:]:%d" into a bounded host field.
    if (calledAddress.size() > kDulMaxPresentationAddress ||
        std::sscanf(calledAddress.c_str(), "%63[^:]:%d", host, &port) != 2 || port < 0 || port > 65535)
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalServiceParameter, ConditionStatus::Error,
                              "Illegal service parameter: %s", calledAddress.c_str());

    SocketHandle socket = socketCreateTcp();
    if (socket == kInvalidSocket) return tcpInitError();
    Ipv4Address address;
    if (!resolveHostIpv4(host, &address)) {
        // Nothing is connected yet, so the handle is closed without a shutdown.
        socketClose(socket);
        return makeConditionF(kModuleNet, NetCode::DUL_UnknownHost, ConditionStatus::Error,
                              "Attempt to connect to unknown host: %s", host);
    }
    // A host that never answers must not hold the requestor longer than its
    // other waits.
    if (socketConnectWithin(socket, address, uint16_t(port), network->timeout) != 0) {
        Condition failed = tcpInitError();
        closeSocket(socket);
        return failed;
    }
    channel->reset();
    if (network->transportLayer) *channel = network->transportLayer->createTransportChannel(socket, useSecureLayer);
    // Without a channel the socket still belongs to this function, which closes it.
    if (!*channel) {
        Condition failed = tcpInitError();
        closeSocket(socket);
        return failed;
    }
    // From here on the channel holds the socket, so error returns leave the closing to the channel
    // in the caller's pointer; closing here as well would release the handle twice.
    if (socketSetLinger(socket, false, 0) != 0) return tcpInitError();
    cond = dulSetTransportOptions(socket, DulSocketSide::Requestor);
    if (cond.bad()) return cond;
    int code = (*channel)->applySetting(host);
    // Runs only when the channel accepted the host setting; whichever step failed supplies the
    // code for the error text.
    if (code == 0) code = (*channel)->clientSideHandshake();
    if (code != 0)
        return makeConditionF(kModuleNet, NetCode::DUL_TlsError, ConditionStatus::Error,
                              "DUL secure transport layer: %s", (*channel)->errorText(code));
    return EC_Normal;
}
