// Message exchange over real loopback associations: commands arriving in
// one or several PDVs, broken fragmentations and hostile bytes, status
// detail, data sets split into PDVs of the send PDV length, and release.
#include <gtest/gtest.h>

#include <random>

#include "data/tree/element_factory.h"
#include "data/dictionary/tag_keys.h"
#include "net/dimse_test_support.h"

using namespace dimsetest;

namespace {

// Plays both ends of an association against each other and checks what each side reports.
// Receiving tests mostly hand-build P-DATA PDUs and push them out with sendRaw, so they can break
// rules a regular sender keeps, then read on the acceptor. Sending tests call the send functions
// and read or poll at the opposite end. Each test sets up its own pair through establish or renew
// before using requestor or acceptor. A data set is fetched by a separate call from its command,
// and the tests take ownership of what comes back. Context 1 carries echo and context 3 worklist;
// 7 is left unproposed for the rejection cases.
const std::vector<Proposal> kContexts = {{1, kVerification, {kImplicit}}, {3, kWorklist, {kImplicit}}};

// Both association pointers live in the base fixture and are replaced in place, so a test that
// loops over cases must free the old pair before establishing the next. Otherwise bytes left over
// from one case could reach the following one.
class DimseExchange : public LoopbackFixture {
protected:
    // A fresh pair of associations (the previous pair is freed).
    void renew() {
        // Frees come before establish, which sets up the new pair in the same two members. In
        // tests that begin with renew, the first call runs before the test body has established
        // anything, and freeing is expected to succeed then too.
        EXPECT_TRUE(ASC_freeAssociation(&requestor).good());
        EXPECT_TRUE(ASC_freeAssociation(&acceptor).good());
        establish(kContexts);
    }

