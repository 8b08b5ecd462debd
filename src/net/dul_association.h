// DulAssociation: the upper-layer side of one association, and the
// operations through which association control drives the protocol machine.
//
// An association holds the protocol state (1..13), the transport channel of
// its connection, the ARTIM timer, the header of the PDU being read, the
// PDV cursor over the last P-DATA-TF PDU, an optional copy of the associate
// PDU sent or received, and a receive buffer sized for the largest P-DATA-TF
// PDU it may receive. Every operation returns a Condition; event signals
// such as "DUL P-Data PDU arrived" or "DUL Peer Requested Release" are
// error-status conditions that callers recognise with ==.
//
// Ownership: the operations that create an association (DUL_ReceiveAssociationRQ,
// DUL_RequestAssociation) store it in the caller's pointer as soon as it
// exists, also when a later step fails; the caller ends it with
// DUL_CloseAssociation, which closes the channel, frees everything the
// association owns and sets the pointer to null. Received PDVs point into
// the receive buffer and stay valid until the next PDU body is read.
//
// Failures leave an association that can still be aborted or closed: a
// peer that sends garbage, stalls, resets or hangs up costs only its own
// association.
//
// Threads: one thread drives one association; different associations may
// be driven by different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/condition.h"
#include "net/dul_network.h"
#include "net/dul_parameters.h"
#include "net/pdu.h"
#include "net/transport.h"

// Largest associate (or other non-P-DATA) PDU body this system reads. Far
// above any real A-ASSOCIATE-RQ/AC, small enough that a peer announcing a
// huge length cannot make us allocate it.
constexpr uint32_t kDulMaxAssociatePduLength = 4u * 1024 * 1024;

// Room beyond the maximum receive PDU size in the receive buffer.
constexpr size_t kDulReceiveBufferSlack = 100;

struct DulAssociation {
    DulAssociation(const DulNetwork& network, const std::string& remoteHost, uint32_t maxReceivePdu);
    ~DulAssociation();
    DulAssociation(const DulAssociation&) = delete;
    DulAssociation& operator=(const DulAssociation&) = delete;

    char key[16];  // "KEY ASSOCIATION" while the association is alive
    int modeBits = 0;
    std::string remoteHostName;  // at most 63 characters; empty on the acceptor side
    int state = 1;
    int timeout = kDulDefaultTimeout;  // default read time-out, seconds
    int artimTimeout = kDulDefaultTimeout;  // ARTIM period, seconds (the network's time-out unless set)
    long artimStart = 0;               // seconds since the epoch; 0: the timer is stopped
    // Whole-PDU bounds. pduTimeout > 0: every PDU, from the wait for its
    // header to its last byte, must arrive within that many seconds.
    // pduDeadline != 0 (monotonicMilliseconds) bounds the PDU being read;
    // it is set from pduTimeout when a header read starts, or by the
    // owner directly (the request phase runs on a deadline fixed at accept).
    int pduTimeout = 0;
    long long pduDeadline = 0;
    // Whole-message bound (with pduTimeout > 0): the DIMSE layer opens a
    // message at its first fragment, and until it closes it every PDU read
    // shares one deadline, pduTimeout after the first PDU's header came. A
    // peer that drips a message in many small PDUs gets no more time than
    // one that sends it whole. pduArrival is when the last header came.
    long long messageDeadline = 0;
    long long pduArrival = 0;
    uint32_t peerMaxPdu = 0;
    uint32_t maxReceivePdu = 0;
    std::unique_ptr<DcmTransportChannel> channel;

    // 1: the next PDU's header is still to be read; 2: it is read, the body not.
    int pduHeaderState = 1;
    PduHeader header;

    // PDV cursor over the current P-DATA-TF body in receiveBuffer.
    uint32_t pdvCount = 0;
    int pdvIndex = -1;  // -1 when no PDV is left
    DulPdv currentPdv;
    size_t pdvPosition = 0;  // offset of the current PDV item in receiveBuffer

    bool keepAssociatePdu = false;
    std::unique_ptr<uint8_t[]> keptPdu;
    size_t keptPduLength = 0;

    std::unique_ptr<uint8_t[]> receiveBuffer;  // maxReceivePdu + kDulReceiveBufferSlack bytes
    size_t receiveBufferSize = 0;

    // Outgoing P-DATA held back while sends are batched (DUL_BatchSends):
    // whole PDUs, the last of them still open for more PDV items when
    // openPdu is not npos (its offset).
    bool batchSends = false;
    std::vector<uint8_t> heldSends;
    size_t openPdu = size_t(-1);
};

// "NULL key passed to routine" / "Illegal key" / good.
Condition dulCheckAssociation(const DulAssociation* association);

// Acceptor: creates *association, waits for a connection (blocking, or at
// most timeoutSeconds), and reads and examines the A-ASSOCIATE-RQ, filling
// params (DUL_ReceiveAssociationRQOn then does the rest). A request with an unsupported protocol version is answered with
// an A-ASSOCIATE-RJ (permanent, ACSE, protocol version not supported) and
// reported as "DUL Unsupported peer protocol ...". A peer that sends
// nothing within the network's time-out, or closes at once, leaves a closed
// association in state 1 and a good result with only the calling
// presentation address filled in.
Condition DUL_ReceiveAssociationRQ(DulNetwork* network, BlockMode mode, int timeoutSeconds,
                                   DulServiceParameters* params, DulAssociation** association,
                                   bool keepAssociatePdu);

// Acceptor, on a connection already accepted (dulAcceptSocket): creates
// *association and reads the A-ASSOCIATE-RQ as DUL_ReceiveAssociationRQ
// does. deadlineMs != 0 (monotonicMilliseconds) bounds the whole request,
// transport set-up included: a peer that sends nothing, or trickles, is
// timed out then, as a silent one is after the network's time-out, and
// *timedOut (may be null) says so. The connection is used up either way.
Condition DUL_ReceiveAssociationRQOn(DulNetwork* network, DulIncomingConnection* incoming, long long deadlineMs,
                                     DulServiceParameters* params, DulAssociation** association,
                                     bool keepAssociatePdu, bool* timedOut = nullptr);

// Acceptor: sends the A-ASSOCIATE-AC built from params (state 3 -> 6).
Condition DUL_SendAssociationAC(DulAssociation* association, DulServiceParameters* params, bool keepAssociatePdu);

// Acceptor: sends an A-ASSOCIATE-RJ (state 3 -> 13). The reason must be 1,
// 2, 3 or 7 and the result 1 or 2; the source sent is the one given when it
// is 1..3, else 1.
Condition DUL_SendAssociationRJ(DulAssociation* association, const DulRejectParameters* reject,
                                bool keepAssociatePdu);

// Answers the peer's A-RELEASE-RQ with an A-RELEASE-RP (state 8 -> 13).
Condition DUL_SendReleaseRP(DulAssociation* association);

// Sends an A-ABORT and waits (bounded by the ARTIM timer) until the peer
// closes, aborts or the timer expires; without waitForPeer it returns at
// once, for a caller that closes the connection itself.
Condition DUL_SendAbort(DulAssociation* association, bool waitForPeer = true);

// Reads the next PDU and dispatches it: "DUL P-Data PDU arrived" (take the
// PDVs with DUL_TakeNextPDV), "DUL Peer Requested Release", "Peer aborted
// Association (or never connected)", or in non-blocking mode "DUL network
// read timeout" with nothing changed.
Condition DUL_ReceivePData(DulAssociation* association, BlockMode mode, int timeoutSeconds);

// Sends the PDVs in order, split into P-DATA-TF PDUs that fit the peer's
// maximum PDU size.
Condition DUL_SendPData(DulAssociation* association, const DulPdvList* pdvs);

// Batching of P-DATA sends, for trains of small messages (the responses of
// a find): while on, DUL_SendPData packs PDV items of consecutive sends into
// shared P-DATA-TF PDUs (each within the peer's maximum PDU) and holds them;
// the caller writes them, in one write, with DUL_FlushSends once
// DUL_HeldSendBytes reaches kDulBatchBytes (after a look for a cancel), or
// discards them with DUL_DropHeldSends; past kDulHeldBytesMost (one large
// message) the send writes them itself. Turning it off writes what is
// held; DUL_FlushSends writes it and stays on. Nothing else may be sent
// while bytes are held: callers flush before anything that waits for the
// peer.
constexpr size_t kDulBatchBytes = 64 * 1024;
constexpr size_t kDulHeldBytesMost = 4 * kDulBatchBytes;
Condition DUL_BatchSends(DulAssociation* association, bool on);
size_t DUL_HeldSendBytes(const DulAssociation* association);
void DUL_DropHeldSends(DulAssociation* association);
Condition DUL_FlushSends(DulAssociation* association);

// The next PDV of the current P-DATA-TF PDU, or "DUL No PDVs available in
// current buffer".
Condition DUL_TakeNextPDV(DulAssociation* association, DulPdv* pdv);

// Opens a message at its first fragment: with a pduTimeout, every further
// PDU until DUL_CloseMessage must arrive within pduTimeout of the header of
// the PDU that held that fragment. Opening an open message changes nothing.
void DUL_OpenMessage(DulAssociation* association);
void DUL_CloseMessage(DulAssociation* association);

// Closes the channel (if any), frees the association, sets *association to
// null. Good also without an association.
Condition DUL_CloseAssociation(DulAssociation** association);

// Keeps a copy of the next associate PDU sent or received.
void DUL_KeepAssociatePDU(DulAssociation* association);
// Hands over the kept copy and its length (both empty without one).
void DUL_TakeAssociatePDU(DulAssociation* association, std::unique_ptr<uint8_t[]>* bytes, size_t* length);

// True when the association's connection becomes readable within seconds.
bool DUL_IsDataWaiting(DulAssociation* association, int seconds);

// --- Requestor side ----------------------------------------------------------

// Creates *association, connects to params->calledPresentationAddress
// ("host:port"), sends the A-ASSOCIATE-RQ built from params and reads the
// answer (the association's mode is requestor, also on an "AE BOTH"
// network): good when accepted (params gain the accepted contexts and the
// peer's maximum PDU), "DUL Association Rejected" with the reject fields
// set, or the failure. The answer is awaited at most the network's time-out.
Condition DUL_RequestAssociation(DulNetwork* network, DulServiceParameters* params, DulAssociation** association);

// Sends an A-RELEASE-RQ and waits (at most the network's time-out) for the
// A-RELEASE-RP; good once it came and the connection is closed. P-DATA that
// arrives meanwhile is read and dropped. A release collision answers the
// peer's A-RELEASE-RQ as the protocol prescribes.
Condition DUL_ReleaseAssociation(DulAssociation* association);

// --- The machine ---------------------------------------------------------------

// What an action may need besides the association.
struct DulActionParameters {
    DulServiceParameters* service = nullptr;
    const DulRejectParameters* reject = nullptr;
    const DulPdvList* pdvs = nullptr;
};

// Runs the action for (event, state) and returns its result; the action
// stores the next state.
Condition DUL_Dispatch(DulNetwork* network, DulAssociation* association, int event, int state,
                       DulActionParameters* params);
