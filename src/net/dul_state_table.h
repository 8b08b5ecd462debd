// The upper layer protocol machine's table: for every (event, state) the
// action to run and the state that follows, with the names of events and
// actions for diagnostics.
//
// The table is data (dul_state_table.cpp) listing only the entries that have
// an action; DUL_InitStateTable expands it once into the dense 19 x 13
// table, which is read-only afterwards and may be read from any thread.
#pragma once

// Events 0..18 and states 1..13.
constexpr int kDulEventCount = 19;
constexpr int kDulStateCount = 13;

// Events.
enum DulEvent : int {
    kEvAssociateRequestLocal = 0,
    kEvTransportConnectConfirm = 1,
    kEvAssociateAcPdu = 2,
    kEvAssociateRjPdu = 3,
    kEvTransportIndication = 4,
    kEvAssociateRqPdu = 5,
    kEvAssociateResponseAccept = 6,
    kEvAssociateResponseReject = 7,
    kEvPDataRequest = 8,
    kEvPDataPdu = 9,
    kEvReleaseRequest = 10,
    kEvReleaseRqPdu = 11,
    kEvReleaseRpPdu = 12,
    kEvReleaseResponse = 13,
    kEvAbortRequest = 14,
    kEvAbortPdu = 15,
    kEvTransportClosed = 16,
    kEvArtimExpired = 17,
    kEvInvalidPdu = 18,
};

// Action codes; kNoAction marks an entry without action.
enum DulActionCode : int {
    AE_1 = 0, AE_2, AE_3, AE_4, AE_5, AE_6, AE_7, AE_8,
    DT_1, DT_2,
    AA_1, AA_2, AA_2_READ_TIMEOUT, AA_3, AA_4, AA_5, AA_6, AA_7, AA_8,
    AR_1, AR_2, AR_3, AR_4, AR_5, AR_6, AR_7, AR_8, AR_9, AR_10,
    kNoAction = 29,
};
constexpr int kDulActionCount = 29;

// Next state of entries whose action decides it.
constexpr int kStateSetByAction = 0;

struct DulStateEntry {
    int event;
    int state;
    int action;     // a DulActionCode
    int nextState;  // 1..13, or kStateSetByAction
};

// Builds the dense table once (later calls do nothing).
void DUL_InitStateTable();

// The entry for event 0..18 and state 1..13 (the table is built on first
// use when DUL_InitStateTable was not called).
const DulStateEntry& dulStateEntry(int event, int state);

// "A-ASSOCIATE request (local user)", ...; "" for numbers out of range.
const char* dulEventName(int event);
// "AE 1 Transport Connect", ...; "" for codes out of range.
const char* dulActionName(int action);
