// Reading received PDUs: the associate PDUs, the bodies of the short PDUs,
// the PDV items of a P-DATA-TF body and the 6-byte PDU header.
//
// These are the first functions that see a peer's bytes. Every read goes
// through pduwire::Reader, which refuses to run past its window; every item
// is parsed inside the window of its own length, so an item that claims
// more than its parent holds, or a parent whose items do not fill it
// exactly, is ill-formed rather than read across.
#include <cstring>
#include <new>

#include "foundation/condition_codes.h"
#include "net/pdu.h"
#include "net/pdu_wire.h"

namespace {

using pduwire::Reader;

// Decodes received bytes into an AssociatePdu, a ShortPdu, PDV views and a PduHeader.
// parseAssociate clears the record and lets parseAssociateBytes check the fixed part and then walk
// the items; nextItem cuts one item after another out of the window, and the read functions for
// nested items do the same one level down. A false from them becomes DUL_IllegalPdu, apart from
// excess transfer syntaxes, which get their own error. For P-DATA-TF, countPDataPdvs has to accept
// a body before decodePdvItem is applied to its items, because the latter checks nothing.
struct ItemHeader {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
};

// Reads an item header and splits off the item's content.
bool nextItem(Reader& in, ItemHeader* header, Reader* content) {
    // The order of the chain matters: take needs the length that u16 has just read, and the first
    // failed read ends it. A header claiming 100 bytes with 40 left returns false.
    return in.u8(&header->type) && in.u8(&header->reserved) && in.u16(&header->length) &&
           in.take(header->length, content);
}

// A UID or name: at most 64 characters, copied and terminated.
bool readUid(const ItemHeader& header, Reader& content, UidItem* item) {
    // Has to come before the copy, as text has room for 64 characters and the terminator. A length
    // of zero passes and gives an empty string, unlike in the builder.
    if (header.length > kPduMaxUidLength) return false;
    item->type = header.type;
    item->reserved = header.reserved;
    item->length = header.length;
    if (!content.bytes(item->text, header.length)) return false;
    item->text[header.length] = '\0';
    return true;
}

// The field is 16 bytes wide on the wire and has no terminator, so title needs 17 bytes. Only
// trailing spaces are cut: seven letters and nine spaces become a string of seven, and a field of
// spaces becomes an empty one.
void readTitle(const uint8_t* field, char* title) {
    std::memcpy(title, field, kPduMaxTitleLength);
    size_t length = kPduMaxTitleLength;
    while (length > 0 && title[length - 1] == ' ') --length;
    title[length] = '\0';
}

// False for an ill-formed item; *tooMany tells when it proposed more
// transfer syntaxes than a context may.
bool readPresentationContext(const ItemHeader& header, Reader& content, PresentationContextItem* item,
                             bool* tooMany) {
    item->type = header.type;
    item->reserved = header.reserved;
    item->length = header.length;
    // These four bytes stand in front of the sub-items; an item shorter than that is ill-formed.
    if (!content.u8(&item->contextId) || !content.u8(&item->reserved1) || !content.u8(&item->result) ||
        !content.u8(&item->reserved2))
        return false;
    // A refused context keeps nothing of what it may carry.
    if (header.type == kItemPresentationContextAc && item->result != kContextAcceptance) return true;
    // Sub-items of other types are passed over, since nextItem has consumed them. A repeated
    // abstract syntax overwrites the one before it, while transfer syntaxes add up.
    while (!content.empty()) {
        ItemHeader sub;
        Reader subContent(nullptr, 0);
        if (!nextItem(content, &sub, &subContent)) return false;
        if (sub.type == kSubItemAbstractSyntax) {
            if (!readUid(sub, subContent, &item->abstractSyntax)) return false;
        } else if (sub.type == kSubItemTransferSyntax) {
            // Tested before appending, so the list stops at the limit however many more the peer
            // sent. The flag lets the caller report this case with its own error instead of
            // DUL_IllegalPdu.
            if (item->transferSyntaxes.size() == kPduMaxTransferSyntaxes) {
                *tooMany = true;
                return false;
            }
            item->transferSyntaxes.emplace_back();
            if (!readUid(sub, subContent, &item->transferSyntaxes.back())) return false;
        }
    }
    return true;
}

bool readRoleSelection(const ItemHeader& header, Reader& content, RoleSelectionItem* role) {
    uint16_t uidLength = 0;
    if (!content.u16(&uidLength)) return false;
    // The UID's length is stated inside the item and must agree with the item's length: 25
    // characters need exactly 29, counting the two length bytes and the two role bytes.
    if (uidLength > kPduMaxUidLength || size_t(uidLength) + 4 != header.length) return false;
    role->type = header.type;
    role->reserved = header.reserved;
    role->length = header.length;
    if (!content.bytes(role->sopClassUid, uidLength)) return false;
    role->sopClassUid[uidLength] = '\0';
    return content.u8(&role->scuRole) && content.u8(&role->scpRole);
}

bool readExtendedNegotiation(const ItemHeader& header, Reader& content, ExtendedNegotiationItem* entry) {
    uint16_t uidLength = 0;
    if (!content.u16(&uidLength)) return false;
    // Here the item may be longer than its UID needs, because the remainder is application
    // information. An item of 33 bytes with a 25-character UID leaves 6.
    if (uidLength > kPduMaxUidLength || size_t(uidLength) + 2 > header.length) return false;
    entry->type = header.type;
    entry->reserved = header.reserved;
    entry->itemLength = header.length;
    entry->sopClassUidLength = uidLength;
    // Copies straight from the window's position without a checked read, so it depends on the
    // length test above to keep uidLength within what is left.
    entry->sopClassUid.assign(reinterpret_cast<const char*>(content.position()), uidLength);
    content.skip(uidLength);
    // What is left of the sub-item is the application information.
    entry->serviceClassAppInfo.assign(content.position(), content.position() + content.left());
    content.skip(content.left());
    return true;
}

bool readUserInfo(const ItemHeader& header, Reader& content, UserInfoItem* info) {
    info->type = header.type;
    info->reserved = header.reserved;
    info->length = header.length;
    // Sub-items may come in any order. Role selections and extended negotiations are collected in
    // lists, whereas a second maximum length, class UID or version name replaces the first.
    while (!content.empty()) {
        ItemHeader sub;
        Reader subContent(nullptr, 0);
        if (!nextItem(content, &sub, &subContent)) return false;
        bool ok = true;
        switch (sub.type) {
            case kSubItemMaxLength:
                // The value is a 32-bit number, so any other length makes the whole item
                // ill-formed.
                if (sub.length != 4) return false;
                info->maxLength.type = sub.type;
                info->maxLength.reserved = sub.reserved;
                info->maxLength.length = sub.length;
                ok = subContent.u32(&info->maxLength.maxLength);
                break;
            case kSubItemImplementationClassUid:
                ok = readUid(sub, subContent, &info->implementationClassUid);
                break;
            case kSubItemImplementationVersionName:
                ok = readUid(sub, subContent, &info->implementationVersionName);
                break;
            case kSubItemRoleSelection:
                info->roleSelections.emplace_back();
                ok = readRoleSelection(sub, subContent, &info->roleSelections.back());
                break;
            case kSubItemExtendedNegotiation:
                info->extendedNegotiation.emplace_back();
                ok = readExtendedNegotiation(sub, subContent, &info->extendedNegotiation.back());
                break;
            default:  // asynchronous operations window and anything unknown
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// Carries the version the peer sent, so the message shows it in hex beside the expected 0001.
Condition unsupportedProtocol(uint16_t version) {
    return makeConditionF(kModuleNet, NetCode::DUL_UnsupportedPeerProtocol, ConditionStatus::Error,
                          "DUL Unsupported peer protocol %04x; expected %04x in %s", unsigned(version), 1u,
                          "parseAssociate");
}

// Uses the code DUL_UnanswerableContexts, which sets a proposal that is too large apart from bytes
// that are ill-formed.
Condition tooManyItems(const char* what) {
    return makeConditionF(kModuleNet, NetCode::DUL_UnanswerableContexts, ConditionStatus::Error, "DUL Peer proposed %s",
                          what);
}

// The whole PDU after the caller's argument checks.
Condition parseAssociateBytes(const uint8_t* buffer, uint32_t pduLength, AssociatePdu* pdu) {
    // The window spans the 6-byte header and the stated length, so the caller must supply a buffer
    // with at least that many bytes.
    Reader in(buffer, kPduHeaderLength + size_t(pduLength));

    if (!in.u8(&pdu->type) || !in.u8(&pdu->reserved1) || !in.u32(&pdu->length)) return DUL_IllegalPdu;
    // The length inside the buffer must repeat the one the caller read by; otherwise the window
    // and the PDU would end at different places.
    if (pdu->length != pduLength) return DUL_IllegalPdu;
    if (pdu->type != kPduAssociateRq && pdu->type != kPduAssociateAc) return DUL_IllegalPdu;
    if (!in.u16(&pdu->protocolVersion)) return DUL_IllegalPdu;
    // The version is a bit field in which bit 0 stands for version 1. A peer sending 0003 is
    // accepted, one sending 0002 is refused.
    if ((pdu->protocolVersion & 0x0001) == 0) return unsupportedProtocol(pdu->protocolVersion);
    // From here to reserved3 the fields are read without looking at results, and readTitle takes
    // 16 bytes from a bare pointer. This test is what guarantees that they are all there.
    if (pduLength < kAssociateFixedLength) return DUL_IllegalPdu;

    in.bytes(pdu->reserved2, sizeof pdu->reserved2);
    readTitle(in.position(), pdu->calledAeTitle);
    in.skip(kPduMaxTitleLength);
    readTitle(in.position(), pdu->callingAeTitle);
    in.skip(kPduMaxTitleLength);
    in.bytes(pdu->reserved3, sizeof pdu->reserved3);

    // `in` now holds exactly the items: PDU length - 68 bytes.
    uint8_t contextIds[256] = {};
    // contextIds counts how often each ID was seen; an ID is one byte, so 256 entries cover every
    // value. With at most 128 contexts the counters cannot wrap back to zero.
    while (!in.empty()) {
        ItemHeader header;
        Reader content(nullptr, 0);
        if (!nextItem(in, &header, &content)) return DUL_IllegalPdu;
        bool ok = true;
        switch (header.type) {
            case kItemApplicationContext:
                ok = readUid(header, content, &pdu->applicationContext);
                break;
            case kItemPresentationContextRq:
            case kItemPresentationContextAc: {
                // Comes before the append, so the 129th context ends the parse without being
                // stored. Request and answer items share this one list and limit.
                if (pdu->presentationContexts.size() == kPduMaxPresentationContexts)
                    return tooManyItems("more than 128 presentation contexts");
                pdu->presentationContexts.emplace_back();
                bool tooMany = false;
                ok = readPresentationContext(header, content, &pdu->presentationContexts.back(), &tooMany);
                if (tooMany) return tooManyItems("more than 128 transfer syntaxes in one presentation context");
                // An answer could not tell two contexts of one ID apart.
                if (ok && contextIds[pdu->presentationContexts.back().contextId]++ != 0)
                    return makeConditionF(kModuleNet, NetCode::DUL_UnanswerableContexts, ConditionStatus::Error,
                                          "DUL Peer proposed presentation context ID %u twice",
                                          unsigned(pdu->presentationContexts.back().contextId));
                break;
            }
            case kItemUserInfo:
                ok = readUserInfo(header, content, &pdu->userInfo);
                break;
            default:  // unknown items are skipped by their length
                break;
        }
        // Reached with false when a known item did not parse; what was read before it stays in the
        // record, so the caller must go by the Condition.
        if (!ok) return DUL_IllegalPdu;
    }
    return EC_Normal;
}

}  // namespace

Condition parseAssociate(const uint8_t* buffer, uint32_t pduLength, AssociatePdu* pdu) {
    if (pdu == nullptr) return EC_IllegalParameter;
    // Cleared even when the buffer turns out to be null, so results of an earlier parse do not
    // survive a failed call.
    destroyAssociatePDU(pdu);
    if (buffer == nullptr) return DUL_IllegalPdu;
    // The lists grow with what the peer sent; running out of memory is a
    // result like any other.
    try {
        return parseAssociateBytes(buffer, pduLength, pdu);
    } catch (const std::bad_alloc&) {
        return EC_MemoryExhausted;
    }
}

// Expects the body without the 6-byte PDU header, with type and length taken from that header.
// Only the first four bytes are read; a longer body is accepted and its length recorded.
Condition parseShortPduBody(uint8_t type, const uint8_t* body, uint32_t length, ShortPdu* pdu) {
    if (pdu == nullptr) return EC_IllegalParameter;
    *pdu = ShortPdu();
    if (body == nullptr || length < 4) return DUL_IllegalPdu;
    pdu->type = type;
    pdu->length = length;
    pdu->reserved2 = body[0];
    pdu->result = body[1];
    pdu->source = body[2];
    pdu->reason = body[3];
    return EC_Normal;
}

// Walks the chain of PDV items without decoding them and demands that they end exactly with the
// body. In a body of 20 bytes, items of length 4 and 8 take 8 and 12 bytes and give a count of 2.
Condition countPDataPdvs(const uint8_t* body, uint32_t length, uint32_t* count) {
    uint32_t pdvs = 0;
    if (count) *count = 0;
    // A null body counts as empty and ends in the error for a PDU without PDVs.
    size_t remaining = body ? length : 0;
    const uint8_t* item = body;
    while (remaining > 0) {
        // Each item needs its 4-byte length, a context ID and a control header.
        if (remaining < 6) return DUL_IllegalPdu;
        const uint32_t itemLength = pduwire::get32(item);
        ++pdvs;
        // The item's length includes the context ID and the control header, so 2 is an item with
        // an empty fragment and anything less is ill-formed.
        if (itemLength < 2) return DUL_IllegalPdu;
        if (size_t(itemLength) + 4 > remaining)
            return makeConditionF(kModuleNet, NetCode::DUL_IllegalPdu, ConditionStatus::Error,
                                  "PDV lengths don't add up correctly: %d PDVs. This probably indicates a "
                                  "malformed P-DATA PDU. PDU type is %02x.",
                                  int(pdvs), unsigned(kPduPData));
        remaining -= size_t(itemLength) + 4;
        item += size_t(itemLength) + 4;
    }
    if (pdvs == 0)
        return makeCondition(kModuleNet, NetCode::DUL_IllegalPdu, ConditionStatus::Error,
                             "PDU without any PDVs encountered. In DT_2_IndicatePData.  This probably indicates a  "
                             "malformed P DATA PDU.");
    // Set only after the last item has checked out; on every error path the count remains 0.
    if (count) *count = pdvs;
    return EC_Normal;
}

// Meant for items countPDataPdvs has accepted, since a length below 2 would wrap in the
// subtraction. Length 10 with control byte 03 gives a last command fragment of 8 bytes, and the
// next item starts at data + 8. data points into the caller's buffer, which must outlive the PDV.
void decodePdvItem(const uint8_t* item, DulPdv* pdv) {
    pdv->fragmentLength = pduwire::get32(item) - 2;
    pdv->presentationContextId = item[4];
    pdv->pdvType = (item[5] & 0x01) ? PdvType::Command : PdvType::Dataset;
    pdv->lastPdv = (item[5] & 0x02) != 0;
    pdv->data = item + 6;
}

Condition decodePDUTCPHead(const uint8_t* buffer, size_t bufferSize, uint32_t maxReceivePdu, PduHeader* header) {
    if (buffer == nullptr || bufferSize < kPduHeaderLength)
        return makeCondition(kModuleNet, NetCode::DUL_CodingError, ConditionStatus::Error,
                             "Coding Error in DUL routine: buffer too small in readPDUTCPHead");
    const uint8_t type = buffer[0];
    if (type < kPduAssociateRq || type > kPduAbort)
        return makeConditionF(kModuleNet, NetCode::DUL_UnrecognizedPduType, ConditionStatus::Error,
                              "Unrecognized PDU type: %2x", unsigned(type));
    const uint32_t length = pduwire::get32(buffer + 2);
    // The maximum applies to P-DATA-TF alone, as it is the limit negotiated for that PDU type;
    // other types pass with the length they state.
    if (type == kPduPData && length > maxReceivePdu)
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalPduLength, ConditionStatus::Error,
                              "DUL Illegal PDU Length %ld.  Max expected %ld", long(length), long(maxReceivePdu));
    // The header is optional and is written only once type and length have been accepted.
    if (header) {
        header->type = type;
        header->reserved = buffer[1];
        header->length = length;
    }
    return EC_Normal;
}
