// The constant condition table. Records and holders are constant-initialised,
// so they are usable from any other static initialiser.
#include "foundation/condition_codes.h"

namespace {
// Builds the static conditions that the rest of the program compares results against. Each table
// row expands to a record private to this file, holding module, code, status and text, and a
// Condition constructed from that record. The extern line inside the macro matters because a const
// at namespace scope otherwise has internal linkage and other files could not link to it. For
// example, the EC_InvalidTag row yields EC_InvalidTag_record with {1, 0x0001, Error, "Invalid
// Tag"} and the Condition EC_InvalidTag over it. The record comes first in the expansion since the
// Condition's initialiser names it.
constexpr ConditionStatus E = ConditionStatus::Error;
// Of the rows below only EC_MemoryExhausted uses this status; the others use E. Status takes part
// in ==, so swapping the two letters in a row changes which results compare equal to it, not just
// how it reads. A code is unique only within its module: 0x0001 is EC_IllegalParameter in module 0
// and EC_InvalidTag in module 1. In module 6 the high byte keeps the groups apart, 0x01 for ASC,
// 0x02 for DIMSE and 0x03 for DUL. Some of these numbers are repeated in NetCode in the header,
// such as 0x0209 for DIMSE_NullKey, so change both together.
constexpr ConditionStatus F = ConditionStatus::Failure;
}  // namespace

