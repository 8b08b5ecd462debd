// The 29 actions of the protocol machine. Each stores the next state the
// table gives it (also when its own work failed), unless noted.
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/switches.h"
#include "net/dul_actions.h"
#include "net/dul_state_table.h"

namespace {

// Carries out the protocol machine's steps on one association: connecting, sending and reading
// PDUs, starting or stopping the ARTIM timer, closing the channel and moving to the next state.
// dulAction turns an action code into a function from kActions; the caller runs it with the state
// table's next state. The actions share data through the association (state, header state,
// channel, timer) and through params->service, which holds the negotiated values. Received
// associate PDUs go through readAssociatePdu and a translate function, outgoing ones through
// sendAssociatePdu, and short PDUs through sendShortPdu.
constexpr size_t kLocalAssociateBuffer = 4096;
constexpr size_t kShortPduBuffer = 64;
// Also the upper limit for a short PDU's body: dulReadPduBody refuses a longer one with an illegal
// length error, so a peer cannot overrun the stack buffer.
constexpr size_t kShortBodyBuffer = 128;
constexpr size_t kDiscardStep = 1024;

// An associate PDU with its lists, freed on every path.
struct ScopedAssociatePdu {
    AssociatePdu pdu;
    ~ScopedAssociatePdu() { destroyAssociatePDU(&pdu); }
};

// Streams the PDU into a stack buffer and writes it in one call. A streaming failure returns
// before anything is kept or sent. routine only names the sender in the I/O error text, and keep
// asks for a copy under the association's keep flag, which here only the reject uses.
Condition sendShortPdu(DulAssociation* association, const ShortPdu& pdu, const char* routine, bool keep) {
    uint8_t buffer[kShortPduBuffer];
    size_t length = 0;
    Condition cond = streamRejectReleaseAbortPDU(pdu, buffer, sizeof buffer, &length);
    if (cond.bad()) return cond;
    if (keep) dulKeepCopy(association, buffer, length);
    return dulWriteAll(association, buffer, length, routine);
}

Condition sendAbortTcp(DulAssociation* association, uint8_t source, uint8_t reason) {
    return sendShortPdu(association, constructAbortPDU(source, reason), "sendAbortTCP", false);
}

// Builds, streams and writes an A-ASSOCIATE-RQ (type 1) or -AC (type 2).
Condition sendAssociatePdu(DulAssociation* association, const DulServiceParameters* params, uint8_t type,
                           const char* routine) {
    // AE-2 and AE-7 pass params->service on unchecked and rely on this test.
    if (params == nullptr) return DUL_NullKey;
    ScopedAssociatePdu built;
    Condition cond = constructAssociatePDU(*params, type, &built.pdu);
    if (cond.bad()) return cond;
    // The exact wire length is computed first, because the lists make the size variable. A PDU of
    // 4096 bytes or less is built on the stack and one of 4097 goes to the heap.
    size_t size = associatePduWireLength(built.pdu);
    uint8_t local[kLocalAssociateBuffer];
    std::unique_ptr<uint8_t[]> large;
    uint8_t* buffer = local;
    if (size > sizeof local) {
        // The nothrow form turns a failed allocation into EC_MemoryExhausted instead of an
        // exception. large is declared outside this block so that the memory lives until the write
        // is done.
        large.reset(new (std::nothrow) uint8_t[size]);
        if (!large) return EC_MemoryExhausted;
        buffer = large.get();
    }
    size_t length = 0;
    // The limit passed is size, not the capacity of the local buffer, so streaming is held to the
    // computed length in both cases.
    cond = streamAssociatePDU(built.pdu, buffer, size, &length);
    if (cond.bad()) return cond;
    dulKeepCopy(association, buffer, length);
    return dulWriteAll(association, buffer, length, routine);
}

// The role selection sub-items of an associate PDU by SOP class, looked up
// in constant time: a peer may send any number of them. The first item of a
// SOP class counts; later ones are ignored, with one warning per PDU.
class RoleTable {
public:
    // Keys and values point into pdu without copying, so the PDU must outlive the table and its
    // role list must not change meanwhile. The translate functions meet this by keeping the table
    // local to one call.
    explicit RoleTable(const AssociatePdu& pdu) {
        const std::vector<RoleSelectionItem>& roles = pdu.userInfo.roleSelections;
        bySopClass_.reserve(roles.size());
        size_t repeated = 0;
        const char* firstRepeated = nullptr;
        for (const RoleSelectionItem& role : roles) {
            // emplace does not replace an existing key, which is what makes the first item count.
            // For the SOP classes A, B, A the third insert fails, leaving two entries, repeated at
            // 1 and firstRepeated at A.
            if (bySopClass_.emplace(std::string_view(role.sopClassUid), &role).second) continue;
            if (repeated++ == 0) firstRepeated = role.sopClassUid;
        }
        // Warning once after the loop keeps a peer that repeats thousands of items from flooding
        // the log.
        if (repeated > 0)
            errorLine("DUL Warning: " + std::to_string(repeated) +
                      " role selection item(s) repeat a SOP class and are ignored; the first item counts (" +
                      firstRepeated + ")");
    }

