// Validation of query identifiers: key support, sequence items, character
// repertoires, and what an invalid query does to a find.
#include "worklist_test_support.h"

namespace {

using namespace wltest;

// Reads the tags back in the order in which the database lists them, which the expectations rely
// on. A missing list counts as no offending tags.
std::vector<DcmTagId> offendingTags(WorklistDatabase& database) {
    std::vector<DcmTagId> tags;
    DcmElement* list = database.offendingElements();
    if (list == nullptr) return tags;
    for (uint32_t n = 0; n < list->valueMultiplicity(); ++n) {
        DcmTagId tag;
        // A tag that cannot be read is left out, so it shows up as a difference from the expected
        // list and not as a default tag.
        if (list->getTagKeyAt(tag, n).good()) tags.push_back(tag);
    }
    return tags;
}

// A missing element, a failed read and a null string all give an empty string, so an expected
// comment of "" stands for no comment in any of these forms.
std::string comment(WorklistDatabase& database) {
    DcmElement* element = database.errorComment();
    char* text = nullptr;
    if (element == nullptr || element->getCString(text).bad() || text == nullptr) return {};
    return text;
}

// One query with the four results expected from checking it. Validity and the unsupported flag are
// independent: a key can be unsupported in a valid query, and a query can be invalid without the
// flag being set.
struct CheckCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*build)(DcmDataset&);
    bool valid;
    bool unsupported;
    // Compared as a vector, so order and repetition count as well as content.
    std::vector<DcmTagId> offending;
    const char* comment;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }

class IdentifierCheck : public ::testing::TestWithParam<CheckCase> {};

// The check runs first, because the flag, the tag list and the comment read afterwards are what it
// leaves in the database object. A new database for each case keeps the results of one case out of
// the next.
TEST_P(IdentifierCheck, DecidesValidityFlagAndStatusDetail) {
    const CheckCase& c = GetParam();
    DcmDataset query;
    c.build(query);
    ConsoleCapture console;
    // The directory need not exist, since only the identifiers of the query are checked here and
    // no find is started.
    WorklistDatabase database("/nonexistent");
    EXPECT_EQ(WorklistDatabaseTestAccess(database).checkRequestIdentifiers(query), c.valid);
    EXPECT_EQ(database.unsupportedKeys(), c.unsupported);
    EXPECT_EQ(offendingTags(database), c.offending);
    EXPECT_EQ(comment(database), c.comment);
}