    // Reads on the acceptor with a bounded wait, so a message that never arrives ends in a
    // condition instead of hanging the run. When statusDetail is passed, the caller owns the data
    // set returned through it.
    Condition receive(uint8_t* presID, DimseMessage* msg, DcmDataset** statusDetail = nullptr) {
        return receiveCommand(acceptor, BlockMode::NonBlocking, kWaitSeconds, presID, msg, statusDetail);
    }
};

TEST_F(DimseExchange, EchoInOnePdvIsAnsweredWithTrace) {
    establish(kContexts);
    // The 68 bytes add up as 12 for the group length element, 26 for the SOP class UID (8 header,
    // 17 characters padded to 18), and 10 each for command field, message ID and data set type.
    // The offsets used in CommandFragments rest on this layout.
    const Bytes command = encodeCommand(echoRequest(42));
    ASSERT_EQ(command.size(), 68u);
    // The second value is the PDV control byte: bit 0 marks a command, bit 1 the last fragment. So
    // 0x03 is a complete command, 0x01 a command with more to follow, 0x02 the last data fragment
    // and 0x00 a data fragment with more to follow.
    sendRaw(pdataPdu({{1, 0x03, command}}));
    uint8_t presID = 0;
    DimseMessage msg;
    Condition cond = EC_Normal;
    {
        // The capture and the debug switch are confined to this block, and tracing is off again
        // before the first check. The result is declared outside so that it can be asserted once
        // the capture has ended.
        ConsoleCapture console;
        setDimseDebug(true);
        cond = receive(&presID, &msg);
        setDimseDebug(false);
        EXPECT_NE(console.output().find("DIMSE receiveCommand\nDIMSE receiveCommand: 1 pdv's (68 bytes), presID=1\n"
                                         "DIMSE Command Received:\n"),
                  std::string::npos)
            << console.output();
    }
    ASSERT_TRUE(cond.good()) << cond.text();
    EXPECT_EQ(presID, 1);
    ASSERT_EQ(msg.CommandField, DIMSE_C_ECHO_RQ);
    EXPECT_EQ(msg.msg.CEchoRQ.MessageID, 42);

    // The request is handed in so that the answer can refer back to it: message ID 42 and the SOP
    // class UID are expected to return in the response read below.
    ASSERT_TRUE(sendEchoResponse(acceptor, presID, &msg, 0x0000, nullptr).good());
    DimseMessage answer;
    uint8_t answerID = 0;
    cond = receiveCommand(requestor, BlockMode::NonBlocking, kWaitSeconds, &answerID, &answer);
    ASSERT_TRUE(cond.good()) << cond.text();
    ASSERT_EQ(answer.CommandField, DIMSE_C_ECHO_RSP);
    EXPECT_EQ(answer.msg.CEchoRSP.MessageIDBeingRespondedTo, 42);
    EXPECT_EQ(answer.msg.CEchoRSP.Status, 0);
    EXPECT_STREQ(answer.msg.CEchoRSP.AffectedSOPClassUID, kVerification);
    // An equality check on the flags, not a bit test: the UID must be the sole optional field
    // marked as present.
    EXPECT_EQ(answer.msg.CEchoRSP.opts, DimseOpt::AffectedSOPClassUID);
}

// Command sets cut into fragments anywhere (even lengths), and the ways a
// peer can get fragments wrong.
TEST_F(DimseExchange, CommandFragments) {
    const Bytes echo = encodeCommand(echoRequest(5));
    // Leaves 66 bytes, so the last element's header still promises two bytes that never come,
    // while the fragment length stays even and the odd-length check is not what rejects it.
    const Bytes truncated = slice(echo, 0, echo.size() - 2);  // inside the last value
    Bytes hugeLength = echo;
    // The command field element starts at 38 (12 + 26), its tag fills 38 to 41 and its
    // little-endian length 42 to 45. Setting the lowest and highest length bytes turns 2 into
    // 0x7f0000f0.
    hugeLength[38 + 4] = 0xf0;  // (0000,0100): a length far beyond the data
    hugeLength[38 + 7] = 0x7f;
    DcmDataset onlyUid;
    EXPECT_TRUE(addString(&onlyUid, DCM_AffectedSOPClassUID, const_cast<char*>(std::string(kVerification).data()), true).good());
    // A well-formed command set with a correct group length, so decoding succeeds and the failure
    // has to come from the later step that looks for the command field.
    const Bytes noCommandField =
        encode(onlyUid, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::WithGroupLength);
    // Cut points follow the 68-byte layout: 30 falls inside the UID value (20 to 37), 6 inside the
    // group length header (0 to 7), and 40 inside the tag of the command field (38 to 41). In the
    // context and odd-length cases the fragments still add up to a valid command, so the broken
    // rule alone causes the failure.
    struct Case {
        const char* name;
        std::vector<Bytes> pdus;
        const char* failure;  // null: a C-ECHO-RQ arrives
    } cases[] = {
        {"two PDVs in two PDUs, cut inside a value",
         {pdataPdu({{1, 0x01, slice(echo, 0, 30)}}), pdataPdu({{1, 0x03, slice(echo, 30, echo.size())}})},
         nullptr},
        {"three PDVs in one PDU, cut inside headers",
         {pdataPdu({{1, 0x01, slice(echo, 0, 6)}, {1, 0x01, slice(echo, 6, 40)}, {1, 0x03, slice(echo, 40, 68)}})},
         nullptr},
        {"different presentation context IDs",
         {pdataPdu({{1, 0x01, slice(echo, 0, 30)}, {3, 0x03, slice(echo, 30, 68)}})},
         "DIMSE: Different PIDs inside Command Set: 1 != 3"},
        {"odd fragment length", {pdataPdu({{1, 0x01, slice(echo, 0, 29)}, {1, 0x03, slice(echo, 29, 68)}})},
         "DIMSE: Odd Fragment Length: 29"},
        {"data PDV where a command is expected", {pdataPdu({{1, 0x02, echo}})}, "DIMSE: Command PDV Expected"},
        {"command set cut short", {pdataPdu({{1, 0x03, truncated}})}, "DIMSE: receiveCommand: cmdSet->read() Failed"},
        {"element length beyond the data", {pdataPdu({{1, 0x03, hugeLength}})},
         "DIMSE: receiveCommand: cmdSet->read() Failed"},
        {"context not accepted", {pdataPdu({{7, 0x03, echo}})}, "ASC Bad presentation context ID"},
        {"no command field", {pdataPdu({{1, 0x03, noCommandField}})}, "DIMSE_parseCmdObject: Missing CommandField"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        // All PDUs are written before the receive starts, so one thread can play both ends; this
        // relies on the messages being small enough for the connection to buffer.
        for (const Bytes& pdu : c.pdus) sendRaw(pdu);
        ConsoleCapture console;
        uint8_t presID = 0;
        DimseMessage msg;
        Condition cond = receive(&presID, &msg);
        if (c.failure == nullptr) {
            ASSERT_TRUE(cond.good()) << cond.text();
            EXPECT_EQ(msg.CommandField, DIMSE_C_ECHO_RQ);
            EXPECT_EQ(msg.msg.CEchoRQ.MessageID, 5);
        } else {
            EXPECT_TRUE(cond.bad());
            // Looks for the expected text anywhere in the condition's text, so wording around it
            // may change without breaking the case.
            EXPECT_NE(std::string(cond.text()).find(c.failure), std::string::npos) << cond.text();
        }
    }
}

// The bytes are arbitrary but the seed is fixed, so a failing round can be repeated. The point is
// that receiving returns a known condition, whatever the bytes decode to, and does not crash or
// hang.
TEST_F(DimseExchange, HostileCommandBytesGiveConditions) {
    std::mt19937 random(20240613);
    for (int round = 0; round < 25; ++round) {
        renew();
        // Gives 2 to 240 bytes, always an even count, so that the input gets past the odd-fragment
        // check and reaches the decoder. The 8 bytes inserted in even rounds keep it even.
        Bytes garbage(2 * (1 + random() % 120));
        for (uint8_t& byte : garbage) byte = uint8_t(random());
        if (round % 2 == 0) garbage.insert(garbage.begin(), {0, 0, 0, 0, 4, 0, 0, 0});  // a group length start
        sendRaw(pdataPdu({{1, 0x03, garbage}}));
        ConsoleCapture console;  // the decoder reports what it refuses
        uint8_t presID = 0;
        DimseMessage msg;
        Condition cond = receive(&presID, &msg);
        const uint16_t code = cond.code();
        // Random bytes might decode by chance, so success is allowed. A failure must carry one of
        // the four listed codes; anything else, such as a timeout, fails the test.
        EXPECT_TRUE(cond.good() || code == NetCode::DIMSE_ReceiveFailed || code == NetCode::DIMSE_ParseFailed ||
                    code == DIMSE_BadCommandType.code() || code == DIMSE_BadMessage.code())
            << cond.text();
    }
}

// Data sets of random bytes in each transfer syntax DIMSE reads.
TEST_F(DimseExchange, HostileDataSetBytesGiveConditions) {
    std::mt19937 random(77);
    for (const char* syntax : {kImplicit, kExplicit, kBigExplicit}) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(syntax);
            EXPECT_TRUE(ASC_freeAssociation(&requestor).good());
            EXPECT_TRUE(ASC_freeAssociation(&acceptor).good());
            // renew cannot be used here because it proposes the fixed contexts, while each pass
            // needs context 3 with a single transfer syntax.
            establish({{3, kWorklist, {syntax}}});
            Bytes garbage(2 * (1 + random() % 200));
            for (uint8_t& byte : garbage) byte = uint8_t(random());
            // Halves the bytes and rounds the cut down to an even offset: 10 bytes give 5, then 4,
            // so the fragments hold 4 and 6. With 2 bytes the cut is 0 and the first fragment is
            // empty.
            sendRaw(pdataPdu({{3, 0x00, slice(garbage, 0, garbage.size() / 2 & ~size_t(1))},
                              {3, 0x02, slice(garbage, garbage.size() / 2 & ~size_t(1), garbage.size())}}));
            ConsoleCapture console;
            uint8_t presID = 0;
            DcmDataset* received = nullptr;
            Condition cond =
                DIMSE_receiveDataSetInMemory(acceptor, BlockMode::NonBlocking, kWaitSeconds, &presID, &received);
            std::unique_ptr<DcmDataset> owned(received);
            EXPECT_TRUE(cond.good() || cond == DIMSE_ReceiveFailed) << cond.text();
            // Ties the output pointer to the result: a data set comes back exactly when the
            // condition is good, so callers need not free anything after a failure.
            EXPECT_EQ(received != nullptr, cond.good());
        }
    }
}

