// The keys that order feeds and step updates write: the step status as a
// matching key, the order numbers and end date and time as return keys, and
// code and reference sequences answered whole.
#include <fstream>

#include "data/file/file_format.h"
#include "data/tree/sequence.h"
#include "worklist/worklist_cache.h"
#include "worklist/worklist_entry.h"
#include "worklist_test_support.h"

namespace {

using namespace wltest;

// An entry as a RIS writes it, with the step in `status`.
void writeEntry(ScratchDatabase& db, const std::string& patientId, const char* status) {
    // Builds one entry in memory, checks and encodes it, then stores the bytes in the scratch
    // directory. Only the patient ID, the values derived from it and the step status vary between
    // calls: ID 2001 gives accession number A2001 and study UID 1.2.3.2001.
    DcmFileFormat file;
    DcmDataset& dataset = *file.dataset();
    addText(dataset, DCM_PatientsName, "Order^Keys");
    addText(dataset, DCM_PatientID, patientId.c_str());
    addText(dataset, DCM_IssuerOfPatientID, "HOSP");
    addText(dataset, DCM_AccessionNumber, ("A" + patientId).c_str());
    addText(dataset, DCM_StudyInstanceUID, ("1.2.3." + patientId).c_str());
    addText(dataset, DCM_PlacerOrderNumberImagingServiceRequest, "PL1");
    addText(dataset, DCM_FillerOrderNumberImagingServiceRequest, "FI1");
    DcmItem& code = addSequenceItem(dataset, DCM_RequestedProcedureCodeSequence);
    addText(code, DCM_CodeValue, "MRKNEE");
    addText(code, DCM_CodingSchemeDesignator, "LOCAL");
    addText(code, DCM_CodeMeaning, "MR knee");
    DcmItem& study = addSequenceItem(dataset, DCM_ReferencedStudySequence);
    addText(study, DCM_ReferencedSOPClassUID, "1.2.840.10008.3.1.2.3.1");
    addText(study, DCM_ReferencedSOPInstanceUID, "1.2.3.4");
    // The entry must hold this sequence, although nothing is put in its item:
    // expectEveryKeyAnswered checks that it stays out of a response that did not ask for it.
    addSequenceItem(dataset, DCM_ReferencedPatientSequence);
    DcmItem& step = addStepItem(dataset);
    addText(step, DCM_Modality, "MR");
    addText(step, DCM_ScheduledStationAETitle, "MR1");
    addText(step, DCM_ScheduledProcedureStepStartDate, "20020101");
    addText(step, DCM_ScheduledProcedureStepEndDate, "20020101");
    addText(step, DCM_ScheduledProcedureStepEndTime, "0930");
    addText(step, DCM_ScheduledProcedureStepStatus, status);
    DcmItem& protocol = addSequenceItem(step, DCM_ScheduledProtocolCodeSequence);
    addText(protocol, DCM_CodeValue, "PROTO7");
    addText(protocol, DCM_CodeMeaning, "Knee protocol");

    // What the tool writes, it checks as the server does.
    std::string problem;
    // A fatal assertion returns from this helper only. The entry is then not written, but the
    // calling test goes on, so later mismatches in its find results may just follow from the
    // problem printed here.
    ASSERT_TRUE(checkEntry(dataset, problem)) << problem;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(encodeEntry(file, bytes, problem)) << problem;
    // The iterator pair keeps zero bytes in the encoded data, which a C string would end at.
    // Naming the file after the patient ID keeps entries 2001 and 2002 apart.
    db.writeFile(patientId + ".wl", std::string(bytes.begin(), bytes.end()));
}

TEST(OrderKeys, StepStatusMatchesAsOneWholeValue) {
    ScratchDatabase db;
    writeEntry(db, "2001", "SCHEDULED");
    writeEntry(db, "2002", "ARRIVED");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    // SCHED* expects no entry although 2001 holds SCHEDULED, because a star is no wildcard in this
    // key. The empty pattern matches both entries, and STARTED is a status neither of them has.
    const struct {
        const char* pattern;
        std::vector<std::string> ids;
    } cases[] = {
        {"SCHEDULED", {"2001"}}, {"ARRIVED", {"2002"}}, {"", {"2001", "2002"}},
        {"SCHED*", {}},          {"STARTED", {}},
    };
    for (const auto& c : cases) {
        DcmDataset query;
        // The empty patient ID restricts nothing, but it makes each response carry the ID that is
        // compared below.
        addText(query, DCM_PatientID, "");
        addText(addStepItem(query), DCM_ScheduledProcedureStepStatus, c.pattern);
        FindResult found = runFind(database, query);
        // Sorting makes the comparison independent of the order in which entries are answered, so
        // the expected IDs must be listed in ascending order.
        EXPECT_EQ(found.sortedPatientIds(), c.ids) << c.pattern;
        // The patterns without a match produce no response, so there is no element 0 to inspect.
        if (!found.responses.empty()) {
            EXPECT_EQ(found.pendingStatuses[0], WorklistStatus::Pending) << c.pattern;
            auto* steps = static_cast<DcmSequenceOfItems*>(
                child(*found.responses[0], DCM_ScheduledProcedureStepSequence));
            ASSERT_NE(steps, nullptr);
            // This also covers the empty pattern: the status has to be filled in from the entry,
            // as a mere echo of the query would be empty.
            EXPECT_NE(text(*steps->itemAt(0), DCM_ScheduledProcedureStepStatus), "");
        }
    }
    EXPECT_EQ(console.error(), "");
}

// The response of one find over the entry, asking for every new key empty.
void expectEveryKeyAnswered(WorklistDatabase& database, bool emptyStepItem) {
    DcmDataset query;
    // The only key with a value, so it alone selects the entry; the others are return keys.
    addText(query, DCM_PatientID, "2001");
    addText(query, DCM_IssuerOfPatientID, "");
    addText(query, DCM_PlacerOrderNumberImagingServiceRequest, "");
    addText(query, DCM_FillerOrderNumberImagingServiceRequest, "");
    addText(addSequenceItem(query, DCM_RequestedProcedureCodeSequence), DCM_CodeValue, "");
    addSequenceItem(query, DCM_ReferencedStudySequence);
    DcmItem& step = addStepItem(query);
    // With emptyStepItem set, the step item goes out without any attribute. The same step
    // assertions apply below, so an empty item must bring back the end date, end time, status and
    // protocol sequence just as naming them does.
    if (!emptyStepItem) {
        addText(step, DCM_ScheduledProcedureStepEndDate, "");
        addText(step, DCM_ScheduledProcedureStepEndTime, "");
        addText(step, DCM_ScheduledProcedureStepStatus, "");
        addSequenceItem(step, DCM_ScheduledProtocolCodeSequence);
    }
    FindResult found = runFind(database, query);
    // Must be fatal, since the lines below index the first response. It ends this helper only; the
    // caller continues with its next combination.
    ASSERT_EQ(found.responses.size(), 1u);
    EXPECT_EQ(found.pendingStatuses[0], WorklistStatus::Pending) << "no key is unsupported";
    DcmDataset& response = *found.responses[0];
    EXPECT_EQ(text(response, DCM_IssuerOfPatientID), "HOSP");
    EXPECT_EQ(text(response, DCM_PlacerOrderNumberImagingServiceRequest), "PL1");
    EXPECT_EQ(text(response, DCM_FillerOrderNumberImagingServiceRequest), "FI1");
    // Asked for by an item with one empty attribute, answered whole.
    auto* code = static_cast<DcmSequenceOfItems*>(child(response, DCM_RequestedProcedureCodeSequence));
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(code->itemCount(), 1u);
    EXPECT_EQ(text(*code->itemAt(0), DCM_CodeValue), "MRKNEE");
    // The query item named the code value only, so the designator and the meaning show that the
    // stored item is returned whole.
    EXPECT_EQ(text(*code->itemAt(0), DCM_CodingSchemeDesignator), "LOCAL");
    EXPECT_EQ(text(*code->itemAt(0), DCM_CodeMeaning), "MR knee");
    auto* study = static_cast<DcmSequenceOfItems*>(child(response, DCM_ReferencedStudySequence));
    ASSERT_NE(study, nullptr);
    ASSERT_EQ(study->itemCount(), 1u);
    // The query item for this sequence had no attributes at all, and the stored item still comes
    // back with its values.
    EXPECT_EQ(text(*study->itemAt(0), DCM_ReferencedSOPInstanceUID), "1.2.3.4");
    EXPECT_EQ(child(response, DCM_ReferencedPatientSequence), nullptr) << "not asked for";

    auto* steps = static_cast<DcmSequenceOfItems*>(child(response, DCM_ScheduledProcedureStepSequence));
    ASSERT_NE(steps, nullptr);
    DcmItem& answered = *steps->itemAt(0);
    EXPECT_EQ(text(answered, DCM_ScheduledProcedureStepEndDate), "20020101");
    EXPECT_EQ(text(answered, DCM_ScheduledProcedureStepEndTime), "0930");
    EXPECT_EQ(text(answered, DCM_ScheduledProcedureStepStatus), "SCHEDULED");
    auto* protocol = static_cast<DcmSequenceOfItems*>(child(answered, DCM_ScheduledProtocolCodeSequence));
    ASSERT_NE(protocol, nullptr);
    ASSERT_EQ(protocol->itemCount(), 1u);
    EXPECT_EQ(text(*protocol->itemAt(0), DCM_CodeValue), "PROTO7");
    EXPECT_EQ(text(*protocol->itemAt(0), DCM_CodeMeaning), "Knee protocol");
}

TEST(OrderKeys, AnEntryHoldingThemIsServedAndAnswersThem) {
    ScratchDatabase db;
    writeEntry(db, "2001", "SCHEDULED");
    ConsoleCapture console;
    WorklistDatabase plain(db.directory());
    WorklistCache cache(64 << 20, 0);
    WorklistDatabase cached(db.directory());
    cached.setCache(&cache);
    // The cached database appears twice so that its second turn repeats finds that have already
    // gone through the cache. With two forms of the step item this makes six finds, which must all
    // give the same answers.
    for (WorklistDatabase* database : {&plain, &cached, &cached}) {
        for (bool emptyStepItem : {false, true}) {
            // Adds the form of the query to failures reported inside the helper. It does not tell
            // which of the three database turns failed.
            SCOPED_TRACE(emptyStepItem ? "empty step item" : "step keys");
            expectEveryKeyAnswered(*database, emptyStepItem);
        }
    }
    EXPECT_EQ(console.error(), "");
}

}  // namespace
