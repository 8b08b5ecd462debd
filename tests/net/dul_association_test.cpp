// The protocol machine over real loopback connections: hostile and broken
// peers during the request phase, then associations between our own
// requestor and acceptor for data transfer, release and abort.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "foundation/condition_codes.h"
#include "foundation/switches.h"
#include "net/dul_actions.h"
#include "net/dul_association.h"
#include "net/dul_state_table.h"
#include "net/loopback_peer.h"
#include "support/console_capture.h"

using namespace looptest;

namespace {

const char* const kVerification = "1.2.840.10008.1.1";
const char* const kImplicitLittle = "1.2.840.10008.1.2";
// Seconds given to the network when it is opened. The silent-peer test derives its limits from it,
// 1 to 4 seconds, and the half-arrived header test relies on its 1.5 second pause being shorter.
constexpr int kNetworkTimeout = 2;

// The whole of a command or data set in one PDV of context 1.
DulPdv wholePdv(const std::vector<uint8_t>& bytes, PdvType type = PdvType::Dataset) {
    DulPdv pdv;
    pdv.fragmentLength = uint32_t(bytes.size());
    pdv.presentationContextId = 1;
    pdv.pdvType = type;
    pdv.lastPdv = true;
    // No copy is made here.
    pdv.data = bytes.data();
    return pdv;
}

// A network that can both accept and request, so one process plays both
// sides. Host lookups are off so peers are named 127.0.0.1 at once.
class DulFixture : public ::testing::Test {
protected:
    void SetUp() override {
        hostLookupDisabled.set(true);
        // Port 0 lets the system choose a free port, so the tests don't depend on a fixed one. The
        // chosen number is read back from the listening socket below, because requestors and raw
        // peers need it to connect.
        Condition cond = DUL_OpenNetwork("AE BOTH", 0, kNetworkTimeout, 2, &network);
        ASSERT_TRUE(cond.good()) << cond.text();
        port = socketLocalPort(DUL_ListenSocket(network));
        acceptorParams.maxPdu = 16384;
    }
    // Runs after tests that closed their associations themselves as well as after those that did
    // not. That works because closing sets the pointer to null and closing a null association is
    // good. The associations go before the network they were opened on, and the global lookup
    // switch is put back for whatever runs next in this process.
    void TearDown() override {
        EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
        EXPECT_TRUE(DUL_CloseAssociation(&requestor).good());
        EXPECT_TRUE(DUL_CloseNetwork(&network).good());
        hostLookupDisabled.set(false);
    }

    // The last argument says whether the request PDU is kept for the caller. Only the test that
    // takes the PDU back needs that, so it calls the function directly with true.
    Condition receiveRequest() {
        return DUL_ReceiveAssociationRQ(network, BlockMode::NonBlocking, kWaitSeconds, &acceptorParams, &acceptor,
                                        false);
    }

    // Parameters our requestor proposes: Verification with implicit little
    // endian as context 1.
    DulServiceParameters requestParams(uint32_t maxPdu) {
        DulServiceParameters params;
        params.applicationContextName = "1.2.840.10008.3.1.1.1";
        params.callingApTitle = "REQUESTOR";
        params.calledApTitle = "ACCEPTOR";
        // The port is read at the moment of the call, so a test can point the requestor at another
        // listener by changing the member first.
        params.calledPresentationAddress = "127.0.0.1:" + std::to_string(port);
        params.maxPdu = maxPdu;
        params.callingImplementationClassUid = "1.2.3.4.5";
        params.callingImplementationVersionName = "TESTREQ";
        DulPresentationContext context;
        context.presentationContextId = 1;
        context.abstractSyntax = kVerification;
        context.proposedTransferSyntaxes = {kImplicitLittle};
        params.requestedPresentationContexts.emplace({context});
        return params;
    }

    // Runs the requestor on a thread while this thread receives the request
    // and answers it with accept (or with the given answer).
    void establish(uint32_t requestorMaxPdu = 16384, uint32_t acceptorMaxPdu = 16384) {
        requestorParams = requestParams(requestorMaxPdu);
        acceptorParams.maxPdu = acceptorMaxPdu;
        Condition requested = EC_Normal;
        std::thread peer([&] { requested = DUL_RequestAssociation(network, &requestorParams, &requestor); });
        Condition received = receiveRequest();
        // acceptAll reads the requested contexts through an optional that is filled only by a
        // received request, so it is skipped when receiving failed and that failure is carried on
        // instead.
        Condition answered = received.good() ? acceptAll() : received;
        peer.join();
        ASSERT_TRUE(received.good()) << received.text();
        ASSERT_TRUE(answered.good()) << answered.text();
        ASSERT_TRUE(requested.good()) << requested.text();
        ASSERT_EQ(acceptor->state, 6);
        ASSERT_EQ(requestor->state, 6);
    }

    // Accepts every requested context with its first transfer syntax.
    Condition acceptAll() {
        std::vector<DulPresentationContext> accepted;
        for (const DulPresentationContext& proposed : *acceptorParams.requestedPresentationContexts) {
            // The answer starts as a copy so that it keeps the proposed context ID, which is how
            // the requestor matches an answer to its proposal. Taking the front syntax needs at
            // least one proposed transfer syntax in each context.
            DulPresentationContext answer = proposed;
            answer.result = kContextAcceptance;
            answer.acceptedTransferSyntax = proposed.proposedTransferSyntaxes.front();
            accepted.push_back(answer);
        }
        acceptorParams.acceptedPresentationContexts = accepted;
        acceptorParams.calledImplementationClassUid = "1.2.3.4.6";
        acceptorParams.calledImplementationVersionName = "TESTACC";
        return DUL_SendAssociationAC(acceptor, &acceptorParams, false);
    }

