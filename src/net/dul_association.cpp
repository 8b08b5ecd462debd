// The association object, its reading steps, the dispatcher and the
// operations association control calls.
#include "net/dul_association.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"
#include "net/dul_actions.h"
#include "net/dul_state_table.h"

namespace {

constexpr const char kAssociationKey[] = "KEY ASSOCIATION";
constexpr size_t kMaxRemoteHostName = 63;

long now() { return long(std::time(nullptr)); }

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

Condition illegalMaxPdu(const char* function) {
    return makeConditionF(kModuleNet, NetCode::DUL_IllegalParameter, ConditionStatus::Error,
                          "DUL Illegal parameter (maxPDU) in function %s", function);
}

// Reads the next header and dispatches its event; read failures other than
// a closed connection or a time-out are returned as they are.
Condition readAndDispatch(DulNetwork* network, DulAssociation* association, BlockMode mode, int timeoutSeconds,
                          DulActionParameters* params) {
    Condition read = dulReadPduHead(association, mode, timeoutSeconds);
    Condition failure = EC_Normal;
    int event = dulEventFromHeadRead(read, association, &failure);
    if (event < 0) return failure;
    return DUL_Dispatch(network, association, event, association->state, params);
}

}  // namespace

DulAssociation::DulAssociation(const DulNetwork& network, const std::string& remoteHost, uint32_t maxReceive)
    : modeBits(network.modeBits),
      remoteHostName(remoteHost.substr(0, kMaxRemoteHostName)),
      state(network.initialState),
      timeout(network.timeout),
      maxReceivePdu(maxReceive),
      receiveBuffer(new uint8_t[size_t(maxReceive) + kDulReceiveBufferSlack]),
      receiveBufferSize(size_t(maxReceive) + kDulReceiveBufferSlack) {
    std::memcpy(key, kAssociationKey, sizeof kAssociationKey);
}

DulAssociation::~DulAssociation() {
    std::memset(key, 0, sizeof key);
    if (channel) channel->close();
}

Condition dulCheckAssociation(const DulAssociation* association) {
    if (association == nullptr) return DUL_NullKey;
    if (std::strcmp(association->key, kAssociationKey) != 0) return DUL_IllegalKey;
    return EC_Normal;
}

// --- Reading -------------------------------------------------------------------

Condition dulReadExactly(DulAssociation* association, BlockMode mode, int timeoutSeconds, void* buffer,
                         size_t count, size_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (association == nullptr) return DUL_NullKey;
    int timeout = timeoutSeconds == -1 ? association->timeout : timeoutSeconds;
    // A bounded read stays bounded when the peer stalls after a few bytes.
    int idle = mode == BlockMode::NonBlocking ? std::max(timeout, 1) : 0;
    return transportReadExactly(association->channel.get(), mode, association->artimStart, timeout, buffer, count,
                                bytesRead, idle);
}

uint32_t dulMaxReceivePdu(const DulAssociation* association) {
    return association ? association->maxReceivePdu : 0;
}

void dulStartArtim(DulAssociation* association) { association->artimStart = now(); }
void dulStopArtim(DulAssociation* association) { association->artimStart = 0; }

void dulCloseChannel(DulAssociation* association) {
    if (!association->channel) return;
    association->channel->close();
    association->channel.reset();
    association->pduHeaderState = 1;
}

Condition dulReadPduHead(DulAssociation* association, BlockMode mode, int timeoutSeconds) {
    if (association->pduHeaderState == 2) return EC_Normal;
    uint8_t bytes[kPduHeaderLength];
    PduHeader header;
    Condition cond = readPDUTCPHead(association, bytes, sizeof bytes, mode, timeoutSeconds, &header);
    if (cond.bad()) return cond;
    association->header = header;
    association->pduHeaderState = 2;
    return EC_Normal;
}

Condition dulReadPduBody(DulAssociation* association, uint8_t* buffer, size_t bufferSize, uint32_t* length) {
    *length = 0;
    if (association->pduHeaderState != 2) {
        Condition cond = dulReadPduHead(association, BlockMode::NonBlocking, -1);
        if (cond.bad()) return cond;
    }
    association->pduHeaderState = 1;
    uint32_t bodyLength = association->header.length;
    if (bufferSize < bodyLength) return DUL_IllegalPduLength;
    *length = bodyLength;
    // The header is in; a peer that then stalls may hold us for at most the
    // association's time-out between arrivals, not forever.
    return transportReadExactly(association->channel.get(), BlockMode::NonBlocking, 0, association->timeout, buffer,
                                bodyLength, nullptr, association->timeout);
}

