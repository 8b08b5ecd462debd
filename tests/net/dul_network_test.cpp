// The network endpoint: opening and closing, accepting with its socket
// options from the environment, naming peers, connecting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "foundation/condition_codes.h"
#include "support/console_capture.h"
#include "foundation/switches.h"
#include "net/dul_network.h"
#include "net/loopback_peer.h"

using namespace looptest;

namespace {

// Sets an environment variable for one test.
struct ScopedEnv {
    std::string name;
    // The third argument makes setenv overwrite an existing value. The destructor removes the
    // variable instead of putting an earlier value back, so the next case starts with it unset.
    ScopedEnv(const char* variable, const char* value) : name(variable) { setenv(variable, value, 1); }
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

// Opens a network on construction and closes it on destruction. A failed open leaves the pointer
// null, which the destructor takes as nothing to close, so tests of refused modes can use this
// type too.
struct OpenNetwork {
    // Must stay declared before result. Members are initialised in declaration order, and result's
    // initialiser writes the opened network through this pointer; the other way round, the null
    // default would wipe it out.
    DulNetwork* network = nullptr;
    Condition result;
    explicit OpenNetwork(const char* mode = "AE ACCEPTOR", int timeout = 5)
        : result(DUL_OpenNetwork(mode, 0, timeout, 2, &network)) {}
    ~OpenNetwork() {
        if (network) {
        EXPECT_TRUE(DUL_CloseNetwork(&network).good());
    }
    }
    // The network is opened with port 0, which lets the system pick a free port, so the real
    // number has to be read back from the listening socket.
    int port() const { return socketLocalPort(DUL_ListenSocket(network)); }
};

// Accepts one connection from a raw peer; returns the accept result.
Condition acceptOne(DulNetwork* network, DulAcceptedConnection* accepted, RawPeer* peer) {
    // The peer connects on its own thread while this one waits in the accept. The lambda holds
    // references to locals and parameters, so the thread is joined before returning.
    std::thread connector([&] { peer->connect(socketLocalPort(DUL_ListenSocket(network))); });
    Condition cond = dulAcceptConnection(network, BlockMode::NonBlocking, kWaitSeconds, false, accepted);
    connector.join();
    return cond;
}

}  // namespace

TEST(DulNetwork, OnlyOneNetworkAtATime) {
    OpenNetwork first;
    ASSERT_TRUE(first.result.good()) << first.result.text();
    DulNetwork* second = nullptr;
    Condition cond = DUL_OpenNetwork("AE ACCEPTOR", 0, 5, 2, &second);
    EXPECT_EQ(cond, DUL_NetworkAlreadyInitialized);
    EXPECT_EQ(second, nullptr);
    // Closing through the fixture's own pointer sets it to null, so the fixture's destructor does
    // not close a second time and the slot is free for the third open.
    ASSERT_TRUE(DUL_CloseNetwork(&first.network).good());
    EXPECT_EQ(first.network, nullptr);
    OpenNetwork third;
    EXPECT_TRUE(third.result.good()) << third.result.text();
}

TEST(DulNetwork, ModeTextMustMatchExactly) {
    struct Case {
        const char* mode;
        // Bit 1 stands for acceptor and bit 2 for requestor, so both together give 3. Zero marks a
        // text that must be refused, such as one in lower case or with a trailing space.
        int bits;
    } cases[] = {{"AE ACCEPTOR", 1}, {"AE REQUESTOR", 2}, {"AE BOTH", 3}, {"ae acceptor", 0}, {"AE ACCEPTOR ", 0}};
    for (const Case& c : cases) {
        // Lives for one pass only. Were it still open on the next pass, that open would fail with
        // DUL_NetworkAlreadyInitialized.
        OpenNetwork opened(c.mode);
        if (c.bits == 0) {
            EXPECT_EQ(opened.result.code(), NetCode::DUL_IllegalParameter) << c.mode;
            EXPECT_EQ(std::string(opened.result.text()), std::string("Unrecognized Network Mode: ") + c.mode);
            EXPECT_EQ(opened.network, nullptr);
        } else {
            ASSERT_TRUE(opened.result.good()) << c.mode << ": " << opened.result.text();
            EXPECT_EQ(opened.network->modeBits, c.bits);
            // Only modes with the acceptor bit listen: 1 & 1 and 3 & 1 are non-zero, while 2 & 1
            // is 0 and leaves the socket invalid.
            EXPECT_EQ(DUL_ListenSocket(opened.network) != kInvalidSocket, (c.bits & 1) != 0) << c.mode;
        }
    }
}

TEST(DulNetwork, TimeoutZeroMeansOneHundredSeconds) {
    OpenNetwork opened("AE ACCEPTOR", 0);
    ASSERT_TRUE(opened.result.good());
    EXPECT_EQ(opened.network->timeout, 100);
    EXPECT_EQ(opened.network->initialState, 1);
}

TEST(DulNetwork, ListenPrintsWhenDebugging) {
    ConsoleCapture console;
    // Debugging is switched on just around the open, and the capture starts earlier, so the
    // expected text holds the listen messages and nothing from the close.
    DUL_SetDebug(true);
    OpenNetwork opened;
    DUL_SetDebug(false);
    EXPECT_EQ(console.output(), "\n\n\n***BEFORE LISTEN***\n***AFTER LISTEN***\n\n\n");
}

TEST(DulNetwork, KeyTests) {
    EXPECT_EQ(DUL_CloseNetwork(nullptr), DUL_NullKey);
    DulNetwork* none = nullptr;
    // A null address and the address of a null pointer give the same code; a non-null object with
    // a wrong key gives a different one, as checked below.
    EXPECT_EQ(DUL_CloseNetwork(&none), DUL_NullKey);
    DulNetwork fake;
    fake.key[0] = 'X';
    EXPECT_EQ(dulCheckNetwork(&fake), DUL_IllegalKey);
    EXPECT_EQ(DUL_ListenSocket(nullptr), kInvalidSocket);
}

TEST(DulAccept, NobodyWithinTheTimeout) {
    OpenNetwork opened;
    DulAcceptedConnection accepted;
    // With a timeout of 0 and no peer, the non-blocking accept reports that nobody asked and
    // leaves the channel null.
    Condition cond = dulAcceptConnection(opened.network, BlockMode::NonBlocking, 0, false, &accepted);
    EXPECT_EQ(cond, DUL_NoAssociationRequest);
    EXPECT_EQ(accepted.channel, nullptr);
}

TEST(DulAccept, AcceptsWithDefaultOptionsAndNamesThePeerByAddress) {
    hostLookupDisabled.set(true);
    OpenNetwork opened;
    DulAcceptedConnection accepted;
    RawPeer peer;
    Condition cond = acceptOne(opened.network, &accepted, &peer);
    // Reset before the first ASSERT, because a failing ASSERT returns at once and would leave
    // lookups disabled for the tests that follow.
    hostLookupDisabled.set(false);
    ASSERT_TRUE(cond.good()) << cond.text();
    ASSERT_NE(accepted.channel, nullptr);
    EXPECT_EQ(accepted.callingAddress, "127.0.0.1");
    EXPECT_EQ(accepted.peerHostName, "");
    SocketHandle socket = accepted.channel->socket();
    EXPECT_NE(socketGetNoDelay(socket), 0);
    // Linux reports twice the size it was given.
    EXPECT_EQ(socketGetSendBuffer(socket), 2 * 32768);
    EXPECT_EQ(socketGetReceiveBuffer(socket), 2 * 32768);
    // A peer gone silent is found by keepalive: 60 s idle, then 6 probes 10 s apart.
    bool keepAlive = false;
    int idle = 0, interval = 0, probes = 0;
    ASSERT_TRUE(socketGetKeepAlive(socket, &keepAlive, &idle, &interval, &probes));
    EXPECT_TRUE(keepAlive);
    EXPECT_EQ(idle, 60);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(probes, 6);
}

TEST(DulAccept, SecureLayerAskedForGivesNoChannel) {
    OpenNetwork opened;
    DulAcceptedConnection accepted;
    RawPeer peer;
    std::thread connector([&] { peer.connect(opened.port()); });
    Condition cond = dulAcceptConnection(opened.network, BlockMode::NonBlocking, kWaitSeconds, true, &accepted);
    connector.join();
    EXPECT_EQ(cond.code(), NetCode::DUL_TcpInitializationError);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(std::string(cond.text()).rfind("TCP Initialization Error: ", 0), 0u) << cond.text();
    EXPECT_TRUE(peer.closedByPeer());
}

TEST(DulTransportOptions, EnvironmentVariables) {
    // A value that does not parse keeps the defaults, no-delay on and 32768 bytes. The side picks
    // the message prefix, and only the acceptor's TCP_NODELAY complaint goes to standard output;
    // the other three go to the error stream.
    struct Case {
        const char* variable;
        const char* value;
        DulSocketSide side;
        int noDelay;         // expected option value (0 = left unset)
        int buffer;          // size asked for
        const char* output;  // expected standard output
        const char* error;   // expected error stream
    } cases[] = {
        {"TCP_NODELAY", "0", DulSocketSide::Acceptor, 0, 32768, "", ""},
        {"TCP_NODELAY", "fast", DulSocketSide::Acceptor, 1, 32768,
         "DUL: cannot parse environment variable TCP_NODELAY=fast\n", ""},
        {"TCP_NODELAY", "fast", DulSocketSide::Requestor, 1, 32768, "",
         "DULFSM: cannot parse environment variable TCP_NODELAY=fast\n"},
        {"TCP_BUFFER_LENGTH", "65536", DulSocketSide::Acceptor, 1, 65536, "", ""},
        {"TCP_BUFFER_LENGTH", "big", DulSocketSide::Acceptor, 1, 32768, "",
         "DUL: cannot parse environment variable TCP_BUFFER_LENGTH=big\n"},
        {"TCP_BUFFER_LENGTH", "big", DulSocketSide::Requestor, 1, 32768, "",
         "DULFSM: cannot parse environment variable TCP_BUFFER_LENGTH=big\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ScopedEnv env(c.variable, c.value);
        ConsoleCapture console;
        SocketHandle socket = socketCreateTcp();
        Condition cond = dulSetTransportOptions(socket, c.side);
        // EXPECT rather than ASSERT, so that a failure still reaches the socketClose at the end of
        // the pass.
        EXPECT_TRUE(cond.good()) << cond.text();
        EXPECT_EQ(socketGetNoDelay(socket), c.noDelay);
        // Asking for 65536 should read back as 131072. Linux caps ordinary requests at
        // net.core.wmem_max and rmem_max, so a host with lower limits can fail here.
        EXPECT_EQ(socketGetSendBuffer(socket), 2 * c.buffer);
        EXPECT_EQ(socketGetReceiveBuffer(socket), 2 * c.buffer);
        EXPECT_EQ(console.output(), c.output);
        EXPECT_EQ(console.error(), c.error);
        socketClose(socket);
    }
}

TEST(DulPeerName, NamesByLookupOrAddress) {
    Ipv4Address address;
    parseDottedAddress("10.0.0.7", &address);
    // With options 2 the name is cut at its first dot, so "modality.ward.example" becomes
    // "modality". For ".hidden" nothing is left, and the address is not used instead; that happens
    // only when haveName is false.
    struct Case {
        bool haveName;
        const char* name;
        uint32_t options;
        const char* hostName;
        const char* callingAddress;
    } cases[] = {
        {false, "", 2, "", "10.0.0.7"},
        {true, "modality.ward.example", 2, "modality", "modality"},
        {true, "modality.ward.example", kDulFullHostName, "modality.ward.example", "modality.ward.example"},
        {true, ".hidden", 2, "", ""},
        {true, "plain", 2, "plain", "plain"},
    };
    for (const Case& c : cases) {
        // Filled beforehand to prove that both strings are overwritten, even when the result is
        // empty.
        std::string host = "stale", calling = "stale";
        dulNamePeer(c.haveName, c.name, address, c.options, &host, &calling);
        EXPECT_EQ(host, c.hostName) << c.name;
        EXPECT_EQ(calling, c.callingAddress) << c.name;
    }
    std::string longName(80, 'a');
    std::string host, calling;
    dulNamePeer(true, longName, address, 2, &host, &calling);
    // An 80-character name without a dot is cut to 63.
    EXPECT_EQ(host.size(), 63u);
}

TEST(DulConnect, AddressMustBeHostColonPort) {
    OpenNetwork opened("AE REQUESTOR");
    ASSERT_TRUE(opened.result.good());
    std::unique_ptr<DcmTransportChannel> channel;
    Condition cond = dulConnect(opened.network, "no-port-here", false, &channel);
    EXPECT_EQ(cond.code(), NetCode::DUL_IllegalServiceParameter);
    EXPECT_STREQ(cond.text(), "Illegal service parameter: no-port-here");
    // This text has a colon, so it passes the format check and fails at the lookup instead. The
    // .invalid domain is reserved and never resolves.
    cond = dulConnect(opened.network, "host.invalid:104", false, &channel);
    EXPECT_EQ(cond.code(), NetCode::DUL_UnknownHost);
    EXPECT_STREQ(cond.text(), "Attempt to connect to unknown host: host.invalid");
    EXPECT_EQ(channel, nullptr);
}

TEST(DulConnect, ConnectsToAListener) {
    OpenNetwork opened("AE REQUESTOR");
    RawListener listener;
    std::unique_ptr<DcmTransportChannel> channel;
    // No second thread is needed: the system completes the handshake for a listening socket, so
    // the connect can return before accept is called.
    Condition cond = dulConnect(opened.network, "127.0.0.1:" + std::to_string(listener.port()), false, &channel);
    ASSERT_TRUE(cond.good()) << cond.text();
    RawPeer accepted(listener.accept());
    ASSERT_NE(channel, nullptr);
    const uint8_t hello[] = {0x42};
    EXPECT_EQ(channel->write(hello, 1), 1);
    EXPECT_EQ(accepted.receive(1), Bytes{0x42});
}

TEST(DulConnect, RefusedConnectionIsATcpError) {
    OpenNetwork opened("AE REQUESTOR");
    int closedPort = 0;
    {
        // The inner block ends the listener's life but keeps its port number, giving a port that
        // was free a moment ago and now has no listener.
        RawListener gone;
        closedPort = gone.port();
    }
    std::unique_ptr<DcmTransportChannel> channel;
    Condition cond = dulConnect(opened.network, "127.0.0.1:" + std::to_string(closedPort), false, &channel);
    EXPECT_EQ(cond.code(), NetCode::DUL_TcpInitializationError);
    EXPECT_STREQ(cond.text(), "TCP Initialization Error: Connection refused");
}

TEST(DulAccept, BlockingModeTakesAWaitingConnection) {
    OpenNetwork opened;
    RawPeer peer;
    // Connecting first leaves the connection waiting in the listen queue. Without it, the blocking
    // accept below would have nobody to take and the test could hang.
    ASSERT_TRUE(peer.connect(opened.port()));
    ConsoleCapture console;
    // Switched on after the open, so the listen messages stay out of the captured text.
    DUL_SetDebug(true);
    DulAcceptedConnection accepted;
    Condition cond = dulAcceptConnection(opened.network, BlockMode::Blocking, 0, false, &accepted);
    DUL_SetDebug(false);
    ASSERT_TRUE(cond.good()) << cond.text();
    EXPECT_NE(accepted.channel, nullptr);
    std::string printed = console.output();
    // Only the start is compared, since the socket number that follows differs from run to run.
    EXPECT_EQ(printed.rfind("\n\n\n*************BEFORE ACCEPT*************\n*************AFTER ACCEPT(sock: ", 0), 0u)
        << printed;
}
