// Writing PDUs in their wire form: associate PDUs, the short PDUs and the
// head of a P-DATA-TF PDU.
//
// Associate PDUs are streamed from their contents: every length field is
// computed again here, so a record changed after building (or filled by the
// parser, which keeps the lengths it read) still streams consistently and
// never past the size checked up front.
#include <cstring>

#include "foundation/condition_codes.h"
#include "net/pdu.h"
#include "net/pdu_wire.h"

namespace {

// Writes PDU records into a caller's buffer in wire order. For an associate PDU,
// streamAssociatePDU first runs checkStreamable, then measures with contentLength, compares that
// with the buffer, and only then lets the write functions go ahead. The Writer is given a pointer
// and no size, so the length functions and the write functions must count the same bytes; a field
// added to one side has to be added to the other. Short PDUs and P-DATA-TF heads have a fixed size
// and need just the buffer check.
constexpr size_t kItemLengthLimit = 0xffff;

// Bounded by the array, so a UID without terminator yields the array's full size, which exceeds
// kPduMaxUidLength and is refused by checkStreamable.
size_t roleUidLength(const RoleSelectionItem& role) {
    return strnlen(role.sopClassUid, sizeof role.sopClassUid);
}

// Sizes of what follows each item header.
size_t uidSize(const UidItem& item) { return kItemHeaderLength + item.length; }
// An item of length 0 counts as absent and is not written, not even its header. The same test
// stands in the write functions and must stay in step with this one.
size_t optionalUidSize(const UidItem& item) { return item.length ? uidSize(item) : 0; }

// The 4 covers context ID, result and two reserved bytes. An abstract syntax and one transfer
// syntax of 17 characters each give 4 + 21 + 21 = 46.
size_t presentationContextLength(const PresentationContextItem& item) {
    size_t length = 4 + optionalUidSize(item.abstractSyntax);
    for (const UidItem& syntax : item.transferSyntaxes) length += optionalUidSize(syntax);
    return length;
}

// Begins with the maximum length sub-item, header and value. The class UID is counted even when
// empty, because writeUserInfo writes that sub-item without a condition.
size_t userInfoLength(const UserInfoItem& info) {
    size_t length = kItemHeaderLength + 4 + uidSize(info.implementationClassUid) +
                    optionalUidSize(info.implementationVersionName);
    // Beyond header and UID, a role selection has 4 more bytes: two for the UID's length and one
    // for each role.
    for (const RoleSelectionItem& role : info.roleSelections) length += kItemHeaderLength + roleUidLength(role) + 4;
    for (const ExtendedNegotiationItem& entry : info.extendedNegotiation)
        length += kItemHeaderLength + entry.sopClassUid.size() + entry.serviceClassAppInfo.size() + 2;
    return length;
}

// This is the value of the PDU's length field, so the 6-byte PDU header is not in it. The fixed
// part covers everything from the protocol version to reserved3.
size_t contentLength(const AssociatePdu& pdu) {
    size_t length = kAssociateFixedLength + uidSize(pdu.applicationContext);
    for (const PresentationContextItem& item : pdu.presentationContexts)
        length += kItemHeaderLength + presentationContextLength(item);
    return length + kItemHeaderLength + userInfoLength(pdu.userInfo);
}

// writeUid copies as many bytes as length says, so a length set by hand beyond 64 has to be caught
// here. Zero is accepted.
Condition checkUidLength(const UidItem& item) {
    if (item.length <= kPduMaxUidLength) return EC_Normal;
    return makeConditionF(kModuleNet, NetCode::DUL_IllegalServiceParameter, ConditionStatus::Error,
                          "Illegal service parameter: %s", item.text);
}

// Everything that could make the wire form inconsistent is refused before
// a single byte is written.
Condition checkStreamable(const AssociatePdu& pdu) {
    // An associate PDU without presentation contexts has nothing to negotiate, so it is refused,
    // as is a context with an empty transfer syntax list.
    if (pdu.presentationContexts.empty()) return DUL_ListError;
    Condition cond = checkUidLength(pdu.applicationContext);
    if (cond.bad()) return cond;
    for (const PresentationContextItem& item : pdu.presentationContexts) {
        if (item.transferSyntaxes.empty()) return DUL_ListError;
        if (cond = checkUidLength(item.abstractSyntax); cond.bad()) return cond;
        for (const UidItem& syntax : item.transferSyntaxes)
            if (cond = checkUidLength(syntax); cond.bad()) return cond;
        if (presentationContextLength(item) > kItemLengthLimit) return DUL_IllegalPduLength;
    }
    const UserInfoItem& info = pdu.userInfo;
    if (cond = checkUidLength(info.implementationClassUid); cond.bad()) return cond;
    if (cond = checkUidLength(info.implementationVersionName); cond.bad()) return cond;
    // The precision of 64 in the message keeps the output bounded when the UID has no terminator.
    for (const RoleSelectionItem& role : info.roleSelections)
        if (roleUidLength(role) > kPduMaxUidLength)
            return makeConditionF(kModuleNet, NetCode::DUL_IllegalServiceParameter, ConditionStatus::Error,
                                  "Illegal service parameter: %.64s", role.sopClassUid);
    for (const ExtendedNegotiationItem& entry : info.extendedNegotiation)
        if (entry.sopClassUid.size() + entry.serviceClassAppInfo.size() + 2 > kItemLengthLimit)
            return DUL_IllegalPduLength;
    // Runs after the single sub-items, as many small ones can together exceed the 16-bit length of
    // the user information item.
    if (userInfoLength(info) > kItemLengthLimit) return DUL_IllegalPduLength;
    // The PDU's own length field has 32 bits, and streamAssociatePDU casts to that width.
    if (contentLength(pdu) > UINT32_MAX) return DUL_IllegalPduLength;
    return EC_Normal;
}

// The cast relies on checkStreamable having limited the length. The second byte is reserved and
// goes out as 0, whatever the record holds.
void writeItemHeader(pduwire::Writer& out, uint8_t type, size_t length) {
    out.u8(type);
    out.u8(0);
    out.u16(uint16_t(length));
}

// The item type comes from the position in the PDU, not from the record.
void writeUid(pduwire::Writer& out, uint8_t type, const UidItem& item) {
    writeItemHeader(out, type, item.length);
    out.bytes(item.text, item.length);
}

// The length is written before the content, so it comes from presentationContextLength instead of
// being patched in afterwards.
void writePresentationContext(pduwire::Writer& out, uint8_t pduType, const PresentationContextItem& item) {
    const uint8_t type = pduType == kPduAssociateRq ? kItemPresentationContextRq : kItemPresentationContextAc;
    writeItemHeader(out, type, presentationContextLength(item));
    out.u8(item.contextId);
    out.u8(0);
    out.u8(item.result);
    out.u8(0);
    if (item.abstractSyntax.length) writeUid(out, kSubItemAbstractSyntax, item.abstractSyntax);
    for (const UidItem& syntax : item.transferSyntaxes)
        if (syntax.length) writeUid(out, kSubItemTransferSyntax, syntax);
}

// The sub-items follow in the order in which userInfoLength adds them up, with the maximum length
// first.
void writeUserInfo(pduwire::Writer& out, const UserInfoItem& info) {
    writeItemHeader(out, kItemUserInfo, userInfoLength(info));
    writeItemHeader(out, kSubItemMaxLength, 4);
    out.u32(info.maxLength.maxLength);
    writeUid(out, kSubItemImplementationClassUid, info.implementationClassUid);
    if (info.implementationVersionName.length)
        writeUid(out, kSubItemImplementationVersionName, info.implementationVersionName);
    for (const RoleSelectionItem& role : info.roleSelections) {
        // Measured once and used for both lengths: a 25-character UID puts 29 in the item header
        // and 25 in front of the UID.
        const size_t uidLength = roleUidLength(role);
        writeItemHeader(out, kSubItemRoleSelection, uidLength + 4);
        out.u16(uint16_t(uidLength));
        out.bytes(role.sopClassUid, uidLength);
        out.u8(role.scuRole);
        out.u8(role.scpRole);
    }
    for (const ExtendedNegotiationItem& entry : info.extendedNegotiation) {
        writeItemHeader(out, kSubItemExtendedNegotiation,
                        entry.sopClassUid.size() + entry.serviceClassAppInfo.size() + 2);
        // Fits 16 bits because checkStreamable held UID, information and these two bytes together
        // to the item limit. The information carries no length of its own; a reader takes what
        // remains of the item.
        out.u16(uint16_t(entry.sopClassUid.size()));
        out.bytes(entry.sopClassUid.data(), entry.sopClassUid.size());
        out.bytes(entry.serviceClassAppInfo.data(), entry.serviceClassAppInfo.size());
    }
}

Condition bufferTooShort(const char* routine) {
    return makeConditionF(kModuleNet, NetCode::DUL_CodingError, ConditionStatus::Error,
                          "Coding Error in DUL routine: buffer too short in %s", routine);
}

}  // namespace