Condition dulReadWholePdu(DulAssociation* association, std::unique_ptr<uint8_t[]>* pdu, size_t* totalLength) {
    *totalLength = 0;
    if (association->pduHeaderState != 2) {
        Condition cond = dulReadPduHead(association, BlockMode::NonBlocking, -1);
        if (cond.bad()) return cond;
    }
    const PduHeader header = association->header;
    if (header.length > kDulMaxAssociatePduLength) {
        association->pduHeaderState = 1;
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalPduLength, ConditionStatus::Error,
                              "DUL Illegal PDU Length %ld.  Max expected %ld", long(header.length),
                              long(kDulMaxAssociatePduLength));
    }
    size_t size = size_t(header.length) + kPduHeaderLength + kDulReceiveBufferSlack;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (!bytes) {
        association->pduHeaderState = 1;
        return EC_MemoryExhausted;
    }
    bytes[0] = header.type;
    bytes[1] = header.reserved;
    bytes[2] = uint8_t(header.length >> 24);
    bytes[3] = uint8_t(header.length >> 16);
    bytes[4] = uint8_t(header.length >> 8);
    bytes[5] = uint8_t(header.length);
    uint32_t bodyLength = 0;
    Condition cond = dulReadPduBody(association, bytes.get() + kPduHeaderLength, size - kPduHeaderLength, &bodyLength);
    if (cond.bad()) return cond;
    *pdu = std::move(bytes);
    *totalLength = kPduHeaderLength + bodyLength;
    return EC_Normal;
}

int dulEventFromHeadRead(const Condition& readResult, const DulAssociation* association, Condition* failure) {
    if (readResult == DUL_NetworkClosed) return kEvTransportClosed;
    if (readResult == DUL_ReadTimeout) return kEvArtimExpired;
    if (readResult.bad()) {
        *failure = readResult;
        return -1;
    }
    switch (association->header.type) {
        case kPduAssociateRq: return kEvAssociateRqPdu;
        case kPduAssociateAc: return kEvAssociateAcPdu;
        case kPduAssociateRj: return kEvAssociateRjPdu;
        case kPduPData: return kEvPDataPdu;
        case kPduReleaseRq: return kEvReleaseRqPdu;
        case kPduReleaseRp: return kEvReleaseRpPdu;
        case kPduAbort: return kEvAbortPdu;
        default: return kEvInvalidPdu;
    }
}

Condition dulTcpIoError(const char* routine, int error) {
    return makeConditionF(kModuleNet, NetCode::DUL_TcpIoError, ConditionStatus::Error,
                          "TCP I/O Error (%s) occurred in routine: %s", systemErrorText(error).c_str(), routine);
}

Condition dulWriteAll(DulAssociation* association, const uint8_t* bytes, size_t length, const char* routine) {
    if (!association->channel) return dulTcpIoError(routine, ENOTCONN);
    if (association->channel->write(bytes, length) == ssize_t(length)) return EC_Normal;
    return dulTcpIoError(routine, errno);
}

void dulKeepCopy(DulAssociation* association, const uint8_t* bytes, size_t length) {
    if (!association->keepAssociatePdu) return;
    association->keptPdu.reset(new uint8_t[length]);
    std::memcpy(association->keptPdu.get(), bytes, length);
    association->keptPduLength = length;
}

// --- Dispatch ----------------------------------------------------------------------

Condition DUL_Dispatch(DulNetwork* network, DulAssociation* association, int event, int state,
                       DulActionParameters* params) {
    if (event < 0 || event >= kDulEventCount)
        return makeConditionF(kModuleNet, NetCode::DUL_FsmError, ConditionStatus::Error,
                              "DUL Finite State Machine Error: Bad event, state %d event %d", state, event);
    if (state < 1 || state > kDulStateCount)
        return makeConditionF(kModuleNet, NetCode::DUL_FsmError, ConditionStatus::Error,
                              "DUL Finite State Machine Error: Bad state, state %d event %d", state, event);
    const DulStateEntry& entry = dulStateEntry(event, state);
    if (entry.action == kNoAction)
        return makeConditionF(kModuleNet, NetCode::DUL_FsmError, ConditionStatus::Error,
                              "DUL Finite State Machine Error: No action defined, state %d event %d", state, event);
    DulActionParameters none;
    return dulAction(entry.action)(network, association, entry.nextState, params ? params : &none);
}

// --- Acceptor operations ---------------------------------------------------------

