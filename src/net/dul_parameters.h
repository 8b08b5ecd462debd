// The records through which association control drives the upper layer:
// the service parameters of one association, its presentation contexts,
// the reject parameters, and the PDV fragments that P-DATA carries.
//
// These are plain records. DulServiceParameters owns its lists; a list that
// is "absent" (std::nullopt) is different from an empty one: an A-ASSOCIATE-AC
// whose accepted list is absent carries no presentation context at all.
//
// Text limits (characters, not counting a terminator) are kept by whoever
// fills a field: the PDU parser refuses longer texts, association control
// cuts what callers give it. The PDU builder refuses empty or over-long texts
// it has to write.
//
// Threads: a DulServiceParameters belongs to one association and is used by
// the thread that drives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Field limits.
constexpr size_t kDulMaxTitleLength = 16;          // AE titles
constexpr size_t kDulMaxUidLength = 64;            // UIDs, application context name
constexpr size_t kDulMaxVersionNameLength = 16;    // implementation version names
constexpr size_t kDulMaxPresentationAddress = 63;  // "host:port" or a host name

// Bounds of the maximum receive PDU size an acceptor may announce.
constexpr uint32_t kDulMinMaxPdu = 4096;
constexpr uint32_t kDulMaxMaxPdu = 131072;

// How a read waits: Blocking waits without a time limit; NonBlocking waits at
// most the given time-out (seconds) for data.
enum class BlockMode : int { Blocking = 0, NonBlocking = 1 };

// The result of a presentation context as it stands in the A-ASSOCIATE-AC;
// Proposed marks a context not answered yet. Stored as its 8-bit value,
// because a peer may send any byte.
enum ContextResult : uint8_t {
    kContextAcceptance = 0,
    kContextUserRejection = 1,
    kContextNoReason = 2,
    kContextAbstractSyntaxNotSupported = 3,
    kContextTransferSyntaxesNotSupported = 4,
    kContextProposed = 255,
};

// SCP/SCU role of a presentation context (role selection sub-item).
enum class ScRole : uint32_t { Default = 0, SCU = 1, SCP = 2, SCUSCP = 3 };

// Whether a PDV carries command or data set bytes.
enum class PdvType : uint8_t { Command = 0, Dataset = 1 };

// One presentation context, proposed (requested list) or answered
// (accepted list).
struct DulPresentationContext {
    uint8_t presentationContextId = 0;
    std::string abstractSyntax;                         // UID
    std::vector<std::string> proposedTransferSyntaxes;  // UIDs, in the order proposed
    std::string acceptedTransferSyntax;                 // UID, empty unless answered
    uint8_t result = kContextProposed;                  // a ContextResult value
    ScRole proposedRole = ScRole::Default;
    ScRole acceptedRole = ScRole::Default;
};

// One SOP class extended negotiation sub-item (0x56). The PDU layer uses the
// same record in its in-memory associate PDU; the service parameters hold
// lists of it.
struct ExtendedNegotiationItem {
    uint8_t type = 0x56;
    uint8_t reserved = 0;
    uint16_t itemLength = 0;         // UID length + information length + 2
    uint16_t sopClassUidLength = 0;  // as on the wire
    std::string sopClassUid;
    std::vector<uint8_t> serviceClassAppInfo;  // its size is the 16-bit information length
};

// Result, source and reason of an A-ASSOCIATE-RJ.
struct DulRejectParameters {
    uint8_t result = 0;  // 1 rejected permanent, 2 rejected transient
    uint8_t source = 0;  // 1 service user, 2 ACSE provider, 3 presentation provider
    uint8_t reason = 0;
};

// Everything association control and the upper layer exchange about one
// association. Embedded in association control's parameters; cleared by
// DUL_ReceiveAssociationRQ and filled from the A-ASSOCIATE-RQ.
struct DulServiceParameters {
    std::string applicationContextName;  // UID
    std::string callingApTitle;          // at most 16
    std::string calledApTitle;           // at most 16
    std::string respondingApTitle;       // at most 16
    // Ours, written into the maximum length sub-item.
    uint32_t maxPdu = 0;
    // Of a received A-ASSOCIATE-RJ.
    uint16_t rejectResult = 0;
    uint16_t rejectSource = 0;
    uint16_t rejectReason = 0;
    std::string callingPresentationAddress;  // at most 63
    std::string calledPresentationAddress;   // at most 63; "host:port" for a requestor
    std::optional<std::vector<DulPresentationContext>> requestedPresentationContexts;
    std::optional<std::vector<DulPresentationContext>> acceptedPresentationContexts;
    std::string callingImplementationClassUid;     // at most 64
    std::string callingImplementationVersionName;  // at most 16
    std::string calledImplementationClassUid;      // at most 64
    std::string calledImplementationVersionName;   // at most 16
    // From the peer's maximum length sub-item; 0 when none was received,
    // which means the peer accepts PDUs of any size.
    uint32_t peerMaxPdu = 0;
    std::optional<std::vector<ExtendedNegotiationItem>> requestedExtendedNegotiation;
    std::optional<std::vector<ExtendedNegotiationItem>> acceptedExtendedNegotiation;
    // Handed to the transport layer when the connection's channel is made.
    bool useSecureLayer = false;
};

// One PDV fragment. Received PDVs point into the association's receive
// buffer and stay valid until the next PDU body is read; PDVs to be sent
// point at the caller's bytes, which are written without copying.
struct DulPdv {
    uint32_t fragmentLength = 0;  // bytes of data
    uint8_t presentationContextId = 0;
    PdvType pdvType = PdvType::Command;
    bool lastPdv = false;  // last fragment of its command or data set
    const uint8_t* data = nullptr;
};

// A list of PDVs to send, in order.
struct DulPdvList {
    uint32_t count = 0;
    const DulPdv* pdvs = nullptr;
};
