// Association control: the network endpoint, the association with its
// parameters, and the presentation context decisions that the server (the
// acceptor) makes on a received A-ASSOCIATE-RQ. A small requestor side
// (ASC_requestAssociation, ASC_releaseAssociation) serves tests and tools.
//
// Ownership (the pointer arguments follow the upper layer's style):
//  - ASC_openNetwork hands out a NetworkEndpoint that lives until
//    ASC_closeNetwork, which frees it and sets the pointer to null.
//  - ASC_awaitAssociation / ASC_requestAssociation store the new
//    Association in the caller's pointer as soon as it exists, also when a
//    later step fails; the caller always ends it with ASC_freeAssociation.
//  - An Association owns its AssociationParameters, its upper-layer
//    DulAssociation and its send PDV buffer. The parameters own the
//    DulServiceParameters, whose presentation context lists are the master
//    copy; PresentationContext is a copy handed to callers.
//  - PDU copy outputs (pduCopy, pduLength) are used only when both are
//    given; the caller then owns the copy.
//
// Every operation returns a Condition unless a truth value is named.
// Warnings about PDU and PDV sizes go to the console's error stream under
// its lock and never fail an operation.
//
// Threads: an association, with everything it owns, is used by one thread;
// nothing here is shared between associations, so different associations
// may be served by different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/condition.h"
#include "net/dul_association.h"
#include "net/dul_network.h"
#include "net/dul_parameters.h"
#include "net/pdu.h"

// Roles of a network endpoint.
enum class NetworkRole : int { Acceptor = 0, Requestor = 1, AcceptorRequestor = 2 };

// ScRole (Default, SCU, SCP, SCUSCP) and ContextResult (kContextAcceptance 0,
// kContextUserRejection 1, kContextNoReason 2,
// kContextAbstractSyntaxNotSupported 3, kContextTransferSyntaxesNotSupported
// 4, kContextProposed 255) come from net/dul_parameters.h.

// Defaults of our implementation identification.
inline constexpr const char kAscImplementationClassUid[] = "1.2.999.0.5550123.4.0.3.5.1";
inline constexpr const char kAscImplementationVersionName[] = "NORVA_ZARIN_351";

// The most proposed transfer syntaxes a PresentationContext copy holds: as
// many as the parser accepts in one context, so negotiation considers all.
constexpr int kAscMaxTransferSyntaxes = int(kPduMaxTransferSyntaxes);

// The largest PDU size the send PDV length is derived from; also used when
// the peer announced none (0) or an out-of-range one.
constexpr uint32_t kAscMaxSendPdu = 131072;
// The send PDV length used when the peer's size gives no usable length.
constexpr uint32_t kAscDefaultSendPdvLength = 4084;

struct NetworkEndpoint {
    NetworkRole role = NetworkRole::Acceptor;
    int acceptorPort = 0;
    DulNetwork* network = nullptr;  // owned; freed by ASC_closeNetwork
    ~NetworkEndpoint();
};

struct AssociationParameters {
    std::string ourImplementationClassUid = kAscImplementationClassUid;          // at most 64
    std::string ourImplementationVersionName = kAscImplementationVersionName;    // at most 16
    std::string theirImplementationClassUid;                                     // at most 64
    std::string theirImplementationVersionName;                                  // at most 16
    DulServiceParameters dulParams;  // presentation context lists, extended negotiation, secure flag
    int32_t ourMaxPDUReceiveSize = 0;
    int32_t theirMaxPDUReceiveSize = 0;  // 0 until a request (or answer) is received
};

// A copy of one presentation context of the requested list.
struct PresentationContext {
    uint8_t presentationContextID = 0;
    std::string abstractSyntax;
    int transferSyntaxCount = 0;
    std::vector<std::string> proposedTransferSyntaxes;  // at most kAscMaxTransferSyntaxes, in order
    std::string acceptedTransferSyntax;                 // empty unless accepted
    uint8_t resultReason = kContextProposed;            // a ContextResult value
    ScRole proposedRole = ScRole::Default;
    ScRole acceptedRole = ScRole::Default;
};

struct Association {
    DulAssociation* dulAssociation = nullptr;          // owned
    std::unique_ptr<AssociationParameters> params;     // owned
    uint16_t nextMsgID = 1;                            // requestor side only
    uint32_t sendPDVLength = 0;                        // 0 until accepted
    std::unique_ptr<uint8_t[]> sendPDVBuffer;          // sendPDVLength bytes
    // Bounds of a received data set (0: none): more bytes or more elements
    // (at every level) end its receive with a failure before they are kept.
    uint32_t maxDataSetBytes = 0;
    uint32_t maxDataSetElements = 0;
    // The pending responses of a find leave in shared PDUs and writes
    // (DUL_BatchSends); off for callers that wait between responses.
    bool batchResponses = false;
    // The command set of the last pending C-FIND response sent, as the PDVs
    // it was encoded into, and what it was built from (sendMessage): the
    // pending responses of a find share one command, built and encoded once.
    std::string sentCommandKey;  // empty: none kept
    std::vector<uint8_t> sentCommandBytes;
    std::vector<uint32_t> sentCommandPdvs;  // their lengths, in order
    ~Association();
};