    // Writes raw bytes on the requestor's connection.
    void sendRaw(const Bytes& bytes) {
        ASSERT_EQ(requestor->channel->write(bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Bytes the requestor's connection receives next.
    Bytes receiveRaw(size_t count) { return receiveFrom(requestor->channel->socket(), count); }

    // The network and both associations are opened and closed through the address of these
    // pointers. The parameter blocks are input and output at once: maxPdu is read from
    // acceptorParams, while the titles, contexts and peer address of the request are written into
    // it.
    DulNetwork* network = nullptr;
    int port = 0;
    DulServiceParameters acceptorParams;
    DulServiceParameters requestorParams;
    DulAssociation* acceptor = nullptr;
    DulAssociation* requestor = nullptr;
};

// An A-ABORT PDU: type 7, a reserved byte, length 4, two reserved bytes, then source 2 (the
// service provider) and reason 2 (unexpected PDU).
const Bytes kAbortProvider = {0x07, 0, 0, 0, 0, 4, 0, 0, 2, 2};

}  // namespace

// --- The request phase against raw peers --------------------------------------

TEST_F(DulFixture, RequestPhaseFaultsCostOnlyTheirAssociation) {
    Bytes truncated = associateRq();
    // The PDU header takes 6 bytes and the fixed fields of a request take 68, so a cut at 50 falls
    // inside the fixed fields while the header still declares the full length.
    truncated.resize(50);
    // The first item begins at offset 74, after 6 header bytes and 68 fixed bytes, and its two
    // length bytes are at 76 and 77. With 0xff as the high byte the item claims at least 65280
    // bytes, far more than the PDU holds.
    Bytes overrun = associateRq();
    overrun[75] = 0x10;  // nonsense length high byte of the application context item
    overrun[76] = 0xff;
    // The states are those of the protocol: 1 is idle, 2 waits for the request, 13 waits for the
    // connection to close after a refusal or abort. Good with state 1 or 13 means the peer was
    // dealt with but there is no association. Unknown PDU types are printed in hex, so the G of
    // GET, 0x47, is reported as 47. The huge length 0xfffffff0 is the 4294967280 in its text.
    struct Case {
        const char* name;
        Bytes send;
        bool closeAfter;
        uint16_t code;          // expected condition code; 0: good
        const char* text;       // expected text, when it matters
        int state;
        Bytes peerReceives;     // what the peer must get back
    } cases[] = {
        {"connects and closes at once", {}, true, 0, nullptr, 1, {}},
        {"protocol version 2", associateRq(2), false, DUL_UnsupportedPeerProtocol.code(),
         "DUL Unsupported peer protocol 0002; expected 0001 in parseAssociate", 13,
         {0x03, 0, 0, 0, 0, 4, 0, 1, 2, 2}},
        {"unknown PDU type", {0x09, 0, 0, 0, 0, 0}, false, NetCode::DUL_UnrecognizedPduType,
         "Unrecognized PDU type:  9", 2, {}},
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, false, NetCode::DUL_UnrecognizedPduType,
         "Unrecognized PDU type: 47", 2, {}},
        {"request cut short", truncated, true, DUL_NetworkClosed.code(), nullptr, 2, {}},
        {"header cut short, then silence", {0x01, 0, 0}, false, 0, nullptr, 1, {}},
        {"ill-formed request", overrun, false, DUL_IllegalPdu.code(), nullptr, 2, {}},
        {"huge declared length", {0x01, 0, 0xff, 0xff, 0xff, 0xf0}, false, NetCode::DUL_IllegalPduLength,
         "DUL Illegal PDU Length 4294967280.  Max expected 4194304", 2, {}},
        {"P-DATA first", pdu(0x04, WireBytes().u32(2).u8(1).u8(3)), false, 0, nullptr, 13,
         {0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
        {"A-ABORT first", pdu(0x07, WireBytes().u32(0)), false, 0, nullptr, 1, {}},
    };
    // All cases run against the same network, so each one also shows that the faults before it
    // left the listener able to take the next connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.connect(port));
        // Sending before anyone accepts works on one thread: the connection waits in the listen
        // queue and the system buffers the bytes until receiveRequest reads them.
        ASSERT_TRUE(c.send.empty() || peer.send(c.send));
        if (c.closeAfter) peer.close();
        Condition cond = receiveRequest();
        if (c.code == 0) {
            EXPECT_TRUE(cond.good()) << cond.text();
        } else {
            EXPECT_EQ(cond.code(), c.code) << cond.text();
        }
        if (c.text) {
            EXPECT_STREQ(cond.text(), c.text);
        }
        // The association is handed out even when receiving failed, so the caller has to close it
        // in both outcomes. The peer's address is filled in as well, though the request may have
        // been unreadable.
        ASSERT_NE(acceptor, nullptr);
        EXPECT_EQ(acceptor->state, c.state);
        EXPECT_EQ(acceptorParams.callingPresentationAddress, "127.0.0.1");
        if (!c.peerReceives.empty()) {
            EXPECT_EQ(peer.receive(c.peerReceives.size()), c.peerReceives);
        }
        // Whatever happened, the association can still be aborted (the
        // peer may be gone, so the send may fail) and freed.
        (void)DUL_SendAbort(acceptor);
        EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
        EXPECT_EQ(acceptor, nullptr);
    }
}

// A request with `contexts` Verification contexts of `syntaxes` transfer
// syntaxes each (IDs 1, 1 + idStep, ...), and the given role selection
// items (SOP class, SCU, SCP).
Bytes boundedRq(unsigned contexts, unsigned syntaxes,
                const std::vector<std::tuple<const char*, unsigned, unsigned>>& roles = {}, unsigned idStep = 2) {
    WireBytes body;
    // The fixed part of a request: version 1 and a reserved field, two 16-byte titles and 32
    // reserved bytes, 2 + 2 + 16 + 16 + 32 = 68 bytes in all.
    body.u16(1).u16(0).padded("ACCEPTOR", 16).padded("REQUESTOR", 16).zeros(32);
    body.uid(0x10, "1.2.840.10008.3.1.1.1");
    for (unsigned i = 0; i < contexts; ++i) {
        WireBytes context;
        // The ID is a single byte. With a step of 2 the contexts get 1, 3, 5 up to 255 for the
        // 128th, and a 129th would be 257, which wraps to 1 again: there are only 128 odd IDs. A
        // step of 0 gives every context ID 1.
        context.u8((idStep * i + 1) & 0xff).u8(0).u8(0).u8(0).uid(0x30, kVerification);
        for (unsigned t = 0; t < syntaxes; ++t) context.uid(0x40, kImplicitLittle);
        // An item states its length ahead of its content, so each inner part is built in a buffer
        // of its own first and its size is known when it is appended. The same holds for the role
        // and user items below.
        body.item(0x20, unsigned(context.size()), context);
    }
    WireBytes user;
    user.item(0x51, 4, WireBytes().u32(16384)).uid(0x52, "1.2.3.4");
    for (const auto& [uid, scu, scp] : roles) {
        WireBytes role;
        // A role selection item holds a 16-bit UID length, the UID without a terminator, then one
        // byte each for the SCU and SCP role.
        role.u16(unsigned(std::strlen(uid))).text(uid).u8(scu).u8(scp);
        user.item(0x54, unsigned(role.size()), role);
    }
    body.item(0x50, unsigned(user.size()), user);
    return pdu(0x01, body);
}

// The 1/2/2 answer is a permanent rejection by the service provider. The limits are tested from
// both sides: 128 contexts of 128 syntaxes pass, while one more of either is refused. The 40,000
// contexts take about 50 bytes each, some 2 million in all, which is below the 4194304 byte limit
// on a PDU, so it is the context count and not the length that refuses them.
TEST_F(DulFixture, RequestsNoAcceptorCanAnswerAreRejectedWithOneTwoTwo) {
    const Bytes rejected = {0x03, 0, 0, 0, 0, 4, 0, 1, 2, 2};
    struct Case {
        const char* name;
        unsigned contexts, syntaxes;
        bool accepted;
        // The default lets the cases leave the step out; only the repeated ID case sets it, to 0.
        unsigned idStep = 2;
    } cases[] = {
        {"128 contexts of 128 transfer syntaxes", 128, 128, true},
        {"129 contexts", 129, 1, false},
        {"129 transfer syntaxes in one context", 1, 129, false},
        {"40,000 contexts", 40000, 1, false},
        {"one context ID twice", 2, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        ASSERT_TRUE(peer.connect(port));
        ASSERT_TRUE(peer.send(boundedRq(c.contexts, c.syntaxes, {}, c.idStep)));
        // Only receiving is timed, not the building or sending of the request. The one second
        // limit would catch parsing whose cost grows out of proportion to the number of items.
        const auto start = std::chrono::steady_clock::now();
        Condition cond = receiveRequest();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 1.0);
        if (c.accepted) {
            EXPECT_TRUE(cond.good()) << cond.text();
            ASSERT_TRUE(acceptorParams.requestedPresentationContexts.has_value());
            EXPECT_EQ(acceptorParams.requestedPresentationContexts->size(), size_t(c.contexts));
        } else {
            // The receiving side has already sent the rejection by itself and waits in state 13
            // for the peer to close, so the caller has no request left to answer.
            EXPECT_EQ(cond, DUL_UnanswerableContexts) << cond.text();
            EXPECT_EQ(acceptor->state, 13);
            EXPECT_EQ(peer.receive(rejected.size()), rejected);
        }
        (void)DUL_SendAbort(acceptor);  // the rejected peer may be gone; only the close must work
        EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
    }
}

TEST_F(DulFixture, FirstRoleSelectionOfASopClassCountsAndRepeatsAreWarnedOnce) {
    ConsoleCapture console;
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
    // The first item asks for SCU 0 and SCP 1, which makes the proposed role SCP. The second and
    // third contradict it and must change nothing; they are the 2 repeats counted in the warning.
    ASSERT_TRUE(peer.send(boundedRq(1, 1, {{kVerification, 0, 1}, {kVerification, 1, 0}, {kVerification, 1, 1}})));
    Condition cond = receiveRequest();
    ASSERT_TRUE(cond.good()) << cond.text();
    ASSERT_TRUE(acceptorParams.requestedPresentationContexts.has_value());
    EXPECT_EQ(acceptorParams.requestedPresentationContexts->front().proposedRole, ScRole::SCP);
    // The whole captured output is compared, so one warning per repeated item, or any other
    // message, would fail here too.
    EXPECT_EQ(console.error(),
              "DUL Warning: 2 role selection item(s) repeat a SOP class and are ignored; the first item counts "
              "(1.2.840.10008.1.1)\n");
    (void)DUL_SendAbort(acceptor);  // only the close must work
    EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
}

// Running into the timer is reported as good, so a caller has to look at the state or the channel
// to learn that no association came about. The connection is closed by then, but the association
// object remains and must still be closed.
TEST_F(DulFixture, SilentPeerRunsIntoTheTimerAndLeavesEmptyParameters) {
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
    // Planted so that the check below can tell parameters that were cleared from parameters that
    // were merely left alone.
    acceptorParams.calledApTitle = "stale";
    auto start = std::chrono::steady_clock::now();
    Condition cond = receiveRequest();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(cond.good()) << cond.text();
    EXPECT_GE(waited, kNetworkTimeout - 1.0);
    EXPECT_LT(waited, kNetworkTimeout + 2.0);
    EXPECT_EQ(acceptor->state, 1);
    EXPECT_EQ(acceptor->channel, nullptr);
    EXPECT_TRUE(peer.closedByPeer());
    EXPECT_EQ(acceptorParams.calledApTitle, "");
    EXPECT_FALSE(acceptorParams.requestedPresentationContexts.has_value());
    EXPECT_EQ(acceptorParams.callingPresentationAddress, "127.0.0.1");
}

TEST_F(DulFixture, RequestParametersAreCheckedFirst) {
    // These values lie one outside 4096 and 131072. No peer connects in this test, so the error
    // has to come before any waiting, and unlike a fault of the peer it leaves no association
    // behind.
    for (uint32_t maxPdu : {4095u, 131073u}) {
        acceptorParams.maxPdu = maxPdu;
        Condition cond = receiveRequest();
        EXPECT_STREQ(cond.text(), "DUL Illegal parameter (maxPDU) in function DUL_ReceiveAssociationRQ");
        EXPECT_EQ(acceptor, nullptr);
    }
    EXPECT_EQ(DUL_ReceiveAssociationRQ(nullptr, BlockMode::NonBlocking, 0, &acceptorParams, &acceptor, false),
              DUL_NullKey);
}

TEST_F(DulFixture, KeptRequestPduIsHandedOver) {
    RawPeer peer;
    ASSERT_TRUE(peer.connect(port));
    Bytes request = associateRq();
    ASSERT_TRUE(peer.send(request));
    ASSERT_TRUE(DUL_ReceiveAssociationRQ(network, BlockMode::NonBlocking, kWaitSeconds, &acceptorParams, &acceptor,
                                         true)
                    .good());
    // Taking the PDU moves its ownership to the caller and empties the association's copy. The
    // second take therefore yields a null pointer and length 0, replacing what the variables held
    // from the first.
    std::unique_ptr<uint8_t[]> bytes;
    size_t length = 0;
    DUL_TakeAssociatePDU(acceptor, &bytes, &length);
    ASSERT_EQ(length, request.size());
    EXPECT_EQ(std::memcmp(bytes.get(), request.data(), length), 0);
    DUL_TakeAssociatePDU(acceptor, &bytes, &length);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0u);
    // What the request said.
    EXPECT_EQ(acceptorParams.calledApTitle, "ACCEPTOR");
    EXPECT_EQ(acceptorParams.callingApTitle, "REQUESTOR");
    EXPECT_EQ(acceptorParams.peerMaxPdu, 16384u);
    EXPECT_EQ(acceptor->peerMaxPdu, 16384u);
    ASSERT_EQ(acceptorParams.requestedPresentationContexts->size(), 1u);
    EXPECT_EQ(acceptorParams.requestedPresentationContexts->front().abstractSyntax, kVerification);
    // State 3: the request was read and the local answer is due. The test gives none and leaves
    // the closing to TearDown.
    EXPECT_EQ(acceptor->state, 3);
}

// The source goes out as given (3: the provider's presentation side, as for
// a local limit), so a refusal for too many associations reads 2/3/2.
TEST_F(DulFixture, RejectValidatesReasonFirstAndSendsTheGivenSource) {
    requestorParams = requestParams(16384);
    Condition requested = EC_Normal;
    std::thread peer([&] { requested = DUL_RequestAssociation(network, &requestorParams, &requestor); });
    Condition received = receiveRequest();
    // The fields are result, source and reason. Result 3 and reason 9 are both illegal here, yet
    // the error names the reason, which shows the order of the checks. The next set has a legal
    // reason, so its result is named.
    DulRejectParameters bad{3, 1, 9};
    Condition reason = DUL_SendAssociationRJ(acceptor, &bad, false);
    DulRejectParameters badResult{3, 1, 1};
    Condition result = DUL_SendAssociationRJ(acceptor, &badResult, false);
    // The refused attempts sent nothing and left the state alone, which is why a proper rejection
    // can still follow on the same association. Its three numbers must arrive at the requestor
    // unchanged.
    DulRejectParameters good{1, 3, 7};
    Condition sent = DUL_SendAssociationRJ(acceptor, &good, false);
    peer.join();
    ASSERT_TRUE(received.good()) << received.text();
    EXPECT_STREQ(reason.text(), "DUL Illegal reason for rejecting Association: 9");
    EXPECT_STREQ(result.text(), "DUL Illegal result for rejecting Association: 3");
    EXPECT_TRUE(sent.good()) << sent.text();
    EXPECT_EQ(acceptor->state, 13);
    EXPECT_EQ(requested, DUL_AssociationRejected);
    EXPECT_EQ(requestor->state, 1);
    EXPECT_EQ(requestorParams.rejectResult, 1);
    EXPECT_EQ(requestorParams.rejectSource, 3);
    EXPECT_EQ(requestorParams.rejectReason, 7);
}

// --- Established associations ---------------------------------------------------

TEST_F(DulFixture, AssociationBetweenOurOwnSides) {
    // The two maxima differ so that a side storing its own value instead of the other's would be
    // noticed: each peerMaxPdu is what the opposite side announced.
    establish(16384, 32768);
    EXPECT_EQ(acceptorParams.calledApTitle, "ACCEPTOR");
    EXPECT_EQ(acceptorParams.callingImplementationClassUid, "1.2.3.4.5");
    EXPECT_EQ(acceptorParams.callingImplementationVersionName, "TESTREQ");
    EXPECT_EQ(acceptor->peerMaxPdu, 16384u);
    EXPECT_EQ(requestor->peerMaxPdu, 32768u);
    EXPECT_EQ(requestorParams.respondingApTitle, "ACCEPTOR");
    EXPECT_EQ(requestorParams.calledImplementationClassUid, "1.2.3.4.6");
    ASSERT_TRUE(requestorParams.acceptedPresentationContexts.has_value());
    const DulPresentationContext& accepted = requestorParams.acceptedPresentationContexts->front();
    EXPECT_EQ(accepted.result, kContextAcceptance);
    // An accept PDU carries the context ID, result and transfer syntax but no abstract syntax, so
    // the requestor has to fill this in from its own proposal with the same ID.
    EXPECT_EQ(accepted.abstractSyntax, kVerification);
    EXPECT_EQ(accepted.acceptedTransferSyntax, kImplicitLittle);
}

// Each PDU spends 6 bytes on its header and 6 on the PDV's length, context ID and control byte, so
// a piece is the maximum less 12. For 16384 that is 16372: 18 pieces make 294696 bytes and the
// 19th holds the remaining 5304. For 4096 it is 4084: 48 pieces make 196032 and the 49th holds
// 3968.
TEST_F(DulFixture, LargePdvIsSplitToThePeersMaximum) {
    struct Case {
        uint32_t peerMax;
        size_t size;
        size_t pdus;
        uint32_t piece;
        uint32_t lastPiece;
    } cases[] = {
        {16384, 300000, 19, 16372, 5304},
        {4096, 200000, 49, 4084, 3968},  // more PDUs than one gathered write holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("peer maximum " + std::to_string(c.peerMax));
        establish(c.peerMax, 16384);
        std::vector<uint8_t> data(c.size);
        // The pattern repeats every 256 bytes, and the full pieces are not multiples of 256 long,
        // so swapped or doubled pieces change the result.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        const DulPdv pdv = wholePdv(data);
        DulPdvList list{1, &pdv};
        Condition sent = EC_Normal;
        // The message may not fit the socket buffers, in which case the send blocks until the
        // other side reads. Sending and receiving on one thread could wait for itself.
        std::thread sender([&] { sent = DUL_SendPData(acceptor, &list); });
        std::vector<uint32_t> lengths;
        std::vector<bool> lastFlags;
        std::vector<uint8_t> received;
        while (received.size() < data.size()) {
            Condition cond = DUL_ReceivePData(requestor, BlockMode::NonBlocking, kWaitSeconds);
            if (cond != DUL_PDataPduArrived) {
                ADD_FAILURE() << cond.text();
                break;
            }
            // The PDU length leaves out its own 6 header bytes. Being exactly 6 above the fragment
            // length, it shows that the PDU holds a single PDV.
            EXPECT_EQ(requestor->header.length, requestor->currentPdv.fragmentLength + 6);
            DulPdv got;
            EXPECT_TRUE(DUL_TakeNextPDV(requestor, &got).good());
            EXPECT_EQ(DUL_TakeNextPDV(requestor, nullptr), DUL_NoPdvs);
            lengths.push_back(got.fragmentLength);
            lastFlags.push_back(got.lastPdv);
            EXPECT_EQ(got.pdvType, PdvType::Dataset);
            // got.data is a bare pointer, so the bytes are copied out before the next receive.
            received.insert(received.end(), got.data, got.data + got.fragmentLength);
        }
        sender.join();
        EXPECT_TRUE(sent.good()) << sent.text();
        ASSERT_EQ(lengths.size(), c.pdus);
        for (size_t i = 0; i + 1 < c.pdus; ++i) {
            EXPECT_EQ(lengths[i], c.piece) << i;
            EXPECT_FALSE(lastFlags[i]) << i;
        }
        EXPECT_EQ(lengths.back(), c.lastPiece);
        EXPECT_TRUE(lastFlags.back());
        EXPECT_EQ(received, data);
        // The next round's establish stores new associations in the same members, so both must be
        // closed and null first.
        EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
        EXPECT_TRUE(DUL_CloseAssociation(&requestor).good());
    }
}

// Batched, one message larger than what is held at most streams out
// rather than being held whole.
TEST_F(DulFixture, BatchedLargeMessageIsNotHeldWhole) {
    establish(16384, 16384);
    const std::vector<uint8_t> big(3 * kDulHeldBytesMost + 100, 7);
    size_t held = 0;
    Condition sent = EC_Normal;
    std::thread sender([&] {
        // The held count is read while batching is still on, since switching it off flushes what
        // is left. Batching is switched off even after a failed send, and the first error is the
        // one that is kept.
        sent = DUL_BatchSends(acceptor, true);
        const DulPdv pdv = wholePdv(big);
        DulPdvList list{1, &pdv};
        if (sent.good()) sent = DUL_SendPData(acceptor, &list);
        held = DUL_HeldSendBytes(acceptor);
        Condition flushed = DUL_BatchSends(acceptor, false);
        if (sent.good()) sent = flushed;
    });
    std::vector<uint8_t> received;
    while (received.size() < big.size()) {
        Condition cond = DUL_ReceivePData(requestor, BlockMode::NonBlocking, kWaitSeconds);
        if (cond != DUL_PDataPduArrived) {
            ADD_FAILURE() << cond.text();
            break;
        }
        DulPdv got;
        while (DUL_TakeNextPDV(requestor, &got).good()) received.insert(received.end(), got.data, got.data + got.fragmentLength);
    }
    sender.join();
    EXPECT_TRUE(sent.good()) << sent.text();
    // The message is more than three times the limit, yet less than the limit remained after the
    // send, so the surplus had gone out already. The join above makes reading held and sent here
    // free of a race.
    EXPECT_LT(held, kDulHeldBytesMost);
    EXPECT_EQ(received, big);
    EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
    EXPECT_TRUE(DUL_CloseAssociation(&requestor).good());
}

// Batched sends (the responses of a find): PDV items of consecutive sends
// share PDUs, every PDU stays within the peer's maximum, and the receiver
// reads the same messages in the same order.
TEST_F(DulFixture, BatchedSendsSharePdusWithinThePeersMaximum) {
    struct Case {
        uint32_t peerMax;
        int messages;
        size_t mostPdus;  // what packing must at least achieve
    } cases[] = {
        {16384, 200, 8},     // 200 x 540 bytes: a few full PDUs, not 400
        {4096, 50, 8},
        {13, 3, 1620},       // the smallest legal maximum: one byte a PDU
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("peer maximum " + std::to_string(c.peerMax));
        // Our requestor announces no less than 4096; another peer may.
        establish(16384, 16384);
        // Set on the acceptor after the association stands, because the acceptor is the side that
        // sends and this field is what its splitting goes by.
        acceptor->peerMaxPdu = c.peerMax;
        // Each message: a 90-byte command and a 450-byte data set.
        std::vector<std::vector<uint8_t>> parts;
        // A message adds two parts, so even indexes are commands and odd ones data sets. The sizes
        // and fill bytes let a lost or misplaced part show in the final comparison.
        for (int m = 0; m < c.messages; ++m) {
            parts.emplace_back(90, uint8_t(m));
            parts.emplace_back(450, uint8_t(m + 1));
        }
        Condition sent = EC_Normal;
        std::thread sender([&] {
            sent = DUL_BatchSends(acceptor, true);
            for (size_t i = 0; i < parts.size() && sent.good(); ++i) {
                const DulPdv pdv = wholePdv(parts[i], i % 2 == 0 ? PdvType::Command : PdvType::Dataset);
                DulPdvList list{1, &pdv};
                sent = DUL_SendPData(acceptor, &list);
            }
            Condition flushed = DUL_BatchSends(acceptor, false);
            if (sent.good()) sent = flushed;
        });
        std::vector<std::vector<uint8_t>> received;
        std::vector<uint8_t> current;
        size_t pdus = 0;
        size_t index = 0;
        while (received.size() < parts.size()) {
            Condition cond = DUL_ReceivePData(requestor, BlockMode::NonBlocking, kWaitSeconds);
            if (cond != DUL_PDataPduArrived) {
                ADD_FAILURE() << cond.text();
                break;
            }
            ++pdus;
            // The 6 header bytes are counted against the peer's maximum here.
            EXPECT_LE(requestor->header.length + 6, c.peerMax);
            DulPdv got;
            while (DUL_TakeNextPDV(requestor, &got).good()) {
                // The number of finished parts tells which kind is being read: an even count means
                // a command is next or under way. This also holds for parts spread over several
                // PDVs.
                EXPECT_EQ(got.pdvType, received.size() % 2 == 0 ? PdvType::Command : PdvType::Dataset) << index;
                current.insert(current.end(), got.data, got.data + got.fragmentLength);
                // A moved-from vector has unspecified content, so it is cleared before the next
                // part is collected in it.
                if (got.lastPdv) received.push_back(std::move(current)), current.clear();
                ++index;
            }
        }
        sender.join();
        EXPECT_TRUE(sent.good()) << sent.text();
        EXPECT_EQ(received, parts);
        EXPECT_LE(pdus, c.mostPdus);
        EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
        EXPECT_TRUE(DUL_CloseAssociation(&requestor).good());
    }
}

// A maximum of 0 means the peer sets no limit, and the largest fragment is then 131072 - 12 =
// 131060. Since 12 bytes go to headers, 13 leaves a single byte and 12 leaves none, so 12 and
// anything smaller except 0 is refused.
TEST(DulFragments, LargestFragmentForThePeersMaximum) {
    struct Case {
        uint32_t peerMax;
        uint32_t largest;  // 0: refused
    } cases[] = {{0, 131060}, {16384, 16372}, {13, 1}, {12, 0}, {1, 0}};
    for (const Case& c : cases) {
        uint32_t largest = 0;
        Condition cond = dulLargestFragment(c.peerMax, &largest);
        if (c.largest == 0) {
            EXPECT_EQ(std::string(cond.text()),
                      "DUL Cannot send P-DATA PDU because receiver's max PDU size of " + std::to_string(c.peerMax) +
                          " is illegal (must be > 12)");
        } else {
            EXPECT_TRUE(cond.good()) << c.peerMax;
            EXPECT_EQ(largest, c.largest) << c.peerMax;
        }
    }
}

TEST_F(DulFixture, TwoPdvsInOnePduAreTakenInOrder) {
    establish();
    WireBytes body;
    // Bit 0 of the control byte marks a command and bit 1 the last fragment. So 0x03 is a command
    // that is complete, and 0x00 is a data set with more to follow.
    appendPdv(body, 1, 0x03, {'a', 'b'});
    appendPdv(body, 1, 0x00, {'x', 'y', 'z'});
    sendRaw(pdu(0x04, body));
    ASSERT_EQ(DUL_ReceivePData(acceptor, BlockMode::NonBlocking, kWaitSeconds), DUL_PDataPduArrived);
    DulPdv first, second;
    ASSERT_TRUE(DUL_TakeNextPDV(acceptor, &first).good());
    ASSERT_TRUE(DUL_TakeNextPDV(acceptor, &second).good());
    // second is passed again on purpose: a take that finds nothing must leave its output
    // untouched, because the checks below still read the PDV taken before.
    EXPECT_EQ(DUL_TakeNextPDV(acceptor, &second), DUL_NoPdvs);
    EXPECT_EQ(first.fragmentLength, 2u);
    EXPECT_EQ(first.pdvType, PdvType::Command);
    EXPECT_TRUE(first.lastPdv);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data), 2), "ab");
    EXPECT_EQ(second.fragmentLength, 3u);
    EXPECT_EQ(second.pdvType, PdvType::Dataset);
    EXPECT_FALSE(second.lastPdv);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data), 3), "xyz");
}