// Elements of the command set that do not belong to the request must be handed over as status
// detail, and the request's own fields must not appear there. That is why exactly two elements are
// expected, in tag order.
TEST_F(DimseExchange, StatusDetailElementsPassThrough) {
    establish(kContexts);
    DcmDataset extra;
    const uint16_t offending[] = {0x0010, 0x0020};
    EXPECT_TRUE(addAttributeList(&extra, DCM_OffendingElement, offending, 2).good());
    char comment[] = "Invalid query";
    EXPECT_TRUE(addString(&extra, DCM_ErrorComment, comment, false).good());
    sendRaw(pdataPdu({{3, 0x03, encodeCommand(findRequest(8), &extra)}}));
    uint8_t presID = 0;
    DimseMessage msg;
    DcmDataset* detail = nullptr;
    ASSERT_TRUE(receive(&presID, &msg, &detail).good());
    std::unique_ptr<DcmDataset> owned(detail);
    ASSERT_NE(detail, nullptr);
    ASSERT_EQ(detail->elementCount(), 2u);
    EXPECT_EQ(detail->elementAt(0)->tag().key(), DCM_OffendingElement);
    EXPECT_EQ(stringOf(detail, DCM_ErrorComment), "Invalid query");
    EXPECT_EQ(presID, 3);
}

