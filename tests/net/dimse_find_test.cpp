// The C-FIND provider over real loopback associations: responses per
// match, cancels at different moments, the protocol errors of other
// commands during a find, and the status texts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "data/dictionary/tag_keys.h"
#include "net/dimse_test_support.h"

using namespace dimsetest;

namespace {

// Contexts 3 and 5 carry the same SOP class, so a test can move a find, a cancel or an identifier
// to another context without the class giving the difference away.
const std::vector<Proposal> kContexts = {{1, kVerification, {kImplicit}},
                                         {3, kWorklist, {kImplicit, kExplicit}},
                                         {5, kWorklist, {kImplicit}}};

// The case with another message's cancel uses this plus one, hence the msgId=22 in its expected
// error.
constexpr uint16_t kMessageID = 21;

// What the callback is told and what it answers.
struct Matches {
    std::vector<std::string> names;  // one pending response each, then success
    std::vector<uint16_t> pendingStatuses;  // of each pending response (empty: 0xFF00)
    // Makes the callback hand over an identifier on a cancelled call too, to show that the
    // provider does not send it.
    bool identifierEvenIfCancelled = false;
    uint16_t finalStatus = DimseStatus::Success;
    // Runs on the provider's thread inside the callback; while it blocks, the provider neither
    // sends nor looks for a cancel.
    std::function<void(int)> beforeAnswer;

    struct Call {
        int count;
        bool cancelled;
    };
    // Filled by the provider's thread, so a test reads it only after joining scp.
    std::vector<Call> calls;
    std::string queriedName;
};

// The provider's callback, called once per response with a count that starts at 1. Counts up to
// names.size() get a pending answer with a name, the next one the final status: with three names,
// calls 1 to 3 are pending and call 4 ends the find.
void answer(void* data, bool cancelled, CFindRQ* request, DcmDataset* requestIdentifiers, int responseCount,
            CFindRSP* response, DcmDataset** responseIdentifiers, DcmDataset** statusDetail) {
    Matches& m = *static_cast<Matches*>(data);
    EXPECT_EQ(request->MessageID, kMessageID);
    m.calls.push_back({responseCount, cancelled});
    if (responseCount == 1) m.queriedName = stringOf(requestIdentifiers, DCM_PatientsName);
    if (m.beforeAnswer) m.beforeAnswer(responseCount);
    if (size_t(responseCount) <= m.names.size()) {
        response->Status = m.pendingStatuses.empty() ? DimseStatus::Pending
                                                     : m.pendingStatuses[size_t(responseCount) - 1];
        *responseIdentifiers = datasetWith(DCM_PatientsName, m.names[size_t(responseCount) - 1]);
    } else {
        response->Status = m.finalStatus;
        // Only an answer other than success brings a status detail, which the failure test expects
        // to reach the requestor.
        if (m.finalStatus != DimseStatus::Success) *statusDetail = datasetWith(DCM_ErrorComment, "No such thing");
    }
    // Fills the identifier only where the branches above left none; replacing one already made
    // would lose that dataset.
    if (cancelled && m.identifierEvenIfCancelled && *responseIdentifiers == nullptr)
        *responseIdentifiers = datasetWith(DCM_PatientsName, "AFTER^CANCEL");
}

// One C-FIND-RSP as the requestor saw it.
struct Response {
    uint16_t status;
    uint16_t messageID;
    std::string sopClass;
    std::string name;  // of the identifier; empty without one
    std::string errorComment;
    uint8_t presID = 0;
};

// The test plays the requestor on its own thread while the provider works on the acceptor in
// `scp`. Both ends belong to one loopback association that SetUp() establishes.
class DimseFind : public LoopbackFixture {
protected:
    void SetUp() override {
        LoopbackFixture::SetUp();
        establish(kContexts);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test before its own join, and destroying a running std::thread
        // would end the process. The join also has to come before the base class takes down the
        // association that the thread uses.
        if (scp.joinable()) scp.join();
        LoopbackFixture::TearDown();
    }