// In the first case the PDV claims 6 bytes, but only 5 follow its length field: context ID,
// control byte and "abc". In the last, a length of 1 can't even cover the ID and control byte. The
// cases share one association, so each bad PDU must be consumed whole, offer no PDV and leave
// state 6, or the next case would start in the middle of it.
TEST_F(DulFixture, MalformedPDataIsRefusedWithoutReadingOutside) {
    establish();
    struct Case {
        const char* name;
        Bytes body;
        const char* text;
    } cases[] = {
        {"PDV length one more than the PDU holds", WireBytes().u32(6).u8(1).u8(2).text("abc").bytes(),
         "PDV lengths don't add up correctly: 1 PDVs. This probably indicates a malformed P-DATA PDU. PDU type is "
         "04."},
        {"no PDV at all", {},
         "PDU without any PDVs encountered. In DT_2_IndicatePData.  This probably indicates a  malformed P DATA "
         "PDU."},
        {"PDV item length below 2", WireBytes().u32(1).u8(1).u8(2).bytes(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireBytes body;
        // The view is given its size, so zero bytes within the body don't end it early.
        body.text(std::string_view(reinterpret_cast<const char*>(c.body.data()), c.body.size()));
        sendRaw(pdu(0x04, body));
        Condition cond = DUL_ReceivePData(acceptor, BlockMode::NonBlocking, kWaitSeconds);
        EXPECT_EQ(cond, DUL_IllegalPdu) << cond.text();
        if (c.text) {
            EXPECT_STREQ(cond.text(), c.text);
        }
        EXPECT_EQ(DUL_TakeNextPDV(acceptor, nullptr), DUL_NoPdvs);
        EXPECT_EQ(acceptor->state, 6);
    }
}

TEST_F(DulFixture, NothingArrivingIsATimeoutThatChangesNothing) {
    establish();
    // Unlike the timer of the request phase, this wait leaves the association usable: the caller
    // can simply receive again.
    Condition cond = DUL_ReceivePData(acceptor, BlockMode::NonBlocking, 1);
    EXPECT_EQ(cond, DUL_ReadTimeout);
    EXPECT_EQ(acceptor->state, 6);
    EXPECT_NE(acceptor->channel, nullptr);
}

// A poll (time-out 0) that catches a header half arrived must not give up on
// it after a moment: the bytes read so far would be lost with it.
TEST_F(DulFixture, PollThatCatchesAHeaderHalfArrivedWaitsForTheRest) {
    establish();
    WireBytes body;
    appendPdv(body, 1, 0x03, {'a', 'b'});
    Bytes whole = pdu(0x04, body);
    sendRaw(Bytes(whole.begin(), whole.begin() + 3));
    // Makes sure the first 3 of the 6 header bytes have arrived. Otherwise the poll below could
    // find nothing and report a plain time-out, and the half header would go untested.
    ASSERT_TRUE(DUL_IsDataWaiting(acceptor, kWaitSeconds));
    std::thread rest([&] {
        // Much longer than the poll's own time-out of 0, but within the network time-out of 2
        // seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sendRaw(Bytes(whole.begin() + 3, whole.end()));
    });
    Condition cond = DUL_ReceivePData(acceptor, BlockMode::NonBlocking, 0);
    rest.join();
    EXPECT_EQ(cond, DUL_PDataPduArrived) << cond.text();
    DulPdv pdv;
    ASSERT_TRUE(DUL_TakeNextPDV(acceptor, &pdv).good());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pdv.data), pdv.fragmentLength), "ab");
}

