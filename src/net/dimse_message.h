// DimseMessage: the decoded form of a DIMSE command set, one plain record
// per message type behind its command field; and the conversions between
// it and a command dataset of group 0000 elements.
//
// The records are plain data (fixed text buffers, Uint16 fields), held in
// a union selected by CommandField, e.g. `msg.msg.CFindRQ.MessageID`.
// Optional fields are present when their bit is set in the record's `opts`
// (the DimseOpt constants). Texts are NUL-terminated: UIDs at most 64
// characters, AE titles at most 16.
//
// Ownership: the only owned memory is the attribute identifier list of an
// N-GET-RQ, which the message frees; copies of a message copy the list.
// DIMSE_buildCmdObject hands out a dataset the caller owns;
// DIMSE_parseCmdObject removes the elements it consumed from the caller's
// dataset, leaving the status detail.
//
// Threads: plain values; one thread at a time per message.
#pragma once

#include <cstdint>

#include "data/tree/dataset.h"
#include "data/dictionary/tag.h"
#include "foundation/condition.h"

struct Association;

// Command field values (held in 32 bits).
enum DimseCommand : uint32_t {
    DIMSE_NOTHING = 0x0000,
    DIMSE_C_STORE_RQ = 0x0001,
    DIMSE_C_STORE_RSP = 0x8001,
    DIMSE_C_GET_RQ = 0x0010,
    DIMSE_C_GET_RSP = 0x8010,
    DIMSE_C_FIND_RQ = 0x0020,
    DIMSE_C_FIND_RSP = 0x8020,
    DIMSE_C_MOVE_RQ = 0x0021,
    DIMSE_C_MOVE_RSP = 0x8021,
    DIMSE_C_ECHO_RQ = 0x0030,
    DIMSE_C_ECHO_RSP = 0x8030,
    DIMSE_N_EVENT_REPORT_RQ = 0x0100,
    DIMSE_N_EVENT_REPORT_RSP = 0x8100,
    DIMSE_N_GET_RQ = 0x0110,
    DIMSE_N_GET_RSP = 0x8110,
    DIMSE_N_SET_RQ = 0x0120,
    DIMSE_N_SET_RSP = 0x8120,
    DIMSE_N_ACTION_RQ = 0x0130,
    DIMSE_N_ACTION_RSP = 0x8130,
    DIMSE_N_CREATE_RQ = 0x0140,
    DIMSE_N_CREATE_RSP = 0x8140,
    DIMSE_N_DELETE_RQ = 0x0150,
    DIMSE_N_DELETE_RSP = 0x8150,
    DIMSE_C_CANCEL_RQ = 0x0FFF,
};

// (0000,0700), copied, not checked.
enum DimsePriority : uint32_t { DIMSE_PRIORITY_MEDIUM = 0, DIMSE_PRIORITY_HIGH = 1, DIMSE_PRIORITY_LOW = 2 };

// (0000,0800): 0x0101 means no data set; on receipt every other value is
// DataSetPresent.
enum DimseDataSetType : uint32_t { DataSetPresent = 0x0001, DataSetNull = 0x0101 };

constexpr int kDimseUidSize = 65;    // 64 characters + NUL
constexpr int kDimseTitleSize = 17;  // 16 characters + NUL

// Bits of the records' opts.
namespace DimseOpt {
// Responses: AffectedSOPClassUID present.
constexpr uint32_t AffectedSOPClassUID = 0x01;
// Responses (except C-FIND/C-ECHO/C-GET/C-MOVE) and N-CREATE-RQ.
constexpr uint32_t AffectedSOPInstanceUID = 0x02;
// C-STORE-RQ.
constexpr uint32_t MoveOriginatorAETitle = 0x01;
constexpr uint32_t MoveOriginatorID = 0x02;
// C-STORE-RQ: the received AffectedSOPInstanceUID ended in a space.
constexpr uint32_t StoreRQInstanceUIDHadSpace = 0x08;
// C-STORE-RSP: both set: write AffectedSOPInstanceUID with one trailing
// space, untrimmed.
constexpr uint32_t StoreRSPKeepPadding = 0x04;
constexpr uint32_t StoreRSPTrailingSpace = 0x08;
// C-GET-RSP, C-MOVE-RSP.
constexpr uint32_t NumberOfRemainingSuboperations = 0x02;
constexpr uint32_t NumberOfCompletedSuboperations = 0x04;
constexpr uint32_t NumberOfFailedSuboperations = 0x08;
constexpr uint32_t NumberOfWarningSuboperations = 0x10;
// N-EVENT-REPORT-RSP, N-ACTION-RSP.
constexpr uint32_t EventTypeID = 0x04;
constexpr uint32_t ActionTypeID = 0x04;
}  // namespace DimseOpt