    // The acceptor receives the C-FIND-RQ and runs the provider on a thread.
    void startProvider(DimseFindCallback callback = answer) {
        // The callback is captured by value, because the parameter is gone by the time the thread
        // runs.
        scp = std::thread([this, callback] {
            uint8_t presID = 0;
            DimseMessage msg;
            // If no request arrives, the error stays in `provided`, where the test sees it after
            // the join.
            provided = receiveCommand(acceptor, BlockMode::NonBlocking, kWaitSeconds, &presID, &msg);
            if (provided.good())
                provided = DIMSE_findProvider(acceptor, presID, &msg.msg.CFindRQ, callback, &matches,
                                              BlockMode::NonBlocking, kWaitSeconds);
        });
    }

    void sendFind(uint8_t presID = 3) {
        DimseMessage request = findRequest(kMessageID);
        std::unique_ptr<DcmDataset> query(datasetWith(DCM_PatientsName, "DOE*"));
        // Command and identifier go out on the same context, as the provider demands;
        // IdentifierOnAnotherContext therefore builds its request by hand.
        Condition cond = sendMessage(requestor, presID, &request, nullptr, query.get());
        ASSERT_TRUE(cond.good()) << cond.text();
    }

    void sendCommand(DimseMessage msg, uint8_t presID = 3) {
        Condition cond = sendMessage(requestor, presID, &msg, nullptr, nullptr);
        // In a helper ASSERT only returns from the helper; the test itself goes on and fails at
        // its own checks.
        ASSERT_TRUE(cond.good()) << cond.text();
    }

    // The next response, or false when none comes within seconds.
    bool nextResponse(Response* response, int seconds = kWaitSeconds) {
        uint8_t presID = 0;
        DimseMessage msg;
        DcmDataset* detail = nullptr;
        Condition cond = receiveCommand(requestor, BlockMode::NonBlocking, seconds, &presID, &msg, &detail);
        // Takes ownership before the early return, so the detail is freed on that path too.
        std::unique_ptr<DcmDataset> ownedDetail(detail);
        // A timeout and any other error look the same to the caller: no response came.
        if (cond.bad()) return false;
        EXPECT_EQ(msg.CommandField, DIMSE_C_FIND_RSP);
        const CFindRSP& rsp = msg.msg.CFindRSP;
        *response = {rsp.Status, rsp.MessageIDBeingRespondedTo, rsp.AffectedSOPClassUID, "", "", presID};
        if (detail != nullptr) response->errorComment = stringOf(detail, DCM_ErrorComment);
        // The command says whether a dataset follows. It must be read here, or the next call would
        // meet it where it expects a command.
        if (rsp.DataSetType == DataSetPresent) {
            DcmDataset* identifier = nullptr;
            cond = DIMSE_receiveDataSetInMemory(requestor, BlockMode::NonBlocking, seconds, &presID, &identifier);
            std::unique_ptr<DcmDataset> owned(identifier);
            EXPECT_TRUE(cond.good()) << cond.text();
            response->name = stringOf(identifier, DCM_PatientsName);
        }
        return true;
    }

    // Every response up to the final one.
    std::vector<Response> allResponses() {
        // If the association fails or the wait runs out, the responses so far are returned, and
        // the size checks in the tests then show the gap.
        std::vector<Response> responses;
        Response response;
        while (nextResponse(&response)) {
            responses.push_back(response);
            // Both 0xFF00 and 0xFF01 count as pending; any other status is the final one.
            if (!DimseStatus::isPending(response.status)) break;
        }
        return responses;
    }