TEST_F(DulFixture, PeerClosingInTheMiddleOfAPduIsNetworkClosed) {
    establish();
    // Six header bytes, a 4-byte PDV length and 102 bytes of PDV make 112; only 30 of them are
    // sent. The receiver thus has a complete header and waits for a body that ends early.
    Bytes partial = pdu(0x04, WireBytes().u32(102).u8(1).u8(2).zeros(100));
    partial.resize(30);
    sendRaw(partial);
    EXPECT_TRUE(DUL_CloseAssociation(&requestor).good());
    Condition cond = DUL_ReceivePData(acceptor, BlockMode::NonBlocking, kWaitSeconds);
    EXPECT_EQ(cond, DUL_NetworkClosed);
    EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
}

TEST_F(DulFixture, SendingToAResetPeerIsAnIoError) {
    establish();
    // With a linger time of 0 the close resets the connection instead of ending it in order, so
    // the acceptor's writes run into an error.
    socketSetLinger(requestor->channel->socket(), true, 0);
    EXPECT_TRUE(DUL_CloseAssociation(&requestor).good());
    std::vector<uint8_t> data(1 << 20);
    DulPdv pdv;
    pdv.fragmentLength = uint32_t(data.size());
    pdv.presentationContextId = 1;
    pdv.data = data.data();
    DulPdvList list{1, &pdv};
    Condition cond = EC_Normal;
    // The first sends may still succeed into the system's buffers before the reset is noticed, so
    // up to 20 MiB are tried. The failure must come back as a condition naming the routine.
    for (int i = 0; i < 20 && cond.good(); ++i) cond = DUL_SendPData(acceptor, &list);
    EXPECT_EQ(cond.code(), NetCode::DUL_TcpIoError);
    EXPECT_NE(std::string(cond.text()).find("occurred in routine: writeDataPDU"), std::string::npos) << cond.text();
}

