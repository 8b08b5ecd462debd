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

// Reads the body of a P-DATA PDU into the receive buffer and sets up the cursor that
// DUL_TakeNextPDV walks. The cursor is invalidated first and set again only after countPDataPdvs
// has accepted the whole body, so a failed read or an ill-formed PDU leaves DUL_NoPdvs for the
// next take. Success is reported as DUL_PDataPduArrived, not EC_Normal.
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
    // An empty body has already been refused by the count, so a first item exists here.
    decodePdvItem(body, &association->currentPdv);
    return DUL_PDataPduArrived;
}

// Works one PDV ahead: currentPdv already holds the PDV to hand out, and the call then decodes its
// successor. A null pdv skips one PDV.
Condition DUL_TakeNextPDV(DulAssociation* association, DulPdv* pdv) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    if (association->pdvIndex == -1) return DUL_NoPdvs;
    if (pdv) *pdv = association->currentPdv;
    association->pdvIndex++;
    if (uint32_t(association->pdvIndex) < association->pdvCount) {
        // countPDataPdvs checked that every item lies inside the body.
        association->pdvPosition += size_t(association->currentPdv.fragmentLength) + 6;
        // A 100-byte fragment at offset 0 puts the next item at 106: four length bytes, the
        // context ID and the control header precede the data. The position must move before this
        // decode overwrites currentPdv, whose length it uses.
        decodePdvItem(association->receiveBuffer.get() + association->pdvPosition, &association->currentPdv);
    } else {
        association->pdvIndex = -1;
    }
    return EC_Normal;
}

// Gives the most fragment bytes one PDU may carry. A peer maximum of 16384 leaves 16372 after the
// 12 head bytes; 0, meaning no limit, gives 131060.
Condition dulLargestFragment(uint32_t peerMaxPdu, uint32_t* largest) {
    if (peerMaxPdu == 0) {
        *largest = kUnlimitedFragment;
        return EC_Normal;
    }
    // At exactly 12 the pieces would be empty and the splitting loops would never advance; below
    // 12 the unsigned subtraction would wrap.
    if (peerMaxPdu <= kDataPduHeadLength)
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalPduLength, ConditionStatus::Error,
                              "DUL Cannot send P-DATA PDU because receiver's max PDU size of %lu is illegal "
                              "(must be > 12)",
                              (unsigned long)peerMaxPdu);
    *largest = peerMaxPdu - uint32_t(kDataPduHeadLength);
    return EC_Normal;
}

namespace {

void putBigEndian32(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

// Writes all held PDUs in one call. The buffer is emptied whether or not the write succeeds, so a
// failed batch is not sent again, and openPdu is reset because it is an offset into that buffer.
Condition writeHeldSends(DulAssociation* association) {
    std::vector<uint8_t>& held = association->heldSends;
    association->openPdu = size_t(-1);
    if (held.empty()) return EC_Normal;
    if (!association->channel) {
        held.clear();
        return dulTcpIoError("writeDataPDU", ENOTCONN);
    }
    const SendPart part{held.data(), held.size()};
    const ssize_t written = association->channel->writeParts(&part, 1);
    const bool whole = written == ssize_t(held.size());
    held.clear();
    return whole ? EC_Normal : dulTcpIoError("writeDataPDU", errno);
}

// The batched form of dulSendPdvList: every piece becomes a PDV item of
// the open PDU while that stays within the peer's maximum (counting the
// PDU header, as a single piece does), else of a new one.
Condition holdPdvList(DulAssociation* association, const DulPdvList* pdvs, uint32_t largest) {
    constexpr size_t kPduHead = 6, kItemHead = 6;
    const size_t limit = association->peerMaxPdu == 0 ? kDulMaxMaxPdu : association->peerMaxPdu;
    std::vector<uint8_t>& held = association->heldSends;
    for (uint32_t i = 0; i < pdvs->count; ++i) {
        const DulPdv& pdv = pdvs->pdvs[i];
        uint32_t remaining = pdv.fragmentLength;
        const uint8_t* position = pdv.data;
        do {
            const uint32_t piece = remaining < largest ? remaining : largest;
            const bool last = piece == remaining && pdv.lastPdv;
            const size_t open = association->openPdu;
            // openPdu is an offset, since inserting may move the buffer. With a limit of 16384 and
            // an open PDU of 1012 bytes, a piece of 15366 still fits and one of 15367 starts a new
            // PDU. A piece of the largest size exactly fills a fresh one.
            if (open == size_t(-1) || held.size() - open + kItemHead + piece > limit) {
                association->openPdu = held.size();
                const uint8_t head[kPduHead] = {kPduPData, 0, 0, 0, 0, 0};
                held.insert(held.end(), head, head + kPduHead);
            }
            uint8_t item[kItemHead];
            // The item length also counts the context ID and the control header, hence the 2.
            putBigEndian32(item, piece + 2);
            item[4] = pdv.presentationContextId;
            // The last piece of a command gets 3, an earlier piece of it 1; for a data set these
            // are 2 and 0.
            item[5] = uint8_t((pdv.pdvType == PdvType::Command ? 1 : 0) | (last ? 2 : 0));
            held.insert(held.end(), item, item + kItemHead);
            held.insert(held.end(), position, position + piece);
            // The header went in with length 0 and is patched after every item, so the held bytes
            // form complete PDUs whenever they are written.
            putBigEndian32(held.data() + association->openPdu + 2,
                           uint32_t(held.size() - association->openPdu - kPduHead));
            remaining -= piece;
            position += piece;
        } while (remaining > 0);
    }
    // One large message streams rather than being held whole.
    return held.size() >= kDulHeldBytesMost ? writeHeldSends(association) : EC_Normal;
}

}  // namespace

// Switching batching off writes what is held, so that call can return a write error.
Condition DUL_BatchSends(DulAssociation* association, bool on) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    association->batchSends = on;
    return on ? EC_Normal : writeHeldSends(association);
}