// Result, source and reason of an A-ASSOCIATE-RJ; only the low bytes go on
// the wire (a caller may keep the source in the reason's high byte).
struct AscRejectParameters {
    uint32_t result = 0;
    uint32_t source = 0;
    uint32_t reason = 0;
};

// Keeps 1, 2 and 3; every other value becomes Default.
ScRole ASC_mapRole(uint32_t role);
// "Default", "SCU", "SCP", "SCP/SCU" or "Unknown".
const char* ASC_roleName(ScRole role);

// --- Network -----------------------------------------------------------------

// Opens the upper layer's network ("AE ACCEPTOR", "AE REQUESTOR", "AE BOTH")
// on port (0: the system chooses; see ASC_acceptorPort) with the time-out in
// seconds.
Condition ASC_openNetwork(NetworkRole role, int port, int timeoutSeconds, NetworkEndpoint** endpoint);
// Makes the endpoint's channels with layer from now on (a secure transport
// layer, say: net/tls_channel.h); associations whose parameters ask for the
// secure layer (ASC_setSecureLayer, ASC_awaitAssociation's flag) then get a
// secure channel. "ASC Caller passed in a NULL key" without an endpoint.
Condition ASC_setTransportLayer(NetworkEndpoint* endpoint, std::unique_ptr<DcmTransportLayer> layer);
// Closes and frees the endpoint; good without one.
Condition ASC_closeNetwork(NetworkEndpoint** endpoint);
// The port the endpoint listens on (also when opened with port 0); -1 without.
int ASC_acceptorPort(NetworkEndpoint* endpoint);
// True when a connection is waiting on the listen socket within seconds.
bool ASC_isAssociationWaiting(NetworkEndpoint* endpoint, int seconds);

// How the association's connection is carried ("Transport connection:
// ..." and a newline); nothing without a connection.
void ASC_printConnectionParameters(Association* association, std::ostream& stream);

// --- Parameters --------------------------------------------------------------

// New parameters with the defaults and our maximum receive PDU size (made
// even and at least 4096, with warnings).
Condition ASC_createAssociationParameters(AssociationParameters** params, int32_t maxReceivePDUSize);
Condition ASC_freeAssociationParameters(AssociationParameters** params);

// Titles are cut to 16 characters; null arguments are left alone.
Condition ASC_putAPTitles(AssociationParameters* params, const char* calling, const char* called,
                          const char* responding);
Condition ASC_readAPTitles(AssociationParameters* params, std::string* calling, std::string* called,
                           std::string* responding);
// Addresses are cut to 63 characters.
Condition ASC_putPresentationAddresses(AssociationParameters* params, const char* calling, const char* called);
Condition ASC_readPresentationAddresses(AssociationParameters* params, std::string* calling, std::string* called);
// The peer's IPv4 address, dotted, as its connection has it (whatever a
// host lookup made of the presentation address); empty without one.
std::string ASC_peerIpAddress(const Association* association);
Condition ASC_readApplicationContextName(AssociationParameters* params, std::string* name);
Condition ASC_setSecureLayer(AssociationParameters* params, bool flag);

// Requestor: appends a context to the requested list.
Condition ASC_addPresentationContext(AssociationParameters* params, uint8_t presentationContextID,
                                     const char* abstractSyntax, const char* const* transferSyntaxes,
                                     int transferSyntaxCount, ScRole proposedRole = ScRole::Default);

int ASC_presentationContextCount(AssociationParameters* params);
int ASC_acceptedContextCount(AssociationParameters* params);
// The context at position (from 0) of the requested list.
Condition ASC_getPresentationContext(AssociationParameters* params, int position, PresentationContext* context);
// The requested context with the ID, if it is accepted.
Condition ASC_findAcceptedPresentationContext(AssociationParameters* params, uint8_t presentationContextID,
                                              PresentationContext* context);
// Its accepted transfer syntax alone, with the same failures, and without
// the copy of the context: every message sent or received asks for it.
// The text is the parameters' own, valid while they are unchanged.
Condition ASC_findAcceptedTransferSyntax(AssociationParameters* params, uint8_t presentationContextID,
                                         const std::string** transferSyntax);

// --- Decisions ----------------------------------------------------------------

Condition ASC_markContextAccepted(AssociationParameters* params, uint8_t presentationContextID,
                                  const char* transferSyntax, ScRole acceptedRole);
