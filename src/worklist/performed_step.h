// Performed procedure steps (MPPS): what a modality reports with N-CREATE
// and N-SET, checked, kept through the entry store, and mirrored into the
// worklist entries it names.
//
// A step is born IN PROGRESS by createPerformedStep and may move once, by
// setPerformedStep, to COMPLETED or DISCONTINUED; both are final. Each call
// is one store transaction: the performed step and every worklist entry
// whose Scheduled Procedure Step Status (0040,0020) it changes are written
// together or not at all, so a find never sees one without the other.
//
// The link: each item of the step's Scheduled Step Attributes Sequence
// names a scheduled step by Study Instance UID and Scheduled Procedure Step
// ID, or by Accession Number when the ID is empty. The entries' step items
// so named get STARTED (IN PROGRESS), COMPLETED or DISCONTINUED. An item
// naming neither (an unscheduled exam) links nothing; a link that finds no
// entry is kept and reported once, at creation (missingLinks).
//
// Refusals are DIMSE statuses with what the response needs to carry; no
// refusal changes the store. Store failures answer 0x0110 (or 0x0213 when
// the store is busy) with a short error comment, the store's text in
// storeError for the server's console.
//
// Threads: no state of its own; concurrent calls are ordered by the
// store's transactions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/dictionary/tag.h"
#include "worklist/entry_identity.h"

class DcmDataset;
class WorklistStore;

inline constexpr const char kMppsSopClassUid[] = "1.2.840.10008.3.1.2.3.3";

namespace MppsStatus {
constexpr uint16_t Success = 0x0000;
constexpr uint16_t NoSuchAttribute = 0x0105;
constexpr uint16_t InvalidAttributeValue = 0x0106;
constexpr uint16_t ProcessingFailure = 0x0110;
constexpr uint16_t DuplicateInstance = 0x0111;
constexpr uint16_t NoSuchInstance = 0x0112;
constexpr uint16_t InvalidInstance = 0x0117;
constexpr uint16_t MissingAttribute = 0x0120;
constexpr uint16_t MissingAttributeValue = 0x0121;
constexpr uint16_t ResourceLimitation = 0x0213;
// Error ID (0000,0903) of a set on a finished step.
constexpr uint16_t ErrorIdNoLongerUpdatable = 0xA710;
}  // namespace MppsStatus

// The Performed Procedure Step Status values (0040,0252).
inline constexpr const char kStepInProgress[] = "IN PROGRESS";
inline constexpr const char kStepCompleted[] = "COMPLETED";
inline constexpr const char kStepDiscontinued[] = "DISCONTINUED";

struct PerformedStepResult {
    uint16_t status = MppsStatus::Success;
    // The step's SOP Instance UID (made here when the N-CREATE gave none).
    std::string instanceUid;
    // The step's status after the call (empty when refused before reading it).
    std::string stepStatus;
    // For the response: Attribute Identifier List (0000,1005), Error
    // Comment (0000,0902, at most 64 characters), Error ID (0000,0903, 0 =
    // none).
    std::vector<DcmTagId> offending;
    std::string errorComment;
    uint16_t errorId = 0;
    // Why the store failed (empty when it did not), for the console only.
    std::string storeError;
    // Names of the worklist entries whose step status changed, and the
    // links that named no entry (as text, e.g. "Study Instance UID 1.2.3,
    // Scheduled Procedure Step ID SPS1").
    std::vector<std::string> changedEntries;
    std::vector<std::string> missingLinks;
    // Whom the step is about, as it names them (for the audit trail):
    // patient, and the first link's accession number and study.
    EntryIdentity subject;
};

// N-CREATE in the worklist `aeTitle`: `requestedUid` is the request's
// Affected SOP Instance UID, empty when it gave none.
PerformedStepResult createPerformedStep(WorklistStore& store, const std::string& aeTitle,
                                        const std::string& requestedUid, DcmDataset& attributes);

// N-SET of the step `uid` in the worklist `aeTitle`.
PerformedStepResult setPerformedStep(WorklistStore& store, const std::string& aeTitle, const std::string& uid,
                                     DcmDataset& modifications);

// A performed step as the worklist tool shows it.
struct PerformedStepSummary {
    std::string uid;
    std::string status;
    std::string stationAeTitle;
    std::string startDate, startTime;
    std::string endDate, endTime;
};

// The performed steps of the worklist `aeTitle` that name a step item of
// `entry` (read at one point between writes), in UID order. A step that
// cannot be read is skipped.
Condition performedStepsOfEntry(WorklistStore& store, const std::string& aeTitle, DcmDataset& entry,
                                std::vector<PerformedStepSummary>& steps);

// What expireFinished removed (or, in a dry run, would remove).
struct FinishedExpiry {
    std::vector<std::string> entries;  // entry names
    std::vector<std::string> steps;    // performed step UIDs
};

// In one transaction, removes the entries whose every step item is
// COMPLETED or DISCONTINUED and finished before `date` (YYYYMMDD), and the
// performed steps that are finished, ended before `date` and name no entry
// that stays. An entry is finished at the latest end date of the performed
// steps naming it, or, with none, at its latest scheduled start date; an
// entry or step without a usable date stays. `dryRun` changes nothing.
Condition expireFinished(WorklistStore& store, const std::string& aeTitle, const std::string& date, bool dryRun,
                         FinishedExpiry& expired);

// The worklist's Scheduled Procedure Step Status for a performed step's
// status: STARTED for IN PROGRESS, the final states as they are.
std::string worklistStepStatus(const std::string& performedStatus);

// True when the text keeps the UID rules: 1 to 64 characters, components
// of digits separated by single dots, no leading zero in a component of
// more than one digit.
bool isValidUid(const std::string& uid);