// A lone error is described by its own text, several errors by the general syntax message.
// Unsupported are return keys with a value, keys at the wrong level and attributes in neither
// table; by themselves these leave the query valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifierCheck,
    ::testing::Values(
        CheckCase{"lower-case modality",
                  [](DcmDataset& q) { addText(addStepItem(q), DCM_Modality, "mr"); }, false, false,
                  {DCM_Modality}, "Invalid Character Repertoir for CS"},
        CheckCase{"upper-case modality", [](DcmDataset& q) { addText(addStepItem(q), DCM_Modality, "MR"); }, true,
                  false, {}, ""},
        CheckCase{"two items",
                  [](DcmDataset& q) {
                      // Both values are valid, so the number of items is the only error and the
                      // comment can name it.
                      addText(addStepItem(q), DCM_Modality, "MR");
                      addText(addStepItem(q), DCM_Modality, "CT");
                  },
                  false, false, {DCM_ScheduledProcedureStepSequence}, "More than 1 item in sequence"},
        CheckCase{"two items and a bad value in the first",
                  [](DcmDataset& q) {
                      // The first item is still checked although a second one is present. The
                      // sequence is listed before the modality, and two errors turn the comment
                      // into the general one.
                      addText(addStepItem(q), DCM_Modality, "mr");
                      addStepItem(q);
                  },
                  false, false, {DCM_ScheduledProcedureStepSequence, DCM_Modality},
                  "Syntax error in 1 or more matching keys"},
        CheckCase{"date range",
                  [](DcmDataset& q) {
                      addText(addStepItem(q), DCM_ScheduledProcedureStepStartDate, "20011221-20011231");
                  },
                  true, false, {}, ""},
        CheckCase{"date with slashes",
                  [](DcmDataset& q) { addText(addStepItem(q), DCM_ScheduledProcedureStepStartDate, "2001/12/21"); },
                  false, false, {DCM_ScheduledProcedureStepStartDate}, "Invalid Character Repertoir for DA"},
        CheckCase{"time with a star",
                  [](DcmDataset& q) { addText(addStepItem(q), DCM_ScheduledProcedureStepStartTime, "12*"); }, false,
                  false, {DCM_ScheduledProcedureStepStartTime}, "Invalid Character Repertoir for TM"},
        CheckCase{"UI with a blank", [](DcmDataset& q) { addText(q, DCM_StudyInstanceUID, "1.2 3"); }, false, true,
                  {DCM_StudyInstanceUID}, "Invalid Character Repertoir for UI"},
        CheckCase{"accession number with value", [](DcmDataset& q) { addText(q, DCM_AccessionNumber, "123"); },
                  true, true, {}, ""},
        CheckCase{"accession number empty", [](DcmDataset& q) { addText(q, DCM_AccessionNumber, ""); }, true, false,
                  {}, ""},
        CheckCase{"attribute in neither table", [](DcmDataset& q) { addText(q, DCM_PatientsAge, ""); }, true, true,
                  {}, ""},
        CheckCase{"level-0 return key inside the item",
                  [](DcmDataset& q) { addText(addStepItem(q), DCM_AccessionNumber, ""); }, true, true, {}, ""},
        CheckCase{"level-1 return key with value",
                  [](DcmDataset& q) { addText(addStepItem(q), DCM_ScheduledProcedureStepID, "S1"); }, true, true,
                  {}, ""},
        CheckCase{"errors at both levels",
                  [](DcmDataset& q) {
                      // The two errors come from different levels and are listed top level first.
                      // The unsupported flag is due to the patient's sex, a return key given a
                      // value, as a bad modality in the step item does not set it.
                      addText(q, DCM_PatientsSex, "m");
                      addText(addStepItem(q), DCM_Modality, "mr");
                  },
                  false, true, {DCM_PatientsSex, DCM_Modality}, "Syntax error in 1 or more matching keys"},
        CheckCase{"a tag in error twice is listed once",
                  [](DcmDataset& q) {
                      // Modality is a key of the step item only, so the copy at the top level sets
                      // the unsupported flag, yet its characters are checked too. The comment is
                      // the general one although the list holds a single tag: it goes by errors,
                      // not by listed tags.
                      addText(q, DCM_Modality, "mr");
                      addText(addStepItem(q), DCM_Modality, "mr");
                  },
                  false, true, {DCM_Modality}, "Syntax error in 1 or more matching keys"},
        CheckCase{"other sequences are not looked into",
                  [](DcmDataset& q) {
                      // The lower-case modality would be an error in the step item, but inside
                      // this sequence it goes unreported. The flag is set because the sequence
                      // stands at the top level; within the step item it is a supported return
                      // key.
                      auto* other = new DcmSequenceOfItems(DcmTag(DCM_ScheduledProtocolCodeSequence), 0);
                      auto* item = new DcmItem();
                      // After a successful append the sequence owns the item, and after the insert
                      // below the dataset owns the sequence, so nothing is deleted here. The item
                      // pointer stays usable for adding the text.
                      EXPECT_TRUE(other->append(item).good());
                      addText(*item, DCM_Modality, "mr");
                      EXPECT_TRUE(q.insert(other, true).good());
                  },
                  true, true, {}, ""},
        CheckCase{"step status is a matching key",
                  [](DcmDataset& q) { addText(addStepItem(q), DCM_ScheduledProcedureStepStatus, "SCHEDULED"); },
                  true, false, {}, ""},
        CheckCase{"order and code keys asked for empty",
                  [](DcmDataset& q) {
                      // None of these keys has a value, not even inside the sequences, so all
                      // count as supported return keys. The two cases that follow give one of them
                      // a value, which sets the flag but keeps the query valid.
                      addText(q, DCM_IssuerOfPatientID, "");
                      addText(q, DCM_PlacerOrderNumberImagingServiceRequest, "");
                      DcmItem& code = addSequenceItem(q, DCM_RequestedProcedureCodeSequence);
                      addText(code, DCM_CodeValue, "");
                      addText(code, DCM_CodeMeaning, "");
                      addSequenceItem(q, DCM_ReferencedStudySequence);
                      DcmItem& step = addStepItem(q);
                      addText(step, DCM_ScheduledProcedureStepEndDate, "");
                      addText(addSequenceItem(step, DCM_ScheduledProtocolCodeSequence), DCM_CodeValue, "");
                  },
                  true, false, {}, ""},
        CheckCase{"a code sequence is not matched on",
                  [](DcmDataset& q) { addText(addSequenceItem(q, DCM_RequestedProcedureCodeSequence), DCM_CodeValue, "P1"); },
                  true, true, {}, ""},
        CheckCase{"nor a return key of the step item",
                  [](DcmDataset& q) { addText(addStepItem(q), DCM_ScheduledProcedureStepEndDate, "20020101"); },
                  true, true, {}, ""}));

