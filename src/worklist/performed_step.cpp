/*
 * Checks and stores performed procedure steps, carries their status into the worklist entries they
 * link to, and expires finished ones. createPerformedStep checks its request before the
 * transaction, setPerformedStep inside it because it needs the stored step; both collect refusals
 * in Findings, and write the step and the changed entries in one transaction. A refusal there is
 * told twice, as the reason in the result and as refused() for the store, so the result has to be
 * looked at before the condition. performedStepsOfEntry and expireFinished match stored steps to
 * entries by the same linkMatches.
 */
#include "worklist/performed_step.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "data/dictionary/tag_keys.h"
#include "data/dictionary/uid.h"
#include "data/file/file_format.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "foundation/text.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_store.h"

namespace {

using worklist::findChild;
using worklist::findChildSequence;
using worklist::forEachChild;
using worklist::hasValue;
using worklist::isSequence;
using worklist::textValue;

// What a request must carry of an attribute: at N-CREATE (1: with a
// value, 2: present, may be empty, 3: optional) and at N-SET (not at all,
// with a value, or possibly empty).
enum class Create : uint8_t { Value, Present, Optional };
enum class Set : uint8_t { NotAllowed, Value, MayBeEmpty };

struct RuleTable;
struct Rule {
    DcmTagId tag;
    Create create;
    Set set;
    const RuleTable* items;  // the rules inside each item of a sequence
};
struct RuleTable {
    const Rule* rules;
    size_t count;
};
// Takes the count from the array, so a new row is counted without another change. The argument has
// to be the array itself: sizeof on a pointer would give a wrong count.
#define TABLE(rules) RuleTable{rules, sizeof(rules) / sizeof(Rule)}

const Rule kReferencedSop[] = {
    {DCM_ReferencedSOPClassUID, Create::Value, Set::Value, nullptr},
    {DCM_ReferencedSOPInstanceUID, Create::Value, Set::Value, nullptr},
};
const RuleTable kReferencedSopTable = TABLE(kReferencedSop);

// One scheduled step that the performed step belongs to. The accession number and the step ID may
// be empty, which is how linksOf recognises an unscheduled step; absent, they are refused.
const Rule kScheduledStep[] = {
    {DCM_StudyInstanceUID, Create::Value, Set::NotAllowed, nullptr},
    {DCM_ReferencedStudySequence, Create::Present, Set::NotAllowed, &kReferencedSopTable},
    {DCM_AccessionNumber, Create::Present, Set::NotAllowed, nullptr},
    {DCM_RequestedProcedureID, Create::Present, Set::NotAllowed, nullptr},
    {DCM_RequestedProcedureDescription, Create::Present, Set::NotAllowed, nullptr},
    {DCM_ScheduledProcedureStepID, Create::Present, Set::NotAllowed, nullptr},
    {DCM_ScheduledProcedureStepDescription, Create::Present, Set::NotAllowed, nullptr},
    {DCM_ScheduledProtocolCodeSequence, Create::Present, Set::NotAllowed, nullptr},
};
const RuleTable kScheduledStepTable = TABLE(kScheduledStep);

// The create rules here also hold for an N-SET: a series sequence in it replaces the stored one as
// a whole, so checkModifications asks each new item to be complete.
const Rule kSeries[] = {
    {DCM_PerformingPhysiciansName, Create::Present, Set::MayBeEmpty, nullptr},
    {DCM_ProtocolName, Create::Value, Set::Value, nullptr},
    {DCM_OperatorsName, Create::Present, Set::MayBeEmpty, nullptr},
    {DCM_SeriesInstanceUID, Create::Value, Set::Value, nullptr},
    {DCM_SeriesDescription, Create::Present, Set::MayBeEmpty, nullptr},
    {DCM_RetrieveAETitle, Create::Present, Set::MayBeEmpty, nullptr},
    {DCM_ReferencedImageSequence, Create::Present, Set::MayBeEmpty, &kReferencedSopTable},
    {DCM_ReferencedNonImageCompositeSOPInstanceSequence, Create::Present, Set::MayBeEmpty, &kReferencedSopTable},
};
const RuleTable kSeriesTable = TABLE(kSeries);

// The step itself, in tag order.
const Rule kStep[] = {
    {DCM_SpecificCharacterSet, Create::Optional, Set::MayBeEmpty, nullptr},
    {DCM_Modality, Create::Value, Set::NotAllowed, nullptr},
    {DCM_ReferencedPatientSequence, Create::Present, Set::NotAllowed, &kReferencedSopTable},
    {DCM_ProcedureCodeSequence, Create::Present, Set::MayBeEmpty, nullptr},
    {DCM_PatientsName, Create::Present, Set::NotAllowed, nullptr},
    {DCM_PatientID, Create::Present, Set::NotAllowed, nullptr},
    {DCM_IssuerOfPatientID, Create::Optional, Set::NotAllowed, nullptr},
    {DCM_PatientsBirthDate, Create::Present, Set::NotAllowed, nullptr},
    {DCM_PatientsSex, Create::Present, Set::NotAllowed, nullptr},
    {DCM_OtherPatientIDsSequence, Create::Optional, Set::NotAllowed, nullptr},
    {DCM_StudyID, Create::Present, Set::NotAllowed, nullptr},
    {DCM_PerformedStationAETitle, Create::Value, Set::NotAllowed, nullptr},
    {DCM_PerformedStationName, Create::Present, Set::NotAllowed, nullptr},
    {DCM_PerformedLocation, Create::Present, Set::NotAllowed, nullptr},
    {DCM_PerformedProcedureStepStartDate, Create::Value, Set::NotAllowed, nullptr},
    {DCM_PerformedProcedureStepStartTime, Create::Value, Set::NotAllowed, nullptr},
    {DCM_PerformedProcedureStepEndDate, Create::Present, Set::Value, nullptr},
    {DCM_PerformedProcedureStepEndTime, Create::Present, Set::Value, nullptr},
    {DCM_PerformedProcedureStepStatus, Create::Value, Set::Value, nullptr},
    {DCM_PerformedProcedureStepID, Create::Value, Set::NotAllowed, nullptr},
    {DCM_PerformedProcedureStepDescription, Create::Present, Set::MayBeEmpty, nullptr},
    {DCM_PerformedProcedureTypeDescription, Create::Present, Set::MayBeEmpty, nullptr},
    {DCM_PerformedProtocolCodeSequence, Create::Present, Set::MayBeEmpty, nullptr},
    {DCM_ScheduledStepAttributesSequence, Create::Value, Set::NotAllowed, &kScheduledStepTable},
    {DCM_CommentsOnThePerformedProcedureStep, Create::Optional, Set::MayBeEmpty, nullptr},
    {DCM_PerformedProcedureStepDiscontinuationReasonCodeSequence, Create::Optional, Set::MayBeEmpty, nullptr},
    {DCM_PerformedSeriesSequence, Create::Present, Set::Value, &kSeriesTable},
};
// The two columns differ where a value comes later: the end date may be empty at N-CREATE
// (Present), but an N-SET that carries it has to give a value (Value). Modality is the reverse,
// with a value at creation and fixed from then on (NotAllowed).
const RuleTable kStepTable = TABLE(kStep);
#undef TABLE

// Null for a tag without a rule. checkShapes lets such a tag pass, checkModifications refuses it,
// so a create may carry attributes that a set may not.
const Rule* findRule(const RuleTable& table, DcmTagId tag) {
    for (size_t i = 0; i < table.count; ++i)
        if (table.rules[i].tag == tag) return &table.rules[i];
    return nullptr;
}

// DICOM values have an even length, so the 11 characters of IN PROGRESS arrive with a padding
// blank as the 12th. The comparisons with status names, UIDs and dates below rely on it being
// taken off here.
std::string childText(DcmItem& item, DcmTagId tag) { return std::string(withoutValuePadding(worklist::childTextValue(item, tag))); }

bool isFinal(std::string_view status) { return status == kStepCompleted || status == kStepDiscontinued; }

// The refusals collected over a whole request, reported by the first
// class found, in this order.
struct Findings {
    std::vector<DcmTagId> noSuchAttribute;
    std::vector<DcmTagId> invalidValue;
    std::vector<DcmTagId> missing;
    std::vector<DcmTagId> missingValue;