TEST_F(DulFixture, AssociateRequestDuringDataTransferIsAborted) {
    establish();
    sendRaw(associateRq());
    Condition cond = DUL_ReceivePData(acceptor, BlockMode::NonBlocking, kWaitSeconds);
    // Answering an unexpected PDU with an abort counts as handled and is reported as good. Only
    // the state tells the caller that the association is over.
    EXPECT_TRUE(cond.good()) << cond.text();
    EXPECT_EQ(acceptor->state, 13);
    EXPECT_EQ(receiveRaw(10), kAbortProvider);
}

TEST_F(DulFixture, RequestorReleases) {
    establish();
    Condition released = EC_Normal;
    // Releasing blocks until the answer arrives, so the requestor runs on a thread and is joined
    // only after the acceptor has replied. Joining earlier would leave both waiting.
    std::thread peer([&] { released = DUL_ReleaseAssociation(requestor); });
    Condition cond = DUL_ReceivePData(acceptor, BlockMode::NonBlocking, kWaitSeconds);
    EXPECT_EQ(cond, DUL_PeerRequestedRelease);
    EXPECT_EQ(acceptor->state, 8);
    EXPECT_TRUE(DUL_SendReleaseRP(acceptor).good());
    EXPECT_EQ(acceptor->state, 13);
    peer.join();
    EXPECT_TRUE(released.good()) << released.text();
    EXPECT_EQ(requestor->state, 1);
    // The requestor closed: the acceptor's last read ends the association.
    cond = DUL_ReceivePData(acceptor, BlockMode::NonBlocking, kWaitSeconds);
    EXPECT_TRUE(cond.good()) << cond.text();
    EXPECT_EQ(acceptor->state, 1);
}

