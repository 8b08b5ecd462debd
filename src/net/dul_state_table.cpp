/*
 * Turns a sparse list of protocol transitions into a dense lookup table, and turns event and
 * action codes into text for diagnostics. A lookup first makes sure the table has been built, then
 * indexes it directly by event and state, so the list is searched at no point after the build. In
 * a release collision, for example, event 13 in state 9 gives AR_9 and state 11, and event 12 in
 * state 11 then gives AR_3 and state 1. Nothing here runs an action or changes an association's
 * state; callers get the entry and act on it.
 */
#include "net/dul_state_table.h"

#include <mutex>

namespace {

// Indexed by DulEvent value, so the order must follow the enum. The array size is fixed: a missing
// string at the end would compile and leave a null pointer for dulEventName to return.
const char* const kEventNames[kDulEventCount] = {
    "A-ASSOCIATE request (local user)",
    "Transport conn confirmation (local)",
    "A-ASSOCIATE-AC PDU (on transport)",
    "A-ASSOCIATE-RJ PDU (on transport)",
    "Transport connection indication",
    "A-ASSOCIATE-RQ PDU (on tranport)",
    "A-ASSOCIATE resp prim (accept)",
    "A-ASSOCIATE resp prim (reject)",
    "P-DATA request primitive",
    "P-DATA-TF PDU (on transport)",
    "A-RELEASE request primitive",
    "A-RELEASE-RQ PDU (on transport)",
    "A-RELEASE-RP PDU (on transport)",
    "A-RELEASE response primitive",
    "A-ABORT request primitive",
    "A-ABORT PDU (on transport)",
    "Transport connection closed",
    "ARTIM timer expired (rej/rel)",
    "Unrecognized/invalid PDU",
};

// Indexed by DulActionCode, so the read-timeout variant of AA 2 has to stay at index 12, between
// AA 2 (11) and AA 3 (13). Moving it would shift the names that follow.
const char* const kActionNames[kDulActionCount] = {
    "AE 1 Transport Connect",
    "AE 2 Send Associate RQ PDU",
    "AE 3 Associate Confirmation Accept",
    "AE 4 Associate Confirmation Reject",
    "AE 5 Transport Connect Response",
    "AE 6 Examine Associate Request",
    "AE 7 Send Associate AC",
    "AE 8 Send Associate RJ",
    "DT 1 Send P DATA PDU",
    "DT 2 Indicate P DATA PDU Received",
    "AA 1 Send A ABORT PDU",
    "AA 2 Close Transport",
    "AA 2 Close Transport (Read Timeout)",
    "AA 3 Indicate Peer Aborted",
    "AA 4 Indicate AP Abort",
    "AA 5 Stop ARTIM timer",
    "AA 6 Ignore PDU",
    "AA 7 State 13 Send Abort",
    "AA 8 Unrecognized PDU Send Abort",
    "AR 1 Send Release RQ",
    "AR 2 Indicate Release",
    "AR 3 Confirm Release",
    "AR 4 Send Release RP",
    "AR 5 Stop ARTIM timer",
    "AR 6 Indicate P DATA PDU",
    "AR 7 Send P DATA PDU",
    "AR 8 Indicate A RELEASE",
    "AR 9 Send A RELEASE RP",
    "AR 10 Confirm Release",
};

// Every entry with an action: {event, state, action, next state}. All
// other (event, state) pairs have none.
const DulStateEntry kEntries[] = {
    // 0 A-ASSOCIATE request (local user)
    {0, 1, AE_1, 4},
    // 1 Transport conn confirmation (local)
    {1, 4, AE_2, 5},
    // 2 A-ASSOCIATE-AC PDU
    {2, 2, AA_1, 13}, {2, 3, AA_8, 13}, {2, 5, AE_3, 6}, {2, 6, AA_8, 13}, {2, 7, AA_8, 13},
    {2, 8, AA_8, 13}, {2, 9, AA_8, 13}, {2, 10, AA_8, 13}, {2, 11, AA_8, 13}, {2, 12, AA_8, 13},
    {2, 13, AA_6, 13},
    // 3 A-ASSOCIATE-RJ PDU
    {3, 2, AA_1, 13}, {3, 3, AA_8, 13}, {3, 5, AE_4, 1}, {3, 6, AA_8, 13}, {3, 7, AA_8, 13},
    {3, 8, AA_8, 13}, {3, 9, AA_8, 13}, {3, 10, AA_8, 13}, {3, 11, AA_8, 13}, {3, 12, AA_8, 13},
    {3, 13, AA_6, 13},
    // 4 Transport connection indication
    {4, 1, AE_5, 2},
    // 5 A-ASSOCIATE-RQ PDU
    {5, 2, AE_6, kStateSetByAction}, {5, 3, AA_8, 13}, {5, 5, AA_8, 13}, {5, 6, AA_8, 13},
    {5, 7, AA_8, 13}, {5, 8, AA_8, 13}, {5, 9, AA_8, 13}, {5, 10, AA_8, 13}, {5, 11, AA_8, 13},
    {5, 12, AA_8, 13}, {5, 13, AA_7, 13},
    // 6 A-ASSOCIATE response primitive (accept)
    {6, 3, AE_7, 6},
    // 7 A-ASSOCIATE response primitive (reject)
    {7, 3, AE_8, 13},
    // 8 P-DATA request primitive
    {8, 6, DT_1, 6}, {8, 8, AR_7, 8},
    // 9 P-DATA-TF PDU
    {9, 2, AA_1, 13}, {9, 3, AA_8, 13}, {9, 5, AA_8, 13}, {9, 6, DT_2, 6}, {9, 7, AR_6, 7},
    {9, 8, AA_8, 13}, {9, 9, AA_8, 13}, {9, 10, AA_8, 13}, {9, 11, AA_8, 13}, {9, 12, AA_8, 13},
    {9, 13, AA_6, 13},
    // 10 A-RELEASE request primitive
    {10, 6, AR_1, 7},
    // 11 A-RELEASE-RQ PDU
    {11, 2, AA_1, 13}, {11, 3, AA_8, 13}, {11, 5, AA_8, 13}, {11, 6, AR_2, 8},
    {11, 7, AR_8, kStateSetByAction}, {11, 8, AA_8, 13}, {11, 9, AA_8, 13}, {11, 10, AA_8, 13},
    {11, 11, AA_8, 13}, {11, 12, AA_8, 13}, {11, 13, AA_6, 13},
    // 12 A-RELEASE-RP PDU
    {12, 2, AA_1, 13}, {12, 3, AA_8, 13}, {12, 5, AA_8, 13}, {12, 6, AA_8, 13}, {12, 7, AR_3, 1},
    {12, 8, AA_8, 13}, {12, 9, AA_8, 13}, {12, 10, AR_10, 12}, {12, 11, AR_3, 1}, {12, 12, AA_8, 13},
    {12, 13, AA_6, 13},
    // 13 A-RELEASE response primitive
    {13, 8, AR_4, 13}, {13, 9, AR_9, 11}, {13, 12, AR_4, 13},
    // 14 A-ABORT request primitive
    {14, 3, AA_1, 13}, {14, 4, AA_2, 1}, {14, 5, AA_1, 13}, {14, 6, AA_1, 13}, {14, 7, AA_1, 13},
    {14, 8, AA_1, 13}, {14, 9, AA_1, 13}, {14, 10, AA_1, 13}, {14, 11, AA_1, 13}, {14, 12, AA_1, 13},
    // 15 A-ABORT PDU
    {15, 2, AA_2, 1}, {15, 3, AA_3, 1}, {15, 5, AA_3, 1}, {15, 6, AA_3, 1}, {15, 7, AA_3, 1},
    {15, 8, AA_3, 1}, {15, 9, AA_3, 1}, {15, 10, AA_3, 1}, {15, 11, AA_3, 1}, {15, 12, AA_3, 1},
    {15, 13, AA_2, 1},
    // 16 Transport connection closed
    {16, 2, AA_5, 1}, {16, 3, AA_4, 1}, {16, 4, AA_4, 1}, {16, 5, AA_4, 1}, {16, 6, AA_4, 1},
    {16, 7, AA_4, 1}, {16, 8, AA_4, 1}, {16, 9, AA_4, 1}, {16, 10, AA_4, 1}, {16, 11, AA_4, 1},
    {16, 12, AA_4, 1}, {16, 13, AR_5, 1},
    // 17 ARTIM timer expired
    {17, 2, AA_2, 1}, {17, 7, AA_2_READ_TIMEOUT, 1}, {17, 13, AA_2, 1},
    // 18 Unrecognized/invalid PDU
    {18, 2, AA_1, 13}, {18, 3, AA_8, 13}, {18, 5, AA_8, 13}, {18, 6, AA_8, 13}, {18, 7, AA_8, 13},
    {18, 8, AA_8, 13}, {18, 9, AA_8, 13}, {18, 10, AA_8, 13}, {18, 11, AA_8, 13}, {18, 12, AA_8, 13},
    {18, 13, AA_7, 13},
};

// Events index from 0 but states from 1, so the column is state - 1: event 9 in state 6 is
// table[9][5].
DulStateEntry table[kDulEventCount][kDulStateCount];
// Guards the build across threads: callers that arrive during it wait until it has finished, so
// none reads a half-filled table.
std::once_flag tableBuilt;

void buildTable() {
    // Every cell gets an explicit "no action" first. Static storage starts as zeros, and action 0
    // is AE_1, so an unfilled cell would otherwise look like a request to connect.
    for (int event = 0; event < kDulEventCount; ++event)
        for (int state = 1; state <= kDulStateCount; ++state)
            table[event][state - 1] = {event, state, kNoAction, kStateSetByAction};
    // Must come after the fill, which would wipe these entries. If a pair were listed twice, the
    // later entry would win.
    for (const DulStateEntry& entry : kEntries) table[entry.event][entry.state - 1] = entry;
}

}  // namespace

// After the first build this costs little more than a flag check, which is why dulStateEntry can
// call it on each lookup.
void DUL_InitStateTable() { std::call_once(tableBuilt, buildTable); }

// The arguments are not range-checked, so the caller must pass a real state: 0, the value of
// kStateSetByAction, would index column -1. The reference points into the static table and stays
// valid. Check the action before using nextState, because pairs without an action also hold
// kStateSetByAction there.
const DulStateEntry& dulStateEntry(int event, int state) {
    DUL_InitStateTable();
    return table[event][state - 1];
}

// Both bounds are tested because the parameter is a plain int; the result is a static string that
// the caller must not free.
const char* dulEventName(int event) { return event >= 0 && event < kDulEventCount ? kEventNames[event] : ""; }

// kNoAction is 29, equal to kDulActionCount, so it falls outside the range and yields the empty
// string.
const char* dulActionName(int action) {
    return action >= 0 && action < kDulActionCount ? kActionNames[action] : "";
}
