// The protocol data units of the upper layer: their in-memory form, and the
// functions that build, stream (serialise), parse and dump them.
//
// Wire integers are unsigned big-endian; every length is a byte count of
// what follows its own field. The state machine (dul_*) calls these
// functions and moves the bytes through the transport.
//
// Ownership: an AssociatePdu owns its lists (presentation context items,
// their transfer syntaxes, role selections, extended negotiation entries);
// destroying or clearing it frees them. A DataPduHead only points at the
// caller's fragment bytes.
//
// Reading untrusted bytes: parseAssociate, decodePDUTCPHead,
// parseShortPduBody and the P-DATA-TF helpers never read outside the bytes
// they are given and never write past a fixed-size text field. Every length
// that runs past its parent, does not add up to its parent, or announces a
// UID or name longer than 64 characters ends parsing with
// "DUL Illegal or ill-formed PDU" (DUL_IllegalPdu).
//
// Threads: everything here works on caller-owned records and keeps no state;
// the only shared input is the dulDebugPduConstruction switch.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "foundation/condition.h"
#include "net/dul_parameters.h"

struct DulAssociation;

// PDU types (first byte of every PDU).
constexpr uint8_t kPduAssociateRq = 0x01;
constexpr uint8_t kPduAssociateAc = 0x02;
constexpr uint8_t kPduAssociateRj = 0x03;
constexpr uint8_t kPduPData = 0x04;
constexpr uint8_t kPduReleaseRq = 0x05;
constexpr uint8_t kPduReleaseRp = 0x06;
constexpr uint8_t kPduAbort = 0x07;

// Item and sub-item types of the associate PDUs.
constexpr uint8_t kItemApplicationContext = 0x10;
constexpr uint8_t kItemPresentationContextRq = 0x20;
constexpr uint8_t kItemPresentationContextAc = 0x21;
constexpr uint8_t kSubItemAbstractSyntax = 0x30;
constexpr uint8_t kSubItemTransferSyntax = 0x40;
constexpr uint8_t kItemUserInfo = 0x50;
constexpr uint8_t kSubItemMaxLength = 0x51;
constexpr uint8_t kSubItemImplementationClassUid = 0x52;
constexpr uint8_t kSubItemAsyncOperations = 0x53;  // read and skipped, never written
constexpr uint8_t kSubItemRoleSelection = 0x54;
constexpr uint8_t kSubItemImplementationVersionName = 0x55;
constexpr uint8_t kSubItemExtendedNegotiation = 0x56;

// Fixed sizes.
constexpr size_t kPduHeaderLength = 6;    // type, reserved, 32-bit length
constexpr size_t kItemHeaderLength = 4;   // type, reserved, 16-bit length
constexpr size_t kShortPduLength = 10;    // A-ASSOCIATE-RJ, A-RELEASE-RQ/RP, A-ABORT
constexpr size_t kDataPduHeadLength = 12; // P-DATA-TF header + one PDV item header
constexpr uint32_t kAssociateFixedLength = 68;  // associate PDU bytes before the items
constexpr size_t kPduMaxUidLength = 64;
constexpr size_t kPduMaxTitleLength = 16;
constexpr size_t kPduDumpLimit = 512;
// Context IDs are the odd numbers 1..255: a well-formed associate PDU has
// at most 128 contexts; one context proposing more transfer syntaxes than
// that is not one either. Parsing stops there, so a peer cannot make it
// build a list of any length.
constexpr size_t kPduMaxPresentationContexts = 128;
constexpr size_t kPduMaxTransferSyntaxes = 128;

// One UID or name item/sub-item (application context, abstract syntax,
// transfer syntax, implementation class UID, implementation version name).
// `text` is always NUL-terminated; `length` is the wire length (0 = absent).
struct UidItem {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    char text[kPduMaxUidLength + 1] = {};
};

// Presentation context item, 0x20 (request) or 0x21 (accept).
struct PresentationContextItem {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    uint8_t contextId = 0;
    uint8_t reserved1 = 0;
    uint8_t result = 0;  // result/reason in an AC; the context's result field in an RQ
    uint8_t reserved2 = 0;
    UidItem abstractSyntax;                 // length 0 when absent (always in an AC)
    std::vector<UidItem> transferSyntaxes;  // in wire order
};

// Maximum length sub-item (0x51).
struct MaxLengthItem {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    uint32_t maxLength = 0;  // 0 when the PDU carried none
};