TEST_F(DulFixture, ReleaseAnswerIsTenBytes) {
    establish();
    sendRaw({0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    ASSERT_EQ(DUL_ReceivePData(acceptor, BlockMode::NonBlocking, kWaitSeconds), DUL_PeerRequestedRelease);
    ASSERT_TRUE(DUL_SendReleaseRP(acceptor).good());
    EXPECT_EQ(receiveRaw(10), (Bytes{0x06, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    // The reply starts the timer that limits the wait for the peer to close. Here the peer does
    // not: the request was written raw, so the requestor's own machine knows nothing of a release.
    EXPECT_NE(acceptor->artimStart, 0);
}

TEST_F(DulFixture, AcceptorReleases) {
    establish();
    Condition released = EC_Normal;
    std::thread side([&] { released = DUL_ReleaseAssociation(acceptor); });
    Condition cond = DUL_ReceivePData(requestor, BlockMode::NonBlocking, kWaitSeconds);
    EXPECT_EQ(cond, DUL_PeerRequestedRelease);
    EXPECT_TRUE(DUL_SendReleaseRP(requestor).good());
    side.join();
    EXPECT_TRUE(released.good()) << released.text();
    EXPECT_EQ(acceptor->state, 1);
}

TEST_F(DulFixture, AbortInBothDirections) {
    for (bool fromRequestor : {true, false}) {
        SCOPED_TRACE(fromRequestor ? "requestor aborts" : "acceptor aborts");
        establish();
        // References to the fixture's pointers, so that both directions share the code below and
        // the members themselves are what gets used and closed.
        DulAssociation*& aborting = fromRequestor ? requestor : acceptor;
        DulAssociation*& other = fromRequestor ? acceptor : requestor;
        Condition aborted = EC_Normal;
        // The aborting side waits for the other to close the connection or for its timer, so it
        // has its own thread while the other side reads the abort here.
        std::thread side([&] { aborted = DUL_SendAbort(aborting); });
        Condition cond = DUL_ReceivePData(other, BlockMode::NonBlocking, kWaitSeconds);
        EXPECT_EQ(cond, DUL_PeerAbortedAssociation) << cond.text();
        EXPECT_EQ(other->state, 1);
        EXPECT_EQ(other->channel, nullptr);
        side.join();
        // The aborting side saw the close (or its timer) and is done.
        EXPECT_TRUE(aborted.good()) << aborted.text();
        EXPECT_EQ(aborting->state, 1);
        EXPECT_TRUE(DUL_CloseAssociation(&acceptor).good());
        EXPECT_TRUE(DUL_CloseAssociation(&requestor).good());
    }
}

TEST_F(DulFixture, EventsWithoutActionAreMachineErrors) {
    establish();
    // A release reply is event 13, which has no action in state 6 because no release was
    // requested. The error leaves the state as it was.
    Condition cond = DUL_SendReleaseRP(acceptor);
    EXPECT_STREQ(cond.text(), "DUL Finite State Machine Error: No action defined, state 6 event 13");
    EXPECT_EQ(acceptor->state, 6);
    // Events are numbered from 0 and states from 1, so 19 and 14 are each one past the end. Both
    // are refused before the table is consulted with them.
    cond = DUL_Dispatch(network, acceptor, 19, 6, nullptr);
    EXPECT_STREQ(cond.text(), "DUL Finite State Machine Error: Bad event, state 6 event 19");
    cond = DUL_Dispatch(network, acceptor, 3, 14, nullptr);
    EXPECT_STREQ(cond.text(), "DUL Finite State Machine Error: Bad state, state 14 event 3");
}

TEST(DulKeys, MissingOrWrongAssociation) {
    EXPECT_EQ(DUL_ReceivePData(nullptr, BlockMode::NonBlocking, 0), DUL_NullKey);
    EXPECT_EQ(DUL_SendAbort(nullptr), DUL_NullKey);
    EXPECT_EQ(DUL_TakeNextPDV(nullptr, nullptr), DUL_NullKey);
    DulNetwork network;
    DulAssociation fake(network, "", 4096);
    // Damages the marker by which an association is recognised. The calls must notice this and
    // return an error of their own, distinct from the one for a null pointer. DUL_IsDataWaiting
    // has only a bool to return, so it answers false to both.
    fake.key[0] = 'X';
    EXPECT_EQ(DUL_SendReleaseRP(&fake), DUL_IllegalKey);
    EXPECT_FALSE(DUL_IsDataWaiting(nullptr, 0));
    EXPECT_FALSE(DUL_IsDataWaiting(&fake, 0));
    DulAssociation* none = nullptr;
    // TearDown relies on this for tests that leave one or both sides unopened.
    EXPECT_TRUE(DUL_CloseAssociation(&none).good());
}

TEST(DulStateTable, NamesAndDefinedEntries) {
    // No network is opened in this test, so the table is set up explicitly before it is read.
    DUL_InitStateTable();
    int defined = 0;
    for (int event = 0; event < kDulEventCount; ++event)
        for (int state = 1; state <= kDulStateCount; ++state)
            if (dulStateEntry(event, state).action != kNoAction) ++defined;
    // Pins the number of filled entries, so an entry added to or dropped from the table by
    // accident shows up here even if no association test reaches it.
    EXPECT_EQ(defined, 124);
    EXPECT_EQ(dulStateEntry(kEvArtimExpired, 7).action, AA_2_READ_TIMEOUT);
    EXPECT_STREQ(dulActionName(AA_2_READ_TIMEOUT), "AA 2 Close Transport (Read Timeout)");
    EXPECT_STREQ(dulActionName(AR_10), "AR 10 Confirm Release");
    EXPECT_STREQ(dulEventName(kEvAssociateRqPdu), "A-ASSOCIATE-RQ PDU (on tranport)");
    // An event number out of range gives an empty name, not a null pointer, so messages can print
    // it as it is.
    EXPECT_STREQ(dulEventName(19), "");
}

// Both sides ask for release and each finds the other's request while waiting in state 7 for its
// answer. The requestor replies first and then waits for the acceptor's reply; the acceptor waits
// for that reply before sending its own. Having sent the last PDU, the acceptor stays in state 13
// until the connection closes, while the requestor is already idle.
TEST_F(DulFixture, ReleaseCollisionResolvesOnBothSides) {
    establish();
    Condition acceptorReleased = EC_Normal;
    Condition requestorReleased = EC_Normal;
    std::thread side([&] { acceptorReleased = DUL_ReleaseAssociation(acceptor); });
    requestorReleased = DUL_ReleaseAssociation(requestor);
    side.join();
    EXPECT_TRUE(requestorReleased.good()) << requestorReleased.text();
    EXPECT_TRUE(acceptorReleased.good()) << acceptorReleased.text();
    // Requestor: 7 -> 9 -> 11 -> 1; acceptor: 7 -> 10 -> 12 -> 13.
    EXPECT_EQ(requestor->state, 1);
    EXPECT_EQ(acceptor->state, 13);
}

// Our requestor against an acceptor that answers with raw bytes.
TEST_F(DulFixture, RequestorFacesBrokenAcceptors) {
    // The context item 0x21 holds only its ID, a reserved byte, result 0 for acceptance and
    // another reserved byte. The transfer syntax that an accepted context must name is left out.
    Bytes noTransferSyntax = pdu(
        0x02, WireBytes()
                  .u16(1).u16(0).padded("ACCEPTOR", 16).padded("REQUESTOR", 16).zeros(32)
                  .uid(0x10, "1.2.840.10008.3.1.1.1")
                  .item(0x21, 4, WireBytes().u8(1).u8(0).u8(0).u8(0))
                  .item(0x50, 8, WireBytes().item(0x51, 4, WireBytes().u32(16384))));
    // Its body is 14 bytes long, short of the 68 bytes of fixed fields.
    Bytes illFormed = pdu(0x02, WireBytes().u16(1).u16(0).zeros(10));
    // State 5 waits for the answer to the request. A bad answer or silence leaves the requestor
    // there, with the connection still to be aborted or closed by the caller, while an abort or a
    // hang-up ends in state 1.
    struct Case {
        const char* name;
        Bytes answer;
        bool closeAfter;
        uint16_t code;
        const char* textStart;
        int state;
    } cases[] = {
        {"accepted context without transfer syntax", noTransferSyntax, false,
         NetCode::DUL_PeerIllegalXferSyntaxCount, "DUL Peer supplied illegal number of transfer syntaxes (0)", 5},
        {"ill-formed accept", illFormed, false, DUL_IllegalPdu.code(), "DUL Illegal or ill-formed PDU\n", 5},
        {"abort", pdu(0x07, WireBytes().u32(0x00000202)), false, DUL_PeerAbortedAssociation.code(), nullptr, 1},
        {"hang up", {}, true, DUL_PeerAbortedAssociation.code(), nullptr, 1},
        {"silence", {}, false, DUL_ReadTimeout.code(), nullptr, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawListener listener;
        // Redirects requestParams to the raw listener; the network's own listening socket plays no
        // part in this test.
        port = listener.port();
        requestorParams = requestParams(16384);
        Condition requested = EC_Normal;
        std::thread side([&] { requested = DUL_RequestAssociation(network, &requestorParams, &requestor); });
        RawPeer raw(listener.accept());
        Bytes head = raw.receive(6);
        ASSERT_EQ(head.size(), 6u);
        EXPECT_EQ(head[0], 0x01);
        // The length is at offset 2 of the header. The request is read to its end because closing
        // a socket with unread data resets the connection, and the hang-up case is meant to be an
        // orderly close.
        EXPECT_EQ(raw.receive(get32(&head[2])).size(), get32(&head[2]));
        if (!c.answer.empty()) raw.send(c.answer);
        if (c.closeAfter) raw.close();
        side.join();
        EXPECT_EQ(requested.code(), c.code) << requested.text();
        if (c.textStart) {
            // rfind from position 0 can only match at the very start, so this compares the
            // beginning of the text and leaves the rest open.
            EXPECT_EQ(std::string(requested.text()).rfind(c.textStart, 0), 0u) << requested.text();
        }
        EXPECT_EQ(requestor->state, c.state);
        raw.close();
        (void)DUL_SendAbort(requestor);  // the peer is gone: only the close below must work
        EXPECT_TRUE(DUL_CloseAssociation(&requestor).good());
    }
}