    std::thread scp;
    // Result of the provider's thread, valid once scp has been joined.
    Condition provided = EC_Normal;
    Matches matches;
};

TEST_F(DimseFind, ThreeMatchesThenSuccess) {
    matches.names = {"ONE", "TWO", "THREE"};
    startProvider();
    sendFind();
    std::vector<Response> responses = allResponses();
    scp.join();
    ASSERT_TRUE(provided.good()) << provided.text();
    ASSERT_EQ(responses.size(), 4u);
    const char* names[] = {"ONE", "TWO", "THREE", ""};
    for (size_t i = 0; i < 4; ++i) {
        // Three names give three pending responses, and the fourth is the final success without an
        // identifier.
        EXPECT_EQ(responses[i].status, i < 3 ? 0xFF00 : 0x0000) << i;
        EXPECT_EQ(responses[i].name, names[i]) << i;
        EXPECT_EQ(responses[i].messageID, kMessageID);
        EXPECT_EQ(responses[i].sopClass, kWorklist);
    }
    ASSERT_EQ(matches.calls.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(matches.calls[size_t(i)].count, i + 1);
        EXPECT_FALSE(matches.calls[size_t(i)].cancelled);
    }
    EXPECT_EQ(matches.queriedName, "DOE*");
}

// A pending response whose command set is the last one's sends that one's
// encoding again: each response still carries its own status, and a find
// on another context its own context.
TEST_F(DimseFind, PendingResponsesReuseOnlyTheSameCommandSet) {
    // Both finds run on one association, so anything the provider kept from context 3 would show
    // up in the second round.
    for (const uint8_t context : {uint8_t(3), uint8_t(5)}) {
        SCOPED_TRACE(int(context));
        matches.names = {"ONE", "TWO", "THREE", "FOUR", "FIVE"};
        // The sequence covers a repeated status, a change, a repeat of the new one and a change
        // back to the first.
        matches.pendingStatuses = {0xFF00, 0xFF00, 0xFF01, 0xFF01, 0xFF00};
        startProvider();
        sendFind(context);
        std::vector<Response> responses = allResponses();
        // Must come before the next round: assigning a new thread to one that is still joinable
        // ends the process.
        scp.join();
        ASSERT_TRUE(provided.good()) << provided.text();
        ASSERT_EQ(responses.size(), 6u);
        for (size_t i = 0; i < responses.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(responses[i].status, i < 5 ? matches.pendingStatuses[i] : 0x0000);
            EXPECT_EQ(responses[i].name, i < 5 ? matches.names[i] : "");
            EXPECT_EQ(responses[i].messageID, kMessageID);
            EXPECT_EQ(responses[i].sopClass, kWorklist);
            EXPECT_EQ(responses[i].presID, context);
        }
        // The calls would otherwise pile up over both rounds; names and statuses are set afresh at
        // the top.
        matches.calls.clear();
    }
}

TEST_F(DimseFind, FailureStatusCarriesItsStatusDetail) {
    // With no names the first call is already the final one, so this status is the only response.
    matches.finalStatus = DimseStatus::FindFailedIdentifierDoesNotMatchSOPClass;
    startProvider();
    sendFind();
    std::vector<Response> responses = allResponses();
    scp.join();
    ASSERT_TRUE(provided.good()) << provided.text();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 0xA900);
    EXPECT_EQ(responses[0].errorComment, "No such thing");
}

TEST_F(DimseFind, CancelAfterTheSecondResponseEndsWithFE00) {
    matches.names = {"ONE", "TWO", "THREE", "FOUR"};
    matches.identifierEvenIfCancelled = true;
    std::promise<void> secondCall;
    std::promise<void> cancelSent;
    std::future<void> secondCallStarted = secondCall.get_future();
    std::future<void> cancelArrived = cancelSent.get_future();
    // The cancel goes out while the second answer is being made (after the
    // provider looked for a cancel before it), so that it is there when the
    // provider looks before the third response.
    matches.beforeAnswer = [&](int count) {
        // Only the second call may go on: setting the promise again in a later call would throw.
        if (count != 2) return;
        secondCall.set_value();
        // The wait is bounded, so a cancel that never goes out fails the test and does not hang
        // it.
        EXPECT_EQ(cancelArrived.wait_for(std::chrono::seconds(kWaitSeconds)), std::future_status::ready);
    };
    startProvider();
    sendFind();
    Response first;
    ASSERT_TRUE(nextResponse(&first));
    // From here on the provider stands inside its second callback, past its look for a cancel.
    ASSERT_EQ(secondCallStarted.wait_for(std::chrono::seconds(kWaitSeconds)), std::future_status::ready);
    sendCommand(cancelRequest(kMessageID));
    cancelSent.set_value();
    std::vector<Response> rest = allResponses();
    scp.join();
    ASSERT_TRUE(provided.good()) << provided.text();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(first.name, "ONE");
    EXPECT_EQ(rest[0].name, "TWO");
    // There is a third name, so the callback answers Pending with THREE even though it is told of
    // the cancel; the provider sends 0xFE00 in place of that status.
    EXPECT_EQ(rest[1].status, 0xFE00);
    EXPECT_EQ(rest[1].name, "");  // the callback's identifier is not sent
    ASSERT_EQ(matches.calls.size(), 3u);
    EXPECT_FALSE(matches.calls[1].cancelled);
    EXPECT_TRUE(matches.calls[2].cancelled);
    Response extra;
    // A short wait is enough to show that nothing follows the final response.
    EXPECT_FALSE(nextResponse(&extra, 1));
}

