// The TLS set-up and channel over real loopback sockets, with certificates
// made for the test run by tools/make_test_certificates.sh.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"
#include "net/loopback_peer.h"
#include "net/tls_channel.h"
#include "net/tls_test_certificates.h"

using namespace looptest;

namespace {

// Runs TLS servers and clients against each other inside one process and checks the codes, error
// texts and bytes each side reports. The small helpers turn file names into settings and settings
// into contexts, which TlsPair puts on two connected sockets before running both handshakes. Tests
// about broken or silent peers take a bare SocketPair instead and write raw bytes to the server
// channel. Each test makes its own contexts and sockets, so changing a context in one does not
// reach another.
std::string file(const std::string& name) { return tlstest::certificateFile(name); }

// An empty name stays an empty path, so passing "" leaves that setting out; the tests use this for
// clients without a certificate and servers without a CA.
TlsSettings settings(const std::string& key, const std::string& cert, const std::string& ca) {
    TlsSettings made;
    made.keyFile = file(key);
    made.certFile = file(cert);
    made.caFile = file(ca);
    return made;
}

std::shared_ptr<const TlsContext> context(TlsRole role, const TlsSettings& settings) {
    std::shared_ptr<const TlsContext> made;
    Condition cond = TlsContext::create(role, settings, &made);
    // A failure is recorded but does not stop the test, and the caller then gets a null context.
    EXPECT_TRUE(cond.good()) << cond.text();
    return made;
}

// With a CA the server demands a client certificate signed by it; with an empty name it asks for
// none.
std::shared_ptr<const TlsContext> server(const std::string& ca = "ca.pem") {
    return context(TlsRole::Server, settings("server.key", "server.pem", ca));
}

std::shared_ptr<const TlsContext> client(const std::string& key, const std::string& cert,
                                         const std::string& ca = "ca.pem") {
    return context(TlsRole::Client, settings(key, cert, ca));
}

// Two connected loopback sockets.
struct SocketPair {
    SocketHandle accepted = kInvalidSocket;
    SocketHandle connected = kInvalidSocket;
    // The connect runs on its own thread while this one accepts, and the join makes sure it is
    // finished before the handles are used. There is no destructor, so the handles stay open when
    // the pair goes out of scope; TlsPair relies on that, as its pair is a local of the
    // constructor.
    SocketPair() {
        RawListener listener;
        connected = socketCreateTcp();
        Ipv4Address loopback;
        parseDottedAddress("127.0.0.1", &loopback);
        std::thread connector([&] { EXPECT_EQ(0, socketConnect(connected, loopback, uint16_t(listener.port()))); });
        accepted = listener.accept();
        connector.join();
    }
};

// A server channel and a client channel on one connection, both
// handshakes run at once.
struct TlsPair {
    std::unique_ptr<DcmTlsChannel> server;
    std::unique_ptr<DcmTlsChannel> client;
    // Neither code starts at 0, so a handshake that was never run cannot pass for a good one.
    int serverCode = -1;
    int clientCode = -1;

