// Association negotiation over real loopback associations between our own
// requestor and acceptor: preference lists, refusals with their reasons as
// both sides see them, the printed parameters, rejection, and a request
// without user information.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "net/dimse_test_support.h"

using namespace dimsetest;

namespace {

// Reads a stored print as raw bytes; binary mode keeps line ends as they are. A file that cannot
// be opened yields an empty string, so the comparison fails rather than the read.
std::string fixture(const char* name) {
    std::ifstream in(std::string(TASKFIND_FIXTURES) + "/print/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* const kCtImage = "1.2.840.10008.5.1.4.1.1.2";
const char* const kJpegBaseline = "1.2.840.10008.1.2.4.50";

// Each proposal aims at one outcome: 1 and 3 have a choice of syntaxes, 5 has a single usable one,
// 7 names a service outside the acceptor's list, and 9 names a known service with JPEG alone.
const std::vector<Proposal> kProposals = {
    {1, kVerification, {kImplicit, kExplicit}},
    {3, kWorklist, {kImplicit, kBigExplicit}},
    {5, kWorklist, {kImplicit}},
    {7, kCtImage, {kImplicit}},
    {9, kWorklist, {kJpegBaseline}},
};

using AscNegotiation = LoopbackFixture;

TEST_F(AscNegotiation, PreferenceAcceptsTheBestSyntaxAndRefusesWithReasons) {
    // Print the parameters as they stand after the request, before any decision.
    Condition requested = EC_Normal;
    std::thread peer;
    Condition received = awaitRequest(kProposals, &peer, &requested);
    // The peer thread must be joined before an ASSERT can leave the test, since destroying a
    // joinable std::thread ends the program.
    if (received.bad()) peer.join();
    ASSERT_TRUE(received.good()) << received.text();
    std::ostringstream before;
    ASC_printParameters(acceptor->params.get(), before);
    const char* abstracts[] = {kVerification, kWorklist};
    // The order decides, not the order of the proposal: context 1 proposes implicit first and
    // still gets explicit, and context 3 gets big endian explicit ahead of implicit.
    const char* preference[] = {kExplicit, kBigExplicit, kImplicit};
    ASSERT_TRUE(ASC_acceptContextsByPreference(acceptor->params.get(), abstracts, 2, preference, 3).good());
    ASSERT_TRUE(ASC_sendAssociationAC(acceptor).good());
    peer.join();
    ASSERT_TRUE(requested.good()) << requested.text();
    std::ostringstream after;
    ASC_printParameters(acceptor->params.get(), after);

    // Both prints were captured at their own moment and are compared after the join, so a mismatch
    // cannot leave the peer thread waiting.
    EXPECT_EQ(before.str(), fixture("after_request.txt"));
    EXPECT_EQ(after.str(), fixture("after_accept.txt"));

    // The A-ASSOCIATE-AC names implicit little endian for the refused
    // contexts; the requestor learns the same decisions from it.
    const struct {
        uint8_t id;
        uint8_t result;
        const char* syntax;
    } expected[] = {{1, 0, kExplicit}, {3, 0, kBigExplicit}, {5, 0, kImplicit}, {7, 3, kImplicit}, {9, 4, kImplicit}};
    for (const auto& e : expected) {
        for (const DulPresentationContext& answer : *acceptor->params->dulParams.acceptedPresentationContexts) {
            // Answers are matched by context id, so this check does not depend on their order in
            // the list.
            if (answer.presentationContextId != e.id) continue;
            EXPECT_EQ(answer.result, e.result) << int(e.id);
            EXPECT_EQ(answer.acceptedTransferSyntax, e.syntax) << int(e.id);
        }
        for (const DulPresentationContext& answer : *requestor->params->dulParams.acceptedPresentationContexts)
            if (answer.presentationContextId == e.id) {
                EXPECT_EQ(answer.result, e.result) << int(e.id);
            }
    }
    // Contexts 1, 3 and 5 are accepted; 7 and 9 are answered but do not count.
    EXPECT_EQ(ASC_acceptedContextCount(acceptor->params.get()), 3);
    PresentationContext context;
    // Context 7 exists and has an answer, yet the lookup treats a refused context like an unknown
    // id.
    EXPECT_EQ(ASC_findAcceptedPresentationContext(acceptor->params.get(), 7, &context), ASC_BadPresentationContextId);
    ASSERT_TRUE(ASC_findAcceptedPresentationContext(requestor->params.get(), 3, &context).good());
    EXPECT_EQ(context.acceptedTransferSyntax, kBigExplicit);

    // Both sides know each other's sizes and identification.
    EXPECT_EQ(acceptor->sendPDVLength, 16372u);
    EXPECT_EQ(requestor->sendPDVLength, 16372u);
    EXPECT_EQ(requestor->params->theirImplementationClassUid, "1.2.999.0.5550123.4.0.3.5.1");
    EXPECT_EQ(requestor->params->theirMaxPDUReceiveSize, 16384);
}

// Refusing every context is not a rejection of the association: the acknowledgement is still sent
// and both sides end up with zero usable contexts.
TEST_F(AscNegotiation, AllRefusedStillAcknowledges) {
    establish({{1, kCtImage, {kImplicit}}, {3, kWorklist, {kJpegBaseline}}});
    EXPECT_EQ(ASC_acceptedContextCount(acceptor->params.get()), 0);
    EXPECT_EQ(ASC_acceptedContextCount(requestor->params.get()), 0);
}

TEST_F(AscNegotiation, RejectionSendsTheLowBytesAndSourceOne) {
    Condition requested = EC_Normal;
    std::thread peer;
    Condition received = awaitRequest(kProposals, &peer, &requested);
    if (received.bad()) peer.join();
    ASSERT_TRUE(received.good()) << received.text();
    // The values carry extra high bits to show what reaches the wire. The result 0x101 is cut to
    // 1, and 0x0107 splits into source 1 and reason 7, so the peer sees source 1 rather than the 2
    // set in reject.source.
    AscRejectParameters reject;
    reject.result = 0x101;  // low byte 1: permanent
    reject.source = 2;
    reject.reason = 0x0107;  // source in the high byte, reason 7
    std::unique_ptr<uint8_t[]> copy;
    size_t length = 0;
    Condition sent = ASC_sendAssociationRJ(acceptor, &reject, &copy, &length);
    peer.join();
    ASSERT_TRUE(sent.good()) << sent.text();
    EXPECT_EQ(requested, DUL_AssociationRejected);
    const DulServiceParameters& answer = requestor->params->dulParams;
    EXPECT_EQ(answer.rejectResult, 1);
    EXPECT_EQ(answer.rejectSource, 1);
    EXPECT_EQ(answer.rejectReason, 7);
    ASSERT_EQ(length, 10u);  // the kept A-ASSOCIATE-RJ
    // Byte 0 is the PDU type, 3 for a rejection, and byte 9, the last of the ten, is the reason.
    EXPECT_EQ(copy[0], 0x03);
    EXPECT_EQ(copy[9], 7);
}

TEST_F(AscNegotiation, RequestWithoutUserInformation) {
    WireBytes context;
    // The context item is built by hand: its id, three zero bytes, then the abstract syntax (0x30)
    // and one transfer syntax (0x40).
    context.u8(1).u8(0).u8(0).u8(0).uid(0x30, kVerification).uid(0x40, kImplicit);
    WireBytes body;
    // The fixed part of the request: version, two zero bytes, called and calling titles padded to
    // 16 characters, and 32 zero bytes. The application context (0x10) and presentation context
    // (0x20) follow, and the PDU ends there without a user information item.
    body.u16(1).u16(0).padded("ACCEPTOR", 16).padded("REQUESTOR", 16).zeros(32);
    body.uid(0x10, "1.2.840.10008.3.1.1.1").item(0x20, unsigned(context.size()), context);
    looptest::RawPeer peer;
    // The request is sent from a second thread because the wait below occupies this one. The
    // sender is joined before the first ASSERT for the same reason as the peers above.
    std::thread sender([&] {
        if (peer.connect(port)) peer.send(looptest::pdu(0x01, body));
    });
    Condition received = ASC_awaitAssociation(endpoint, &acceptor, 16384, nullptr, nullptr, false,
                                              BlockMode::NonBlocking, kWaitSeconds);
    sender.join();
    ASSERT_TRUE(received.good()) << received.text();
    // With no user information the peer's identification stays empty and its size stays 0, the
    // value that also stands for "no limit" when the send length is worked out.
    EXPECT_EQ(acceptor->params->theirImplementationClassUid, "");
    EXPECT_EQ(acceptor->params->theirMaxPDUReceiveSize, 0);
    EXPECT_EQ(ASC_presentationContextCount(acceptor->params.get()), 1);
}

}  // namespace
