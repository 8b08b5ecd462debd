// Association control over the upper layer: the endpoint, waiting for and
// answering association requests, the requestor side, and the end of an
// association.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#include <utility>

#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "net/asc_association.h"
#include "net/dul_association.h"

namespace {

const char* networkModeText(NetworkRole role) {
    switch (role) {
    case NetworkRole::Acceptor: return "AE ACCEPTOR";
    case NetworkRole::Requestor: return "AE REQUESTOR";
    case NetworkRole::AcceptorRequestor: return "AE BOTH";
    }
    return "unknown";
}

// Hands the kept associate PDU to the caller when both outputs are given.
void handOverPdu(DulAssociation* dul, std::unique_ptr<uint8_t[]>* pduCopy, size_t* pduLength) {
    // A receive can fail before there is an upper-layer handle, so dul may still be null here.
    // Checking it lets callers run this before they look at the condition.
    if (pduCopy != nullptr && pduLength != nullptr && dul != nullptr) DUL_TakeAssociatePDU(dul, pduCopy, pduLength);
}

// Must stay the same test as the one on the outputs in handOverPdu, so that the upper layer is
// asked to keep a PDU only when somebody will take it.
bool wantsPduCopy(std::unique_ptr<uint8_t[]>* pduCopy, size_t* pduLength) {
    return pduCopy != nullptr && pduLength != nullptr;
}

// Needs params->theirMaxPDUReceiveSize, so it runs only once the peer's maximum is known: after an
// acceptance has been sent or an answer received. On failure the length goes back to 0, so that it
// never describes a buffer that is not there.
Condition allocateSendBuffer(Association* association) {
    association->sendPDVLength = ASC_sendPDVLengthFor(association->params->theirMaxPDUReceiveSize);
    association->sendPDVBuffer.reset(new (std::nothrow) uint8_t[association->sendPDVLength]);
    if (!association->sendPDVBuffer) {
        association->sendPDVLength = 0;
        return EC_MemoryExhausted;
    }
    return EC_Normal;
}

// Says nothing about association->params; a caller that also needs the parameters tests them
// itself, as ASC_sendAssociationAC does.
bool hasUpperLayer(const Association* association) {
    return association != nullptr && association->dulAssociation != nullptr;
}

}  // namespace

// Destructors have nobody to tell; both closes fail only on a null handle.
NetworkEndpoint::~NetworkEndpoint() {
    if (network != nullptr) (void)DUL_CloseNetwork(&network);
}

Association::~Association() {
    if (dulAssociation != nullptr) (void)DUL_CloseAssociation(&dulAssociation);
}

// On success the caller owns *endpoint and ends it with ASC_closeNetwork. On failure *endpoint is
// null, and a network that was already opened is closed again.
Condition ASC_openNetwork(NetworkRole role, int port, int timeoutSeconds, NetworkEndpoint** endpoint) {
    if (endpoint == nullptr) return ASC_NullKey;
    *endpoint = nullptr;
    DulNetwork* network = nullptr;
    Condition cond = DUL_OpenNetwork(networkModeText(role), port, timeoutSeconds, 2, &network);
    if (cond.bad()) return cond;
    // The network is still held by a bare pointer here. A throwing new would leave without closing
    // it, hence nothrow and the explicit close below.
    NetworkEndpoint* created = new (std::nothrow) NetworkEndpoint;
    if (created == nullptr) {
        (void)DUL_CloseNetwork(&network);  // the lack of memory is what is reported
        return EC_MemoryExhausted;
    }
    created->role = role;
    created->acceptorPort = port;
    created->network = network;
    *endpoint = created;
    return EC_Normal;
}

// The layer is taken by value, so it is gone for the caller whatever the result; on the early
// return it is destroyed with the parameter.
Condition ASC_setTransportLayer(NetworkEndpoint* endpoint, std::unique_ptr<DcmTransportLayer> layer) {
    if (endpoint == nullptr || endpoint->network == nullptr) return ASC_NullKey;
    return DUL_SetTransportLayer(endpoint->network, std::move(layer));
}

// A null endpoint counts as already closed. The endpoint is deleted only after its network has
// closed well; otherwise the caller keeps the pointer together with the condition.
Condition ASC_closeNetwork(NetworkEndpoint** endpoint) {
    if (endpoint == nullptr || *endpoint == nullptr || (*endpoint)->network == nullptr) return EC_Normal;
    Condition cond = DUL_CloseNetwork(&(*endpoint)->network);
    if (cond.good()) {
        delete *endpoint;
        *endpoint = nullptr;
    }
    return cond;
}