    // Lists a tag once, however many items it fails in: three series without a ProtocolName put
    // that tag once among the offending ones.
    static void note(std::vector<DcmTagId>& list, DcmTagId tag) {
        if (std::find(list.begin(), list.end(), tag) == list.end()) list.push_back(tag);
    }

    // True when something was refused; fills the result.
    bool refuse(PerformedStepResult& result) const {
        // The order decides what the peer hears. With one invalid value and two missing
        // attributes, only the InvalidAttributeValue status and its one tag are reported; the
        // missing ones wait until a later request has no invalid value.
        const std::pair<const std::vector<DcmTagId>*, uint16_t> order[] = {
            {&noSuchAttribute, MppsStatus::NoSuchAttribute},
            {&invalidValue, MppsStatus::InvalidAttributeValue},
            {&missing, MppsStatus::MissingAttribute},
            {&missingValue, MppsStatus::MissingAttributeValue},
        };
        for (const auto& [list, status] : order) {
            if (list->empty()) continue;
            result.status = status;
            result.offending = *list;
            return true;
        }
        return false;
    }
};

// The creation rules of `table` over one item, and of the items of its
// sequences below.
void checkCreation(DcmItem& item, const RuleTable& table, Findings& findings) {
    // Walks the rules and not the item, so absent attributes are noticed and those without a rule
    // are passed over. An absent Modality goes to `missing`, an empty one to `missingValue`, an
    // empty PatientID to neither.
    for (size_t i = 0; i < table.count; ++i) {
        const Rule& rule = table.rules[i];
        DcmElement* element = findChild(item, rule.tag);
        if (element == nullptr) {
            if (rule.create != Create::Optional) Findings::note(findings.missing, rule.tag);
            continue;
        }
        if (rule.create == Create::Value && !hasValue(*element)) Findings::note(findings.missingValue, rule.tag);
        // The kind is tested before the cast because an attribute of the wrong kind can still get
        // here: checkShapes notes it but does not stop this walk, and does not look inside items.
        if (rule.items == nullptr || !isSequence(*element)) continue;
        auto& sequence = static_cast<DcmSequenceOfItems&>(*element);
        for (uint32_t n = 0; n < sequence.itemCount(); ++n)
            if (DcmItem* child = sequence.itemAt(n)) checkCreation(*child, *rule.items, findings);
    }
}

// A sequence where one is due, and text where text is due: a value of the
// wrong kind would slip past every later check.
void checkShapes(DcmItem& item, const RuleTable& table, Findings& findings) {
    // Compares the dictionary's VR with what came: a Modality sent as a sequence gives false !=
    // true and is noted, as is a PerformedSeriesSequence sent as text. Only the item's own
    // attributes are looked at, not those inside its sequences.
    forEachChild(item, [&](DcmElement& element) {
        const Rule* rule = findRule(table, element.tag());
        if (rule != nullptr && (DcmTag(rule->tag).evr() == EVR_SQ) != isSequence(element))
            Findings::note(findings.invalidValue, element.tag());
        return true;
    });
}

// Whether the two character sets are one: blanks and empty values between
// the backslashes do not count.
bool sameCharacterSet(std::string_view a, std::string_view b) {
    // `ISO 2022 IR 87` with and without a leading backslash both become `ISO2022IR87` and so count
    // as one set, an empty first value standing for the default repertoire. The order of the
    // values still matters.
    auto normal = [](std::string_view text) {
        std::string out;
        for (char c : text)
            if (c != ' ') out.push_back(c);
        while (!out.empty() && out.front() == '\\') out.erase(out.begin());
        return out;
    };
    return normal(a) == normal(b);
}

// Looks for a byte of 0x80 or above at any depth. The callback answers false once one is found,
// which ends the walk over the remaining elements.
bool holdsNonAscii(DcmItem& item) {
    bool found = false;
    forEachChild(item, [&](DcmElement& element) {
        if (isSequence(element)) {
            auto& sequence = static_cast<DcmSequenceOfItems&>(element);
            for (uint32_t n = 0; n < sequence.itemCount() && !found; ++n)
                if (DcmItem* child = sequence.itemAt(n)) found = holdsNonAscii(*child);
        } else {
            for (unsigned char c : textValue(element))
                if (c >= 0x80) found = true;
        }
        return !found;
    });
    return found;
}

// The N-SET's own rules: only what may be set, with a value where one is
// due, a known status, and a character set the stored text can keep.
void checkModifications(DcmDataset& modifications, DcmDataset& stored, Findings& findings) {
    forEachChild(modifications, [&](DcmElement& element) {
        const DcmTagId tag = element.tag();
        if (tag.element() == 0) return true;  // group lengths say nothing
        const Rule* rule = findRule(kStepTable, tag);
        if (rule == nullptr) {
            Findings::note(findings.noSuchAttribute, tag);
            return true;
        }
        if (rule->set == Set::NotAllowed) {
            Findings::note(findings.invalidValue, tag);
            return true;
        }
        if (rule->set == Set::Value && !hasValue(element)) {
            Findings::note(findings.missingValue, tag);
            return true;
        }
        // A set may repeat the in-progress status; anything but that and the two final ones is
        // invalid. Whether a final one may be reached is left to setPerformedStep, after the
        // values are merged.
        if (tag == DCM_PerformedProcedureStepStatus) {
            const std::string_view status = withoutValuePadding(textValue(element));
            if (status != kStepInProgress && !isFinal(status)) Findings::note(findings.invalidValue, tag);
        }
        // The stored step has one character set. With ISO_IR 100 stored and ISO_IR 192 in the
        // request, a u-umlaut would come as the bytes 0xC3 0xBC and be read back as two
        // characters, so this is refused; plain ASCII reads alike in both and passes.
        if (tag == DCM_SpecificCharacterSet &&
            !sameCharacterSet(textValue(element), worklist::childTextValue(stored, DCM_SpecificCharacterSet)) &&
            holdsNonAscii(modifications))
            Findings::note(findings.invalidValue, tag);
        return true;
    });
    checkShapes(modifications, kStepTable, findings);
    if (DcmSequenceOfItems* series = findChildSequence(modifications, DCM_PerformedSeriesSequence)) {
        for (uint32_t n = 0; n < series->itemCount(); ++n)
            if (DcmItem* item = series->itemAt(n)) checkCreation(*item, kSeriesTable, findings);
    }
}

// What a final state needs; the tags missing, empty when all is there.
std::vector<DcmTagId> missingForFinalState(DcmDataset& step) {
    std::vector<DcmTagId> missing;
    for (DcmTagId tag : {DCM_PerformedProcedureStepEndDate, DCM_PerformedProcedureStepEndTime}) {
        DcmElement* element = findChild(step, tag);
        if (element == nullptr || !hasValue(*element)) missing.push_back(tag);
    }
    DcmSequenceOfItems* series = findChildSequence(step, DCM_PerformedSeriesSequence);
    // One incomplete item is enough to fail the sequence, and so is having none at all. The
    // sequence's own tag is reported, not the tags inside it.
    bool seriesComplete = series != nullptr && series->itemCount() > 0;
    for (uint32_t n = 0; seriesComplete && n < series->itemCount(); ++n) {
        DcmItem* item = series->itemAt(n);
        seriesComplete = item != nullptr && !childText(*item, DCM_ProtocolName).empty() &&
                         !childText(*item, DCM_SeriesInstanceUID).empty();
    }
    if (!seriesComplete) missing.push_back(DCM_PerformedSeriesSequence);
    return missing;
}

std::string tagText(DcmTagId tag) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04x,%04x)", unsigned(tag.group()), unsigned(tag.element()));
    return text;
}

