// The well-known conditions of every module. Each is a static Condition over
// a constant record; compare results against them with == (module, code and
// status), e.g. `if (cond == DUL_PeerRequestedRelease)`.
//
// The texts are part of the system's observable output and are kept exactly,
// misspellings included.
#pragma once

#include "foundation/condition.h"

// Module 0: foundation.
extern const Condition EC_Normal;
extern const Condition EC_IllegalParameter;
extern const Condition EC_MemoryExhausted;

// Module 1: data layer.
extern const Condition EC_InvalidTag;
extern const Condition EC_TagNotFound;
extern const Condition EC_InvalidVR;
extern const Condition EC_InvalidStream;
extern const Condition EC_EndOfStream;
extern const Condition EC_CorruptedData;
extern const Condition EC_IllegalCall;
extern const Condition EC_SequEnd;
extern const Condition EC_DoubledTag;
extern const Condition EC_StreamNotifyClient;
extern const Condition EC_WrongStreamMode;
extern const Condition EC_ItemEnd;
extern const Condition EC_RepresentationNotFound;
extern const Condition EC_CannotChangeRepresentation;

// Module 6: network layer, association control.
extern const Condition ASC_BadPresentationContextId;
extern const Condition ASC_MissingTransferSyntax;
extern const Condition ASC_NullKey;
extern const Condition ASC_ShutdownApplication;

// Module 6: message exchange.
extern const Condition DIMSE_BadCommandType;
extern const Condition DIMSE_BadData;
extern const Condition DIMSE_BadMessage;
extern const Condition DIMSE_IllegalAssociation;
extern const Condition DIMSE_NoDataAvailable;
extern const Condition DIMSE_NoValidPresentationContextId;
extern const Condition DIMSE_NullKey;
extern const Condition DIMSE_OutOfResources;
extern const Condition DIMSE_ParseFailed;
extern const Condition DIMSE_ReadPdvFailed;
extern const Condition DIMSE_ReceiveFailed;
extern const Condition DIMSE_SendFailed;
extern const Condition DIMSE_UnexpectedPdvType;
extern const Condition DIMSE_DataDictionaryMissing;

// Module 6: upper layer.
extern const Condition DUL_AssociationRejected;
extern const Condition DUL_AcceptByRequestor;
extern const Condition DUL_IllegalKey;
extern const Condition DUL_IllegalPdu;
extern const Condition DUL_IllegalPduLength;
extern const Condition DUL_RequestByAcceptor;
extern const Condition DUL_IncorrectBufferSpace;
extern const Condition DUL_InsufficientBufferSpace;
extern const Condition DUL_ListError;
extern const Condition DUL_NetworkClosed;
extern const Condition DUL_NetworkAlreadyInitialized;
extern const Condition DUL_NoAssociationRequest;
extern const Condition DUL_NoPdvs;
extern const Condition DUL_NullKey;
extern const Condition DUL_PcTranslationFailure;
extern const Condition DUL_PDataPduArrived;
extern const Condition DUL_PeerAbortedAssociation;
extern const Condition DUL_PeerRequestedRelease;
extern const Condition DUL_ReadTimeout;
extern const Condition DUL_RequestAssociationFailed;
extern const Condition DUL_UnexpectedPdu;
extern const Condition DUL_UnsupportedPeerProtocol;
extern const Condition DUL_WrongDataType;
// More presentation contexts than context IDs exist, more transfer
// syntaxes in one context than that, or one context ID given twice:
// rejected, never negotiated.
extern const Condition DUL_UnanswerableContexts;

// Codes of module 6 that exist only as run-time (dynamic) conditions; make
// them with makeCondition / makeConditionF / makeSubCondition and kModuleNet.
namespace NetCode {
constexpr uint16_t ASC_BadPresentationContextPosition = 0x0102;
constexpr uint16_t ASC_CodingError = 0x0103;
constexpr uint16_t DIMSE_BuildFailed = 0x0204;
constexpr uint16_t DIMSE_InvalidPresentationContextId = 0x0206;
constexpr uint16_t DIMSE_NullKey = 0x0209;
constexpr uint16_t DIMSE_OutOfResources = 0x020a;
constexpr uint16_t DIMSE_ParseFailed = 0x020b;
constexpr uint16_t DIMSE_ReadPdvFailed = 0x020c;
constexpr uint16_t DIMSE_ReceiveFailed = 0x020d;
constexpr uint16_t DIMSE_SendFailed = 0x020e;
constexpr uint16_t DIMSE_UnexpectedPdvType = 0x020f;
constexpr uint16_t DIMSE_UnexpectedRequest = 0x0210;
constexpr uint16_t DIMSE_UnsupportedTransferSyntax = 0x0212;
constexpr uint16_t DUL_CodingError = 0x0302;
constexpr uint16_t DUL_FsmError = 0x0303;
constexpr uint16_t DUL_IllegalParameter = 0x0306;
constexpr uint16_t DUL_IllegalPdu = 0x0307;
constexpr uint16_t DUL_IllegalPduLength = 0x0308;
constexpr uint16_t DUL_IllegalRejectReason = 0x0309;
constexpr uint16_t DUL_IllegalRejectResult = 0x030a;
constexpr uint16_t DUL_IllegalServiceParameter = 0x030c;
constexpr uint16_t DUL_PeerIllegalXferSyntaxCount = 0x0318;
constexpr uint16_t DUL_TcpInitializationError = 0x031c;
constexpr uint16_t DUL_TcpIoError = 0x031d;
constexpr uint16_t DUL_TlsError = 0x031e;
constexpr uint16_t DUL_UnknownHost = 0x0320;
constexpr uint16_t DUL_UnrecognizedPduType = 0x0321;
constexpr uint16_t DUL_UnsupportedPeerProtocol = 0x0322;
constexpr uint16_t DUL_UnanswerableContexts = 0x0324;
}  // namespace NetCode