// Asks the listening socket instead of returning acceptorPort, which holds the number as it was
// passed in and would still read 0 if 0 was asked for. Gives -1 without a network.
int ASC_acceptorPort(NetworkEndpoint* endpoint) {
    if (endpoint == nullptr || endpoint->network == nullptr) return -1;
    return socketLocalPort(DUL_ListenSocket(endpoint->network));
}

// Only looks: the connection stays queued until ASC_awaitAssociation or ASC_acceptConnection takes
// it. A timeout and a failed wait both give false, since only a result of 1 counts.
bool ASC_isAssociationWaiting(NetworkEndpoint* endpoint, int seconds) {
    if (endpoint == nullptr || endpoint->network == nullptr) return false;
    SocketHandle listen = DUL_ListenSocket(endpoint->network);
    if (listen == kInvalidSocket) return false;
    return socketWaitReadable(listen, seconds) == 1;
}

namespace {

// A new association with fresh parameters, stored in *association.
Condition createAcceptorAssociation(Association** association, int32_t maxReceivePDUSize, bool useSecureLayer,
                                    AssociationParameters** createdParams) {
    // Both outputs are written only on success. *createdParams is a borrowed pointer, as the
    // association owns the parameters from the reset() below on; it must not be freed separately.
    AssociationParameters* params = nullptr;
    Condition cond = ASC_createAssociationParameters(&params, maxReceivePDUSize);
    if (cond.bad()) return cond;
    // Has to be set before the request is received, because the receiving call gets these
    // dulParams.
    params->dulParams.useSecureLayer = useSecureLayer;
    Association* created = new (std::nothrow) Association;
    if (created == nullptr) {
        (void)ASC_freeAssociationParameters(&params);  // the lack of memory is what is reported
        return EC_MemoryExhausted;
    }
    created->params.reset(params);
    *association = created;
    *createdParams = params;
    return EC_Normal;
}

// What the association learns from a request received in good order.
void takeRequest(Association* created, AssociationParameters* params) {
    // Each requested context starts as merely proposed, whatever result it came with, until the
    // acceptor decides on it.
    if (params->dulParams.requestedPresentationContexts) {
        for (DulPresentationContext& context : *params->dulParams.requestedPresentationContexts)
            context.result = kContextProposed;
    }
    // The peer chooses these texts, so they are cut to the maximum length; a shorter one is kept
    // whole.
    params->theirImplementationClassUid = params->dulParams.callingImplementationClassUid.substr(0, kDulMaxUidLength);
    params->theirImplementationVersionName =
        params->dulParams.callingImplementationVersionName.substr(0, kDulMaxVersionNameLength);
    // A maximum too big for int32_t ends up negative on the usual platforms, for instance
    // 0xFFFFFFFF as -1. ASC_sendPDVLengthFor takes anything below 1 as "no usable limit" and falls
    // back to our own maximum.
    params->theirMaxPDUReceiveSize = int32_t(params->dulParams.peerMaxPdu);
    // No send buffer yet: ASC_sendAssociationAC allocates it once the request has been accepted.
    created->sendPDVLength = 0;
    created->sendPDVBuffer.reset();
}

}  // namespace

// Accepts a connection and reads its request in one call. If the receive fails, *association stays
// set to the partly filled association, so the caller must free it with ASC_freeAssociation on a
// bad condition too. It is null only when creating it failed.
Condition ASC_awaitAssociation(NetworkEndpoint* endpoint, Association** association, int32_t maxReceivePDUSize,
                               std::unique_ptr<uint8_t[]>* pduCopy, size_t* pduLength, bool useSecureLayer,
                               BlockMode blockMode, int timeoutSeconds) {
    if (endpoint == nullptr || association == nullptr) return ASC_NullKey;
    *association = nullptr;
    AssociationParameters* params = nullptr;
    Condition cond = createAcceptorAssociation(association, maxReceivePDUSize, useSecureLayer, &params);
    if (cond.bad()) return cond;
    Association* created = *association;

    cond = DUL_ReceiveAssociationRQ(endpoint->network, blockMode, timeoutSeconds, &params->dulParams,
                                    &created->dulAssociation, wantsPduCopy(pduCopy, pduLength));
    // Comes before the condition check, so that the caller can also get the PDU of a request that
    // was turned down.
    handOverPdu(created->dulAssociation, pduCopy, pduLength);
    if (cond.bad()) return cond;
    takeRequest(created, params);
    return EC_Normal;
}