// Batched, a cancel is looked for when held responses are about to be
// written: one that came while they were built drops them (none reached
// the peer), and the next response is the cancel's. The peer sees the
// first batch, then 0xFE00, and nothing built after the cancel came.
TEST_F(DimseFind, BatchedCancelDropsTheHeldResponses) {
    acceptor->batchResponses = true;
    // About 600 bytes a response: the first batch is written after some
    // 110 of them, the second would be after some 220.
    const int kMatches = 400, kBuiltAfterCancel = 150;
    // The index at the end makes each name unique, so a skipped or repeated response is noticed at
    // its position.
    for (int i = 0; i < kMatches; ++i) matches.names.push_back(std::string(500, 'A') + std::to_string(i));
    std::promise<void> cancelSent;
    std::future<void> cancelArrived = cancelSent.get_future();
    matches.beforeAnswer = [&](int count) {
        // Holds the provider in its 150th call, after the first batch and before the second, until
        // the cancel is on its way.
        if (count == kBuiltAfterCancel) {
            EXPECT_EQ(cancelArrived.wait_for(std::chrono::seconds(kWaitSeconds)), std::future_status::ready);
        }
    };
    startProvider();
    sendFind();
    Response first;
    // Responses are held until a batch is written, so the arrival of one proves that the first
    // batch went out.
    ASSERT_TRUE(nextResponse(&first));  // the first batch has been written
    sendCommand(cancelRequest(kMessageID));
    cancelSent.set_value();
    std::vector<Response> rest = allResponses();
    scp.join();
    ASSERT_TRUE(provided.good()) << provided.text();
    rest.insert(rest.begin(), first);
    ASSERT_GE(rest.size(), 2u);
    const size_t pending = rest.size() - 1;
    for (size_t i = 0; i < pending; ++i) {
        EXPECT_EQ(rest[i].status, DimseStatus::Pending) << i;
        EXPECT_EQ(rest[i].name, matches.names[i]) << i;
    }
    // 149 responses were complete when the cancel was awaited. Fewer than that reached the peer,
    // so some of them had been held and were dropped.
    EXPECT_LT(pending, size_t(kBuiltAfterCancel) - 1);
    EXPECT_EQ(rest.back().status, 0xFE00);
    EXPECT_EQ(rest.back().name, "");
    // The callback was told of the cancel once, after everything held.
    ASSERT_GT(matches.calls.size(), size_t(kBuiltAfterCancel));
    EXPECT_LT(matches.calls.size(), size_t(kMatches));
    for (size_t i = 0; i + 1 < matches.calls.size(); ++i) EXPECT_FALSE(matches.calls[i].cancelled) << i;
    EXPECT_TRUE(matches.calls.back().cancelled);
    Response extra;
    EXPECT_FALSE(nextResponse(&extra, 1));
}

// Batched, a cancel that came before the final response makes it 0xFE00,
// and the pending responses held until then are not sent.
TEST_F(DimseFind, BatchedCancelBeforeTheFinalResponse) {
    acceptor->batchResponses = true;
    matches.names = {"ONE", "TWO", "THREE"};
    std::promise<void> cancelSent;
    std::future<void> cancelArrived = cancelSent.get_future();
    matches.beforeAnswer = [&](int count) {
        // Call 4 is the final one, after the three names. Three short responses do not fill a
        // batch, so all of them are still held here.
        if (count == 4) {
            EXPECT_EQ(cancelArrived.wait_for(std::chrono::seconds(kWaitSeconds)), std::future_status::ready);
        }
    };
    startProvider();
    sendFind();
    // Sent without reading a response first: none can arrive while they are being held.
    sendCommand(cancelRequest(kMessageID));
    cancelSent.set_value();
    std::vector<Response> responses = allResponses();
    scp.join();
    ASSERT_TRUE(provided.good()) << provided.text();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 0xFE00);
    EXPECT_EQ(responses[0].name, "");
    // The cancel replaces the final status without another call to the callback.
    EXPECT_EQ(matches.calls.size(), 4u);
}