    TlsPair(std::shared_ptr<const TlsContext> serverContext, std::shared_ptr<const TlsContext> clientContext,
            const char* host = "127.0.0.1") {
        SocketPair sockets;
        server = std::make_unique<DcmTlsChannel>(sockets.accepted, serverContext, kWaitSeconds);
        client = std::make_unique<DcmTlsChannel>(sockets.connected, clientContext, kWaitSeconds);
        // Each handshake waits for messages from the other side, so running them one after the
        // other on a single thread would stall. The thread writes clientCode, which may be read
        // only after the join at the end.
        std::thread connector([&] {
            // The host has to be set before the handshake, because the server's certificate is
            // checked against it; the wrong.example case depends on this.
            clientCode = client->applySetting(host);
            if (clientCode == 0) clientCode = client->clientSideHandshake();
            // A refused client certificate shows only at the client's first
            // read under TLS 1.3; reading ends once the server is gone.
            if (clientCode == 0 && client->waitForData(kWaitSeconds)) {
                // An empty read consumes nothing and fails only when broken.
                char byte;
                if (client->read(&byte, 0) < 0) clientCode = kTlsFailed;
            }
        });
        serverCode = server->serverSideHandshake();
        // Either branch ends the client's wait: the close after a failure, or one byte after a
        // success. Without them the client would sit out its full waiting time. The "!" stays in
        // the stream, so a test that reads on the client has to take it first.
        if (serverCode != 0) server->close();
        else server->write("!", 1);
        connector.join();
    }
};

// On a failed read the failure is recorded and the string is cut to the bytes that did arrive, so
// the caller's comparison shows how far it got.
std::string readAll(DcmTransportChannel& channel, size_t count) {
    std::string bytes(count, '\0');
    size_t read = 0;
    Condition cond = transportReadExactly(&channel, BlockMode::NonBlocking, 0, kWaitSeconds, &bytes[0], count, &read);
    EXPECT_TRUE(cond.good()) << cond.text();
    bytes.resize(read);
    return bytes;
}

}  // namespace

TEST(TlsContext, UnusableFilesAreNamedWithTheReasonAndNoKeyText) {
    // The last two cases name no file. Searching for an empty string succeeds in any text, so for
    // them only the reason is really checked.
    struct Case {
        TlsRole role;
        TlsSettings settings;
        const char* named;   // the file the text must name
        const char* reason;  // part of the text
    } cases[] = {
        {TlsRole::Server, settings("missing.key", "server.pem", ""), "missing.key", "No such file"},
        {TlsRole::Server, settings("client.key", "server.pem", ""), "client.key", "does not match"},
        {TlsRole::Server, settings("encrypted.key", "server.pem", ""), "encrypted.key", "unencrypted"},
        {TlsRole::Server, settings("server.key", "server.key", ""), "server.key", "no certificate"},
        {TlsRole::Server, settings("server.key", "server.pem", "missing-ca.pem"), "missing-ca.pem", "No such file"},
        {TlsRole::Server, settings("server.key", "server.pem", "server.key"), "server.key", "no certificate"},
        {TlsRole::Client, settings("client.key", "", "ca.pem"), "", "go together"},
        {TlsRole::Server, settings("", "", "ca.pem"), "", "needs both"},
    };
    std::string keyText;
    std::string error;
    ASSERT_TRUE(readWholeFile(file("server.key"), 65536, &keyText, &error)) << error;
    // Skips the first line, which is no secret, and takes the next 40 characters of the key file.
    // No error text may contain them, not even when the key file itself is what was refused.
    const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
    for (const Case& c : cases) {
        std::shared_ptr<const TlsContext> made;
        Condition cond = TlsContext::create(c.role, c.settings, &made);
        ASSERT_TRUE(cond.bad()) << c.named << " " << c.reason;
        // A failed create must leave the caller's pointer empty, so that a half-made context
        // cannot be used.
        EXPECT_EQ(nullptr, made);
        const std::string text = cond.text();
        EXPECT_NE(std::string::npos, text.find(c.named)) << text;
        EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
        EXPECT_EQ(std::string::npos, text.find(keyLine)) << text;
    }
}

TEST(TlsContext, OneFileMayHoldKeyAndCertificate) {
    std::string key, certificate, error;
    ASSERT_TRUE(readWholeFile(file("server.key"), 65536, &key, &error)) << error;
    ASSERT_TRUE(readWholeFile(file("server.pem"), 65536, &certificate, &error)) << error;
    const std::string combined = std::string(TASKFIND_BINARY_DIR) + "/tls-test-combined.pem";
    {
        // The inner block closes the stream, which writes the buffered text to disk before the
        // context reads the file. The key comes second, so it has to be found behind the
        // certificate.
        std::ofstream out(combined, std::ios::trunc);
        out << certificate << key;
    }
    TlsSettings both;
    both.keyFile = both.certFile = combined;
    std::shared_ptr<const TlsContext> made;
    Condition cond = TlsContext::create(TlsRole::Server, both, &made);
    std::remove(combined.c_str());
    EXPECT_TRUE(cond.good()) << cond.text();
    EXPECT_NE(nullptr, made);
}