TEST_F(DimseExchange, NothingArrivingInNonBlockingMode) {
    establish(kContexts);
    uint8_t presID = 0;
    DimseMessage msg;
    // Uses a wait of 1 instead of kWaitSeconds because here the full wait always elapses.
    Condition cond = receiveCommand(acceptor, BlockMode::NonBlocking, 1, &presID, &msg);
    EXPECT_EQ(cond, DIMSE_NoDataAvailable);
    EXPECT_STREQ(cond.text(), "DIMSE No data available (timout in non-blocking mode)");
}

// A find response with a 20 000-byte identifier: one command PDV, then data
// PDVs of at most the send PDV length, only the final one marked last.
TEST_F(DimseExchange, LargeIdentifierIsSplitIntoPdvsOfTheSendLength) {
    establish(kContexts);
    ASSERT_EQ(acceptor->sendPDVLength, 16372u);
    // In implicit VR the element header takes 8 bytes, so 19992 characters make an identifier of
    // exactly 20000 bytes. At 16372 bytes per PDV that fills one and leaves 3628 for a second.
    std::unique_ptr<DcmDataset> identifier(datasetWith(DCM_PatientComments, std::string(19992, 'x')));
    const DimseMessage request = findRequest(11);
    // Copies the response part out of a temporary message, so the fields not set below start with
    // whatever a fresh DimseMessage holds.
    CFindRSP response = DimseMessage().msg.CFindRSP;
    response.Status = DimseStatus::Pending;
    ASSERT_TRUE(sendFindResponse(acceptor, 3, &request.msg.CFindRQ, &response, identifier.get(), nullptr).good());

    std::vector<DulPdv> pdvs;
    unsigned long dataBytes = 0;
    for (;;) {
        DulPdv pdv;
        Condition cond = readNextPDV(requestor, BlockMode::NonBlocking, kWaitSeconds, &pdv);
        ASSERT_TRUE(cond.good()) << cond.text();
        pdvs.push_back(pdv);
        if (pdv.pdvType == PdvType::Dataset) dataBytes += pdv.fragmentLength;
        // Both conditions are needed: the command PDV is also marked last, and stopping on that
        // mark alone would end the loop before any data is read.
        if (pdv.pdvType == PdvType::Dataset && pdv.lastPdv) break;
    }
    ASSERT_EQ(pdvs.size(), 3u);
    EXPECT_EQ(pdvs[0].pdvType, PdvType::Command);
    EXPECT_TRUE(pdvs[0].lastPdv);
    EXPECT_EQ(pdvs[1].fragmentLength, 16372u);
    EXPECT_FALSE(pdvs[1].lastPdv);
    EXPECT_LE(pdvs[2].fragmentLength, 16372u);
    EXPECT_EQ(dataBytes, 20000u);

    // The same response received as a message comes back whole.
    ASSERT_TRUE(sendFindResponse(acceptor, 3, &request.msg.CFindRQ, &response, identifier.get(), nullptr).good());
    uint8_t presID = 0;
    DimseMessage msg;
    ASSERT_TRUE(receiveCommand(requestor, BlockMode::NonBlocking, kWaitSeconds, &presID, &msg).good());
    EXPECT_EQ(msg.msg.CFindRSP.DataSetType, DataSetPresent);
    DcmDataset* received = nullptr;
    ASSERT_TRUE(DIMSE_receiveDataSetInMemory(requestor, BlockMode::NonBlocking, kWaitSeconds, &presID, &received).good());
    std::unique_ptr<DcmDataset> owned(received);
    EXPECT_EQ(stringOf(received, DCM_PatientComments), std::string(19992, 'x'));
}

