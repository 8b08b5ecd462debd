// The requestor side: requesting an association and releasing it.
#include <ctime>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"
#include "net/dul_actions.h"
#include "net/dul_state_table.h"

namespace {

long now() { return long(std::time(nullptr)); }

}  // namespace

Condition DUL_RequestAssociation(DulNetwork* network, DulServiceParameters* params, DulAssociation** association) {
    Condition cond = dulCheckNetwork(network);
    if (cond.bad()) return cond;
    if ((network->modeBits & kDulModeRequestor) == 0) return DUL_RequestByAcceptor;
    if (params == nullptr || association == nullptr) return DUL_NullKey;
    if (params->maxPdu < kDulMinMaxPdu || params->maxPdu > kDulMaxMaxPdu)
        return dulIllegalMaxPdu("DUL_RequestAssociation");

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
    // The answer must come whole within the time-out: a peer trickling its
    // A-ASSOCIATE-AC gets no more time than one that never answers.
    if (network->timeout > 0) created->pduDeadline = monotonicMilliseconds() + (long long)network->timeout * 1000;
    // No answer in time: the caller aborts.
    cond = dulReadAndDispatch(network, created, BlockMode::NonBlocking, -1, &actionParams, DulReadTimeout::Return);
    created->pduDeadline = 0;
    return cond;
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
        cond = dulReadAndDispatch(nullptr, association, BlockMode::NonBlocking, int(left), nullptr);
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