Condition ASC_markContextRefused(AssociationParameters* params, uint8_t presentationContextID, uint8_t reason);
// Accepts every context of one of the abstract syntaxes that proposes the
// transfer syntax; refuses the others (3: abstract syntax not supported, 4:
// no transfer syntax supported). Contexts already accepted stay so.
Condition ASC_acceptContextsForTransferSyntax(AssociationParameters* params, const char* transferSyntax,
                                              const char* const* abstractSyntaxes, int abstractSyntaxCount,
                                              ScRole acceptedRole = ScRole::Default);
// As above for a preference list (most preferred first): each context is
// accepted with the most preferred transfer syntax it proposes.
Condition ASC_acceptContextsByPreference(AssociationParameters* params, const char* const* abstractSyntaxes,
                                         int abstractSyntaxCount, const char* const* transferSyntaxes,
                                         int transferSyntaxCount, ScRole acceptedRole = ScRole::Default);

// --- Acceptor -------------------------------------------------------------------

// Receives an A-ASSOCIATE-RQ into a new association (see the ownership
// note above); every requested context is then "proposed".
Condition ASC_awaitAssociation(NetworkEndpoint* endpoint, Association** association, int32_t maxReceivePDUSize,
                               std::unique_ptr<uint8_t[]>* pduCopy, size_t* pduLength, bool useSecureLayer,
                               BlockMode blockMode, int timeoutSeconds);
// ASC_awaitAssociation in two steps, so that an accept loop only accepts and
// the thread serving the connection does the rest. ASC_acceptConnection
// takes a waiting connection (blocking until one comes). ASC_receiveAssociation
// reads its request into a new association like ASC_awaitAssociation;
// requestTimeoutSeconds > 0 bounds the whole request from the accept on
// (*timedOut, may be null, tells a request that never came in time).
Condition ASC_acceptConnection(NetworkEndpoint* endpoint, DulIncomingConnection* incoming);
Condition ASC_receiveAssociation(NetworkEndpoint* endpoint, DulIncomingConnection* incoming,
                                 Association** association, int32_t maxReceivePDUSize, int requestTimeoutSeconds,
                                 bool useSecureLayer, bool* timedOut = nullptr);
// Sends the A-ASSOCIATE-AC and sizes the send PDV buffer from the peer's
// maximum receive PDU size.
Condition ASC_sendAssociationAC(Association* association, std::unique_ptr<uint8_t[]>* pduCopy = nullptr,
                                size_t* pduLength = nullptr);
// Sends the low bytes of result and reason; the source is the reason's high
// byte (1 when that is not a source).
Condition ASC_sendAssociationRJ(Association* association, const AscRejectParameters* reject,
                                std::unique_ptr<uint8_t[]>* pduCopy = nullptr, size_t* pduLength = nullptr);
// The send PDV length for the peer's maximum receive PDU size, with the
// warnings on the console's error stream.
uint32_t ASC_sendPDVLengthFor(int32_t theirMaxPDUReceiveSize);

// --- Requestor ------------------------------------------------------------------

// Connects to params' called presentation address ("host:port"), sends the
// request and reads the answer. Good when accepted: the requested contexts
// then carry their results, the send PDV buffer is sized. "DUL Association
// Rejected" with the reject fields in params->dulParams otherwise.
// Takes ownership of params in every case (they go into the association).
Condition ASC_requestAssociation(NetworkEndpoint* endpoint, AssociationParameters* params,
                                 Association** association);
// Sends an A-RELEASE-RQ and awaits the A-RELEASE-RP.
Condition ASC_releaseAssociation(Association* association);

// --- Both sides -------------------------------------------------------------------

Condition ASC_sendReleaseRP(Association* association);
Condition ASC_sendAbort(Association* association);
// Sends an A-ABORT without waiting for the peer's close: for a program
// that is ending and closes the connection itself.
Condition ASC_sendAbortAndLeave(Association* association);
// Waits up to waitSeconds (180 unless given) for the peer to close, then
// closes.
Condition ASC_closeSCPAssociation(Association* association, int waitSeconds = 180);
// Bounds the association's later reads: every PDU must arrive whole within
// pduTimeoutSeconds (0: no bound), and after an A-ABORT or A-RELEASE-RP the
// wait for the peer's close lasts at most artimSeconds (> 0).
void ASC_setTimeouts(Association* association, int pduTimeoutSeconds, int artimSeconds);
// True when a received association holds a request to answer; false when
// its connection closed or timed out before one came (nothing to answer).
bool ASC_requestReceived(Association* association);
Condition ASC_closeAssociation(Association* association);
// Closes what is still open and frees everything; pointer becomes null.
Condition ASC_freeAssociation(Association** association);
bool ASC_isDataWaiting(Association* association, int seconds);

// --- Printing ---------------------------------------------------------------------

void ASC_printParameters(AssociationParameters* params, std::ostream& stream);
void ASC_printPresentationContext(const PresentationContext& context, std::ostream& stream);