// Error comments are LO: at most 64 characters of the default repertoire.
std::string errorComment(std::string text) {
    // A refused final state keeps its whole text: `DISCONTINUED needs` has 18 characters, and
    // three tags of 12 with their blanks make it 54. The backslash goes because it separates
    // values in DICOM.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '\\') c = ' ';
    if (text.size() > 64) text.resize(64);
    return text;
}

// The work of a transaction is refused with this (nothing is written); the
// result then says why.
Condition refused() { return storeCondition(StoreCode::Invalid, "performed procedure step refused"); }

// For failures of the store or the encoding, not for refusals, which fill the result themselves.
// Entries noted as changed are dropped because the transaction did not go through.
void storeFailed(PerformedStepResult& result, const Condition& cond) {
    result.status = isStoreCode(cond, StoreCode::Busy) ? MppsStatus::ResourceLimitation : MppsStatus::ProcessingFailure;
    result.offending.clear();
    result.errorId = 0;
    // The peer learns that the store failed; the store's own text, which
    // may name paths or hosts, stays on the server's console.
    result.errorComment = result.status == MppsStatus::ResourceLimitation ? "worklist busy"
                                                                          : "cannot store the performed step";
    result.storeError = cond.text();
    result.changedEntries.clear();
}

// One link of the step to a scheduled step.
struct Link {
    std::string studyUid;
    std::string stepId;     // empty: linked by the accession number
    std::string accession;
    // Set by updateLinkedEntries when a step item matches, even if its status needs no change;
    // createPerformedStep turns the ones left false into missing links.
    bool found = false;