// First half of what ASC_awaitAssociation does in one call: it takes the connection but does not
// read the request. ASC_receiveAssociation continues from the filled-in incoming, which may happen
// elsewhere while this endpoint accepts again.
Condition ASC_acceptConnection(NetworkEndpoint* endpoint, DulIncomingConnection* incoming) {
    if (endpoint == nullptr || incoming == nullptr) return ASC_NullKey;
    return dulAcceptSocket(endpoint->network, BlockMode::Blocking, 0, incoming);
}

// Second half after ASC_acceptConnection. As with ASC_awaitAssociation, a failed receive leaves
// *association set and the caller has to free it. *timedOut is reset before the argument checks,
// so it is valid after every return.
Condition ASC_receiveAssociation(NetworkEndpoint* endpoint, DulIncomingConnection* incoming,
                                 Association** association, int32_t maxReceivePDUSize, int requestTimeoutSeconds,
                                 bool useSecureLayer, bool* timedOut) {
    if (timedOut != nullptr) *timedOut = false;
    if (endpoint == nullptr || association == nullptr || incoming == nullptr) return ASC_NullKey;
    *association = nullptr;
    AssociationParameters* params = nullptr;
    Condition cond = createAcceptorAssociation(association, maxReceivePDUSize, useSecureLayer, &params);
    if (cond.bad()) return cond;
    Association* created = *association;
    // The time runs from the accept, not from this call, so waiting in between uses it up:
    // accepted at 50000 ms with a limit of 30 s gives 80000. Without a positive limit the deadline
    // is 0. The cast keeps the product out of int, which would overflow from 2147484 seconds on.
    const long long deadline =
        requestTimeoutSeconds > 0 ? incoming->acceptedAtMs + (long long)requestTimeoutSeconds * 1000 : 0;
    cond = DUL_ReceiveAssociationRQOn(endpoint->network, incoming, deadline, &params->dulParams,
                                      &created->dulAssociation, false, timedOut);
    if (cond.bad()) return cond;
    takeRequest(created, params);
    return EC_Normal;
}

// The state alone is not enough, since an answer also needs a channel to travel on.
bool ASC_requestReceived(Association* association) {
    // State 3: the request is in and awaits our answer.
    return hasUpperLayer(association) && association->dulAssociation->state == 3 &&
           association->dulAssociation->channel != nullptr;
}

// The two values treat "not positive" differently: a PDU timeout of 0 or less is stored as 0,
// while an ARTIM value of 0 or less leaves the current one in place.
void ASC_setTimeouts(Association* association, int pduTimeoutSeconds, int artimSeconds) {
    if (!hasUpperLayer(association)) return;
    DulAssociation* dul = association->dulAssociation;
    dul->pduTimeout = pduTimeoutSeconds > 0 ? pduTimeoutSeconds : 0;
    // A deadline worked out under the earlier timeout must not carry over to the new one.
    dul->pduDeadline = 0;
    if (artimSeconds > 0) dul->artimTimeout = artimSeconds;
}

// Turns the peer's maximum into the PDV length to send by making it even and taking off 12. With
// our own maximum above these values, 16384 gives 16372 and 25 gives 24, then 12, the smallest
// length kept. A peer maximum of 20 leaves 8, which is replaced by the default.
uint32_t ASC_sendPDVLengthFor(int32_t theirMaxPDUReceiveSize) {
    long b = theirMaxPDUReceiveSize;
    // Zero and negative values mean the peer set no usable limit, and larger ones are held to what
    // we are willing to send.
    if (b < 1 || b > long(kAscMaxSendPdu)) b = kAscMaxSendPdu;
    // Rounding down comes before the subtraction; as 12 is even, the length stays even, as DICOM
    // wants its fragments.
    if (b % 2 == 1) {
        errorLine("ASSOC: Warning: PDV send length " + std::to_string(b) + " is odd (using " + std::to_string(b - 1) +
             ")");
        b -= 1;
    }
    long length = b - 12;
    if (length < 1) {
        errorLine("ASSOC: Warning: PDV send length " + std::to_string(length) + " (using default)");
        length = kAscDefaultSendPdvLength;
    }
    // Catches 1 to 11; the check above has dealt with anything lower. The default may then exceed
    // what the peer takes in one PDU, which is why the warning speaks of splitting.
    if (length < 12) {
        errorLine("ASSOC: Warning: PDV send length too small, using DUL to split larger PDVs.");
        length = kAscDefaultSendPdvLength;
    }
    return uint32_t(length);
}

