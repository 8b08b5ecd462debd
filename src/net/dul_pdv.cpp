// P-DATA-TF in both directions: indexing the PDVs of a received PDU, the
// PDV cursor, and splitting outgoing PDVs into PDUs that fit the peer.
#include <cerrno>

#include "foundation/condition_codes.h"
#include "net/dul_actions.h"

namespace {

// Without a limit from the peer, pieces stay within the largest PDU we
// ever announce ourselves.
constexpr uint32_t kUnlimitedFragment = kDulMaxMaxPdu - kDataPduHeadLength;

}  // namespace

Condition dulIndexPdvs(DulAssociation* association) {
    association->pdvIndex = -1;
    association->pdvCount = 0;
    uint32_t length = 0;
    uint8_t* body = association->receiveBuffer.get();
    Condition cond = dulReadPduBody(association, body, association->receiveBufferSize, &length);
    if (cond.bad()) return cond;
    uint32_t count = 0;
    cond = countPDataPdvs(body, length, &count);
    if (cond.bad()) return cond;
    association->pdvCount = count;
    association->pdvIndex = 0;
    association->pdvPosition = 0;
    decodePdvItem(body, &association->currentPdv);
    return DUL_PDataPduArrived;
}

Condition DUL_TakeNextPDV(DulAssociation* association, DulPdv* pdv) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    if (association->pdvIndex == -1) return DUL_NoPdvs;
    if (pdv) *pdv = association->currentPdv;
    association->pdvIndex++;
    if (uint32_t(association->pdvIndex) < association->pdvCount) {
        // countPDataPdvs checked that every item lies inside the body.
        association->pdvPosition += size_t(association->currentPdv.fragmentLength) + 6;
        decodePdvItem(association->receiveBuffer.get() + association->pdvPosition, &association->currentPdv);
    } else {
        association->pdvIndex = -1;
    }
    return EC_Normal;
}

Condition dulLargestFragment(uint32_t peerMaxPdu, uint32_t* largest) {
    if (peerMaxPdu == 0) {
        *largest = kUnlimitedFragment;
        return EC_Normal;
    }
    if (peerMaxPdu <= kDataPduHeadLength)
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalPduLength, ConditionStatus::Error,
                              "DUL Cannot send P-DATA PDU because receiver's max PDU size of %lu is illegal "
                              "(must be > 12)",
                              (unsigned long)peerMaxPdu);
    *largest = peerMaxPdu - uint32_t(kDataPduHeadLength);
    return EC_Normal;
}

Condition dulSendPdvList(DulAssociation* association, const DulPdvList* pdvs) {
    if (pdvs == nullptr) return DUL_NullKey;
    uint32_t largest = 0;
    Condition cond = dulLargestFragment(association->peerMaxPdu, &largest);
    if (cond.bad()) return cond;
    // Heads and fragments go out in gathered writes of up to kBatch PDUs,
    // straight from the caller's bytes: few calls, no copies.
    constexpr size_t kBatch = 32;
    uint8_t heads[kBatch][kDataPduHeadLength];
    SendPart parts[2 * kBatch];
    size_t batched = 0;
    auto flush = [&]() -> Condition {
        if (batched == 0) return EC_Normal;
        if (!association->channel) return dulTcpIoError("writeDataPDU", ENOTCONN);
        ssize_t expected = 0;
        for (size_t i = 0; i < 2 * batched; ++i) expected += ssize_t(parts[i].size);
        ssize_t written = association->channel->writeParts(parts, 2 * batched);
        batched = 0;
        return written == expected ? EC_Normal : dulTcpIoError("writeDataPDU", errno);
    };
    for (uint32_t i = 0; i < pdvs->count; ++i) {
        const DulPdv& pdv = pdvs->pdvs[i];
        uint32_t remaining = pdv.fragmentLength;
        const uint8_t* position = pdv.data;
        // Every PDV goes out as at least one PDU, an empty one included.
        do {
            uint32_t piece = remaining < largest ? remaining : largest;
            bool last = piece == remaining && pdv.lastPdv;
            DataPduHead head =
                constructDataPDUHead(position, piece, pdv.presentationContextId, pdv.pdvType, last);
            size_t headLength = 0;
            cond = streamDataPDUHead(head, heads[batched], kDataPduHeadLength, &headLength);
            if (cond.bad()) return cond;
            parts[2 * batched] = {heads[batched], headLength};
            parts[2 * batched + 1] = {position, piece};
            if (++batched == kBatch) {
                cond = flush();
                if (cond.bad()) return cond;
            }
            remaining -= piece;
            position += piece;
        } while (remaining > 0);
    }
    return flush();
}