    std::string text() const {
        if (!stepId.empty()) return "Study Instance UID " + studyUid + ", Scheduled Procedure Step ID " + stepId;
        return "Accession Number " + accession;
    }
};

// Whether the link names the step item `stepId` of an entry of that
// study and accession number.
bool linkMatches(const Link& link, const std::string& studyUid, const std::string& accession,
                 const std::string& stepId) {
    // A link with a step ID needs both study and step ID to match: study 1.2.3 with step S1 takes
    // S1 of 1.2.3 but not S1 of 1.2.4. Without a step ID the accession number decides, and then
    // every step item of such an entry matches.
    return link.stepId.empty() ? accession == link.accession : studyUid == link.studyUid && stepId == link.stepId;
}

std::vector<Link> linksOf(DcmDataset& step) {
    std::vector<Link> links;
    DcmSequenceOfItems* sequence = findChildSequence(step, DCM_ScheduledStepAttributesSequence);
    for (uint32_t n = 0; sequence != nullptr && n < sequence->itemCount(); ++n) {
        DcmItem* item = sequence->itemAt(n);
        if (item == nullptr) continue;
        Link link{childText(*item, DCM_StudyInstanceUID), childText(*item, DCM_ScheduledProcedureStepID),
                  childText(*item, DCM_AccessionNumber)};
        // With neither of the two there is nothing to match by. Dropping the item here also
        // guarantees that a link without a step ID has an accession number, so linkMatches never
        // pairs two empty ones.
        if (link.stepId.empty() && link.accession.empty()) continue;  // unscheduled
        links.push_back(std::move(link));
    }
    return links;
}

