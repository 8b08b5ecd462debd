// One pass of the accept loop decides whether the loop goes on: a peer's
// bad request ends only its own association, a dead endpoint ends the loop.
#include <sys/socket.h>

#include <sstream>

#include <gtest/gtest.h>

#include "app/server.h"
#include "app/server_settings.h"
#include "foundation/console.h"
#include "foundation/platform_socket.h"
#include "net/asc_association.h"
#include "net/dul_network.h"

namespace {

class AcceptPass : public ::testing::Test {
protected:
    void SetUp() override {
        theConsole().setStreams(&output_, &output_);
        ASSERT_TRUE(ASC_openNetwork(NetworkRole::Acceptor, 0, 30, &endpoint_).good());
    }
    void TearDown() override {
        EXPECT_TRUE(ASC_closeNetwork(&endpoint_).good());
        theConsole().setStreams(nullptr, nullptr);
        serverSettings = ServerSettings{};
    }

    // A client that connects and sends bytes; closed by the caller.
    SocketHandle connectAndSend(const void* bytes, size_t size) {
        SocketHandle client = socketCreateTcp();
        Ipv4Address loopback;
        parseDottedAddress("127.0.0.1", &loopback);
        EXPECT_EQ(socketConnect(client, loopback, uint16_t(ASC_acceptorPort(endpoint_))), 0);
        EXPECT_EQ(socketSend(client, bytes, size), ssize_t(size));
        return client;
    }

    NetworkEndpoint* endpoint_ = nullptr;
    std::ostringstream output_;
};

TEST_F(AcceptPass, ARequestThatCannotBeReceivedEndsOnlyItsAssociation) {
    serverSettings.verboseMode = true;
    const unsigned char unknownPdu[] = {0x09, 0, 0, 0, 0, 4, 1, 2, 3, 4};
    SocketHandle client = connectAndSend(unknownPdu, sizeof unknownPdu);
    EXPECT_TRUE(acceptAssociation(endpoint_).good()) << output_.str();
    socketClose(client);
    EXPECT_NE(output_.str().find("taskfind: Failed to receive association:\n0006:0321"), std::string::npos)
        << output_.str();
}

TEST_F(AcceptPass, AnEndpointThatNoLongerListensEndsTheLoop) {
    ASSERT_EQ(::shutdown(DUL_ListenSocket(endpoint_->network), SHUT_RDWR), 0);
    EXPECT_TRUE(acceptAssociation(endpoint_).bad()) << output_.str();
}

}  // namespace