TEST(InvalidQuery, FailsTheFindBeforeTheDirectoryIsTouched) {
    ScratchDatabase db;
    // Gives the directory an entry that a find could read, so that the empty output checked at the
    // end says something.
    db.addFixture("doe_john_mr.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(addStepItem(query), DCM_Modality, "mr");
    // The error status comes from starting the request itself; no response has to be fetched
    // first.
    EXPECT_EQ(database.startFindRequest(query), WorklistStatus::InvalidQuery);
    EXPECT_EQ(offendingTags(database), std::vector<DcmTagId>{DCM_Modality});
    EXPECT_EQ(comment(database), "Invalid Character Repertoir for CS");
    EXPECT_EQ(console.output(), "") << "no file was read";
}

TEST(InvalidQuery, WithoutFailOnInvalidQueryTheFindRuns) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    // The errors are still found and recorded, but they no longer stop the find.
    database.setFailOnInvalidQuery(false);
    DcmDataset query;
    addText(query, DCM_PatientID, "1001");
    // The star is accepted in a modality, so the lower-case sex below remains the only error. That
    // is why the comment at the end is the specific one for CS and not the general message.
    addText(addStepItem(query), DCM_Modality, "M*");
    addText(query, DCM_PatientsSex, "m");
    FindResult found = runFind(database, query);
    // The invalid sex has no influence on matching, as it is only a return key; the patient ID and
    // M* select the entry.
    EXPECT_EQ(found.patientIds(), std::vector<std::string>{"1001"});
    EXPECT_EQ(found.firstStatus, WorklistStatus::PendingWarning);  // a valued return key
    EXPECT_EQ(comment(database), "Invalid Character Repertoir for CS");
}

TEST(InvalidQuery, TwoItemsAreNamedOnTheOutputStream) {
    ConsoleCapture console;
    WorklistDatabase database("/nonexistent");
    DcmDataset query;
    // Two empty items are enough to cause the error, since it depends on their number and not on
    // their content.
    addStepItem(query);
    addStepItem(query);
    EXPECT_FALSE(WorklistDatabaseTestAccess(database).checkRequestIdentifiers(query));
    // The whole output is compared, so the message must appear exactly once, with the tag, its
    // name and the line end.
    EXPECT_EQ(console.output(), "ERROR: More than 1 item in sequence: (0040,0100) ScheduledProcedureStepSequence\n");
}

}  // namespace