TEST(TlsContext, VersionNames) {
    TlsVersion version = TlsVersion::Tls12;
    EXPECT_TRUE(parseTlsVersion("1.3", &version));
    EXPECT_EQ(TlsVersion::Tls13, version);
    EXPECT_TRUE(parseTlsVersion("1.2", &version));
    EXPECT_EQ(TlsVersion::Tls12, version);
    // The name must match as a whole: a prefix comparison would let "1.2 " and "1.30" through.
    for (const char* bad : {"1.1", "1.0", "", "1.2 ", "TLSv1.2", "1.30"}) EXPECT_FALSE(parseTlsVersion(bad, &version));
}

TEST(TlsChannel, MutualHandshakeCarriesBytesBothWays) {
    TlsPair pair(server(), client("client.key", "client.pem"));
    ASSERT_EQ(0, pair.serverCode) << pair.server->errorText(pair.serverCode);
    ASSERT_EQ(0, pair.clientCode) << pair.client->errorText(pair.clientCode);
    // Takes the byte TlsPair sent, so that later reads on the client start with this test's own
    // data.
    EXPECT_EQ("!", readAll(*pair.client, 1));

    // Nothing sent yet: no data, although TLS may have sent records of its own.
    EXPECT_FALSE(pair.server->waitForData(0));
    const std::string request = "a request that spans no particular record boundary";
    ASSERT_EQ(ssize_t(request.size()), pair.client->write(request.data(), request.size()));
    EXPECT_TRUE(pair.server->waitForData(kWaitSeconds));
    EXPECT_EQ(request, readAll(*pair.server, request.size()));

    // Pieces written together arrive as their concatenation.
    const std::string head = "HEAD", body(40000, 'b'), tail = "T";
    // 4 + 40000 + 1 bytes are more than one TLS record can hold, so the pieces are spread over
    // several. The write and the read below run on the same thread, so the whole write has to
    // finish before anything is read; a much larger body could fill the socket buffers and block.
    const SendPart parts[] = {{head.data(), head.size()}, {body.data(), body.size()}, {tail.data(), tail.size()}};
    EXPECT_EQ(ssize_t(head.size() + body.size() + tail.size()), pair.server->writeParts(parts, 3));
    EXPECT_EQ(head + body + tail, readAll(*pair.client, head.size() + body.size() + tail.size()));

    EXPECT_EQ("TLSv1.3", pair.server->protocolVersion());
    EXPECT_GT(pair.server->peerCredentialsLength(), 100u);  // the client's certificate
    std::vector<uint8_t> der(pair.client->peerCredentialsLength());
    EXPECT_EQ(der.size(), pair.client->copyPeerCredentials(der.data(), der.size()));
    // Uses at() because an empty certificate would then throw instead of reading past the end of
    // the vector.
    EXPECT_EQ(0x30, der.at(0));  // a DER sequence
    std::ostringstream parameters;
    pair.server->printConnectionParameters(parameters);
    // Comparing with 0 asks for the text at the very start of the output, not just somewhere in
    // it.
    EXPECT_EQ(0u, parameters.str().find("Transport connection: TLS over TCP/IP, TLSv1.3, cipher TLS_"));

    // The peer's close reads as a close, as over plain TCP.
    pair.client->close();
    // The wait has to report a close as readable, or a reader would never get to the 0 that tells
    // it the peer has gone.
    EXPECT_TRUE(pair.server->waitForData(kWaitSeconds));
    char byte;
    EXPECT_EQ(0, pair.server->read(&byte, 1));
}

TEST(TlsChannel, WithoutCaTheServerAsksNoCertificate) {
    TlsPair pair(server(""), client("", ""));
    EXPECT_EQ(0, pair.serverCode) << pair.server->errorText(pair.serverCode);
    EXPECT_EQ(0, pair.clientCode) << pair.client->errorText(pair.clientCode);
    EXPECT_EQ(0u, pair.server->peerCredentialsLength());
}