// SCP/SCU role selection sub-item (0x54). The wire's UID length field is
// computed from `sopClassUid` when streaming.
struct RoleSelectionItem {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;  // UID length + 4
    char sopClassUid[kPduMaxUidLength + 1] = {};
    uint8_t scuRole = 0;
    uint8_t scpRole = 0;
};

// User information item (0x50). ExtendedNegotiationItem (0x56) is shared
// with the service parameters and lives in dul_parameters.h.
struct UserInfoItem {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint16_t length = 0;
    MaxLengthItem maxLength;
    UidItem implementationClassUid;     // empty when the PDU carried none
    UidItem implementationVersionName;  // length 0 when absent
    std::vector<RoleSelectionItem> roleSelections;
    std::vector<ExtendedNegotiationItem> extendedNegotiation;  // empty = absent
};

// An A-ASSOCIATE-RQ or -AC, built before streaming or filled by parsing.
struct AssociatePdu {
    uint8_t type = 0;
    uint8_t reserved1 = 0;
    uint32_t length = 0;  // bytes after the 6-byte header
    uint16_t protocolVersion = 0;
    uint8_t reserved2[2] = {};
    // The 16 bytes as received, trailing blanks cut; a title may hold a NUL
    // (see pduTitleText).
    char calledAeTitle[kPduMaxTitleLength + 1] = {};
    char callingAeTitle[kPduMaxTitleLength + 1] = {};
    uint8_t reserved3[32] = {};
    UidItem applicationContext;
    std::vector<PresentationContextItem> presentationContexts;  // in wire order
    UserInfoItem userInfo;
};

// A-ASSOCIATE-RJ, A-RELEASE-RQ, A-RELEASE-RP or A-ABORT: 10 bytes on the
// wire. Bytes 6..9 are reserved2, result, source, reason; result is
// reserved (0) except in an A-ASSOCIATE-RJ, source and reason are reserved
// in the release PDUs.
struct ShortPdu {
    uint8_t type = 0;
    uint8_t reserved1 = 0;
    uint32_t length = 4;
    uint8_t reserved2 = 0;
    uint8_t result = 0;
    uint8_t source = 0;
    uint8_t reason = 0;
};

// The head of a P-DATA-TF PDU that carries exactly one PDV.
struct DataPduHead {
    uint8_t type = kPduPData;
    uint8_t reserved = 0;
    uint32_t pduLength = 0;      // PDV item length + 4
    uint32_t pdvItemLength = 0;  // fragment length + 2
    uint8_t contextId = 0;
    uint8_t messageControlHeader = 0;  // bit 0 command, bit 1 last fragment
    const uint8_t* data = nullptr;     // the fragment, written separately
};

// The 6-byte header every PDU starts with.
struct PduHeader {
    uint8_t type = 0;
    uint8_t reserved = 0;
    uint32_t length = 0;  // bytes after the header
};

// --- Associate PDUs ---------------------------------------------------------

// Fills *pdu from the service parameters as an A-ASSOCIATE-RQ (type 1) or
// -AC (type 2) and computes every length. Validates every text it writes:
// AE titles 1..16 ("Illegal service parameter: Called AP Title" / "...:
// Calling AP Title"), UIDs and names 1..64 ("Illegal service parameter:
// %s"). Prints "Constructing Associate RQ PDU" / "... AC PDU" when
// dulDebugPduConstruction is on. On failure *pdu is partly filled.
Condition constructAssociatePDU(const DulServiceParameters& params, uint8_t type, AssociatePdu* pdu);

// The number of bytes streamAssociatePDU writes for this PDU, computed from
// its contents (header included).
size_t associatePduWireLength(const AssociatePdu& pdu);

// Writes the wire form of *pdu into buffer. Fails with "DUL List error" when
// there is no presentation context or a context without transfer syntax,
// and with "DUL Insufficient buffer space allocated for data" when
// bufferSize is below associatePduWireLength(). *written (may be null)
// receives the bytes written (PDU length + 6).
Condition streamAssociatePDU(const AssociatePdu& pdu, uint8_t* buffer, size_t bufferSize, size_t* written);

// Parses a whole A-ASSOCIATE-RQ or -AC: `buffer` holds the 6-byte header and
// `pduLength` bytes after it. The header's length field must agree with
// pduLength. Fails with "DUL Unsupported peer protocol %04x; expected %04x
// in %s" (DUL_UnsupportedPeerProtocol) for a version without bit 0, and
// with DUL_IllegalPdu for anything ill-formed.
Condition parseAssociate(const uint8_t* buffer, uint32_t pduLength, AssociatePdu* pdu);

// Frees every list of *pdu and resets it to the empty state.
void destroyAssociatePDU(AssociatePdu* pdu);

// Role selection bytes <-> role. Bytes for a role: SCU (1,0), SCP (0,1),
// anything else but Default (1,1). Role from bytes: equal bytes SCU/SCP,
// else SCU byte 1 gives SCU, else SCP.
void roleSelectionBytes(ScRole role, uint8_t* scuRole, uint8_t* scpRole);
ScRole roleFromSelectionBytes(uint8_t scuRole, uint8_t scpRole);

// --- Short PDUs -------------------------------------------------------------

ShortPdu constructAssociateRejectPDU(uint8_t result, uint8_t source, uint8_t reason);
ShortPdu constructReleaseRQPDU();
ShortPdu constructReleaseRPPDU();
ShortPdu constructAbortPDU(uint8_t source, uint8_t reason);

// Writes the 10 bytes of *pdu; fails with "Coding Error in DUL routine:
// buffer too short in streamRejectReleaseAbortPDU" when bufferSize < 10.
Condition streamRejectReleaseAbortPDU(const ShortPdu& pdu, uint8_t* buffer, size_t bufferSize, size_t* written);

// Reads the body of a received A-ASSOCIATE-RJ, A-RELEASE-RQ/RP or A-ABORT
// (the `length` bytes after the header) into *pdu: result, source and
// reason from body bytes 1, 2, 3. A body shorter than 4 bytes is
// DUL_IllegalPdu.
Condition parseShortPduBody(uint8_t type, const uint8_t* body, uint32_t length, ShortPdu* pdu);

// --- P-DATA-TF --------------------------------------------------------------

// The head for one PDV of fragmentLength bytes at data.
DataPduHead constructDataPDUHead(const uint8_t* data, uint32_t fragmentLength, uint8_t contextId, PdvType pdvType,
                                 bool lastFragment);

// Writes the 12 head bytes; fails with "Coding Error in DUL routine: buffer
// too short in streamDataPDUHead" when bufferSize < 12.
Condition streamDataPDUHead(const DataPduHead& head, uint8_t* buffer, size_t bufferSize, size_t* written);

// Walks the PDV items of a received P-DATA-TF body and counts them. Fails
// with "PDV lengths don't add up correctly: %d PDVs. ..." when an item runs
// past the body, "PDU without any PDVs encountered. ..." for an empty body,
// and DUL_IllegalPdu for an item length below 2 or a tail too short to
// hold an item header. Only reads inside body[0, length).
Condition countPDataPdvs(const uint8_t* body, uint32_t length, uint32_t* count);

// Decodes the PDV item starting at `item` (which countPDataPdvs accepted)
// into *pdv: fragment length L - 2, context ID, type and last flag from the
// control header, data pointer at item + 6.
void decodePdvItem(const uint8_t* item, DulPdv* pdv);

// --- PDU header -------------------------------------------------------------

// Checks and decodes a received 6-byte header. Fails with "Coding Error in
// DUL routine: buffer too small in readPDUTCPHead" when bufferSize < 6,
// "Unrecognized PDU type: %2x" for a type outside 1..7, and "DUL Illegal
// PDU Length %ld.  Max expected %ld" for a P-DATA-TF longer than
// maxReceivePdu.
Condition decodePDUTCPHead(const uint8_t* buffer, size_t bufferSize, uint32_t maxReceivePdu, PduHeader* header);


// --- Debug dump -------------------------------------------------------------

// Prints "PDU Type: <title> PDU Length: <length>" and at most the first 512
// of the `length` bytes (header included) in hexadecimal, 16 per line, on
// `out`, or on the console's output stream under its lock. Does not flush;
// the caller flushes once the PDU is parsed.
void dumpPDU(std::ostream& out, const char* title, const uint8_t* bytes, size_t length);
void dumpPDU(const char* title, const uint8_t* bytes, size_t length);

// A title field as text: every byte up to the last that is neither a blank
// nor a NUL (padding), so a NUL inside the title stays for the checks to
// see.
inline std::string pduTitleText(const char* title) {
    size_t length = kPduMaxTitleLength;
    while (length > 0 && (title[length - 1] == ' ' || title[length - 1] == '\0')) --length;
    return std::string(title, length);
}