// An empty text would be found at the start of any bytes and make every entry a candidate, so it
// counts as not contained.
bool contains(const std::vector<uint8_t>& bytes, const std::string& text) {
    if (text.empty()) return false;
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Sets the linked step items of every entry to `stepStatus` (the worklist
// form), writing the entries that change. A file that does not decode is
// left as it is: the find reports it, and a step update is no reason to
// lose it.
Condition updateLinkedEntries(WorklistStoreTransaction& transaction, std::vector<Link>& links,
                              const std::string& stepStatus, PerformedStepResult& result) {
    if (links.empty()) return EC_Normal;
    std::vector<std::string> names;
    Condition cond = transaction.listEntries(names);
    if (cond.bad()) return cond;
    for (const std::string& name : names) {
        std::vector<uint8_t> bytes;
        cond = transaction.readEntry(name, bytes);
        if (cond.bad()) return cond;
        // Most entries name none of the links; their bytes tell without
        // decoding them.
        const bool candidate = std::any_of(links.begin(), links.end(), [&](const Link& link) {
            // Only a coarse filter: the text may stand in another attribute, and linkMatches
            // decides on the decoded values.
            return link.stepId.empty() ? contains(bytes, link.accession) : contains(bytes, link.studyUid);
        });
        if (!candidate) continue;
        DcmFileFormat file;
        if (file.loadBytes(bytes.data(), bytes.size()).bad() || file.dataset() == nullptr) continue;
        DcmDataset& entry = *file.dataset();
        const std::string studyUid = childText(entry, DCM_StudyInstanceUID);
        const std::string accession = childText(entry, DCM_AccessionNumber);
        DcmSequenceOfItems* steps = findChildSequence(entry, DCM_ScheduledProcedureStepSequence);
        bool changed = false;
        for (uint32_t n = 0; steps != nullptr && n < steps->itemCount(); ++n) {
            DcmItem* item = steps->itemAt(n);
            if (item == nullptr) continue;
            const std::string stepId = childText(*item, DCM_ScheduledProcedureStepID);
            bool linked = false;
            // No break after a match: two links can name the same item, and each has to be marked
            // as found.
            for (Link& link : links) {
                if (!linkMatches(link, studyUid, accession, stepId)) continue;
                link.found = true;
                linked = true;
            }
            // An item already in the wanted state is left alone, so an entry with nothing to
            // change is neither written nor listed in changedEntries.
            if (!linked || childText(*item, DCM_ScheduledProcedureStepStatus) == stepStatus) continue;
            if (!putTextElement(*item, DCM_ScheduledProcedureStepStatus, stepStatus))
                return storeCondition(StoreCode::Failed, "cannot set the step status of worklist entry " + name);
            changed = true;
        }
        if (!changed) continue;
        std::vector<uint8_t> updated;
        // The second save runs only when the first fails, and writes the entry as explicit VR
        // little endian; the update is given up only when both fail.
        if (file.saveBytes(updated, TransferSyntaxId::Unknown).bad() &&
            file.saveBytes(updated, TransferSyntaxId::LittleEndianExplicit).bad())
            return storeCondition(StoreCode::Failed, "cannot encode worklist entry " + name);
        cond = transaction.putEntry(name, std::move(updated), true);
        if (cond.bad()) return cond;
        result.changedEntries.push_back(name);
    }
    return EC_Normal;
}

// Copies the elements into the dataset of a new file, so `step` stays the caller's and unchanged.
// That dataset owns a copy it has accepted, which is why only one it turned down is deleted.
Condition encodeStep(DcmDataset& step, std::vector<uint8_t>& bytes) {
    DcmFileFormat file;
    DcmDataset* dataset = file.dataset();
    if (dataset == nullptr) return EC_IllegalCall;
    forEachChild(step, [&](DcmElement& element) {
        if (DcmElement* copy = copyDcmObject(element)) {
            if (dataset->insert(copy, true).bad()) delete copy;
        }
        return true;
    });
    return file.saveBytes(bytes, TransferSyntaxId::LittleEndianExplicit);
}

}  // namespace

namespace {

// What the tool's views need of a stored performed step.
struct StoredStep {
    PerformedStepSummary summary;
    std::vector<Link> links;
};

bool readStoredStep(const std::vector<uint8_t>& bytes, const std::string& uid, StoredStep& step) {
    DcmFileFormat file;
    if (file.loadBytes(bytes.data(), bytes.size()).bad() || file.dataset() == nullptr) return false;
    DcmDataset& dataset = *file.dataset();
    PerformedStepSummary& summary = step.summary;
    summary.uid = uid;
    summary.status = childText(dataset, DCM_PerformedProcedureStepStatus);
    summary.stationAeTitle = childText(dataset, DCM_PerformedStationAETitle);
    summary.startDate = childText(dataset, DCM_PerformedProcedureStepStartDate);
    summary.startTime = childText(dataset, DCM_PerformedProcedureStepStartTime);
    summary.endDate = childText(dataset, DCM_PerformedProcedureStepEndDate);
    summary.endTime = childText(dataset, DCM_PerformedProcedureStepEndTime);
    step.links = linksOf(dataset);
    return true;
}

// Whether the link names a step item of the entry.
bool linkNames(const Link& link, DcmDataset& entry) {
    const std::string studyUid = childText(entry, DCM_StudyInstanceUID);
    const std::string accession = childText(entry, DCM_AccessionNumber);
    DcmSequenceOfItems* steps = findChildSequence(entry, DCM_ScheduledProcedureStepSequence);
    for (uint32_t n = 0; steps != nullptr && n < steps->itemCount(); ++n) {
        DcmItem* item = steps->itemAt(n);
        if (item != nullptr && linkMatches(link, studyUid, accession, childText(*item, DCM_ScheduledProcedureStepID)))
            return true;
    }
    return false;
}

bool namesEntry(const StoredStep& step, DcmDataset& entry) {
    return std::any_of(step.links.begin(), step.links.end(), [&](const Link& link) { return linkNames(link, entry); });
}

// Checks the form, 8 digits, and not the calendar. Texts of this form sort as dates do, which the
// comparisons with < and std::max below rely on.
bool isDate(const std::string& text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads every performed step of the transaction's worklist; the ones that
// cannot be read are left out (and so stay).
Condition readAllSteps(WorklistStoreTransaction& transaction, std::vector<StoredStep>& steps) {
    std::vector<std::string> uids;
    Condition cond = transaction.listPerformedSteps(uids);
    if (cond.bad()) return cond;
    for (const std::string& uid : uids) {
        std::vector<uint8_t> bytes;
        cond = transaction.readPerformedStep(uid, bytes);
        if (cond.bad()) return cond;
        StoredStep step;
        if (readStoredStep(bytes, uid, step)) steps.push_back(std::move(step));
    }
    return EC_Normal;
}

// The date the entry finished, empty when a step item is not finished or
// no date can be told.
std::string finishedOn(DcmDataset& entry, const std::vector<StoredStep>& steps) {
    // An entry whose step items are all final and were scheduled for 20240105 and 20240107
    // finished on 20240107 when no performed step names it. If steps that ended on 20240108 and
    // 20240109 name it, the date is 20240109.
    DcmSequenceOfItems* items = findChildSequence(entry, DCM_ScheduledProcedureStepSequence);
    if (items == nullptr || items->itemCount() == 0) return {};
    std::string latestStart;
    for (uint32_t n = 0; n < items->itemCount(); ++n) {
        DcmItem* item = items->itemAt(n);
        if (item == nullptr || !isFinal(childText(*item, DCM_ScheduledProcedureStepStatus))) return {};
        latestStart = std::max(latestStart, childText(*item, DCM_ScheduledProcedureStepStartDate));
    }
    std::string latestEnd;
    bool named = false;
    for (const StoredStep& step : steps) {
        if (!namesEntry(step, entry)) continue;
        named = true;
        // A naming step without a proper end date is still open or cannot be dated, so the
        // scheduled dates are not used in its place.
        if (!isDate(step.summary.endDate)) return {};
        latestEnd = std::max(latestEnd, step.summary.endDate);
    }
    // Scheduled dates decide only when no performed step names the entry. A latest text that is no
    // date gives the empty string, and expireFinished then keeps the entry.
    const std::string& date = named ? latestEnd : latestStart;
    return isDate(date) ? date : std::string();
}

void noteSubject(DcmDataset& step, PerformedStepResult& result) {
    // Only the first scheduled step lends its accession number and study to the subject; further
    // items may name others. Without an item both stay as they are.
    result.subject.patientId = childText(step, DCM_PatientID);
    result.subject.patientName = childText(step, DCM_PatientsName);
    if (DcmSequenceOfItems* links = findChildSequence(step, DCM_ScheduledStepAttributesSequence)) {
        if (DcmItem* first = links->itemCount() > 0 ? links->itemAt(0) : nullptr) {
            result.subject.accessionNumber = childText(*first, DCM_AccessionNumber);
            result.subject.studyInstanceUid = childText(*first, DCM_StudyInstanceUID);
        }
    }
}

}  // namespace

// A running step has another word in the worklist, STARTED; the final states pass through
// unchanged, which lets isFinal serve for both the performed and the scheduled status.
std::string worklistStepStatus(const std::string& performedStatus) {
    return performedStatus == kStepInProgress ? "STARTED" : performedStatus;
}

Condition performedStepsOfEntry(WorklistStore& store, const std::string& aeTitle, DcmDataset& entry,
                                std::vector<PerformedStepSummary>& steps) {
    steps.clear();
    // A transaction that writes nothing reads the steps at one point.
    return store.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        std::vector<StoredStep> all;
        Condition cond = readAllSteps(transaction, all);
        if (cond.bad()) return cond;
        for (StoredStep& step : all)
            if (namesEntry(step, entry)) steps.push_back(std::move(step.summary));
        return EC_Normal;
    });
}