TEST(TlsChannel, TwelveNegotiatesAListedSuite) {
    std::shared_ptr<const TlsContext> twelve = client("client.key", "client.pem");
    // Must come before TlsPair makes its channel, since an OpenSSL connection takes its version
    // limits from the context when it is created. The server stays at its defaults, so this also
    // shows that it accepts 1.2.
    SSL_CTX_set_max_proto_version(twelve->native(), TLS1_2_VERSION);
    TlsPair pair(server(), twelve);
    ASSERT_EQ(0, pair.serverCode) << pair.server->errorText(pair.serverCode);
    EXPECT_EQ("TLSv1.2", pair.server->protocolVersion());
    const std::string cipher = pair.server->cipherName();
    EXPECT_EQ(0u, cipher.find("ECDHE-")) << cipher;
    // The name is looked up as a substring of the list. An empty name would be found there too,
    // but the prefix check above already rules that out.
    EXPECT_NE(std::string::npos, std::string(kTls12CipherList).find(cipher)) << cipher;
}

TEST(TlsChannel, RefusedHandshakesSayWhy) {
    // The lambda is called on the spot, so the minimum version is in the settings before the
    // context is made from them.
    std::shared_ptr<const TlsContext> thirteenOnly = context(TlsRole::Server, [] {
        TlsSettings s = settings("server.key", "server.pem", "ca.pem");
        s.minVersion = TlsVersion::Tls13;
        return s;
    }());
    std::shared_ptr<const TlsContext> twelve = client("client.key", "client.pem");
    SSL_CTX_set_max_proto_version(twelve->native(), TLS1_2_VERSION);

    // Four cases fail at the server and two at the client. The reason is looked for only on the
    // side that refused, since the other side just sees the connection break.
    struct Case {
        const char* what;
        std::shared_ptr<const TlsContext> server;
        std::shared_ptr<const TlsContext> client;
        const char* host;
        bool serverFails;     // else the client refuses the server
        const char* reason;   // in the failing side's error text
    } cases[] = {
        {"no client certificate", server(), client("", ""), "127.0.0.1", true, "did not return a certificate"},
        {"certificate of another CA", server(), client("other.key", "other.pem"), "127.0.0.1", true,
         "unable to get local issuer certificate"},
        {"expired certificate", server(), client("expired.key", "expired.pem"), "127.0.0.1", true,
         "certificate has expired"},
        {"version below the minimum", thirteenOnly, twelve, "127.0.0.1", true, "unsupported protocol"},
        {"server from an untrusted CA", server(), client("client.key", "client.pem", "other-ca.pem"), "127.0.0.1",
         false, "certificate verify failed"},
        {"server of another name", server(), client("client.key", "client.pem"), "wrong.example", false,
         "hostname mismatch"},
    };
    for (const Case& c : cases) {
        TlsPair pair(c.server, c.client, c.host);
        DcmTlsChannel& failing = c.serverFails ? *pair.server : *pair.client;
        const int code = c.serverFails ? pair.serverCode : pair.clientCode;
        ASSERT_EQ(kTlsFailed, code) << c.what;
        EXPECT_NE(nullptr, std::strstr(failing.errorText(code), c.reason)) << c.what << ": " << failing.errorText(code);
        if (c.serverFails) {
            // A refusal by the server must reach the client as well. Under TLS 1.3 the client's
            // own handshake may already have succeeded by then, and it is the empty read in
            // TlsPair that turns its code into a failure.
            EXPECT_NE(0, pair.clientCode) << c.what;
        }
    }
}