// The data set may follow its command in the same P-DATA-TF PDU: it is
// taken from there, even in non-blocking mode with a quiet connection.
TEST_F(DimseExchange, DataSetInTheCommandsPdu) {
    establish(kContexts);
    std::unique_ptr<DcmDataset> query(datasetWith(DCM_PatientsName, "DOE^JOHN"));
    // Encodes to 16 bytes, an 8-byte header and the 8-character name, all small enough to share
    // one PDU with the command.
    const Bytes data = encode(*query, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::NoChange);
    sendRaw(pdataPdu({{3, 0x03, encodeCommand(findRequest(2))}, {3, 0x02, data}}));
    uint8_t presID = 0;
    DimseMessage msg;
    ASSERT_TRUE(receive(&presID, &msg).good());
    DcmDataset* received = nullptr;
    // The command receive above must stop at its own last fragment and leave the data PDV for this
    // call. Nothing more will come over the connection, so code that waited for new input here
    // would run into the timeout.
    Condition cond = DIMSE_receiveDataSetInMemory(acceptor, BlockMode::NonBlocking, 1, &presID, &received);
    std::unique_ptr<DcmDataset> owned(received);
    ASSERT_TRUE(cond.good()) << cond.text();
    EXPECT_EQ(stringOf(received, DCM_PatientsName), "DOE^JOHN");
}