// Accepts the request held in the parameters. The buffer is allocated after the answer has gone
// out, so EC_MemoryExhausted can come back for an association the requestor already sees as
// accepted.
Condition ASC_sendAssociationAC(Association* association, std::unique_ptr<uint8_t[]>* pduCopy, size_t* pduLength) {
    if (!hasUpperLayer(association) || !association->params) return ASC_NullKey;
    AssociationParameters& params = *association->params;
    // The acceptor is the called side, so our identity goes into the called fields;
    // ASC_requestAssociation fills the calling ones instead.
    params.dulParams.maxPdu = uint32_t(params.ourMaxPDUReceiveSize);
    params.dulParams.calledImplementationClassUid = params.ourImplementationClassUid;
    params.dulParams.calledImplementationVersionName = params.ourImplementationVersionName;

    Condition cond = DUL_SendAssociationAC(association->dulAssociation, &params.dulParams,
                                           wantsPduCopy(pduCopy, pduLength));
    handOverPdu(association->dulAssociation, pduCopy, pduLength);
    if (cond.good()) {
        Condition buffer = allocateSendBuffer(association);
        if (buffer.bad()) return buffer;
    }
    return cond;
}

Condition ASC_sendAssociationRJ(Association* association, const AscRejectParameters* reject,
                                std::unique_ptr<uint8_t[]>* pduCopy, size_t* pduLength) {
    if (!hasUpperLayer(association) || reject == nullptr) return ASC_NullKey;
    DulRejectParameters dulReject;
    dulReject.result = uint8_t(reject->result & 0xff);
    // The table rows carry the source in the reason's high byte.
    dulReject.source = uint8_t((reject->reason >> 8) & 0xff);
    // A table reason of 0x0201 is thus sent as source 2 and reason 1.
    dulReject.reason = uint8_t(reject->reason & 0xff);
    Condition cond = DUL_SendAssociationRJ(association->dulAssociation, &dulReject, wantsPduCopy(pduCopy, pduLength));
    handOverPdu(association->dulAssociation, pduCopy, pduLength);
    return cond;
}

// Takes over params as soon as both pointers are non-null, also when it then fails: they are freed
// on lack of memory and otherwise belong to *association. When the request fails, *association
// stays set, so the caller frees it with ASC_freeAssociation.
Condition ASC_requestAssociation(NetworkEndpoint* endpoint, AssociationParameters* params,
                                 Association** association) {
    if (association == nullptr || params == nullptr) return ASC_NullKey;
    *association = nullptr;
    Association* created = new (std::nothrow) Association;
    if (created == nullptr) {
        (void)ASC_freeAssociationParameters(&params);  // the lack of memory is what is reported
        return EC_MemoryExhausted;
    }
    created->params.reset(params);
    *association = created;
    // Checked only now, after the association has taken the parameters, so that ownership is the
    // same for this failure as for a failed request.
    if (endpoint == nullptr) return ASC_NullKey;

    DulServiceParameters& dul = params->dulParams;
    dul.maxPdu = uint32_t(params->ourMaxPDUReceiveSize);
    dul.callingImplementationClassUid = params->ourImplementationClassUid;
    dul.callingImplementationVersionName = params->ourImplementationVersionName;
    Condition cond = DUL_RequestAssociation(endpoint->network, &dul, &created->dulAssociation);
    if (cond.bad()) return cond;

    params->theirImplementationClassUid = dul.calledImplementationClassUid.substr(0, kDulMaxUidLength);
    params->theirImplementationVersionName = dul.calledImplementationVersionName.substr(0, kDulMaxVersionNameLength);
    params->theirMaxPDUReceiveSize = int32_t(dul.peerMaxPdu);
    // The requested list is what the message layer searches; give it the
    // acceptor's answers.
    if (dul.requestedPresentationContexts) {
        for (DulPresentationContext& requested : *dul.requestedPresentationContexts) {
            // Stands for contexts the acceptor did not answer. With 1, 3 and 5 requested and
            // answers for 1 and 5 only, context 3 keeps this result.
            requested.result = kContextNoReason;
            if (!dul.acceptedPresentationContexts) continue;
            for (const DulPresentationContext& answer : *dul.acceptedPresentationContexts) {
                if (answer.presentationContextId != requested.presentationContextId) continue;
                requested.result = answer.result;
                requested.acceptedTransferSyntax = answer.acceptedTransferSyntax;
                requested.acceptedRole = answer.acceptedRole;
                break;
            }
        }
    }
    // Relies on theirMaxPDUReceiveSize set above. A failure here is returned although the
    // association is already established.
    return allocateSendBuffer(created);
}