TEST(TlsChannel, StalledHandshakeEndsAtItsDeadline) {
    struct Case {
        const char* what;
        Bytes sent;
    } cases[] = {
        {"silent peer", {}},
        {"half a client hello", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03}},
    };
    for (const Case& c : cases) {
        SocketPair sockets;
        // The last argument is the handshake limit in seconds, which comes back in the error text
        // below. The check allows up to 3 seconds, so a slow machine does not fail the test.
        DcmTlsChannel channel(sockets.accepted, server(), 1);
        // The silent case sends zero bytes and expects 0 back. The other begins a message and
        // never completes it, so the server has received something and must still give up in time.
        ASSERT_EQ(ssize_t(c.sent.size()), socketSend(sockets.connected, c.sent.data(), c.sent.size()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kTlsFailed, channel.serverSideHandshake()) << c.what;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(3)) << c.what;
        EXPECT_STREQ("no TLS handshake within 1 seconds", channel.errorText(kTlsFailed)) << c.what;
        // The peer stays open until the handshake has returned; closing it earlier would end the
        // wait by a disconnect and not by the deadline.
        socketClose(sockets.connected);
    }
}

TEST(TlsChannel, CutOrPlainPeersFailAndAProbeReadsAsClosed) {
    {
        SocketPair sockets;
        DcmTlsChannel channel(sockets.accepted, server(), kWaitSeconds);
        const Bytes half = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
        socketSend(sockets.connected, half.data(), half.size());
        // The same unfinished message as in the deadline test, but here the peer hangs up, which
        // must count as a failed handshake.
        socketClose(sockets.connected);
        EXPECT_EQ(kTlsFailed, channel.serverSideHandshake());
    }
    {
        SocketPair sockets;
        DcmTlsChannel channel(sockets.accepted, server(), kWaitSeconds);
        const Bytes request = associateRq();
        socketSend(sockets.connected, request.data(), request.size());
        // An unencrypted association request reaches a TLS server. OpenSSL reads its first bytes
        // as a record header and reports them as a wrong version.
        EXPECT_EQ(kTlsFailed, channel.serverSideHandshake());
        EXPECT_STREQ("wrong version number", channel.errorText(kTlsFailed));
        socketClose(sockets.connected);
    }
    {
        SocketPair sockets;
        DcmTlsChannel channel(sockets.accepted, server(), kWaitSeconds);
        socketClose(sockets.connected);
        // A peer that connects and leaves without sending a byte is no handshake error. The
        // handshake returns 0 and the following read gives 0, so the caller handles it like an
        // ordinary close.
        EXPECT_EQ(0, channel.serverSideHandshake());
        EXPECT_TRUE(channel.waitForData(0));
        char byte;
        EXPECT_EQ(0, channel.read(&byte, 1));
    }
}

TEST(TlsChannel, PartOfARecordIsNoDataYet) {
    TlsPair pair(server(), client("client.key", "client.pem"));
    ASSERT_EQ(0, pair.serverCode);
    ASSERT_EQ("!", readAll(*pair.client, 1));
    const uint8_t recordStart[] = {0x17, 0x03, 0x03};
    // Writes to the socket beneath the client's TLS channel. Three bytes are less than the five of
    // a record header, so the server's socket is readable although no data can be decoded. The
    // stray bytes spoil the stream, so nothing more can be sent on this pair.
    ASSERT_EQ(3, socketSend(pair.client->socket(), recordStart, sizeof recordStart));
    // Waits in milliseconds are kept, not rounded up to a second.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair.server->waitForDataMs(300));
    // 900 ms leaves room for delays after the 300 ms wait but is still under a second, so rounding
    // the wait up would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(TlsTransportLayer, PlainWhenTheSecureLayerIsNotAsked) {
    DcmTlsTransportLayer layer(server(), kWaitSeconds);
    SocketPair plain;
    std::unique_ptr<DcmTransportChannel> channel = layer.createTransportChannel(plain.accepted, false);
    EXPECT_TRUE(channel->isTransparent());
    SocketPair secure;
    // The assignment destroys the plain channel before the secure one is checked. No handshake is
    // run on either, so isTransparent has to answer from the kind of channel alone.
    channel = layer.createTransportChannel(secure.accepted, true);
    EXPECT_FALSE(channel->isTransparent());
    // The layer was given only the accepted ends, so the test closes the connected ones itself.
    socketClose(plain.connected);
    socketClose(secure.connected);
}
