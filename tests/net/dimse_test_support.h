// Test helpers for association control and message exchange: a loopback
// pair of associations made by our own requestor and acceptor over one
// network that does both, the encoded bytes of command sets for peers that
// send by hand, and capture of the console. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/dictionary/uid.h"
#include "foundation/condition_codes.h"
#include "support/console_capture.h"
#include "foundation/switches.h"
#include "net/asc_association.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"
#include "net/dimse_message.h"
#include "net/loopback_peer.h"

namespace dimsetest {

using looptest::Bytes;
using looptest::kWaitSeconds;

inline const char* const kVerification = UID_VerificationSOPClass;
inline const char* const kWorklist = UID_FINDModalityWorklistInformationModel;
inline const char* const kImplicit = UID_LittleEndianImplicitTransferSyntax;
inline const char* const kExplicit = UID_LittleEndianExplicitTransferSyntax;
inline const char* const kBigExplicit = UID_BigEndianExplicitTransferSyntax;

using ::ConsoleCapture;

// A dataset encoded in one piece (command sets: implicit little endian with
// their group length).
inline Bytes encode(DcmDataset& dataset, TransferSyntaxId xfer, GroupLengthMode groupLength) {
    // One mebibyte has to hold the whole dataset, since write() is called once and not resumed
    // with a fresh buffer.
    Bytes buffer(1u << 20);
    DcmBufferByteStream stream(buffer.data(), uint32_t(buffer.size()), false);
    dataset.beginTransfer();
    Condition cond = dataset.write(stream, xfer, LengthEncoding::ExplicitLength, groupLength,
                                   PaddingMode::WithoutPadding, 0, 0, 0);
    EXPECT_TRUE(cond.good()) << cond.text();
    dataset.endTransfer();
    void* data = nullptr;
    uint32_t length = 0;
    // The stream wrote straight into buffer, so only the length is used, to cut off the unused
    // tail.
    stream.takeBuffer(data, length);
    buffer.resize(length);
    return buffer;
}

inline Bytes encodeCommand(DimseMessage msg, DcmDataset* extra = nullptr) {
    DcmDataset* command = nullptr;
    Condition cond = DIMSE_buildCmdObject(&msg, &command);
    EXPECT_TRUE(cond.good()) << cond.text();
    // After a failed build there is nothing to encode; the expectation above has already recorded
    // the failure.
    if (command == nullptr) return {};
    // Moves the elements over one at a time from the front until remove() returns null. The extra
    // dataset is empty afterwards but still belongs to the caller.
    if (extra != nullptr)
        while (DcmElement* element = extra->remove(uint32_t(0))) {
        EXPECT_TRUE(command->insert(element, true).good());
    }
    Bytes bytes = encode(*command, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::WithGroupLength);
    delete command;
    return bytes;
}

inline DimseMessage echoRequest(uint16_t messageID) {
    DimseMessage msg;
    msg.CommandField = DIMSE_C_ECHO_RQ;
    msg.msg.CEchoRQ.MessageID = messageID;
    std::snprintf(msg.msg.CEchoRQ.AffectedSOPClassUID, kDimseUidSize, "%s", kVerification);
    // Tells the receiver that no dataset follows the command.
    msg.msg.CEchoRQ.DataSetType = DataSetNull;
    return msg;
}

inline DimseMessage findRequest(uint16_t messageID) {
    DimseMessage msg;
    msg.CommandField = DIMSE_C_FIND_RQ;
    msg.msg.CFindRQ.MessageID = messageID;
    std::snprintf(msg.msg.CFindRQ.AffectedSOPClassUID, kDimseUidSize, "%s", kWorklist);
    msg.msg.CFindRQ.Priority = DIMSE_PRIORITY_MEDIUM;
    // Promises an identifier, so whoever sends this must send a dataset after it, or the receiver
    // waits for one.
    msg.msg.CFindRQ.DataSetType = DataSetPresent;
    return msg;
}

inline DimseMessage cancelRequest(uint16_t messageID) {
    DimseMessage msg;
    msg.CommandField = DIMSE_C_CANCEL_RQ;
    // A cancel carries no message ID of its own; this one names the find it is meant to stop.
    msg.msg.CCancelRQ.MessageIDBeingRespondedTo = messageID;
    msg.msg.CCancelRQ.DataSetType = DataSetNull;
    return msg;
}

// A dataset with one string element.
inline DcmDataset* datasetWith(DcmTagId tag, const std::string& value) {
    // The caller owns the result. The element is not freed here once it has been inserted.
    DcmDataset* dataset = new DcmDataset;
    DcmElement* element = nullptr;
    EXPECT_TRUE(newElementForTag(element, DcmTag(tag), 0).good());
    EXPECT_TRUE(element->putString(value).good());
    EXPECT_TRUE(dataset->insert(element, true).good());
    return dataset;
}

inline std::string stringOf(DcmDataset* dataset, DcmTagId tag) {
    // The marker texts keep a missing dataset or element apart from an element with an empty
    // value, which returns "".
    if (dataset == nullptr) return "<no dataset>";
    DcmElement* element = nullptr;
    // Looks at the top level only. If a tag occurred twice, the later element would win.
    for (uint32_t i = 0; i < dataset->elementCount(); ++i)
        if (dataset->elementAt(i)->tag().key() == tag) element = dataset->elementAt(i);
    if (element == nullptr) return "<no element>";
    char* text = nullptr;
    EXPECT_TRUE(element->getCString(text).good());
    return text != nullptr ? text : "";
}

// One context a requestor proposes.
struct Proposal {
    uint8_t id;
    const char* abstractSyntax;
    std::vector<const char*> transferSyntaxes;
};

// A network that accepts and requests, so that one process plays both
// sides; the requestor runs on a thread while this thread accepts.
class LoopbackFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A process-wide switch, which TearDown turns off again so that later tests are not
        // affected.
        hostLookupDisabled.set(true);
        // Port 0 lets the system choose a free one, so tests do not compete for a fixed number;
        // the chosen port is read back below.
        Condition cond = ASC_openNetwork(NetworkRole::AcceptorRequestor, 0, kWaitSeconds, &endpoint);
        ASSERT_TRUE(cond.good()) << cond.text();
        port = ASC_acceptorPort(endpoint);
    }
    void TearDown() override {
        // Both associations go before the network they were opened on.
        EXPECT_TRUE(ASC_freeAssociation(&requestor).good());
        EXPECT_TRUE(ASC_freeAssociation(&acceptor).good());
        EXPECT_TRUE(ASC_closeNetwork(&endpoint).good());
        hostLookupDisabled.set(false);
    }

    // Proposes the contexts, accepts them by the preference list, and
    // leaves both associations established.
    void establish(const std::vector<Proposal>& proposals,
                   const std::vector<const char*>& preference = {kExplicit, kBigExplicit, kImplicit},
                   int32_t requestorMaxPdu = 16384, int32_t acceptorMaxPdu = 16384) {
        Condition requested = EC_Normal;
        std::thread peer;
        Condition received = awaitRequest(proposals, &peer, &requested, requestorMaxPdu, acceptorMaxPdu);
        // Starts as the receive result so that a failed receive also fails the check on answered.
        Condition answered = received;
        if (received.good()) {
            // Only these two abstract syntaxes can be accepted, whatever a test proposes.
            const char* abstracts[] = {kVerification, kWorklist};
            answered = ASC_acceptContextsByPreference(acceptor->params.get(), abstracts, 2, preference.data(),
                                                      int(preference.size()));
            // The hook sees the negotiated contexts before the answer is sent and may still change
            // them. It runs even when the negotiation failed.
            if (afterNegotiation) afterNegotiation();
            if (answered.good()) answered = ASC_sendAssociationAC(acceptor);
        }
        // The join comes before the assertions: a failing ASSERT returns at once, and destroying a
        // joinable thread would end the process. It also makes requested readable.
        peer.join();
        ASSERT_TRUE(received.good()) << received.text();
        ASSERT_TRUE(answered.good()) << answered.text();
        ASSERT_TRUE(requested.good()) << requested.text();
    }

    // Starts our requestor on *peer (join it) and receives its request.
    Condition awaitRequest(const std::vector<Proposal>& proposals, std::thread* peer, Condition* requested,
                           int32_t requestorMaxPdu = 16384, int32_t acceptorMaxPdu = 16384) {
        *peer = std::thread([this, proposals, requested, requestorMaxPdu] {
            *requested = request(proposals, requestorMaxPdu);
        });
        // The thread holds its own copy of the proposals, but it writes through the requested
        // pointer, which must therefore stay valid until the caller has joined.
        return ASC_awaitAssociation(endpoint, &acceptor, acceptorMaxPdu, nullptr, nullptr, false,
                                    BlockMode::NonBlocking, kWaitSeconds);
    }

    // Runs on the peer thread and sets the requestor member, so other threads leave that member
    // alone until the join.
    Condition request(const std::vector<Proposal>& proposals, int32_t maxPdu) {
        AssociationParameters* params = nullptr;
        Condition cond = ASC_createAssociationParameters(&params, maxPdu);
        if (cond.bad()) return cond;
        EXPECT_TRUE(ASC_putAPTitles(params, "REQUESTOR", "ACCEPTOR", nullptr).good());
        const std::string called = "127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(ASC_putPresentationAddresses(params, "127.0.0.1", called.c_str()).good());
        for (const Proposal& proposal : proposals)
            EXPECT_TRUE(ASC_addPresentationContext(params, proposal.id, proposal.abstractSyntax, proposal.transferSyntaxes.data(),
                                       int(proposal.transferSyntaxes.size())).good());
        return ASC_requestAssociation(endpoint, params, &requestor);
    }

    // Raw bytes from the requestor's side of the connection.
    void sendRaw(const Bytes& bytes) {
        // Goes past the message layer straight to the channel, which lets tests send split or
        // malformed PDUs. A short write counts as a failure.
        ASSERT_EQ(requestor->dulAssociation->channel->write(bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    NetworkEndpoint* endpoint = nullptr;
    int port = 0;
    Association* acceptor = nullptr;
    Association* requestor = nullptr;
    // Empty unless a test sets it before calling establish().
    std::function<void()> afterNegotiation;
};

// A P-DATA-TF PDU of PDVs (context ID, control header, bytes).
struct RawPdv {
    uint8_t contextId;
    uint8_t control;  // bit 0: command, bit 1: last
    Bytes data;
};

// Appends each PDV with its own header, then wraps them in one PDU of type 0x04.
inline Bytes pdataPdu(const std::vector<RawPdv>& pdvs) {
    WireBytes body;
    for (const RawPdv& pdv : pdvs) looptest::appendPdv(body, pdv.contextId, pdv.control, pdv.data);
    return looptest::pdu(0x04, body);
}

// The range is half open: slice(b, 0, 10) and slice(b, 10, b.size()) split b without gap or
// overlap. Both ends must lie within bytes.
inline Bytes slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + long(from), bytes.begin() + long(to));
}

}  // namespace dimsetest