// Only does the release exchange; dulAssociation stays set and still has to be closed, by
// ASC_closeAssociation or ASC_freeAssociation.
Condition ASC_releaseAssociation(Association* association) {
    if (!hasUpperLayer(association)) return ASC_NullKey;
    return DUL_ReleaseAssociation(association->dulAssociation);
}

Condition ASC_sendReleaseRP(Association* association) {
    if (!hasUpperLayer(association)) return ASC_NullKey;
    return DUL_SendReleaseRP(association->dulAssociation);
}

Condition ASC_sendAbort(Association* association) {
    if (!hasUpperLayer(association)) return ASC_NullKey;
    return DUL_SendAbort(association->dulAssociation);
}

Condition ASC_sendAbortAndLeave(Association* association) {
    if (!hasUpperLayer(association)) return ASC_NullKey;
    return DUL_SendAbort(association->dulAssociation, false);
}

// For the acceptor's end of an association; it may block for waitSeconds before closing. Having no
// upper layer counts as closed.
Condition ASC_closeSCPAssociation(Association* association, int waitSeconds) {
    if (!hasUpperLayer(association)) return EC_Normal;
    // Give the requestor the chance to close first; the outcome does not matter.
    DUL_IsDataWaiting(association->dulAssociation, waitSeconds);
    return DUL_CloseAssociation(&association->dulAssociation);
}

// Closes the upper layer only. The parameters stay readable until ASC_freeAssociation.
Condition ASC_closeAssociation(Association* association) {
    if (!hasUpperLayer(association)) return EC_Normal;
    return DUL_CloseAssociation(&association->dulAssociation);
}

// Ends an association in whatever state it is, also one left behind by a failed receive or
// request. *association becomes null even when a bad condition is returned, so there is nothing to
// call again.
Condition ASC_freeAssociation(Association** association) {
    if (association == nullptr || *association == nullptr) return EC_Normal;
    Association* doomed = *association;
    Condition cond = EC_Normal;
    // Closing a non-null handle always succeeds.
    if (doomed->dulAssociation != nullptr) (void)DUL_CloseAssociation(&doomed->dulAssociation);
    if (doomed->params) {
        // Released from the unique_ptr first, as ASC_freeAssociationParameters deletes them and
        // the destructor would otherwise do so again.
        AssociationParameters* params = doomed->params.release();
        cond = ASC_freeAssociationParameters(&params);
    }
    delete doomed;
    *association = nullptr;
    return cond;
}

// Without an upper layer the answer is false at once, with no waiting, so a polling loop cannot
// count on this call to pause it.
bool ASC_isDataWaiting(Association* association, int seconds) {
    if (!hasUpperLayer(association)) return false;
    return DUL_IsDataWaiting(association->dulAssociation, seconds);
}

void ASC_printConnectionParameters(Association* association, std::ostream& stream) {
    if (!hasUpperLayer(association) || !association->dulAssociation->channel) return;
    association->dulAssociation->channel->printConnectionParameters(stream);
}

// An empty string means the address is not known: no channel, a socket that is no longer
// connected, or a peer that is not on IPv4.
std::string ASC_peerIpAddress(const Association* association) {
    if (association == nullptr || association->dulAssociation == nullptr || !association->dulAssociation->channel)
        return "";
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(association->dulAssociation->channel->socket(), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.sin_family != AF_INET)
        return "";
    Ipv4Address address;
    // sin_addr is in network byte order, so a plain copy puts the first number of the dotted text
    // into bytes[0].
    std::memcpy(address.bytes, &peer.sin_addr, 4);
    return dottedAddressText(address);
}
