// A whole association served in-process: our requestor on a thread, one
// pass of the accept loop here. Under the sanitizers this also proves the
// serve path frees what it allocates.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/server.h"
#include "app/server_settings.h"
#include "data/dictionary/tag_keys.h"
#include "net/dimse_test_support.h"

namespace {

using namespace dimsetest;

// Runs both ends of one association in this process: a thread requests it, sends an echo and two
// finds and releases, while the test thread serves it with acceptAssociation. The fixture gives
// the server a temporary worklist directory with a single entry. ServedAssociation::find collects
// the responses to a query, up to the first that is not pending, as Response values. The thread
// writes its outcomes to locals of the test, which are checked only after the join.
struct Response {
    uint16_t status = 0;
    std::string patientName;  // of the identifier, when there was one
    std::vector<std::string> detail;  // tags of the status detail elements
};

class ServedAssociation : public LoopbackFixture {
protected:
    void SetUp() override {
        LoopbackFixture::SetUp();
        char pattern[] = "/tmp/taskfind-serve-XXXXXX";
        base_ = mkdtemp(pattern);
        const std::string directory = base_ + "/ACCEPTOR";  // the fixture's called AE title
        std::filesystem::create_directory(directory);
        // Opening the stream creates the file and closing it at once leaves it empty.
        std::ofstream(directory + "/lockfile").close();
        // This is the only entry, so a query that matches everything gets one pending response and
        // then the final one.
        std::filesystem::copy_file(TASKFIND_SOURCE_DIR "/tests/e2e/fixtures/ct1.wl", directory + "/ct1.wl");
        serverSettings.databasePath = base_;
        serverSettings.verboseMode = true;
    }
    void TearDown() override {
        // The steps of SetUp are undone in reverse, with the base fixture last.
        serverSettings = ServerSettings{};
        std::filesystem::remove_all(base_);
        LoopbackFixture::TearDown();
    }

    // Sends a C-FIND on context 3 and reads every response.
    std::vector<Response> find(uint16_t messageId, DcmDataset* query) {
        std::vector<Response> responses;
        DimseMessage request = findRequest(messageId);
        // A failed send gives an empty list, and a later failure gives the responses read so far,
        // so the size checks in the test notice both.
        if (sendMessage(requestor, 3, &request, nullptr, query).bad()) return responses;
        for (;;) {
            DimseMessage message;
            uint8_t presID = 0;
            DcmDataset* detail = nullptr;
            if (receiveCommand(requestor, BlockMode::NonBlocking, kWaitSeconds, &presID, &message, &detail).bad())
                return responses;
            Response response;
            response.status = message.msg.CFindRSP.Status;
            for (uint32_t i = 0; detail != nullptr && i < detail->elementCount(); ++i)
                response.detail.push_back(detail->elementAt(i)->tag().toString());
            // The detail belongs to this loop. It is freed before the identifier is read, because
            // that step can return early.
            delete detail;
            // An identifier follows its command on the same association, so it has to be read
            // before the next command can be.
            if (isDataSetPresent(&message)) {
                DcmDataset* identifier = nullptr;
                if (DIMSE_receiveDataSetInMemory(requestor, BlockMode::NonBlocking, kWaitSeconds, &presID,
                                                 &identifier)
                        .bad())
                    return responses;
                response.patientName = stringOf(identifier, DCM_PatientsName);
                delete identifier;
            }
            responses.push_back(response);
            // Pending means more responses follow; any other status is the last one for this
            // request.
            if (!DimseStatus::isPending(response.status)) return responses;
        }
    }

    std::string base_;
};

TEST_F(ServedAssociation, EchoFindAndAnInvalidFindAreAnsweredThenTheReleaseEndsThePass) {
    ConsoleCapture console;
    Condition echoed = EC_Normal;
    // Starts at a value other than success, so a thread that gives up early cannot pass the check
    // for 0.
    uint16_t echoStatus = 0xffff;
    std::vector<Response> matches, invalid;
    Condition released = EC_Normal;
    std::thread peer([&] {
        // The context numbers matter later: the echo goes out on 1, and find always sends on 3.
        if (request({{1, kVerification, {kImplicit}}, {3, kWorklist, {kExplicit}}}, 16384).bad()) return;
        DimseMessage echo = echoRequest(1);
        echoed = sendMessage(requestor, 1, &echo, nullptr, nullptr);
        DimseMessage answer;
        uint8_t presID = 0;
        if (echoed.good()) echoed = receiveCommand(requestor, BlockMode::NonBlocking, kWaitSeconds, &presID, &answer);
        echoStatus = answer.msg.CEchoRSP.Status;
        // An empty value matches every entry and also asks for the name to be returned.
        std::unique_ptr<DcmDataset> all(datasetWith(DCM_PatientsName, ""));
        matches = find(2, all.get());
        // A code string allows no lower case letters, so this query is invalid and must get a
        // single failed response without any match.
        std::unique_ptr<DcmDataset> lowerCase(datasetWith(DCM_Modality, "ct"));
        invalid = find(3, lowerCase.get());
        released = ASC_releaseAssociation(requestor);
    });
    // Serves on this thread until the peer has released. Only after the join may the locals be
    // read that the thread writes.
    Condition pass = acceptAssociation(endpoint);
    peer.join();

    EXPECT_TRUE(pass.good()) << pass.text();
    EXPECT_TRUE(echoed.good()) << echoed.text();
    EXPECT_EQ(echoStatus, 0);
    // The sizes are asserted, not just expected, because the next lines index into the vectors.
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].status, DimseStatus::Pending);
    EXPECT_EQ(matches[0].patientName, "DOE^JOHN");
    EXPECT_EQ(matches[1].status, DimseStatus::Success);
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].status, DimseStatus::FindFailedIdentifierDoesNotMatchSOPClass);
    EXPECT_EQ(invalid[0].detail, (std::vector<std::string>{"(0000,0901)", "(0000,0902)"}));
    EXPECT_TRUE(released.good()) << released.text();
    const std::string out = console.output();
    EXPECT_NE(out.find("Received Echo SCP RQ: MsgID 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Received Find SCP: C-Find RQ: MsgID: 2\n  AffectedSOPClassUID: "), std::string::npos) << out;
    EXPECT_NE(out.find("Worklist Find SCP Response 1 [status: Failed: IdentifierDoesNotMatchSOPClass]\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Association Release\n+++++++++++++++++++++++++++++\n"), std::string::npos) << out;
}

}  // namespace