// Commands already waiting when the provider has received the identifier.
TEST_F(DimseFind, CommandsWaitingBeforeTheFirstResponse) {
    // The echo and the two stray cancels must end the find with an error that names what was
    // wrong; only the matching cancel on the find's own context may produce 0xFE00.
    DimseMessage otherCancel = cancelRequest(kMessageID + 1);
    struct Case {
        const char* name;
        DimseMessage waiting;
        uint8_t presID;
        const char* failure;  // null: the find ends with 0xFE00
    } cases[] = {
        {"cancel of this find", cancelRequest(kMessageID), 3, nullptr},
        {"cancel of another message", otherCancel, 3, "DIMSE: Checking for C-CANCEL-RQ, Protocol Error: msgId=22"},
        {"echo during the find", echoRequest(30), 3, "DIMSE: Checking for C-CANCEL-RQ, Protocol Error: Cmd=0x30"},
        {"cancel on another context", cancelRequest(kMessageID), 5, "DIMSE: Checking for C-CANCEL-RQ, bad presId"},
    };
    bool first = true;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each later case gets a new association, so that nothing left unread by the one before
        // can reach it.
        if (!first) {
            EXPECT_TRUE(ASC_freeAssociation(&requestor).good());
            EXPECT_TRUE(ASC_freeAssociation(&acceptor).good());
            establish(kContexts);
        }
        first = false;
        // The default has no names and success as its status, so 0xFE00 can only come from the
        // cancel.
        matches = Matches();
        sendFind();
        sendCommand(c.waiting, c.presID);
        // Started after both sends, so the second command is already on its way when the provider
        // first looks for a cancel.
        startProvider();
        scp.join();
        if (c.failure == nullptr) {
            ASSERT_TRUE(provided.good()) << provided.text();
            std::vector<Response> responses = allResponses();
            ASSERT_EQ(responses.size(), 1u);
            EXPECT_EQ(responses[0].status, 0xFE00);
            // The cancel is found before the first response, and the callback is still called once
            // to be told of it.
            ASSERT_EQ(matches.calls.size(), 1u);
            EXPECT_TRUE(matches.calls[0].cancelled);
        } else {
            EXPECT_STREQ(provided.text(), c.failure);
            // The provider gives up before it asks the callback, and the requestor gets no
            // response at all.
            EXPECT_TRUE(matches.calls.empty());
            Response none;
            EXPECT_FALSE(nextResponse(&none, 1));
        }
    }
}

// The poll for a cancel does not give up on a command whose first PDV has
// arrived: the rest is waited for, not lost.
TEST_F(DimseFind, CancelSplitAcrossPdusIsWaitedFor) {
    const Bytes cancel = encodeCommand(cancelRequest(kMessageID));
    // In a PDV's control header bit 0 marks a command and bit 1 the last fragment: 0x01 is a
    // command with more to come, 0x03 below its end.
    sendRaw(pdataPdu({{3, 0x01, slice(cancel, 0, 10)}}));
    std::thread late([&] {
        // Long enough for the check to find only the first fragment and have to wait for the
        // second.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sendRaw(pdataPdu({{3, 0x03, slice(cancel, 10, cancel.size())}}));
    });
    Condition cond = checkForCancelRQ(acceptor, 3, kMessageID);
    // Joined before the result is looked at, so that the thread's references stay valid even if
    // the test fails here.
    late.join();
    EXPECT_TRUE(cond.good()) << cond.text();
    // Nothing waiting: the poll answers at once.
    EXPECT_EQ(checkForCancelRQ(acceptor, 3, kMessageID), DIMSE_NoDataAvailable);
}