Condition DUL_ReceiveAssociationRQ(DulNetwork* network, BlockMode mode, int timeoutSeconds,
                                   DulServiceParameters* params, DulAssociation** association,
                                   bool keepAssociatePdu) {
    Condition cond = dulCheckNetwork(network);
    if (cond.bad()) return cond;
    if ((network->modeBits & kDulModeAcceptor) == 0) return DUL_AcceptByRequestor;
    if (params == nullptr || association == nullptr) return DUL_NullKey;
    if (params->maxPdu < kDulMinMaxPdu || params->maxPdu > kDulMaxMaxPdu)
        return illegalMaxPdu("DUL_ReceiveAssociationRQ");

    DulAssociation* created = new (std::nothrow) DulAssociation(*network, std::string(), params->maxPdu);
    if (created == nullptr) return EC_MemoryExhausted;
    *association = created;
    if (keepAssociatePdu) created->keepAssociatePdu = true;
    clearServiceParameters(params);

    DulAcceptedConnection accepted;
    cond = dulAcceptConnection(network, mode, timeoutSeconds, params->useSecureLayer, &accepted);
    if (cond.bad()) return cond;
    created->channel = std::move(accepted.channel);
    if (!accepted.peerHostName.empty()) created->remoteHostName = accepted.peerHostName;
    params->callingPresentationAddress = accepted.callingAddress;

    DulActionParameters actionParams;
    actionParams.service = params;
    cond = DUL_Dispatch(network, created, kEvTransportIndication, network->initialState, &actionParams);
    if (cond.bad()) return cond;

    cond = readAndDispatch(network, created, BlockMode::NonBlocking, -1, &actionParams);
    if (cond == DUL_UnsupportedPeerProtocol) {
        // Protocol version not supported: rejected permanent by the ACSE.
        DulRejectParameters reject;
        reject.result = 1;
        reject.source = 2;
        reject.reason = 2;
        actionParams.reject = &reject;
        DUL_Dispatch(network, created, kEvAssociateResponseReject, created->state, &actionParams);
    }
    return cond;
}

Condition DUL_SendAssociationAC(DulAssociation* association, DulServiceParameters* params, bool keepAssociatePdu) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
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
    if (reject->reason != 1 && reject->reason != 2 && reject->reason != 3 && reject->reason != 7)
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalRejectReason, ConditionStatus::Error,
                              "DUL Illegal reason for rejecting Association: %x", unsigned(reject->reason));
    if (reject->result != 1 && reject->result != 2)
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalRejectResult, ConditionStatus::Error,
                              "DUL Illegal result for rejecting Association: %x", unsigned(reject->result));
    if (keepAssociatePdu) association->keepAssociatePdu = true;
    DulRejectParameters sent = *reject;
    sent.source = 1;  // the service user rejects, whatever the caller said
    DulActionParameters actionParams;
    actionParams.reject = &sent;
    return DUL_Dispatch(nullptr, association, kEvAssociateResponseReject, association->state, &actionParams);
}

Condition DUL_SendReleaseRP(DulAssociation* association) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    return DUL_Dispatch(nullptr, association, kEvReleaseResponse, association->state, nullptr);
}

Condition DUL_SendAbort(DulAssociation* association) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    cond = DUL_Dispatch(nullptr, association, kEvAbortRequest, association->state, nullptr);
    if (cond.bad()) return cond;
    // Wait for the peer's reaction; every read is bounded by the running
    // ARTIM timer, so this ends within the association's time-out.
    for (;;) {
        Condition read = dulReadPduHead(association, BlockMode::NonBlocking, -1);
        Condition failure = EC_Normal;
        int event = dulEventFromHeadRead(read, association, &failure);
        if (event < 0) return failure;
        cond = DUL_Dispatch(nullptr, association, event, association->state, nullptr);
        if (cond.good()) return cond;
        // A failed action that left the PDU unread (a write to a dead peer)
        // would see the same PDU again: stop instead of spinning.
        if (association->pduHeaderState == 2) return cond;
    }
}

Condition DUL_ReceivePData(DulAssociation* association, BlockMode mode, int timeoutSeconds) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    Condition read = dulReadPduHead(association, mode, timeoutSeconds);
    if (read == DUL_ReadTimeout && mode == BlockMode::NonBlocking) return read;
    Condition failure = EC_Normal;
    int event = dulEventFromHeadRead(read, association, &failure);
    if (event < 0) return failure;
    return DUL_Dispatch(nullptr, association, event, association->state, nullptr);
}