// Entries are judged first, because a step stays as long as an entry that was read and stays names
// it. The date itself is not yet expired: with 20240110, an entry finished on 20240109 goes and
// one finished on 20240110 stays.
Condition expireFinished(WorklistStore& store, const std::string& aeTitle, const std::string& date, bool dryRun,
                         FinishedExpiry& expired) {
    bool done = false;
    Condition cond = store.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        expired = FinishedExpiry();
        std::vector<StoredStep> steps;
        Condition read = readAllSteps(transaction, steps);
        if (read.bad()) return read;
        std::vector<std::string> names;
        read = transaction.listEntries(names);
        if (read.bad()) return read;
        std::vector<bool> stepKept(steps.size(), false);
        for (const std::string& name : names) {
            std::vector<uint8_t> bytes;
            read = transaction.readEntry(name, bytes);
            if (read.bad()) return read;
            DcmFileFormat file;
            // An entry that cannot be read is no finished one.
            const bool readable = file.loadBytes(bytes.data(), bytes.size()).good() && file.dataset() != nullptr;
            const std::string finished = readable ? finishedOn(*file.dataset(), steps) : std::string();
            const bool goes = !finished.empty() && finished < date;
            // An entry that goes marks no step as kept, so its steps can expire in the same run.
            if (goes) {
                expired.entries.push_back(name);
                continue;
            }
            for (size_t i = 0; readable && i < steps.size(); ++i)
                if (namesEntry(steps[i], *file.dataset())) stepKept[i] = true;
        }
        for (size_t i = 0; i < steps.size(); ++i) {
            // A step is judged by its own end date, even if it never had a link. One that is in
            // progress, undated or ended on `date` or later stays, whatever became of its entry.
            const PerformedStepSummary& step = steps[i].summary;
            if (!stepKept[i] && isFinal(step.status) && isDate(step.endDate) && step.endDate < date)
                expired.steps.push_back(step.uid);
        }
        // The condition returned is a bad one so that the store drops the work; `done` then tells
        // it from a real failure, and the caller gets EC_Normal with the lists filled.
        if (dryRun) {
            done = true;
            return refused();  // nothing written
        }
        for (const std::string& name : expired.entries) {
            Condition removed = transaction.removeEntry(name);
            if (removed.bad()) return removed;
        }
        for (const std::string& uid : expired.steps) {
            Condition removed = transaction.removePerformedStep(uid);
            if (removed.bad()) return removed;
        }
        return EC_Normal;
    });
    return done ? EC_Normal : cond;
}