// Gives the smallest buffer streamAssociatePDU accepts for this record. It does not validate, so a
// record that can be measured may still be refused there.
size_t associatePduWireLength(const AssociatePdu& pdu) { return kPduHeaderLength + contentLength(pdu); }

Condition streamAssociatePDU(const AssociatePdu& pdu, uint8_t* buffer, size_t bufferSize, size_t* written) {
    if (written) *written = 0;
    Condition cond = checkStreamable(pdu);
    if (cond.bad()) return cond;
    const size_t length = contentLength(pdu);
    // The last test before writing, so a call that fails has not touched the buffer and reports 0
    // bytes written.
    if (buffer == nullptr || bufferSize < kPduHeaderLength + length) return DUL_InsufficientBufferSpace;

    pduwire::Writer out(buffer);
    out.u8(pdu.type);
    out.u8(0);
    out.u32(uint32_t(length));
    out.u16(pdu.protocolVersion);
    out.fill(0, 2);
    // AE titles go out space-padded to 16 bytes, without terminator.
    for (const char* title : {pdu.calledAeTitle, pdu.callingAeTitle}) {
        // A title using all 16 characters is taken whole and gets no padding; one of seven letters
        // is followed by nine spaces. readTitle strips these again on the other side.
        const size_t titleLength = strnlen(title, kPduMaxTitleLength);
        out.bytes(title, titleLength);
        out.fill(' ', kPduMaxTitleLength - titleLength);
    }
    out.fill(0, sizeof pdu.reserved3);
    writeUid(out, kItemApplicationContext, pdu.applicationContext);
    for (const PresentationContextItem& item : pdu.presentationContexts) writePresentationContext(out, pdu.type, item);
    writeUserInfo(out, pdu.userInfo);

    if (written) *written = size_t(out.position() - buffer);
    return EC_Normal;
}