Condition DUL_SendPData(DulAssociation* association, const DulPdvList* pdvs) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    if (pdvs == nullptr) return DUL_NullKey;
    DulActionParameters actionParams;
    actionParams.pdvs = pdvs;
    return DUL_Dispatch(nullptr, association, kEvPDataRequest, association->state, &actionParams);
}

Condition DUL_CloseAssociation(DulAssociation** association) {
    if (association == nullptr || *association == nullptr) return EC_Normal;
    dulCloseChannel(*association);
    delete *association;
    *association = nullptr;
    return EC_Normal;
}

void DUL_KeepAssociatePDU(DulAssociation* association) {
    if (dulCheckAssociation(association).good()) association->keepAssociatePdu = true;
}

void DUL_TakeAssociatePDU(DulAssociation* association, std::unique_ptr<uint8_t[]>* bytes, size_t* length) {
    if (bytes) bytes->reset();
    if (length) *length = 0;
    if (dulCheckAssociation(association).bad()) return;
    if (bytes) *bytes = std::move(association->keptPdu);
    if (length) *length = association->keptPduLength;
    association->keptPdu.reset();
    association->keptPduLength = 0;
    association->keepAssociatePdu = false;
}

bool DUL_IsDataWaiting(DulAssociation* association, int seconds) {
    if (association == nullptr || !association->channel) return false;
    return association->channel->waitForData(seconds);
}

// --- Requestor operations --------------------------------------------------------

Condition DUL_RequestAssociation(DulNetwork* network, DulServiceParameters* params, DulAssociation** association) {
    Condition cond = dulCheckNetwork(network);
    if (cond.bad()) return cond;
    if ((network->modeBits & kDulModeRequestor) == 0) return DUL_RequestByAcceptor;
    if (params == nullptr || association == nullptr) return DUL_NullKey;
    if (params->maxPdu < kDulMinMaxPdu || params->maxPdu > kDulMaxMaxPdu)
        return illegalMaxPdu("DUL_RequestAssociation");

    DulAssociation* created =
        new (std::nothrow) DulAssociation(*network, params->calledPresentationAddress, params->maxPdu);
    if (created == nullptr) return EC_MemoryExhausted;
    // This side requests, whatever else the network may do: a release
    // collision must find the two ends in different roles.
    created->modeBits = kDulModeRequestor;
    *association = created;
    params->rejectResult = params->rejectSource = params->rejectReason = 0;
    params->acceptedPresentationContexts.reset();
    params->acceptedExtendedNegotiation.reset();

    DulActionParameters actionParams;
    actionParams.service = params;
    cond = DUL_Dispatch(network, created, kEvAssociateRequestLocal, created->state, &actionParams);
    if (cond.bad()) return cond;
    cond = DUL_Dispatch(network, created, kEvTransportConnectConfirm, created->state, &actionParams);
    if (cond.bad()) return cond;
    Condition read = dulReadPduHead(created, BlockMode::NonBlocking, -1);
    if (read == DUL_ReadTimeout) return read;  // no answer: the caller aborts
    Condition failure = EC_Normal;
    int event = dulEventFromHeadRead(read, created, &failure);
    if (event < 0) return failure;
    return DUL_Dispatch(network, created, event, created->state, &actionParams);
}

Condition DUL_ReleaseAssociation(DulAssociation* association) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    cond = DUL_Dispatch(nullptr, association, kEvReleaseRequest, association->state, nullptr);
    if (cond.bad()) return cond;
    const long start = now();
    for (;;) {
        long left = long(association->timeout) - (now() - start);
        if (left <= 0) return DUL_ReadTimeout;  // a peer that floods us gets no longer
        cond = readAndDispatch(nullptr, association, BlockMode::NonBlocking, int(left), nullptr);
        if (cond == DUL_PDataPduArrived) {
            // Data the peer sent before it saw our request: drop it.
            uint32_t length = 0;
            cond = dulReadPduBody(association, association->receiveBuffer.get(), association->receiveBufferSize,
                                  &length);
            if (cond.bad()) return cond;
            continue;
        }
        if (cond == DUL_PeerRequestedRelease) {
            // Release collision. The requestor answers first (9 -> 11) and
            // then awaits the peer's answer; the acceptor side (10) awaits
            // the answer first and replies afterwards (12 -> 13).
            if (association->state == 9) {
                cond = DUL_Dispatch(nullptr, association, kEvReleaseResponse, 9, nullptr);
                if (cond.bad()) return cond;
            }
            continue;
        }
        if (cond.bad()) return cond;
        if (association->state == 12)
            return DUL_Dispatch(nullptr, association, kEvReleaseResponse, 12, nullptr);
        return cond;  // state 1: released and closed
    }
}