TEST_F(DimseExchange, DataSetFailures) {
    std::unique_ptr<DcmDataset> query(datasetWith(DCM_PatientsName, "DOE^JOHN"));
    const Bytes data = encode(*query, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::NoChange);
    Bytes garbage = data;
    // Bytes 4 to 7 hold the element's little-endian length, so these two changes turn 8 into
    // 0x7f0000f0.
    garbage[4] = 0xf0;  // a length running past the data
    garbage[7] = 0x7f;
    struct Case {
        const char* name;
        Bytes pdu;
        const char* failure;
        // Text expected on the error console. Decoding failures return just a general receive
        // failure, and the detail goes there instead.
        const char* warning;
    } cases[] = {
        {"different presentation context IDs",
         pdataPdu({{3, 0x00, slice(data, 0, 8)}, {1, 0x02, slice(data, 8, data.size())}}),
         "DIMSE: Different PIDs inside Data Set: 3 != 1", ""},
        {"odd fragment length", pdataPdu({{3, 0x00, slice(data, 0, 7)}, {3, 0x02, slice(data, 7, data.size())}}),
         "DIMSE: Odd Fragment Length: 7", ""},
        {"command PDV", pdataPdu({{3, 0x03, data}}), "DIMSE Unexpected PDV type", ""},
        {"cut short inside a value", pdataPdu({{3, 0x02, slice(data, 0, data.size() - 2)}}),
         "DIMSE Failed to receive message", "dset->read() Failed ("},
        {"undecodable", pdataPdu({{3, 0x02, garbage}}), "DIMSE Failed to receive message",
         "DIMSE Warning: (REQUESTOR,ACCEPTOR): DIMSE_receiveDataSetInMemory: dset->read() Failed ("},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves the association with a half-read or rejected message, so the next one
        // starts on a new pair.
        renew();
        sendRaw(c.pdu);
        uint8_t presID = 0;
        DcmDataset* received = nullptr;
        ConsoleCapture console;
        Condition cond = DIMSE_receiveDataSetInMemory(acceptor, BlockMode::NonBlocking, kWaitSeconds, &presID, &received);
        EXPECT_EQ(received, nullptr);
        EXPECT_TRUE(cond.bad());
        EXPECT_NE(std::string(cond.text()).find(c.failure), std::string::npos) << cond.text();
        EXPECT_NE(console.error().find(c.warning), std::string::npos) << console.error();
    }
}

TEST_F(DimseExchange, ReleaseArrivesAsTheUpperLayersCondition) {
    establish(kContexts);
    Condition released = EC_Normal;
    // The release request waits for the peer's reply, which this same test sends from the main
    // thread; calling it directly here would block before the reply could go out.
    std::thread peer([&] { released = ASC_releaseAssociation(requestor); });
    uint8_t presID = 0;
    DimseMessage msg;
    Condition cond = receive(&presID, &msg);
    Condition answered = ASC_sendReleaseRP(acceptor);
    // The reply has to be sent before the join, or both sides would wait on each other. The join
    // in turn has to come before released is read, since the other thread writes it.
    peer.join();
    EXPECT_EQ(cond, DUL_PeerRequestedRelease);
    EXPECT_TRUE(answered.good()) << answered.text();
    EXPECT_TRUE(released.good()) << released.text();
    EXPECT_TRUE(ASC_closeSCPAssociation(acceptor).good());
}



// Two refusals on the sending side: a context ID that was not negotiated, and a find request
// passed without its data set. Both must be caught before any byte is written, which the final
// poll on the acceptor checks.
TEST_F(DimseExchange, SendingChecksContextAndDataSet) {
    establish(kContexts);
    DimseMessage echo = echoRequest(1);
    EXPECT_EQ(sendMessage(requestor, 7, &echo, nullptr, nullptr), ASC_BadPresentationContextId);
    DimseMessage find = findRequest(1);
    ConsoleCapture console;
    EXPECT_EQ(sendMessage(requestor, 3, &find, nullptr, nullptr), DIMSE_SendFailed);
    // Compares the whole error output, so an additional warning would fail the test as well.
    EXPECT_EQ(console.error(), "DIMSE Warning: (REQUESTOR,ACCEPTOR): sendMessage: no dataset to send\n\n");
    // Nothing went out.
    EXPECT_FALSE(ASC_isDataWaiting(acceptor, 0));
}