struct CStoreRQ {
    uint16_t MessageID;
    char AffectedSOPClassUID[kDimseUidSize];
    DimsePriority Priority;
    DimseDataSetType DataSetType;
    char AffectedSOPInstanceUID[kDimseUidSize];
    char MoveOriginatorApplicationEntityTitle[kDimseTitleSize];
    uint16_t MoveOriginatorMessageID;
    uint32_t opts;
};
struct CStoreRSP {
    uint16_t MessageIDBeingRespondedTo;
    char AffectedSOPClassUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint16_t Status;
    char AffectedSOPInstanceUID[kDimseUidSize];
    uint32_t opts;
};
struct CGetRQ {
    uint16_t MessageID;
    char AffectedSOPClassUID[kDimseUidSize];
    DimsePriority Priority;
    DimseDataSetType DataSetType;
};
struct CGetRSP {
    uint16_t MessageIDBeingRespondedTo;
    char AffectedSOPClassUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint16_t Status;
    uint16_t NumberOfRemainingSuboperations;
    uint16_t NumberOfCompletedSuboperations;
    uint16_t NumberOfFailedSuboperations;
    uint16_t NumberOfWarningSuboperations;
    uint32_t opts;
};
struct CFindRQ {
    uint16_t MessageID;
    char AffectedSOPClassUID[kDimseUidSize];
    DimsePriority Priority;
    DimseDataSetType DataSetType;
};
struct CFindRSP {
    uint16_t MessageIDBeingRespondedTo;
    char AffectedSOPClassUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint16_t Status;
    uint32_t opts;
};
struct CMoveRQ {
    uint16_t MessageID;
    char AffectedSOPClassUID[kDimseUidSize];
    DimsePriority Priority;
    DimseDataSetType DataSetType;
    char MoveDestination[kDimseTitleSize];
};
using CMoveRSP = CGetRSP;
struct CEchoRQ {
    uint16_t MessageID;
    char AffectedSOPClassUID[kDimseUidSize];
    DimseDataSetType DataSetType;
};
struct CEchoRSP {
    uint16_t MessageIDBeingRespondedTo;
    char AffectedSOPClassUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint16_t Status;
    uint32_t opts;
};
struct NEventReportRQ {
    uint16_t MessageID;
    char AffectedSOPClassUID[kDimseUidSize];
    char AffectedSOPInstanceUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint16_t EventTypeID;
};
struct NEventReportRSP {
    uint16_t MessageIDBeingRespondedTo;
    char AffectedSOPClassUID[kDimseUidSize];
    uint16_t Status;
    char AffectedSOPInstanceUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint16_t EventTypeID;
    uint32_t opts;
};
struct NGetRQ {
    uint16_t MessageID;
    char RequestedSOPClassUID[kDimseUidSize];
    char RequestedSOPInstanceUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint16_t* AttributeIdentifierList;  // owned by the DimseMessage; group, element, ...
    int ListCount;                      // number of Uint16 values (twice the tags)
};
struct NGetRSP {
    uint16_t MessageIDBeingRespondedTo;
    char AffectedSOPClassUID[kDimseUidSize];
    uint16_t Status;
    char AffectedSOPInstanceUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint32_t opts;
};
struct NSetRQ {
    uint16_t MessageID;
    char RequestedSOPClassUID[kDimseUidSize];
    char RequestedSOPInstanceUID[kDimseUidSize];
    DimseDataSetType DataSetType;
};
using NSetRSP = NGetRSP;
struct NActionRQ {
    uint16_t MessageID;
    char RequestedSOPClassUID[kDimseUidSize];
    char RequestedSOPInstanceUID[kDimseUidSize];
    uint16_t ActionTypeID;
    DimseDataSetType DataSetType;
};
struct NActionRSP {
    uint16_t MessageIDBeingRespondedTo;
    char AffectedSOPClassUID[kDimseUidSize];
    uint16_t Status;
    char AffectedSOPInstanceUID[kDimseUidSize];
    uint16_t ActionTypeID;
    DimseDataSetType DataSetType;
    uint32_t opts;
};
struct NCreateRQ {
    uint16_t MessageID;
    char AffectedSOPClassUID[kDimseUidSize];
    char AffectedSOPInstanceUID[kDimseUidSize];
    DimseDataSetType DataSetType;
    uint32_t opts;
};
using NCreateRSP = NGetRSP;
struct NDeleteRQ {
    uint16_t MessageID;
    char RequestedSOPClassUID[kDimseUidSize];
    char RequestedSOPInstanceUID[kDimseUidSize];
    DimseDataSetType DataSetType;
};
using NDeleteRSP = NGetRSP;
struct CCancelRQ {
    uint16_t MessageIDBeingRespondedTo;
    DimseDataSetType DataSetType;
};

