// One pass of the accept loop decides whether the loop goes on: a peer's
// bad request ends only its own association (with the messages of the
// failing step), a dead endpoint ends the loop. Under the sanitizers this
// also proves each failure path frees its association.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/server.h"
#include "app/server_settings.h"
#include "foundation/condition_codes.h"
#include "support/console_capture.h"
#include "net/asc_association.h"
#include "net/dul_network.h"
#include "net/loopback_peer.h"

namespace {

using looptest::Bytes;

// An A-ASSOCIATE-RQ to ACCEPTOR with one Verification context proposing
// the transfer syntaxes given.
Bytes requestWithTransferSyntaxes(int count) {
    WireBytes context;
    context.u8(1).u8(0).u8(0).u8(0).uid(0x30, "1.2.840.10008.1.1");
    for (int n = 0; n < count; ++n) context.uid(0x40, "1.2.826.0.1.3680043.10.1001." + std::to_string(n));
    WireBytes user;
    user.item(0x51, 4, WireBytes().u32(16384)).uid(0x52, "1.2.3.4");
    WireBytes body;
    body.u16(1).u16(0).padded("ACCEPTOR", 16).padded("REQUESTOR", 16).zeros(32);
    body.uid(0x10, "1.2.840.10008.3.1.1.1");
    if (count >= 0) body.item(0x20, unsigned(context.size()), context);
    body.item(0x50, unsigned(user.size()), user);
    return looptest::pdu(0x01, body);
}

class AcceptPass : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/taskfind-accept-XXXXXX";
        base_ = mkdtemp(pattern);
        std::filesystem::create_directory(base_ + "/ACCEPTOR");
        serverSettings.databasePath = base_;
        serverSettings.verboseMode = true;
        ASSERT_TRUE(ASC_openNetwork(NetworkRole::Acceptor, 0, looptest::kWaitSeconds, &endpoint_).good());
    }
    void TearDown() override {
        EXPECT_TRUE(ASC_closeNetwork(&endpoint_).good());
        serverSettings = ServerSettings{};
        std::filesystem::remove_all(base_);
    }

    // Runs one pass while a peer sends the bytes and reads the answer (up
    // to one short PDU) until the server closes; returns the answer.
    Bytes passWithPeer(const Bytes& request, Condition& pass) {
        Bytes answer;
        std::thread peer([&] {
            looptest::RawPeer raw;
            if (!raw.connect(ASC_acceptorPort(endpoint_))) return;
            raw.send(request);
            answer = raw.receive(10);
        });
        pass = acceptAssociation(endpoint_);
        peer.join();
        return answer;
    }

    std::string base_;
    NetworkEndpoint* endpoint_ = nullptr;
    ConsoleCapture console_{ConsoleCapture::Joined};
};

TEST_F(AcceptPass, AFailedAssociationEndsOnlyItselfWithTheMessagesOfItsStep) {
    struct Case {
        const char* what;
        Bytes request;
        uint8_t answerType;  // 0: the connection just closes
        const char* said;
    };
    const Case cases[] = {
        {"unknown PDU type", looptest::pdu(0x09, WireBytes().zeros(4)), 0,
         "taskfind: Failed to receive association:\n0006:0321"},
        {"protocol version 2", looptest::associateRq(2), 0x03, "taskfind: Failed to receive association:\n0006:0322"},
        {"no presentation context", requestWithTransferSyntaxes(-1), 0x07, "0006:030f DUL List error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console_.clear();
        Condition pass = EC_Normal;
        const Bytes answer = passWithPeer(c.request, pass);
        EXPECT_TRUE(pass.good()) << pass.text();
        if (c.answerType == 0) {
            EXPECT_TRUE(answer.empty());
        } else {
            ASSERT_FALSE(answer.empty());
            EXPECT_EQ(answer[0], c.answerType);
        }
        EXPECT_NE(console_.output().find(c.said), std::string::npos) << console_.output();
    }
}

TEST_F(AcceptPass, AnEndpointThatNoLongerListensEndsTheLoop) {
    ASSERT_EQ(::shutdown(DUL_ListenSocket(endpoint_->network), SHUT_RDWR), 0);
    EXPECT_TRUE(acceptAssociation(endpoint_).bad()) << console_.output();
}

}  // namespace