// Counts PDU and item headers as well as fragment bytes.
size_t DUL_HeldSendBytes(const DulAssociation* association) {
    return association != nullptr ? association->heldSends.size() : 0;
}

// The open offset must go with the bytes, or the next held piece would be measured against a PDU
// that no longer exists.
void DUL_DropHeldSends(DulAssociation* association) {
    if (association == nullptr) return;
    association->heldSends.clear();
    association->openPdu = size_t(-1);
}

// Batching stays as it was; the next held piece opens a new PDU.
Condition DUL_FlushSends(DulAssociation* association) {
    Condition cond = dulCheckAssociation(association);
    if (cond.bad()) return cond;
    return writeHeldSends(association);
}

// Sends the PDVs in order, either through the held buffer, which copies them, or directly with one
// PDV item per PDU. On the direct path, earlier batches may already have been written when an
// error is returned.
Condition dulSendPdvList(DulAssociation* association, const DulPdvList* pdvs) {
    if (pdvs == nullptr) return DUL_NullKey;
    uint32_t largest = 0;
    Condition cond = dulLargestFragment(association->peerMaxPdu, &largest);
    if (cond.bad()) return cond;
    if (association->batchSends) return holdPdvList(association, pdvs, largest);
    // Heads and fragments go out in gathered writes of up to kBatch PDUs,
    // straight from the caller's bytes: few calls, no copies.
    constexpr size_t kBatch = 32;
    // The parts point into these heads, so a slot may be reused only after flush has written it.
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
            // With a peer maximum of 16384, a 40000-byte fragment goes out as 16372, 16372 and
            // 7256 bytes, and only the third piece can carry the last flag.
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
    // Sends the remaining PDUs, fewer than kBatch; with none left this does nothing.
    return flush();
}

// Sets one deadline for a whole message, counted in milliseconds from the arrival of the latest
// PDU header: arrival 5000 with a 30-second time-out gives 35000. A deadline already set is kept,
// so further PDUs gain no time; dulReadPduHead applies it to each header it reads.
void DUL_OpenMessage(DulAssociation* association) {
    if (association == nullptr || association->pduTimeout <= 0 || association->messageDeadline != 0) return;
    association->messageDeadline = association->pduArrival + (long long)association->pduTimeout * 1000;
}

// Zero means no message is open, so with a positive pduTimeout the next header read starts a fresh
// deadline of its own.
void DUL_CloseMessage(DulAssociation* association) {
    if (association != nullptr) association->messageDeadline = 0;
}