// Takes the parts between the dots one at a time. `1.2.840` passes; `1..2` and `1.2.` fail on an
// empty part and `1.02` on the leading zero, while a lone `0` is allowed.
bool isValidUid(const std::string& uid) {
    if (uid.empty() || uid.size() > kMaxUidLength) return false;
    size_t start = 0;
    for (;;) {
        size_t end = uid.find('.', start);
        if (end == std::string::npos) end = uid.size();
        const size_t length = end - start;
        if (length == 0) return false;
        for (size_t i = start; i < end; ++i)
            if (uid[i] < '0' || uid[i] > '9') return false;
        if (length > 1 && uid[start] == '0') return false;
        if (end == uid.size()) return true;
        start = end + 1;
    }
}

// `attributes` is changed: the SOP class and instance UIDs are put into it before it is encoded.
// An empty `requestedUid` asks for a generated one, which the caller finds in the result.
PerformedStepResult createPerformedStep(WorklistStore& store, const std::string& aeTitle,
                                        const std::string& requestedUid, DcmDataset& attributes) {
    PerformedStepResult result;
    // Done before the checks, so that a refused request also tells whom it was about.
    noteSubject(attributes, result);
    if (!requestedUid.empty() && !isValidUid(requestedUid)) {
        result.status = MppsStatus::InvalidInstance;
        result.instanceUid = requestedUid;
        return result;
    }
    Findings findings;
    checkShapes(attributes, kStepTable, findings);
    checkCreation(attributes, kStepTable, findings);
    // Only a status with a value is compared; an absent or empty one was noted by checkCreation
    // and would otherwise be reported as invalid instead of missing.
    DcmElement* status = findChild(attributes, DCM_PerformedProcedureStepStatus);
    if (status != nullptr && hasValue(*status) && withoutValuePadding(textValue(*status)) != kStepInProgress)
        Findings::note(findings.invalidValue, DCM_PerformedProcedureStepStatus);
    if (findings.refuse(result)) return result;

    if (requestedUid.empty()) {
        char uid[kMaxUidLength + 1];
        result.instanceUid = generateUid(uid);
    } else {
        result.instanceUid = requestedUid;
    }
    result.stepStatus = kStepInProgress;

    // The stored step names itself, so it reads whole without the request.
    if (!putTextElement(attributes, DCM_SOPClassUID, kMppsSopClassUid) ||
        !putTextElement(attributes, DCM_SOPInstanceUID, result.instanceUid)) {
        result.status = MppsStatus::ProcessingFailure;
        result.errorComment = "cannot complete the performed step";
        return result;
    }
    std::vector<uint8_t> bytes;
    Condition encoded = encodeStep(attributes, bytes);
    if (encoded.bad()) {
        storeFailed(result, encoded);
        return result;
    }
    std::vector<Link> links = linksOf(attributes);
    Condition cond = store.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        // The links are taken once, outside the transaction, so their found marks and the list of
        // changed entries are reset each time the work starts.
        result.changedEntries.clear();
        for (Link& link : links) link.found = false;
        // `false` refuses to overwrite: a step already stored under this UID gives Exists, which
        // becomes DuplicateInstance and leaves the first one as it was.
        Condition put = transaction.putPerformedStep(result.instanceUid, bytes, false);
        if (isStoreCode(put, StoreCode::Exists)) {
            result.status = MppsStatus::DuplicateInstance;
            return refused();
        }
        if (put.bad()) return put;
        return updateLinkedEntries(transaction, links, worklistStepStatus(kStepInProgress), result);
    });
    // A refusal also makes `cond` bad. Tested in the other order, storeFailed would overwrite
    // DuplicateInstance with ProcessingFailure.
    if (result.status != MppsStatus::Success) {
        result.changedEntries.clear();
        return result;
    }
    if (cond.bad()) {
        storeFailed(result, cond);
        return result;
    }
    // A link without an entry does not refuse the step: it is stored, and the caller learns which
    // links found nothing.
    for (const Link& link : links)
        if (!link.found) result.missingLinks.push_back(link.text());
    return result;
}