// Leaves the length unset, because streamRejectReleaseAbortPDU writes a constant for it.
ShortPdu constructAssociateRejectPDU(uint8_t result, uint8_t source, uint8_t reason) {
    ShortPdu pdu;
    pdu.type = kPduAssociateRj;
    pdu.result = result;
    pdu.source = source;
    pdu.reason = reason;
    return pdu;
}

ShortPdu constructReleaseRQPDU() {
    ShortPdu pdu;
    pdu.type = kPduReleaseRq;
    return pdu;
}

ShortPdu constructReleaseRPPDU() {
    ShortPdu pdu;
    pdu.type = kPduReleaseRp;
    return pdu;
}

// An abort has no result, so that field keeps the default of ShortPdu.
ShortPdu constructAbortPDU(uint8_t source, uint8_t reason) {
    ShortPdu pdu;
    pdu.type = kPduAbort;
    pdu.source = source;
    pdu.reason = reason;
    return pdu;
}

// One layout serves reject, release and abort; the type byte tells them apart, and a field a type
// does not use still takes its place.
Condition streamRejectReleaseAbortPDU(const ShortPdu& pdu, uint8_t* buffer, size_t bufferSize, size_t* written) {
    if (written) *written = 0;
    if (buffer == nullptr || bufferSize < kShortPduLength) return bufferTooShort("streamRejectReleaseAbortPDU");
    pduwire::Writer out(buffer);
    out.u8(pdu.type);
    out.u8(0);
    // Counts the four bytes that follow: a reserved byte, result, source and reason.
    out.u32(4);
    out.u8(0);
    out.u8(pdu.result);
    out.u8(pdu.source);
    out.u8(pdu.reason);
    if (written) *written = kShortPduLength;
    return EC_Normal;
}

// Describes a PDU with a single PDV. A fragment of 100 bytes gives an item length of 102, with
// context ID and control header, and a PDU length of 106, with the item's own length field. The
// head keeps a pointer to the data, which must stay valid as long as it is used.
DataPduHead constructDataPDUHead(const uint8_t* data, uint32_t fragmentLength, uint8_t contextId, PdvType pdvType,
                                 bool lastFragment) {
    DataPduHead head;
    head.pdvItemLength = fragmentLength + 2;
    head.pduLength = head.pdvItemLength + 4;
    head.contextId = contextId;
    // Bit 0 marks a command and bit 1 the last fragment, so the last command fragment has 03 and a
    // data set fragment with more to come has 00. decodePdvItem reads the same two bits.
    head.messageControlHeader = uint8_t((pdvType == PdvType::Command ? 0x01 : 0x00) | (lastFragment ? 0x02 : 0x00));
    head.data = data;
    return head;
}

// Writes the head alone. Both lengths already include the fragment, so the bytes at head.data have
// to follow on the wire directly after it.
Condition streamDataPDUHead(const DataPduHead& head, uint8_t* buffer, size_t bufferSize, size_t* written) {
    if (written) *written = 0;
    if (buffer == nullptr || bufferSize < kDataPduHeadLength) return bufferTooShort("streamDataPDUHead");
    pduwire::Writer out(buffer);
    out.u8(kPduPData);
    out.u8(0);
    out.u32(head.pduLength);
    out.u32(head.pdvItemLength);
    out.u8(head.contextId);
    out.u8(head.messageControlHeader);
    if (written) *written = kDataPduHeadLength;
    return EC_Normal;
}