// A data set that cannot be encoded in the context's transfer syntax
// (plain pixel data, JPEG accepted) is not sent, and neither is its command.
TEST_F(DimseExchange, DataSetThatCannotBeConverted) {
    const char* const jpeg = "1.2.840.10008.1.2.4.50";
    // JPEG is the sole syntax proposed for context 3, so there is no uncompressed syntax to fall
    // back on.
    establish({{3, kWorklist, {jpeg}}}, {jpeg});
    std::unique_ptr<DcmDataset> identifier(new DcmDataset);
    DcmElement* pixels = nullptr;
    ASSERT_TRUE(newElementForTag(pixels, DcmTag(DCM_PixelData), 0).good());
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_TRUE(pixels->putUint8Values(bytes, 4).good());
    // The test does not delete pixels after this; the data set is relied on to free it.
    EXPECT_TRUE(identifier->insert(pixels, true).good());
    const DimseMessage request = findRequest(4);
    CFindRSP response = DimseMessage().msg.CFindRSP;
    response.Status = DimseStatus::Pending;
    ConsoleCapture console;
    Condition cond = sendFindResponse(acceptor, 3, &request.msg.CFindRQ, &response, identifier.get(), nullptr);
    EXPECT_EQ(cond, DIMSE_SendFailed);
    // The data set was built in memory and not read from a file or the network, so its source
    // syntax is reported as unknown.
    EXPECT_EQ(console.error(),
              "DIMSE Warning: (REQUESTOR,ACCEPTOR): sendMessage: unable to convert dataset\nfrom 'UnknownTransferSyntax' "
              "transfer syntax to 'JPEG Baseline'.\n\n");
    // Shows that convertibility is tested before the command goes out. A command sent first would
    // announce an identifier that never follows.
    EXPECT_FALSE(ASC_isDataWaiting(requestor, 1));
}

// An announced data set without elements still arrives: as one empty last
// PDV, so that the peer is not left waiting for it.
TEST_F(DimseExchange, EmptyDataSetIsSentAsAnEmptyLastPdv) {
    establish(kContexts);
    DcmDataset empty;
    const DimseMessage request = findRequest(6);
    CFindRSP response = DimseMessage().msg.CFindRSP;
    response.Status = DimseStatus::Pending;
    ASSERT_TRUE(sendFindResponse(acceptor, 3, &request.msg.CFindRQ, &response, &empty, nullptr).good());
    uint8_t presID = 0;
    DimseMessage msg;
    ASSERT_TRUE(receiveCommand(requestor, BlockMode::NonBlocking, kWaitSeconds, &presID, &msg).good());
    // The test does not set this field itself. A data set that is passed in but holds no elements
    // must still be announced as present, because the peer decides from this field whether to read
    // one.
    ASSERT_EQ(msg.msg.CFindRSP.DataSetType, DataSetPresent);
    DcmDataset* received = nullptr;
    Condition cond = DIMSE_receiveDataSetInMemory(requestor, BlockMode::NonBlocking, kWaitSeconds, &presID, &received);
    std::unique_ptr<DcmDataset> owned(received);
    ASSERT_TRUE(cond.good()) << cond.text();
    // The receiver must return a real, empty data set for the empty PDV, not a null pointer or an
    // error.
    EXPECT_EQ(received->elementCount(), 0u);
}

// The debug trace of a message sent.
TEST_F(DimseExchange, SendTrace) {
    establish(kContexts);
    DimseMessage echo = echoRequest(3);
    ConsoleCapture console;
    setDimseDebug(true);
    Condition cond = sendMessage(requestor, 1, &echo, nullptr, nullptr);
    // Tracing is a global switch, so it goes off before the assertion, which would otherwise leave
    // the test early and keep it on for later tests.
    setDimseDebug(false);
    ASSERT_TRUE(cond.good()) << cond.text();
    const std::string out = console.output();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // trace begins with the line.
    EXPECT_EQ(out.rfind("DIMSE Command To Send:\n", 0), 0u) << out;
    EXPECT_NE(out.find("DIMSE sendDcmDataset: sending 68 bytes\n"), std::string::npos) << out;
}

}  // namespace