    // The role the peer gave the abstract syntax, or Default when it gave none.
    ScRole roleOf(const char* abstractSyntax) const {
        const auto found = bySopClass_.find(std::string_view(abstractSyntax));
        if (found == bySopClass_.end()) return ScRole::Default;
        return roleFromSelectionBytes(found->second->scuRole, found->second->scpRole);
    }

private:
    std::unordered_map<std::string_view, const RoleSelectionItem*> bySopClass_;
};

// The requested presentation context list of a received A-ASSOCIATE-RQ.
Condition translateRequestedContexts(const AssociatePdu& pdu, std::vector<DulPresentationContext>* contexts) {
    // Built once per PDU, so each context below costs one lookup instead of a scan of all role
    // items.
    const RoleTable roles(pdu);
    contexts->reserve(pdu.presentationContexts.size());
    for (const PresentationContextItem& item : pdu.presentationContexts) {
        // A single context without a transfer syntax fails the whole request. The contexts
        // translated before it stay in the output list, so the caller must drop that list on
        // failure, as AE-6 does with its local vector.
        if (item.transferSyntaxes.empty())
            return makeSubCondition(kModuleNet, DUL_PcTranslationFailure.code(), ConditionStatus::Error,
                                    DUL_PcTranslationFailure.text(),
                                    makeConditionF(kModuleNet, NetCode::DUL_PeerIllegalXferSyntaxCount,
                                                   ConditionStatus::Error,
                                                   "DUL Peer supplied illegal number of transfer syntaxes (%d)", 0));
        DulPresentationContext context;
        context.presentationContextId = item.contextId;
        context.abstractSyntax = item.abstractSyntax.text;
        context.proposedTransferSyntaxes.reserve(item.transferSyntaxes.size());
        for (const UidItem& syntax : item.transferSyntaxes) context.proposedTransferSyntaxes.emplace_back(syntax.text);
        context.proposedRole = roles.roleOf(item.abstractSyntax.text);
        contexts->push_back(std::move(context));
    }
    return EC_Normal;
}

// The accepted presentation context list of a received A-ASSOCIATE-AC,
// matched with the contexts we proposed.
Condition translateAcceptedContexts(const AssociatePdu& pdu, const DulServiceParameters& params,
                                    std::vector<DulPresentationContext>* contexts) {
    const RoleTable roles(pdu);
    // The peer's answer is walked, not our proposal, so the result has the order and the number of
    // the items received.
    for (const PresentationContextItem& item : pdu.presentationContexts) {
        DulPresentationContext context;
        context.presentationContextId = item.contextId;
        context.result = item.result;
        if (params.requestedPresentationContexts) {
            // The context id is the link between answer and proposal. The abstract syntax is taken
            // from our own proposal because an accept PDU carries only the id, the result and the
            // transfer syntax.
            for (const DulPresentationContext& proposed : *params.requestedPresentationContexts) {
                if (proposed.presentationContextId != item.contextId) continue;
                context.abstractSyntax = proposed.abstractSyntax;
                context.proposedRole = proposed.proposedRole;
                break;
            }
        }
        // Must follow the matching above, since the role table is searched by the abstract syntax
        // that the match fills in.
        context.acceptedRole = roles.roleOf(context.abstractSyntax.c_str());
        // Acceptance has to name exactly one transfer syntax, so 0 or 2 of them fail the whole
        // association. A refused context may carry any number, including none.
        if (item.result == kContextAcceptance && item.transferSyntaxes.size() != 1)
            return makeConditionF(kModuleNet, NetCode::DUL_PeerIllegalXferSyntaxCount, ConditionStatus::Error,
                                  "DUL Peer supplied illegal number of transfer syntaxes (%ld)",
                                  long(item.transferSyntaxes.size()));
        // The test is needed for refused contexts, whose list may be empty; front() on an empty
        // vector is undefined.
        if (!item.transferSyntaxes.empty()) context.acceptedTransferSyntax = item.transferSyntaxes.front().text;
        contexts->push_back(std::move(context));
    }
    return EC_Normal;
}

// Reads the whole associate PDU of the expected type, keeps and dumps it,
// and parses it. The result is the read's; *parsed is the parse's.
Condition readAssociatePdu(DulAssociation* association, uint8_t expectedType, const char* dumpTitle,
                           AssociatePdu* pdu, Condition* parsed) {
    // Two outcomes are kept apart so that callers can tell a failed read from a PDU that arrived
    // whole but did not parse. AE-3 wraps the parse error, while AE-6 uses it to decide whether a
    // reject can be sent. *parsed is written only when the read succeeded.
    std::unique_ptr<uint8_t[]> bytes;
    size_t length = 0;
    Condition cond = dulReadWholePdu(association, &bytes, &length);
    if (cond.bad()) return cond;
    // The first byte of a PDU is its type. A PDU of another type is dropped here, before it is
    // kept, dumped or parsed.
    if (bytes[0] != expectedType) return DUL_UnexpectedPdu;
    // Keeping and dumping come before parsing, so a malformed PDU is still there for diagnosis.
    dulKeepCopy(association, bytes.get(), length);
    if (dulDebugAssociatePdu) dumpPDU(dumpTitle, bytes.get(), length);
    *parsed = parseAssociate(bytes.get(), uint32_t(length - kPduHeaderLength), pdu);
    return EC_Normal;
}

// --- AE: association establishment ----------------------------------------------

Condition AE_1_TransportConnect(DulNetwork* network, DulAssociation* association, int nextState,
                                DulActionParameters* params) {
    // Header state 1 means that no header has been read yet, so the next dulReadPduHead reads from
    // the new channel instead of reusing an old header.
    association->pduHeaderState = 1;
    Condition cond = params->service == nullptr
                         ? DUL_NullKey
                         : dulConnect(network, params->service->calledPresentationAddress,
                                      params->service->useSecureLayer, &association->channel);
    association->state = nextState;
    return cond;
}

Condition AE_2_SendAssociateRQPDU(DulNetwork*, DulAssociation* association, int nextState,
                                  DulActionParameters* params) {
    Condition cond = sendAssociatePdu(association, params->service, kPduAssociateRq, "requestAssociationTCP");
    association->state = nextState;
    return cond;
}

// Stores the next state only at the very end: a failed read, parse or translation leaves the
// association's state as it was. The service's title and context name fields may already be
// overwritten when the translation fails.
Condition AE_3_AssociateConfirmationAccept(DulNetwork*, DulAssociation* association, int nextState,
                                           DulActionParameters* params) {
    DulServiceParameters* service = params->service;
    if (service == nullptr) return DUL_NullKey;
    ScopedAssociatePdu received;
    Condition parsed = EC_Normal;
    Condition cond = readAssociatePdu(association, kPduAssociateAc, "Associate Accept", &received.pdu, &parsed);
    if (cond.bad()) return cond;
    if (parsed.bad())
        return makeSubCondition(kModuleNet, DUL_IllegalPdu.code(), ConditionStatus::Error, DUL_IllegalPdu.text(),
                                parsed);
    const AssociatePdu& pdu = received.pdu;
    service->respondingApTitle = pduTitleText(pdu.calledAeTitle);
    service->callingApTitle = pduTitleText(pdu.callingAeTitle);
    service->applicationContextName = pdu.applicationContext.text;
    // Filled locally and moved into the service only after success, so a failed translation leaves
    // the earlier accepted list in place.
    std::vector<DulPresentationContext> accepted;
    cond = translateAcceptedContexts(pdu, *service, &accepted);
    if (cond.bad()) return cond;
    service->acceptedPresentationContexts = std::move(accepted);
    // Without extended negotiation in the answer, the service keeps whatever value it had before.
    if (!pdu.userInfo.extendedNegotiation.empty())
        service->acceptedExtendedNegotiation = pdu.userInfo.extendedNegotiation;
    service->peerMaxPdu = pdu.userInfo.maxLength.maxLength;
    // The limit is held twice, in the service parameters and in the association, and both must
    // agree. dulLargestFragment takes a maximum of 0 as no limit.
    association->peerMaxPdu = service->peerMaxPdu;
    service->calledImplementationClassUid = pdu.userInfo.implementationClassUid.text;
    service->calledImplementationVersionName = pdu.userInfo.implementationVersionName.text;
    association->state = nextState;
    return EC_Normal;
}

// Returns DUL_AssociationRejected when all went well, because the caller must learn that there is
// no association. When reading or parsing fails, the state is not changed and the channel stays
// open.
Condition AE_4_AssociateConfirmationReject(DulNetwork*, DulAssociation* association, int nextState,
                                           DulActionParameters* params) {
    uint8_t body[kShortBodyBuffer];
    uint32_t length = 0;
    // Taken before the body is read, since that read ends the current PDU by setting the header
    // state back to 1.
    uint8_t type = association->header.type;
    Condition cond = dulReadPduBody(association, body, sizeof body, &length);
    if (cond.bad()) return cond;
    if (type != kPduAssociateRj) return DUL_UnexpectedPdu;
    ShortPdu reject;
    cond = parseShortPduBody(type, body, length, &reject);
    if (cond.bad()) return cond;
    // The service is optional here: without it the reject is still handled, only its result,
    // source and reason are not passed on.
    if (params->service) {
        params->service->rejectResult = reject.result;
        params->service->rejectSource = reject.source;
        params->service->rejectReason = reject.reason;
    }
    association->state = nextState;
    dulCloseChannel(association);
    return DUL_AssociationRejected;
}

// The accepting side's counterpart of AE-1: the connection is already there, so only the header
// state is reset for the first read.
Condition AE_5_TransportConnectResponse(DulNetwork*, DulAssociation* association, int nextState,
                                        DulActionParameters*) {
    association->pduHeaderState = 1;
    association->state = nextState;
    return EC_Normal;
}

// Ignores the table's next state and sets 3, the state awaiting the local answer to the request,
// in two places: after full success, and after two parse errors that can still be answered with a
// reject. Other failures leave the state unchanged.
Condition AE_6_ExamineAssociateRequest(DulNetwork*, DulAssociation* association, int,
                                       DulActionParameters* params) {
    DulServiceParameters* service = params->service;
    if (service == nullptr) return DUL_NullKey;
    // The timer bounded the wait for this request. It is stopped before the read because a running
    // ARTIM timer would shorten the time allowed for the PDU.
    dulStopArtim(association);
    ScopedAssociatePdu received;
    Condition parsed = EC_Normal;
    Condition cond = readAssociatePdu(association, kPduAssociateRq, "Associate Request", &received.pdu, &parsed);
    if (cond.bad()) return cond;
    // So that it can be rejected.
    if (parsed == DUL_UnsupportedPeerProtocol || parsed == DUL_UnanswerableContexts) association->state = 3;
    if (parsed.bad()) return parsed;
    const AssociatePdu& pdu = received.pdu;
    service->calledApTitle = pduTitleText(pdu.calledAeTitle);
    service->callingApTitle = pduTitleText(pdu.callingAeTitle);
    service->applicationContextName = pdu.applicationContext.text;
    std::vector<DulPresentationContext> requested;
    cond = translateRequestedContexts(pdu, &requested);
    if (cond.bad()) return cond;
    service->requestedPresentationContexts = std::move(requested);
    if (!pdu.userInfo.extendedNegotiation.empty())
        service->requestedExtendedNegotiation = pdu.userInfo.extendedNegotiation;
    service->peerMaxPdu = pdu.userInfo.maxLength.maxLength;
    association->peerMaxPdu = service->peerMaxPdu;
    service->callingImplementationClassUid = pdu.userInfo.implementationClassUid.text;
    service->callingImplementationVersionName = pdu.userInfo.implementationVersionName.text;
    association->state = 3;
    return EC_Normal;
}

Condition AE_7_SendAssociateAC(DulNetwork*, DulAssociation* association, int nextState,
                               DulActionParameters* params) {
    Condition cond = sendAssociatePdu(association, params->service, kPduAssociateAc, "ReplyAssociationTCP");
    association->state = nextState;
    return cond;
}

Condition AE_8_SendAssociateRJ(DulNetwork*, DulAssociation* association, int nextState,
                               DulActionParameters* params) {
    // Stays the result when no reject parameters were given; nothing is sent then, yet the next
    // state is stored.
    Condition cond = DUL_NullKey;
    if (params->reject) {
        const DulRejectParameters& reject = *params->reject;
        cond = sendShortPdu(association, constructAssociateRejectPDU(reject.result, reject.source, reject.reason),
                            "sendAssociationRJTCP", true);
    }
    association->state = nextState;
    return cond;
}

// --- DT: data transfer --------------------------------------------------------

Condition DT_1_SendPData(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters* params) {
    Condition cond = dulSendPdvList(association, params->pdvs);
    association->state = nextState;
    return cond;
}

Condition DT_2_IndicatePData(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    // Stored before the indexing, whose result is returned directly, so the state changes even if
    // the body turns out to be bad.
    association->state = nextState;
    return dulIndexPdvs(association);
}

// --- AA: abort ------------------------------------------------------------------

Condition AA_1_SendAbort(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    // Source 0 marks an abort by the service user; AA-7 and AA-8 send source 2, the service
    // provider.
    Condition cond = sendAbortTcp(association, 0, 0);
    association->state = nextState;
    // Started even when the send failed, so the wait for the peer to close is bounded in either
    // case.
    dulStartArtim(association);
    return cond;
}

Condition AA_2_CloseTransport(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    dulStopArtim(association);
    dulCloseChannel(association);
    association->state = nextState;
    return EC_Normal;
}

// Closes exactly as AA-2 does but returns DUL_ReadTimeout, so that the caller can tell an expired
// wait from an ordinary close.
Condition AA_2_CloseTransportReadTimeout(DulNetwork* network, DulAssociation* association, int nextState,
                                         DulActionParameters* params) {
    (void)AA_2_CloseTransport(network, association, nextState, params);  // always Normal
    return DUL_ReadTimeout;
}

// Neither reads the abort's body nor answers it, as closing the channel drops what is left. The
// result reports the peer's abort although the action itself did its work.
Condition AA_3_IndicatePeerAborted(DulNetwork*, DulAssociation* association, int nextState,
                                   DulActionParameters*) {
    dulCloseChannel(association);
    association->state = nextState;
    return DUL_PeerAbortedAssociation;
}

Condition AA_5_StopArtim(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    dulStopArtim(association);
    association->state = nextState;
    return EC_Normal;
}

Condition AA_6_IgnorePdu(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    association->state = nextState;
    // Does nothing when the header was already read for dispatching; -1 selects the association's
    // default time-out.
    Condition cond = dulReadPduHead(association, BlockMode::NonBlocking, -1);
    if (cond.bad()) return cond;
    // Marks the header as used before the body is discarded, so the next dulReadPduHead fetches a
    // new one instead of taking this PDU's again.
    association->pduHeaderState = 1;
    uint8_t discard[kDiscardStep];
    uint32_t left = association->header.length;
    // Discarding in steps needs only a fixed buffer, whatever length the peer announced. A length
    // of 2500 is read as 1024, 1024 and 452 bytes, and a length of 0 skips the loop.
    while (left > 0) {
        size_t step = left < kDiscardStep ? left : kDiscardStep;
        cond = dulReadExactly(association, BlockMode::NonBlocking, -1, discard, step, nullptr);
        if (cond.bad()) return cond;
        left -= uint32_t(step);
    }
    return EC_Normal;
}

// Differs from AA-8 only in that it leaves the ARTIM timer alone.
Condition AA_7_SendAbortInState13(DulNetwork*, DulAssociation* association, int nextState,
                                  DulActionParameters*) {
    Condition cond = sendAbortTcp(association, 2, 2);
    association->state = nextState;
    return cond;
}

Condition AA_8_UnrecognizedPduSendAbort(DulNetwork*, DulAssociation* association, int nextState,
                                        DulActionParameters*) {
    Condition cond = sendAbortTcp(association, 2, 2);
    association->state = nextState;
    // As in AA-1, the timer runs whether or not the abort could be written.
    dulStartArtim(association);
    return cond;
}

// --- AR: release ----------------------------------------------------------------

Condition AR_1_SendReleaseRQ(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    Condition cond = sendShortPdu(association, constructReleaseRQPDU(), "sendReleaseRQTCP", false);
    association->state = nextState;
    return cond;
}

// Reads and ignores a release PDU's body.
Condition readReleaseBody(DulAssociation* association) {
    // Although the content is not used, the body must be taken off the channel, or its bytes would
    // be read as the next PDU header. The read also sets the header state back to 1.
    uint8_t body[kShortBodyBuffer];
    uint32_t length = 0;
    return dulReadPduBody(association, body, sizeof body, &length);
}

Condition AR_2_IndicateRelease(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    Condition cond = readReleaseBody(association);
    // A failed read leaves the state unchanged. On success the result is DUL_PeerRequestedRelease
    // rather than EC_Normal, which tells the caller that a release reply is due.
    if (cond.bad()) return cond;
    association->state = nextState;
    return DUL_PeerRequestedRelease;
}

Condition AR_3_ConfirmRelease(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    // The channel is closed at once, so the reply's body need not be read first.
    dulCloseChannel(association);
    association->state = nextState;
    return EC_Normal;
}

Condition AR_4_SendReleaseRP(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    Condition cond = sendShortPdu(association, constructReleaseRPPDU(), "sendReleaseRPTCP", false);
    // The timer bounds the wait for the peer to close after our reply, and it starts even if the
    // reply could not be written.
    dulStartArtim(association);
    association->state = nextState;
    return cond;
}

// Only announces the data: the body stays unread and the header state is not touched, so the
// P-DATA PDU can still be read afterwards.
Condition AR_6_IndicatePData(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    association->state = nextState;
    return DUL_PDataPduArrived;
}

// Handles a release collision, where both sides asked for release. The table's next state is
// ignored because it depends on the role: the requestor goes to 9, anyone else to 10. The state
// changes only after the body was read.
Condition AR_8_IndicateRelease(DulNetwork*, DulAssociation* association, int, DulActionParameters*) {
    Condition cond = readReleaseBody(association);
    if (cond.bad()) return cond;
    // This is an equality test, not a bit test, so mode bits with anything besides the requestor
    // bit lead to 10.
    association->state = association->modeBits == kDulModeRequestor ? 9 : 10;
    return DUL_PeerRequestedRelease;
}

// Sends the same reply as AR-4 but starts no timer, as the connection is not yet at its end: in a
// collision the requestor still awaits the peer's own reply.
Condition AR_9_SendReleaseRP(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    Condition cond = sendShortPdu(association, constructReleaseRPPDU(), "sendReleaseRPTCP", false);
    association->state = nextState;
    return cond;
}

// Only the state moves; the channel stays open because our own release reply is still to be sent.
Condition AR_10_ConfirmRelease(DulNetwork*, DulAssociation* association, int nextState, DulActionParameters*) {
    association->state = nextState;
    return EC_Normal;
}

// In action-code order; AA-3 and AA-4 do the same, as do AA-5 and AR-5,
// and DT-1 and AR-7.
const DulActionFunction kActions[kDulActionCount] = {
    AE_1_TransportConnect,          AE_2_SendAssociateRQPDU,
    AE_3_AssociateConfirmationAccept, AE_4_AssociateConfirmationReject,
    AE_5_TransportConnectResponse,  AE_6_ExamineAssociateRequest,
    AE_7_SendAssociateAC,           AE_8_SendAssociateRJ,
    DT_1_SendPData,                 DT_2_IndicatePData,
    AA_1_SendAbort,                 AA_2_CloseTransport,
    AA_2_CloseTransportReadTimeout, AA_3_IndicatePeerAborted,
    AA_3_IndicatePeerAborted,       AA_5_StopArtim,
    AA_6_IgnorePdu,                 AA_7_SendAbortInState13,
    AA_8_UnrecognizedPduSendAbort,  AR_1_SendReleaseRQ,
    AR_2_IndicateRelease,           AR_3_ConfirmRelease,
    AR_4_SendReleaseRP,             AA_5_StopArtim,
    AR_6_IndicatePData,             DT_1_SendPData,
    AR_8_IndicateRelease,           AR_9_SendReleaseRP,
    AR_10_ConfirmRelease,
};

}  // namespace

// The code indexes the array directly, so it must be 0..28. Code 0 gives AE-1, 23 gives
// AA_5_StopArtim in its role as AR-5, and 28 gives AR-10. Reordering kActions would silently
// change what the state table's codes mean.
DulActionFunction dulAction(int code) { return kActions[code]; }