// One decoded or to-be-sent command. A new message is all zeros.
struct DimseMessage {
    DimseCommand CommandField = DIMSE_NOTHING;
    union Records {
        ::CStoreRQ CStoreRQ;
        ::CStoreRSP CStoreRSP;
        ::CGetRQ CGetRQ;
        ::CGetRSP CGetRSP;
        ::CFindRQ CFindRQ;
        ::CFindRSP CFindRSP;
        ::CMoveRQ CMoveRQ;
        ::CMoveRSP CMoveRSP;
        ::CEchoRQ CEchoRQ;
        ::CEchoRSP CEchoRSP;
        ::NEventReportRQ NEventReportRQ;
        ::NEventReportRSP NEventReportRSP;
        ::NGetRQ NGetRQ;
        ::NGetRSP NGetRSP;
        ::NSetRQ NSetRQ;
        ::NSetRSP NSetRSP;
        ::NActionRQ NActionRQ;
        ::NActionRSP NActionRSP;
        ::NCreateRQ NCreateRQ;
        ::NCreateRSP NCreateRSP;
        ::NDeleteRQ NDeleteRQ;
        ::NDeleteRSP NDeleteRSP;
        ::CCancelRQ CCancelRQ;
    } msg;

    DimseMessage();
    DimseMessage(const DimseMessage& other);
    DimseMessage& operator=(const DimseMessage& other);
    ~DimseMessage();
    // Frees the attribute list and sets everything to zero.
    void clear();
};

// True when the command field is one of the 23 known values.
bool isKnownCommand(uint32_t commandField);

// Builds the command set of msg into *commandSet (a new dataset when it is
// null). Texts of msg are trimmed in place (except a C-STORE-RSP instance
// UID kept with its padding). On failure the dataset is deleted and
// *commandSet is null.
Condition DIMSE_buildCmdObject(DimseMessage* msg, DcmDataset** commandSet);
// Fills msg from the command set, removing every element it consumed;
// what remains is the message's status detail.
Condition DIMSE_parseCmdObject(DimseMessage* msg, DcmDataset* commandSet);

// True when the record's DataSetType is not DataSetNull; false for an
// unknown command field.
bool isDataSetPresent(const DimseMessage* msg);

// The per-message checks; each failed check writes a DIMSE warning and the
// result becomes "DIMSE Badly formed message".
Condition validateMessage(Association* association, const DimseMessage* msg);

// --- Element helpers (exposed for tests and tools) ------------------------------

// Builder helpers: failures are "DIMSE: Command Build Failed: <step>:
// Element: (g,e) <name>" (code 0x204).
Condition addString(DcmDataset* dataset, DcmTagId tag, char* text, bool keepPadding);
Condition addUS(DcmDataset* dataset, DcmTagId tag, uint16_t value);
Condition addUL(DcmDataset* dataset, DcmTagId tag, uint32_t value);
Condition addAttributeList(DcmDataset* dataset, DcmTagId tag, const uint16_t* list, int listCount);

// Parser helpers. getString copies at most maxLength characters into
// buffer (which has maxLength + 1 characters) and trims it.
Condition getString(DcmDataset* dataset, DcmTagId tag, char* buffer, int maxLength, bool* endsInSpace);
Condition getUS(DcmDataset* dataset, DcmTagId tag, uint16_t* value);
Condition deleteElem(DcmDataset* dataset, DcmTagId tag);
// Required: a missing or unreadable element is "DIMSE: Command Parse
// Failed: Element: (g,e) <name>" (code 0x20b).
Condition getAndDeleteString(DcmDataset* dataset, DcmTagId tag, char* buffer, int maxLength,
                             bool* endsInSpace = nullptr);
Condition getAndDeleteUS(DcmDataset* dataset, DcmTagId tag, uint16_t* value);
// Optional: failures are returned quietly; the element is deleted only when
// it was read.
Condition getAndDeleteStringOpt(DcmDataset* dataset, DcmTagId tag, char* buffer, int maxLength,
                                bool* endsInSpace = nullptr);
Condition getAndDeleteUSOpt(DcmDataset* dataset, DcmTagId tag, uint16_t* value);
// Reads the AT element into a new array (*list, owned by the message) of
// *listCount Uint16 values and removes it.
Condition getAndDeleteAttributeList(DcmDataset* dataset, DcmTagId tag, uint16_t** list, int* listCount);