PerformedStepResult setPerformedStep(WorklistStore& store, const std::string& aeTitle, const std::string& uid,
                                     DcmDataset& modifications) {
    PerformedStepResult result;
    result.instanceUid = uid;
    if (!isValidUid(uid)) {
        result.status = MppsStatus::NoSuchInstance;
        return result;
    }
    Condition cond = store.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        // Begins anew so that nothing from an earlier run of the work is left; the UID has to be
        // put back after it.
        result = PerformedStepResult();
        result.instanceUid = uid;
        std::vector<uint8_t> bytes;
        Condition read = transaction.readPerformedStep(uid, bytes);
        if (isStoreCode(read, StoreCode::NotFound)) {
            result.status = MppsStatus::NoSuchInstance;
            return refused();
        }
        if (read.bad()) return read;
        DcmFileFormat file;
        Condition loaded = file.loadBytes(bytes.data(), bytes.size());
        if (loaded.bad() || file.dataset() == nullptr)
            return storeCondition(StoreCode::Failed, "performed step " + uid + " cannot be read");
        DcmDataset& step = *file.dataset();
        noteSubject(step, result);
        const std::string before = childText(step, DCM_PerformedProcedureStepStatus);
        result.stepStatus = before;
        // Tested before the modifications are checked: a finished step refuses every set with the
        // same answer, however well formed.
        if (isFinal(before)) {
            result.status = MppsStatus::ProcessingFailure;
            result.errorId = MppsStatus::ErrorIdNoLongerUpdatable;
            result.errorComment = "Performed Procedure Step Object may no longer be updated";
            return refused();
        }
        Findings findings;
        checkModifications(modifications, step, findings);
        if (findings.refuse(result)) return refused();

        // Values replace the stored ones, a sequence as a whole; the stored
        // character set stays (a different one only came with ASCII text).
        bool copied = forEachChild(modifications, [&](DcmElement& element) {
            if (element.tag().element() == 0 || element.tag() == DCM_SpecificCharacterSet) return true;
            // Copies, since the modifications belong to the caller. A return of false ends the
            // walk and makes `copied` false, so a half-merged step is never saved.
            DcmElement* copy = copyDcmObject(element);
            if (copy == nullptr) return false;
            if (step.insert(copy, true).bad()) {
                delete copy;
                return false;
            }
            return true;
        });
        if (!copied) return storeCondition(StoreCode::Failed, "cannot apply the set to performed step " + uid);

        const std::string after = childText(step, DCM_PerformedProcedureStepStatus);
        if (isFinal(after)) {
            std::vector<DcmTagId> missing = missingForFinalState(step);
            if (!missing.empty()) {
                result.status = MppsStatus::ProcessingFailure;
                result.offending = missing;
                std::string comment = after + " needs";
                for (DcmTagId tag : missing) comment += " " + tagText(tag);
                result.errorComment = errorComment(comment);
                return refused();
            }
        }
        result.stepStatus = after;
        std::vector<uint8_t> updated;
        Condition encoded = file.saveBytes(updated, TransferSyntaxId::LittleEndianExplicit);
        if (encoded.bad()) return encoded;
        Condition put = transaction.putPerformedStep(uid, std::move(updated), true);
        // Without a change of status the entries need no pass; a set that only adds a series stops
        // here.
        if (put.bad() || after == before) return put;
        // The links come from the stored step, since an N-SET may not carry the scheduled step
        // attributes.
        std::vector<Link> links = linksOf(step);
        return updateLinkedEntries(transaction, links, worklistStepStatus(after), result);
    });
    // As in createPerformedStep, the refusal is recognised first; storeFailed would replace its
    // status and comment.
    if (result.status != MppsStatus::Success) {
        result.changedEntries.clear();
        return result;
    }
    if (cond.bad()) storeFailed(result, cond);
    return result;
}