// Condition has a non-trivial destructor, so the holder cannot be constexpr,
// but its constexpr constructor still gives constant initialisation.
#define TASKFIND_CONSTANT(name, module, code, status, text)                     \
    static const ConstantCondition name##_record{module, code, status, text};     \
    extern const Condition name;                                                \
    const Condition name{name##_record};

// EC_Normal's record is defined in condition.h: moved-from Conditions
// point at it.
const Condition EC_Normal{conditionNormalRecord};

// clang-format off
TASKFIND_CONSTANT(EC_IllegalParameter,           0, 0x0001, E, "Illegal parameter")
TASKFIND_CONSTANT(EC_MemoryExhausted,            0, 0x0002, F, "Virtual Memory exhausted")

TASKFIND_CONSTANT(EC_InvalidTag,                 1, 0x0001, E, "Invalid Tag")
TASKFIND_CONSTANT(EC_TagNotFound,                1, 0x0002, E, "Tag Not Found")
TASKFIND_CONSTANT(EC_InvalidVR,                  1, 0x0003, E, "Invalid VR")
TASKFIND_CONSTANT(EC_InvalidStream,              1, 0x0004, E, "Invalid Stream")
TASKFIND_CONSTANT(EC_EndOfStream,                1, 0x0005, E, "End Of Stream")
TASKFIND_CONSTANT(EC_CorruptedData,              1, 0x0006, E, "Corrupted Data")
TASKFIND_CONSTANT(EC_IllegalCall,                1, 0x0007, E, "Illegal Call, perhaps wrong parameters")
TASKFIND_CONSTANT(EC_SequEnd,                    1, 0x0008, E, "Sequence End")
TASKFIND_CONSTANT(EC_DoubledTag,                 1, 0x0009, E, "Doubled Tag")
TASKFIND_CONSTANT(EC_StreamNotifyClient,         1, 0x000a, E, "Stream must be processed by client")
TASKFIND_CONSTANT(EC_WrongStreamMode,            1, 0x000b, E, "Mode (R/W, random/sequence) is wrong")
TASKFIND_CONSTANT(EC_ItemEnd,                    1, 0x000c, E, "Item End")
TASKFIND_CONSTANT(EC_RepresentationNotFound,     1, 0x000d, E, "Pixel representation not found")
TASKFIND_CONSTANT(EC_CannotChangeRepresentation, 1, 0x000e, E, "Pixel representation connot be changed")

TASKFIND_CONSTANT(ASC_BadPresentationContextId,  6, 0x0101, E, "ASC Bad presentation context ID")
TASKFIND_CONSTANT(ASC_MissingTransferSyntax,     6, 0x0105, E, "ASC Missing transfer syntax")
TASKFIND_CONSTANT(ASC_NullKey,                   6, 0x0106, E, "ASC Caller passed in a NULL key")
TASKFIND_CONSTANT(ASC_ShutdownApplication,       6, 0x0107, E, "ASC Application shutdown requested")

TASKFIND_CONSTANT(DIMSE_BadCommandType,          6, 0x0201, E, "DIMSE Bad command type")
TASKFIND_CONSTANT(DIMSE_BadData,                 6, 0x0202, E, "DIMSE Inappropriate data for message")
TASKFIND_CONSTANT(DIMSE_BadMessage,              6, 0x0203, E, "DIMSE Badly formed message")
TASKFIND_CONSTANT(DIMSE_IllegalAssociation,      6, 0x0205, E, "DIMSE Caller passed in an illegal association")
TASKFIND_CONSTANT(DIMSE_NoDataAvailable,         6, 0x0207, E, "DIMSE No data available (timout in non-blocking mode)")
TASKFIND_CONSTANT(DIMSE_NoValidPresentationContextId, 6, 0x0208, E, "DIMSE No valid Presentation Context ID")
TASKFIND_CONSTANT(DIMSE_NullKey,                 6, 0x0209, E, "DIMSE Caller passed in a NULL key")
TASKFIND_CONSTANT(DIMSE_OutOfResources,          6, 0x020a, E, "DIMSE Out of resources")
TASKFIND_CONSTANT(DIMSE_ParseFailed,             6, 0x020b, E, "DIMSE Failed to parse received message")
TASKFIND_CONSTANT(DIMSE_ReadPdvFailed,           6, 0x020c, E, "DIMSE Read PDV failed")
TASKFIND_CONSTANT(DIMSE_ReceiveFailed,           6, 0x020d, E, "DIMSE Failed to receive message")
TASKFIND_CONSTANT(DIMSE_SendFailed,              6, 0x020e, E, "DIMSE Failed to send message")
TASKFIND_CONSTANT(DIMSE_UnexpectedPdvType,       6, 0x020f, E, "DIMSE Unexpected PDV type")
TASKFIND_CONSTANT(DIMSE_DataDictionaryMissing,   6, 0x0213, E, "Data dictionary missing")

TASKFIND_CONSTANT(DUL_AssociationRejected,       6, 0x0301, E, "DUL Association Rejected")
TASKFIND_CONSTANT(DUL_AcceptByRequestor,         6, 0x0304, E, "Attempt to accept by requestor")
TASKFIND_CONSTANT(DUL_IllegalKey,                6, 0x0305, E, "Illegal key")
TASKFIND_CONSTANT(DUL_IllegalPdu,                6, 0x0307, E, "DUL Illegal or ill-formed PDU")
TASKFIND_CONSTANT(DUL_IllegalPduLength,          6, 0x0308, E, "DUL Illegal PDU Length")
TASKFIND_CONSTANT(DUL_RequestByAcceptor,         6, 0x030b, E, "Attempt to request by acceptor")
TASKFIND_CONSTANT(DUL_IncorrectBufferSpace,      6, 0x030d, E, "DUL Incorrect buffer space allocated for data")
TASKFIND_CONSTANT(DUL_InsufficientBufferSpace,   6, 0x030e, E, "DUL Insufficient buffer space allocated for data")
TASKFIND_CONSTANT(DUL_ListError,                 6, 0x030f, E, "DUL List error")
TASKFIND_CONSTANT(DUL_NetworkClosed,             6, 0x0310, E, "DUL network closed")
TASKFIND_CONSTANT(DUL_NetworkAlreadyInitialized, 6, 0x0311, E, "Network already initialized")
TASKFIND_CONSTANT(DUL_NoAssociationRequest,      6, 0x0312, E, "No requests for associations for this server")
TASKFIND_CONSTANT(DUL_NoPdvs,                    6, 0x0313, E, "DUL No PDVs available in current buffer")
TASKFIND_CONSTANT(DUL_NullKey,                   6, 0x0314, E, "NULL key passed to routine")
TASKFIND_CONSTANT(DUL_PcTranslationFailure,      6, 0x0315, E, "DUL Presentation Context translation failure")
TASKFIND_CONSTANT(DUL_PDataPduArrived,           6, 0x0316, E, "DUL P-Data PDU arrived")
TASKFIND_CONSTANT(DUL_PeerAbortedAssociation,    6, 0x0317, E, "Peer aborted Association (or never connected)")
TASKFIND_CONSTANT(DUL_PeerRequestedRelease,      6, 0x0319, E, "DUL Peer Requested Release")
TASKFIND_CONSTANT(DUL_ReadTimeout,               6, 0x031a, E, "DUL network read timeout")
TASKFIND_CONSTANT(DUL_RequestAssociationFailed,  6, 0x031b, E, "Failed to establish association")
TASKFIND_CONSTANT(DUL_UnexpectedPdu,             6, 0x031f, E, "Received unexpected PDU")
TASKFIND_CONSTANT(DUL_UnsupportedPeerProtocol,   6, 0x0322, E, "DUL Unsupported peer protocol")
TASKFIND_CONSTANT(DUL_WrongDataType,             6, 0x0323, E, "DUL Wrong Data Type Specified for Request")
TASKFIND_CONSTANT(DUL_UnanswerableContexts,              6, 0x0324, E, "DUL Presentation contexts that no acceptor can answer")
// clang-format on