TEST_F(DimseFind, MissingCallbackIsReportedWhenTheFirstResponseIsDue) {
    startProvider(nullptr);
    sendFind();
    // Request and identifier are received normally; the missing callback ends the find only then,
    // without a response.
    scp.join();
    EXPECT_STREQ(provided.text(), "DIMSE_findProvider: no callback function");
    Response none;
    EXPECT_FALSE(nextResponse(&none, 1));
}

TEST_F(DimseFind, IdentifierOnAnotherContext) {
    DimseMessage request = findRequest(kMessageID);
    DcmDataset* command = nullptr;
    // Builds the command set as a dataset of its own, which ownedCommand frees at the end.
    ASSERT_TRUE(DIMSE_buildCmdObject(&request, &command).good());
    std::unique_ptr<DcmDataset> ownedCommand(command);
    std::unique_ptr<DcmDataset> query(datasetWith(DCM_PatientsName, "DOE*"));
    ASSERT_TRUE(sendDcmDataset(requestor, command, 3, TransferSyntaxId::LittleEndianImplicit, PdvType::Command).good());
    // The identifier follows on context 5 although its command went out on 3; both contexts accept
    // implicit little endian, so only the context differs.
    ASSERT_TRUE(sendDcmDataset(requestor, query.get(), 5, TransferSyntaxId::LittleEndianImplicit, PdvType::Dataset).good());
    startProvider();
    scp.join();
    EXPECT_STREQ(provided.text(), "DIMSE: Presentation Contexts of Command and Data Differ");
    EXPECT_TRUE(matches.calls.empty());
    Response none;
    EXPECT_FALSE(nextResponse(&none, 1));
}

TEST(FindStatus, Texts) {
    // The failure range is tried at 0xC000, 0xC123 and 0xCFFF, which share one text. 0xB000 and
    // 0xD000 lie outside it and get the text that quotes the number.
    const struct {
        uint16_t status;
        const char* text;
    } cases[] = {
        {0x0000, "Success"},
        {0xA700, "Refused: OutOfResources"},
        {0xA800, "Refused: SOPClassNotSupported"},
        {0xA900, "Failed: IdentifierDoesNotMatchSOPClass"},
        {0xC000, "Failed: UnableToProcess"},
        {0xC123, "Failed: UnableToProcess"},
        {0xCFFF, "Failed: UnableToProcess"},
        {0xFE00, "Cancel: MatchingTerminatedDueToCancelRequest"},
        {0xFF00, "Pending"},
        {0xFF01, "Pending: WarningUnsupportedOptionalKeys"},
        {0xB000, "Unknown Status: 0xb000"},
        {0xD000, "Unknown Status: 0xd000"},
    };
    for (const auto& c : cases) EXPECT_STREQ(findStatusText(c.status), c.text) << c.status;
    // allResponses() relies on this to read on after a response with the warning status.
    EXPECT_TRUE(DimseStatus::isPending(0xFF01));
    EXPECT_FALSE(DimseStatus::isPending(0xFE00));
}

TEST(FindStatus, PrintedRequest) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    DimseMessage named = findRequest(7);
    named.msg.CFindRQ.Priority = DIMSE_PRIORITY_LOW;
    printFindRequest(file, &named.msg.CFindRQ);
    // 65535 is the largest message ID that fits its 16 bits.
    DimseMessage unnamed = findRequest(65535);
    // The size limit keeps the UID inside its fixed array, with its terminator. This UID stands
    // for a class without a known name, unlike the one in the first request.
    std::snprintf(unnamed.msg.CFindRQ.AffectedSOPClassUID, kDimseUidSize, "1.2.3.4");
    // Prints a request that announces no dataset, beside the first one from findRequest().
    unnamed.msg.CFindRQ.DataSetType = DataSetNull;
    printFindRequest(file, &unnamed.msg.CFindRQ);
    // A stream has to be repositioned between writing and reading, and the reading must start at
    // the beginning.
    std::rewind(file);
    std::string printed;
    char buffer[256];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, file)) printed.append(buffer, got);
    std::fclose(file);
    std::ifstream in(std::string(TASKFIND_FIXTURES) + "/print/find_request.txt", std::ios::binary);
    // Both requests are compared in one piece with the fixture, bytes and line ends included. A
    // fixture that cannot be opened reads as empty and fails the comparison.
    EXPECT_EQ(printed, std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace
