// The association object, the dispatcher and the acceptor-side operations
// association control calls.
#include "net/dul_association.h"

#include <cstring>
#include <new>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"
#include "net/dul_actions.h"
#include "net/dul_state_table.h"

namespace {

// With its terminating NUL the literal takes 16 bytes, exactly the size of DulAssociation::key,
// into which the constructor copies it whole. A longer literal would overrun that array.
constexpr const char kAssociationKey[] = "KEY ASSOCIATION";
constexpr size_t kMaxRemoteHostName = 63;

// Empties the fields that the request is to fill, so nothing from an earlier association shows
// through. It leaves maxPdu and useSecureLayer alone: these are the caller's input, and
// receiveRequest still reads useSecureLayer after this has run.
void clearServiceParameters(DulServiceParameters* params) {
    params->applicationContextName.clear();
    params->callingApTitle.clear();
    params->calledApTitle.clear();
    params->respondingApTitle.clear();
    params->calledPresentationAddress.clear();
    params->callingImplementationClassUid.clear();
    params->callingImplementationVersionName.clear();
    params->rejectResult = 0;
    params->rejectSource = 0;
    params->rejectReason = 0;
    params->requestedPresentationContexts.reset();
    params->acceptedPresentationContexts.reset();
    params->requestedExtendedNegotiation.reset();
    params->acceptedExtendedNegotiation.reset();
}

}  // namespace

// Takes mode, starting state and both time-outs from the network, so a later change to the network
// does not reach this association. The buffer size is computed in size_t, before the slack is
// added, so a large maxReceive cannot wrap in 32 bits: 16384 gives 16484 bytes.
DulAssociation::DulAssociation(const DulNetwork& network, const std::string& remoteHost, uint32_t maxReceive)
    : modeBits(network.modeBits),
      remoteHostName(remoteHost.substr(0, kMaxRemoteHostName)),
      state(network.initialState),
      timeout(network.timeout),
      artimTimeout(network.timeout),
      maxReceivePdu(maxReceive),
      receiveBuffer(new uint8_t[size_t(maxReceive) + kDulReceiveBufferSlack]),
      receiveBufferSize(size_t(maxReceive) + kDulReceiveBufferSlack) {
    // sizeof counts the NUL too, which dulCheckAssociation needs because it compares with strcmp.
    std::memcpy(key, kAssociationKey, sizeof kAssociationKey);
}

DulAssociation::~DulAssociation() {
    std::memset(key, 0, sizeof key);
    // The channel is null when no connection was ever adopted, for instance after an accept that
    // timed out.
    if (channel) channel->close();
}

// The null test has to come first, since the key is read through the pointer.
Condition dulCheckAssociation(const DulAssociation* association) {
    if (association == nullptr) return DUL_NullKey;
    if (std::strcmp(association->key, kAssociationKey) != 0) return DUL_IllegalKey;
    return EC_Normal;
}

// --- Dispatch ----------------------------------------------------------------------

Condition DUL_Dispatch(DulNetwork* network, DulAssociation* association, int event, int state,
                       DulActionParameters* params) {
    // Events count from 0 and states from 1, hence the different bounds here and below. Both are
    // checked before the pair is used to look up the table.
    if (event < 0 || event >= kDulEventCount)
        return makeConditionF(kModuleNet, NetCode::DUL_FsmError, ConditionStatus::Error,
                              "DUL Finite State Machine Error: Bad event, state %d event %d", state, event);
    if (state < 1 || state > kDulStateCount)
        return makeConditionF(kModuleNet, NetCode::DUL_FsmError, ConditionStatus::Error,
                              "DUL Finite State Machine Error: Bad state, state %d event %d", state, event);
    const DulStateEntry& entry = dulStateEntry(event, state);
    // A pair without an action is a protocol error in the current state. It returns before any
    // action runs, so the association keeps its state.
    if (entry.action == kNoAction)
        return makeConditionF(kModuleNet, NetCode::DUL_FsmError, ConditionStatus::Error,
                              "DUL Finite State Machine Error: No action defined, state %d event %d", state, event);
    // Stands in for a null params, so that an action can read the structure without testing the
    // pointer. Its members are still null.
    DulActionParameters none;
    // The next state is only handed to the action. This function does not write association->state
    // itself, so a failing action decides which state is left behind.
    return dulAction(entry.action)(network, association, entry.nextState, params ? params : &none);
}

// --- Acceptor operations ---------------------------------------------------------

namespace {

// Runs before anything is created: when it fails, *association has not been written and there is
// nothing new to close. The network is checked first because its mode bits are read next.
Condition checkAcceptorCall(DulNetwork* network, DulServiceParameters* params, DulAssociation** association) {
    Condition cond = dulCheckNetwork(network);
    if (cond.bad()) return cond;
    // Tests the bit rather than comparing the whole value, so a network with both mode bits set (1
    // | 2 = 3) passes as well.
    if ((network->modeBits & kDulModeAcceptor) == 0) return DUL_AcceptByRequestor;
    if (params == nullptr || association == nullptr) return DUL_NullKey;
    if (params->maxPdu < kDulMinMaxPdu || params->maxPdu > kDulMaxMaxPdu)
        return dulIllegalMaxPdu("DUL_ReceiveAssociationRQ");
    return EC_Normal;
}

// The caller's new association, stored in *association at once.
DulAssociation* createAcceptorAssociation(DulNetwork* network, DulServiceParameters* params,
                                          DulAssociation** association, bool keepAssociatePdu) {
    // The peer is not known yet, so the host name starts empty and receiveRequest fills it in once
    // the connection has been adopted. A null result becomes EC_MemoryExhausted in the callers.
    DulAssociation* created = new (std::nothrow) DulAssociation(*network, std::string(), params->maxPdu);
    if (created == nullptr) return nullptr;
    *association = created;
    if (keepAssociatePdu) created->keepAssociatePdu = true;
    clearServiceParameters(params);
    return created;
}

// Sets up the accepted connection of a new association and reads its
// request.
Condition receiveRequest(DulNetwork* network, DulAssociation* created, DulIncomingConnection* incoming,
                         long long deadlineMs, DulServiceParameters* params, bool* timedOut) {
    DulAcceptedConnection accepted;
    Condition cond = dulAdoptConnection(network, incoming, params->useSecureLayer, deadlineMs, &accepted);
    // Known also when the handshake failed, so the failure can name the peer.
    params->callingPresentationAddress = accepted.callingAddress;
    // The association is left without a channel here, and still belongs to the caller, who has to
    // close it.
    if (cond.bad()) return cond;
    // The channel must be in place before the first dispatch and read, which work on the
    // association alone.
    created->channel = std::move(accepted.channel);
    if (!accepted.peerHostName.empty()) created->remoteHostName = accepted.peerHostName;

    DulActionParameters actionParams;
    actionParams.service = params;
    // The constructor copied the same initial state into the association, so the table is entered
    // with the state it really has.
    cond = DUL_Dispatch(network, created, kEvTransportIndication, network->initialState, &actionParams);
    if (cond.bad()) return cond;

    // Zero means no deadline; the read is then bounded by the association's own time-out.
    created->pduDeadline = deadlineMs;
    // The time-out of -1 selects the association's default. State 3 afterwards means that the
    // request arrived and awaits an answer, so *timedOut stays false even if the clock has since
    // passed the deadline. With a deadline of 5000, state 2 and a clock of 5001, it becomes true.
    cond = dulReadAndDispatch(network, created, BlockMode::NonBlocking, -1, &actionParams);
    // No request, and the deadline is gone: it was the time-out, not a close.
    if (timedOut != nullptr)
        *timedOut = created->state != 3 && deadlineMs != 0 && monotonicMilliseconds() >= deadlineMs;
    // The request is in (or gave up): the deadline was for it alone.
    created->pduDeadline = 0;
    if (cond == DUL_UnsupportedPeerProtocol || cond == DUL_UnanswerableContexts) {
        // Protocol version not supported, or a request no acceptor could
        // answer: rejected permanent by the ACSE.
        DulRejectParameters reject;
        reject.result = 1;
        reject.source = 2;
        reject.reason = 2;
        // The pointer is good only inside this block, which is enough because DUL_Dispatch runs
        // the action before it returns.
        actionParams.reject = &reject;
        // The caller hears of the unsupported protocol; whether the reject
        // reached the peer changes nothing for it.
        (void)DUL_Dispatch(network, created, kEvAssociateResponseReject, created->state, &actionParams);
    }
    return cond;
}

}  // namespace

// The association is created before the wait for a connection. When no peer turns up, the caller
// therefore gets a failure and also an association to close. No deadline is passed on, so the
// request is bounded by the network's time-out.
Condition DUL_ReceiveAssociationRQ(DulNetwork* network, BlockMode mode, int timeoutSeconds,
                                   DulServiceParameters* params, DulAssociation** association,
                                   bool keepAssociatePdu) {
    Condition cond = checkAcceptorCall(network, params, association);
    if (cond.bad()) return cond;
    DulAssociation* created = createAcceptorAssociation(network, params, association, keepAssociatePdu);
    if (created == nullptr) return EC_MemoryExhausted;
    DulIncomingConnection incoming;
    cond = dulAcceptSocket(network, mode, timeoutSeconds, &incoming);
    if (cond.bad()) return cond;
    return receiveRequest(network, created, &incoming, 0, params, nullptr);
}

Condition DUL_ReceiveAssociationRQOn(DulNetwork* network, DulIncomingConnection* incoming, long long deadlineMs,
                                     DulServiceParameters* params, DulAssociation** association,
                                     bool keepAssociatePdu, bool* timedOut) {
    // Cleared first, so that each early return below reports no time-out.
    if (timedOut != nullptr) *timedOut = false;
    Condition cond = checkAcceptorCall(network, params, association);
    if (cond.bad()) return cond;
    // Tested before the association is created, so a null connection leaves *association as it
    // was.
    if (incoming == nullptr) return DUL_NullKey;
    DulAssociation* created = createAcceptorAssociation(network, params, association, keepAssociatePdu);
    if (created == nullptr) return EC_MemoryExhausted;
    return receiveRequest(network, created, incoming, deadlineMs, params, timedOut);
}

// The current state goes to the table, which refuses the call when no accept is possible in it.
// The action gets a null network, as in the other operations that work on an existing association.
Condition DUL_SendAssociationAC(DulAssociation* association, DulServiceParameters* params, bool keepAssociatePdu) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    // Must be set before the dispatch, because the PDU to be copied is sent within it.
    if (keepAssociatePdu) association->keepAssociatePdu = true;
    DulActionParameters actionParams;
    actionParams.service = params;
    return DUL_Dispatch(nullptr, association, kEvAssociateResponseAccept, association->state, &actionParams);
}

Condition DUL_SendAssociationRJ(DulAssociation* association, const DulRejectParameters* reject,
                                bool keepAssociatePdu) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    if (reject == nullptr) return DUL_NullKey;
    // The reason is checked before the result, so a call with both wrong hears of the reason.
    // Neither failure changes the association, and the caller may try again with other values.
    if (reject->reason != 1 && reject->reason != 2 && reject->reason != 3 && reject->reason != 7)
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalRejectReason, ConditionStatus::Error,
                              "DUL Illegal reason for rejecting Association: %x", unsigned(reject->reason));
    if (reject->result != 1 && reject->result != 2)
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalRejectResult, ConditionStatus::Error,
                              "DUL Illegal result for rejecting Association: %x", unsigned(reject->result));
    if (keepAssociatePdu) association->keepAssociatePdu = true;
    // A copy, because the caller's structure is const and the source may have to be replaced: 0 or
    // 4 is sent as 1, while 2 stays 2.
    DulRejectParameters sent = *reject;
    // The service user rejects, unless the caller names the provider (2:
    // ACSE, 3: presentation, for a local limit).
    if (sent.source < 1 || sent.source > 3) sent.source = 1;
    DulActionParameters actionParams;
    actionParams.reject = &sent;
    return DUL_Dispatch(nullptr, association, kEvAssociateResponseReject, association->state, &actionParams);
}

Condition DUL_SendReleaseRP(DulAssociation* association) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    return DUL_Dispatch(nullptr, association, kEvReleaseResponse, association->state, nullptr);
}

Condition DUL_SendAbort(DulAssociation* association, bool waitForPeer) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    // Without waitForPeer this result is final, and the channel is left open for the caller to
    // close.
    cond = DUL_Dispatch(nullptr, association, kEvAbortRequest, association->state, nullptr);
    if (cond.bad() || !waitForPeer) return cond;
    // Wait for the peer's reaction; every read is bounded by the running
    // ARTIM timer, so this ends within the association's time-out.
    for (;;) {
        bool dispatched = false;
        // DulReadTimeout::Dispatch lets an expired wait go through the state table as an event,
        // instead of coming back as a plain read time-out.
        cond = dulReadAndDispatch(nullptr, association, BlockMode::NonBlocking, -1, nullptr, DulReadTimeout::Dispatch,
                                  &dispatched);
        // A bad condition need not be a failure, since event signals have error status too. The
        // loop therefore goes on after a bad result, provided an event was dispatched. Without
        // one, another read has no reason to fare better.
        if (cond.good() || !dispatched) return cond;
        // A failed action that left the PDU unread (a write to a dead peer)
        // would see the same PDU again: stop instead of spinning.
        if (association->pduHeaderState == 2) return cond;
    }
}

// With DulReadTimeout::Return, a read time-out is handed back before an event is derived from it,
// so the state stays the same and the call can be repeated.
Condition DUL_ReceivePData(DulAssociation* association, BlockMode mode, int timeoutSeconds) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    // A time-out is the caller's to handle, not an ARTIM expiry: a poll that
    // sees nothing, or a whole-PDU deadline that passed, in either mode.
    return dulReadAndDispatch(nullptr, association, mode, timeoutSeconds, nullptr, DulReadTimeout::Return);
}

// The list is passed on by pointer and has to stay unchanged until the call returns.
Condition DUL_SendPData(DulAssociation* association, const DulPdvList* pdvs) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    if (pdvs == nullptr) return DUL_NullKey;
    DulActionParameters actionParams;
    actionParams.pdvs = pdvs;
    return DUL_Dispatch(nullptr, association, kEvPDataRequest, association->state, &actionParams);
}

Condition DUL_CloseAssociation(DulAssociation** association) {
    // Makes a second close through the same pointer harmless, since the first one set it to null.
    if (association == nullptr || *association == nullptr) return EC_Normal;
    dulCloseChannel(*association);
    delete *association;
    *association = nullptr;
    return EC_Normal;
}

void DUL_KeepAssociatePDU(DulAssociation* association) {
    // There is no result to report through, so a null or dead association is silently ignored.
    if (dulCheckAssociation(association).good()) association->keepAssociatePdu = true;
}

void DUL_TakeAssociatePDU(DulAssociation* association, std::unique_ptr<uint8_t[]>* bytes, size_t* length) {
    // Both outputs are emptied before the check, so the caller never reads stale values when the
    // association is refused. Either pointer may be null.
    if (bytes) bytes->reset();
    if (length) *length = 0;
    if (dulCheckAssociation(association).bad()) return;
    if (bytes) *bytes = std::move(association->keptPdu);
    if (length) *length = association->keptPduLength;
    // Matters when bytes is null: the copy is then freed here rather than handed over. Clearing
    // the flag below makes the request a one-time one, so a later associate PDU is kept only if
    // asked for again.
    association->keptPdu.reset();
    association->keptPduLength = 0;
    association->keepAssociatePdu = false;
}

bool DUL_IsDataWaiting(DulAssociation* association, int seconds) {
    // False can thus mean that there is no connection, as well as that nothing arrived in time.
    if (association == nullptr || !association->channel) return false;
    return association->channel->waitForData(seconds);
}

// --- Shared with the requestor side ---------------------------------------------

Condition dulIllegalMaxPdu(const char* function) {
    return makeConditionF(kModuleNet, NetCode::DUL_IllegalParameter, ConditionStatus::Error,
                          "DUL Illegal parameter (maxPDU) in function %s", function);
}

// One step of the protocol machine: reads a PDU header, turns the outcome, good or bad, into an
// event and runs the action for it in the current state. A closed connection or a time-out can
// therefore drive the state table just as a PDU does.
Condition dulReadAndDispatch(DulNetwork* network, DulAssociation* association, BlockMode mode, int timeoutSeconds,
                             DulActionParameters* params, DulReadTimeout onTimeout, bool* dispatched) {
    if (dispatched != nullptr) *dispatched = false;
    Condition read = dulReadPduHead(association, mode, timeoutSeconds);
    // Has to precede the mapping to an event, which would otherwise let the time-out change the
    // state.
    if (onTimeout == DulReadTimeout::Return && read == DUL_ReadTimeout) return read;
    Condition failure = EC_Normal;
    int event = dulEventFromHeadRead(read, association, &failure);
    // A negative event means that the outcome has no place in the table; failure then holds the
    // reason, and *dispatched stays false.
    if (event < 0) return failure;
    // Set before the action runs, so it is true even when the action fails. DUL_SendAbort relies
    // on this to tell a failed action from a read that gave no event.
    if (dispatched != nullptr) *dispatched = true;
    return DUL_Dispatch(network, association, event, association->state, params);
}
