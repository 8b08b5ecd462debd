// Finds over scratch databases made of the pydicom fixtures: the scan, the
// matching with item pruning, the responses and the statuses.
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "data/tree/sequence.h"
#include "worklist/worklist_cache.h"
#include "worklist_query_cases.h"
#include "worklist_test_support.h"

namespace {

using namespace wltest;

// What a find without a cache answers and prints: what the same find
// through a cache must answer and print too.
struct UncachedFind {
    std::string answer;
    std::string output;
};

// Takes over whatever the console holds after the find and empties it, so the console has to be
// empty on entry and the caller's next find is compared from a clean start. With a joined console
// the output includes the error messages, in their order.
UncachedFind findWithoutCache(const ScratchDatabase& db, const DcmDataset& query, ConsoleCapture& console) {
    WorklistDatabase plain(db.directory());
    UncachedFind found{describe(runFind(plain, query)), ""};
    found.output = console.output();
    console.clear();
    return found;
}

// A find with the files read ahead (on a thread of their own) answers and
// prints what the scan reading them itself does.
void expectTheSameReadAhead(const ScratchDatabase& db, const DcmDataset& query, ConsoleCapture& console) {
    WorklistDatabase plain(db.directory());
    plain.setReadAheadFrom(0);
    const std::string expected = describe(runFind(plain, query));
    const std::string expectedOutput = console.output();
    console.clear();
    WorklistDatabase ahead(db.directory());
    ahead.setReadAheadFrom(1);
    EXPECT_EQ(describe(runFind(ahead, query)), expected);
    EXPECT_EQ(console.output(), expectedOutput);
}

class Matching : public ::testing::TestWithParam<QueryCase> {};

TEST_P(Matching, ReturnsExactlyTheMatchingFiles) {
    const QueryCase& c = GetParam();
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    FindResult found = runFind(database, buildQuery(c));
    // The IDs are sorted because the order in which a directory lists its files is not fixed.
    EXPECT_EQ(found.sortedPatientIds(), c.ids) << console.error();
    // A find without a match answers Success at once. Otherwise the first status is Pending, and
    // Success comes after the last response.
    EXPECT_EQ(found.firstStatus, c.ids.empty() ? WorklistStatus::Success : WorklistStatus::Pending);
    EXPECT_EQ(found.finalStatus, WorklistStatus::Success);
    EXPECT_EQ(console.error(), "");
}

// The same query through a cache, loaded and then kept: every status,
// response and console line as without it.
TEST_P(Matching, AnswersTheSameThroughTheCache) {
    const QueryCase& c = GetParam();
    ScratchDatabase db;
    addAllGoodFixtures(db);
    const DcmDataset query = buildQuery(c);
    ConsoleCapture console;
    const UncachedFind expected = findWithoutCache(db, query, console);

    for (const bool watch : {true, false}) {
        SCOPED_TRACE(watch ? "watched" : "by identity");
        WorklistCache cache(64 << 20, 0, watch);
        WorklistDatabase cached(db.directory());
        cached.setCache(&cache);
        for (const char* pass : {"loading", "kept"}) {
            EXPECT_EQ(describe(runFind(cached, query)), expected.answer) << pass;
            EXPECT_EQ(console.output(), expected.output) << pass;
            EXPECT_EQ(console.error(), "") << pass;
            console.clear();
        }
        EXPECT_EQ(cache.loads(), 5u) << "the second find reads nothing";
    }
}

// The same query with the files read ahead on a thread of their own:
// every status, response and console line as when the scan reads them.
TEST_P(Matching, AnswersTheSameReadAhead) {
    const QueryCase& c = GetParam();
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    expectTheSameReadAhead(db, buildQuery(c), console);
    EXPECT_EQ(console.error(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Matching, ::testing::ValuesIn(kQueryCases));

TEST(Find, UnsupportedKeysTurnEveryPendingStatusIntoWarning) {
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    // The two rounds differ in the value alone. No file has the accession number 123, yet all five
    // answer, since the value is not used for matching; what tells the peer so is the warning
    // status. An empty value asks for nothing more than the return of the attribute and stays
    // Pending.
    for (bool valued : {true, false}) {
        DcmDataset query;
        addText(query, DCM_PatientsName, "");
        addText(query, DCM_AccessionNumber, valued ? "123" : "");  // return key: a value asks for matching
        FindResult found = runFind(database, query);
        ASSERT_EQ(found.responses.size(), 5u) << "accession numbers are not used for matching";
        const uint16_t expected = valued ? WorklistStatus::PendingWarning : WorklistStatus::Pending;
        EXPECT_EQ(found.firstStatus, expected);
        for (uint16_t status : found.pendingStatuses) EXPECT_EQ(status, expected);
    }
    // A key that is not supported at all gives the warning even when it is empty, unlike the
    // accession number above.
    DcmDataset unknown;
    addText(unknown, DCM_PatientID, "1001");
    addText(unknown, DCM_PatientsAge, "");  // in neither table
    FindResult found = runFind(database, unknown);
    ASSERT_EQ(found.pendingStatuses.size(), 1u);
    EXPECT_EQ(found.pendingStatuses[0], WorklistStatus::PendingWarning);
}

TEST(Find, ResponseItemsKeepOnlyTheMatchingSteps) {
    struct Case {
        DcmTagId key;
        const char* pattern;
        std::vector<std::string> dates;  // of the items left, in file order
    } cases[] = {
        {DCM_ScheduledProcedureStepStartDate, "20011201-20011231", {"20011215"}},
        {DCM_ScheduledProcedureStepStartDate, "20011215-", {"20011215", "20020105"}},
        {DCM_ScheduledProcedureStepStartTime, "1200-1300", {"20011130", "20011215"}},
        {DCM_ScheduledProcedureStepStartTime, "", {"20011130", "20011215", "20020105"}},
    };
    // One file with three steps, dated 20011130, 20011215 and 20020105, as the row with the empty
    // pattern shows. The file matches in every row, so what differs is the items left in the
    // response: the December range leaves 20011215, and the open range from that day includes the
    // day itself.
    ScratchDatabase db;
    db.addFixture("smith_anna_ct_steps.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    for (const Case& c : cases) {
        DcmDataset query;
        DcmItem& item = addStepItem(query);
        addText(item, c.key, c.pattern);
        // The date is asked for in every row because it identifies the items left. When it is also
        // the key under test, the same pattern is given again, so an empty value cannot take the
        // place of the range.
        addText(item, DCM_ScheduledProcedureStepStartDate, c.key == DCM_ScheduledProcedureStepStartDate ? c.pattern : "");
        FindResult found = runFind(database, query);
        // Matching steps of one file share one response; they are not sent as a response each.
        ASSERT_EQ(found.responses.size(), 1u) << c.pattern;
        DcmElement* steps = child(*found.responses[0], DCM_ScheduledProcedureStepSequence);
        ASSERT_NE(steps, nullptr);
        auto* sequence = static_cast<DcmSequenceOfItems*>(steps);
        std::vector<std::string> dates;
        for (uint32_t i = 0; i < sequence->itemCount(); ++i) {
            dates.push_back(text(*sequence->itemAt(i), DCM_ScheduledProcedureStepStartDate));
        }
        EXPECT_EQ(dates, c.dates) << c.pattern;
    }
}

TEST(Find, ResponseCarriesExactlyTheQueryElements) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());

    DcmDataset query;
    addText(query, DCM_PatientsName, "Doe^John");
    addText(query, DCM_PatientsAge, "");        // no return key: present and empty
    addText(query, DCM_PregnancyStatus, "");    // US: copied as a number
    addText(query, DCM_AccessionNumber, "");
    addText(query, DCM_PatientsBirthDate, "");
    DcmItem& item = addStepItem(query);
    addText(item, DCM_Modality, "");
    addText(item, DCM_ScheduledStationAETitle, "");
    addText(item, DCM_ScheduledProcedureStepStatus, "");  // not in the file: present and empty

    FindResult found = runFind(database, query);
    ASSERT_EQ(found.responses.size(), 1u);
    DcmDataset& response = *found.responses[0];
    // Beside the query's elements only the file's character set, which a
    // response carries whenever the file names one.
    EXPECT_EQ(response.elementCount(), query.elementCount() + 1);
    EXPECT_EQ(text(response, DCM_SpecificCharacterSet), "ISO_IR 100");
    EXPECT_EQ(text(response, DCM_PatientsName), "Doe^John");
    EXPECT_EQ(text(response, DCM_AccessionNumber), "ACC1001");
    EXPECT_EQ(text(response, DCM_PatientsBirthDate), "19600315");
    ASSERT_NE(child(response, DCM_PatientsAge), nullptr);
    EXPECT_EQ(child(response, DCM_PatientsAge)->length(), 0u);
    DcmElement* pregnancy = child(response, DCM_PregnancyStatus);
    ASSERT_NE(pregnancy, nullptr);
    uint16_t number = 0;
    EXPECT_TRUE(pregnancy->getUint16At(number, 0).good());
    EXPECT_EQ(number, 4);

    auto* steps = static_cast<DcmSequenceOfItems*>(child(response, DCM_ScheduledProcedureStepSequence));
    ASSERT_NE(steps, nullptr);
    ASSERT_EQ(steps->itemCount(), 1u);
    DcmItem& step = *steps->itemAt(0);
    EXPECT_EQ(step.elementCount(), 3u);
    EXPECT_EQ(text(step, DCM_Modality), "MR");
    EXPECT_EQ(text(step, DCM_ScheduledStationAETitle), "MR2\\MR1");
    ASSERT_NE(child(step, DCM_ScheduledProcedureStepStatus), nullptr);
    EXPECT_EQ(child(step, DCM_ScheduledProcedureStepStatus)->length(), 0u);
}

TEST(Find, EmptyStepItemAsksForEveryStepAttributeOfTheFile) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    // An item without keys and a sequence without items have to mean the same. Neither names an
    // attribute, yet the response item has all ten that the file's step holds.
    for (bool withItem : {true, false}) {
        DcmDataset query;
        addText(query, DCM_PatientID, "1001");
        if (withItem) {
            addStepItem(query);
        } else {
            stepSequence(query);  // a sequence without items
        }
        FindResult found = runFind(database, query);
        ASSERT_EQ(found.responses.size(), 1u);
        auto* steps = static_cast<DcmSequenceOfItems*>(child(*found.responses[0], DCM_ScheduledProcedureStepSequence));
        ASSERT_NE(steps, nullptr);
        ASSERT_EQ(steps->itemCount(), 1u);
        DcmItem& step = *steps->itemAt(0);
        EXPECT_EQ(step.elementCount(), 10u);
        EXPECT_EQ(text(step, DCM_ScheduledProcedureStepStartTime), "1230");
        EXPECT_EQ(text(step, DCM_ScheduledStationName), "MRSTATION\\MRBACKUP");
        EXPECT_EQ(text(step, DCM_CommentsOnTheScheduledProcedureStep), "Bring old films");
    }
}

TEST(Find, OnlyNamesEndingInExactlyDotWlAreRead) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "x.wl");
    db.addFixture("smith_anna_ct_steps.wl", "y.WL");
    db.addFixture("no_name_us.wl", "z.wl.bak");
    db.addFixture("big_endian_mr.wl", "wl");
    db.writeFile("notes.txt", "not DICOM");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    FindResult found = runFind(database, query);
    EXPECT_EQ(found.patientIds(), std::vector<std::string>{"1001"});
    // The console lists the files that were read. This shows that the other names were passed
    // over, and not read and then found not to match.
    EXPECT_EQ(console.output(), db.path("x.wl") + "\n");
}

TEST(Find, EmptyDirectoryAnswersSuccessAtOnce) {
    ScratchDatabase db;
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(query, DCM_PatientsName, "");
    FindResult found = runFind(database, query);
    EXPECT_EQ(found.firstStatus, WorklistStatus::Success);
    EXPECT_TRUE(found.responses.empty());
    EXPECT_EQ(console.output(), "");
    EXPECT_EQ(console.error(), "");
}

TEST(Find, MissingLockFileIsReportedAndTheSearchGoesOn) {
    // With false the scratch database is made without its lock file.
    ScratchDatabase db(false);
    db.addFixture("doe_john_mr.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(query, DCM_PatientID, "1*");
    FindResult found = runFind(database, query);
    EXPECT_EQ(found.patientIds(), std::vector<std::string>{"1001"});
    // There are two messages because the lock fails at both ends: the file cannot be opened at the
    // start, and at the end there is no lock to release. Neither stops the search.
    EXPECT_EQ(console.error(), "error: cannot open file " + db.path("lockfile") +
                                   "\nreturn code: No such file or directory\n"
                                   "error: no readlock to release\n");
}

TEST(Find, MissingDirectoryAnswersOutOfResources) {
    ScratchDatabase db;
    ConsoleCapture console;
    DcmDataset query;
    addText(query, DCM_PatientsName, "");
    WorklistDatabase missing(db.directory() + "/NOSUCH");
    // The lock file is missing here too, but so is the directory, and that ends the find with a
    // status of its own. An empty directory name is refused in the same way.
    EXPECT_EQ(missing.startFindRequest(query), WorklistStatus::OutOfResources);
    EXPECT_NE(console.error().find("error: cannot open file " + db.directory() + "/NOSUCH/lockfile\n"),
              std::string::npos);
    WorklistDatabase unnamed("");
    EXPECT_EQ(unnamed.startFindRequest(query), WorklistStatus::OutOfResources);
}

TEST(Find, VerboseShowsTheCheckAndTheFilesRead) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    database.setVerbose(true);
    DcmDataset query;
    addText(query, DCM_PatientsName, "");
    runFind(database, query);
    // Without the verbose setting only the path is printed. The headings come in the order of the
    // work: first the check of the identifiers, then the files.
    EXPECT_EQ(console.output(), "Checking C-FIND-RQ Identifiers\n=============================\n"
                                "Worklist Database Files\n" + db.path("a.wl") + "\n");
}

TEST(Find, CancelDropsTheMatchesLeft) {
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(query, DCM_PatientsName, "");
    EXPECT_EQ(database.startFindRequest(query), WorklistStatus::Pending);
    uint16_t status = 0;
    // One response is taken first, so the cancel comes in the middle of the answer with matches
    // still waiting.
    database.nextFindResponse(status);
    EXPECT_EQ(database.cancelFindRequest(), WorklistStatus::Cancelled);
    EXPECT_EQ(WorklistDatabaseTestAccess(database).matchCount(), 0u);
    // After a cancel a dataset is still returned, not a null pointer. It is empty and comes with
    // Success, which ends a caller's loop as usual.
    EXPECT_EQ(database.nextFindResponse(status)->elementCount(), 0u);
    EXPECT_EQ(status, WorklistStatus::Success);
}

// A broken worklist file that stands in the directory as x.wl.
struct BrokenCase {
    const char* fixture;
    const char* errorFragment;  // expected in the error stream before the path
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.fixture; }

class BrokenFile : public ::testing::TestWithParam<BrokenCase> {};

// Whether the file would match or not: a file that cannot be used fails
// the find.
TEST_P(BrokenFile, FailsTheFindWithUnableToProcess) {
    const BrokenCase& c = GetParam();
    // The empty ID matches every patient and "nobody" matches none, so the failure cannot depend
    // on whether the file is a match.
    for (const char* patientId : {"", "nobody"}) {
        SCOPED_TRACE(patientId);
        ScratchDatabase db;
        db.addFixture("doe_john_mr.wl", "a.wl");
        db.addFixture(c.fixture, "x.wl");
        ConsoleCapture console;
        WorklistDatabase database(db.directory());
        DcmDataset query;
        addText(query, DCM_PatientID, patientId);
        EXPECT_EQ(database.startFindRequest(query), WorklistStatus::UnableToProcess);
        ASSERT_NE(database.errorComment(), nullptr);
        char* comment = nullptr;
        EXPECT_TRUE(database.errorComment()->getCString(comment).good());
        EXPECT_STREQ(comment, "Error in SCP Worklist Database");
        EXPECT_EQ(database.offendingElements(), nullptr);
        // The fragment has to stand directly before the path and the path before the line end. For
        // files that cannot be read the fragment starts at the colon, so the reason printed before
        // it is left open.
        const std::string expected = std::string(c.errorFragment) + db.path("x.wl") + "\n";
        EXPECT_NE(console.error().find(expected), std::string::npos) << console.error();

        // The next find starts clean: nothing of the failed scan is handed out.
        std::remove(db.path("x.wl").c_str());
        // The same database object is used again, so matches or an error comment left over from
        // the failed find would show here. With the empty ID the good file is the one answer; with
        // "nobody" there is none.
        FindResult again = runFind(database, query);
        EXPECT_EQ(again.patientIds(), *patientId == '\0' ? std::vector<std::string>{"1001"} : std::vector<std::string>{});
        EXPECT_EQ(database.errorComment(), nullptr);
    }
}

// Read ahead or not, a broken file fails the find with the same lines:
// its bytes in memory are not used, the file is read as before.
TEST_P(BrokenFile, SaysTheSameReadAhead) {
    const BrokenCase& c = GetParam();
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    db.addFixture(c.fixture, "x.wl");
    db.addFixture("doe_john_mr.wl", "y.wl");
    for (const char* patientId : {"", "nobody"}) {
        SCOPED_TRACE(patientId);
        DcmDataset query;
        addText(query, DCM_PatientID, patientId);
        ConsoleCapture console(ConsoleCapture::Joined);
        expectTheSameReadAhead(db, query, console);
    }
}

// A kept failure answers every find as the first one did, messages and
// all, and goes when the file does.
TEST_P(BrokenFile, IsKeptAsItsFailureByTheCache) {
    const BrokenCase& c = GetParam();
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    db.addFixture(c.fixture, "x.wl");
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    // Joined, so that the order of the paths and the error messages is compared as well as their
    // text.
    ConsoleCapture console(ConsoleCapture::Joined);
    const UncachedFind expected = findWithoutCache(db, query, console);

    WorklistCache cache(64 << 20, 0);
    WorklistDatabase cached(db.directory());
    cached.setCache(&cache);
    // The first pass reads the files into the cache, and the later two have to repeat the failure
    // with the same messages.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(describe(runFind(cached, query)), expected.answer) << pass;
        EXPECT_EQ(console.output(), expected.output) << pass;
        ASSERT_NE(cached.errorComment(), nullptr);
        console.clear();
    }
    // Once the broken file is gone, its kept failure must not be reported again, and the error
    // comment has to be cleared with it.
    std::remove(db.path("x.wl").c_str());
    EXPECT_EQ(runFind(cached, query).patientIds(), std::vector<std::string>{"1001"});
    EXPECT_EQ(cached.errorComment(), nullptr);
}

// Skipping bad files, the file is reported as without the option, at every
// find, and left out: the rest is answered, with and without the cache,
// and the file is answered once it is mended.
TEST_P(BrokenFile, IsLeftOutAndReportedWhenBadFilesAreSkipped) {
    const BrokenCase& c = GetParam();
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    for (const char* mode : {"no cache", "read ahead", "watched", "by identity"}) {
        SCOPED_TRACE(mode);
        ScratchDatabase db;
        db.addFixture("doe_john_mr.wl", "a.wl");
        db.addFixture(c.fixture, "x.wl");
        db.addFixture("no_name_us.wl", "z.wl");
        ConsoleCapture console;
        WorklistCache cache(64 << 20, 0, std::string(mode) == "watched");
        WorklistDatabase database(db.directory());
        database.setSkipBadFiles(true);
        if (std::string(mode) == "read ahead") database.setReadAheadFrom(1);
        if (std::string(mode) == "watched" || std::string(mode) == "by identity") database.setCache(&cache);
        const std::string report = std::string(c.errorFragment) + db.path("x.wl") + "\n";
        for (int pass = 0; pass < 2; ++pass) {
            const FindResult found = runFind(database, query);
            EXPECT_EQ(found.firstStatus, WorklistStatus::Pending) << pass;
            EXPECT_EQ(found.finalStatus, WorklistStatus::Success) << pass;
            EXPECT_EQ(found.sortedPatientIds(), (std::vector<std::string>{"1001", "1003"})) << pass;
            EXPECT_EQ(database.errorComment(), nullptr) << pass;
            const std::string errors = console.error();
            const size_t at = errors.find(report);
            EXPECT_NE(at, std::string::npos) << pass << ": " << errors;
            EXPECT_EQ(errors.find(report, at + 1), std::string::npos) << pass << ": reported once per find";
            console.clear();
        }
        // A find that matches nothing but the bad file answers Success.
        DcmDataset nobody;
        addText(nobody, DCM_PatientID, "nobody");
        EXPECT_EQ(runFind(database, nobody).firstStatus, WorklistStatus::Success);
        EXPECT_NE(console.error().find(report), std::string::npos);
        console.clear();

        db.addFixture("smith_anna_ct_steps.wl", "x.wl");
        const FindResult mended = runFind(database, query);
        EXPECT_EQ(mended.sortedPatientIds(), (std::vector<std::string>{"1001", "1002", "1003"}));
        EXPECT_EQ(console.error(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFile,
    ::testing::Values(
        BrokenCase{"missing_steps.wl",
                   "WLDB ERROR: missing ScheduledProcedureStepSequence in worklist database file: "},
        BrokenCase{"level1_key_on_top.wl",
                   "WLDB ERROR: unsupported attribute: (0040,0007) ScheduledProcedureStepDescription\n"
                   "            in worklist database file: "},
        BrokenCase{"level0_key_in_step.wl",
                   "WLDB ERROR: unsupported attribute: (0008,0050) AccessionNumber\n"
                   "            in worklist database file: "},
        BrokenCase{"empty.wl", ": reading worklist file: "},
        BrokenCase{"truncated.wl", ": reading worklist file: "},
        BrokenCase{"garbage.wl", ": reading worklist file: "}));

TEST(Find, EntriesThatAreNoFilesAndFilesGoneAreSkippedWithAWarning) {
    // A directory and a FIFO named like worklist files, and a name whose
    // file went away between the listing and the open (a link to nowhere
    // stands for it): the good file is still answered.
    const struct {
        const char* name;
        // Makes the entry at the given path and returns 0 on success, as the system calls do.
        std::function<int(const std::string&)> make;
        const char* warning;
    } cases[] = {
        {"directory", [](const std::string& path) { return mkdir(path.c_str(), 0755); },
         "WLDB: warning: not a regular file, skipped: "},
        {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600); },
         "WLDB: warning: not a regular file, skipped: "},
        {"vanished file", [](const std::string& path) { return symlink((path + ".deleted").c_str(), path.c_str()); },
         "WLDB: warning: worklist file vanished before it was read, skipped: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDatabase db;
        db.addFixture("doe_john_mr.wl", "a.wl");
        ASSERT_EQ(c.make(db.path("x.wl")), 0);
        ConsoleCapture console;
        WorklistDatabase database(db.directory());
        DcmDataset query;
        addText(query, DCM_PatientID, "");
        FindResult result = runFind(database, query);
        // Unlike a file with broken content, these entries do not fail the find: it ends with
        // Success and no error comment, and just the warning tells of them.
        EXPECT_EQ(result.patientIds(), std::vector<std::string>{"1001"});
        EXPECT_EQ(result.finalStatus, WorklistStatus::Success);
        EXPECT_EQ(database.errorComment(), nullptr);
        EXPECT_EQ(console.error(), std::string(c.warning) + db.path("x.wl") + "\n");
        // Through a cache: the same warning at every find.
        WorklistCache cache(64 << 20, 0);
        WorklistDatabase cached(db.directory());
        cached.setCache(&cache);
        for (int pass = 0; pass < 2; ++pass) {
            // Emptied before each pass, so that exactly one warning is expected from each find. A
            // cache that warned only when it first met the entry would fail at the second pass.
            console.clear();
            EXPECT_EQ(describe(runFind(cached, query)), describe(result));
            EXPECT_EQ(console.error(), std::string(c.warning) + db.path("x.wl") + "\n");
        }
    }
}

TEST(Find, EntriesTheListingShowsToBeNoFilesAreNeverOpened) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    ASSERT_EQ(mkfifo(db.path("x.wl").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(db.path("y.wl").c_str(), 0755), 0);
    // Non-blocking, because the test expects no events: read then returns -1 at once instead of
    // waiting for one.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watches are set after the entries are made and before the first find, so an event can
    // only come from a find. Opening a FIFO for reading may also block until a writer appears,
    // which would hang the search.
    for (const char* name : {"x.wl", "y.wl"}) ASSERT_GE(inotify_add_watch(watch, db.path(name).c_str(), IN_OPEN), 0);
    ConsoleCapture console;
    WorklistCache cache(64 << 20, 0);
    // One round without a cache and one with it, as both ways of reading have to judge by the
    // listing. The cast gives the list a single pointer type.
    for (WorklistCache* used : {static_cast<WorklistCache*>(nullptr), &cache}) {
        WorklistDatabase database(db.directory());
        database.setCache(used);
        DcmDataset query;
        addText(query, DCM_PatientID, "");
        EXPECT_EQ(runFind(database, query).patientIds(), std::vector<std::string>{"1001"});
    }
    char events[4096];
    // A single open of either entry would put an event in the queue, and read would return its
    // size, a positive number.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "an entry was opened";
    close(watch);
}

TEST(Find, EveryTruncationAndCorruptionOfAFileEndsTheFindCleanly) {
    // Cut the file at every length, and spoil every byte in turn: each find
    // ends with a status (a cut at an element boundary may leave a valid
    // file), never with a crash or a read beyond the file (ASan builds).
    std::ifstream source(std::string(TASKFIND_SOURCE_DIR) + "/tests/worklist/fixtures/doe_john_mr.wl",
                         std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    // A fixture that was not found reads as empty text, and the loops below would then run zero
    // times and pass.
    ASSERT_GT(whole.size(), 500u);
    ScratchDatabase db;
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    addStepItem(query);
    auto check = [&](const std::string& bytes, const char* what, size_t at) {
        db.writeFile("x.wl", bytes);
        FindResult found = runFind(database, query);
        const bool expected = found.firstStatus == WorklistStatus::UnableToProcess ||
                              found.firstStatus == WorklistStatus::Success ||
                              found.firstStatus == WorklistStatus::Pending ||
                              found.firstStatus == WorklistStatus::PendingWarning;
        EXPECT_TRUE(expected) << what << " at " << at << ": status " << std::hex << found.firstStatus;
        // The two statuses have to fit together: a find that failed at the start stays failed, and
        // any other ends with Success, with or without matches.
        EXPECT_EQ(found.finalStatus, found.firstStatus == WorklistStatus::UnableToProcess
                                         ? WorklistStatus::UnableToProcess
                                         : WorklistStatus::Success);
    };
    // Starts with an empty file and stops one byte short of the whole one.
    for (size_t length = 0; length < whole.size(); ++length) check(whole.substr(0, length), "cut", length);
    for (size_t at = 0; at < whole.size(); ++at) {
        std::string spoiled = whole;
        // Inverting all eight bits gives a different value for any byte, for example 0x10 becomes
        // 0xEF, so each round really changes the file.
        spoiled[at] = char(~spoiled[at]);
        check(spoiled, "spoiled byte", at);
    }
}

// A find reads a file first without the elements matching does not look
// at, and reads it in full only when it may match; a cache always reads in
// full. Both ways answer and print the same for every cut and every spoiled
// byte of a file, and for elements out of order or twice, each with a
// query the file matches and one it does not.
TEST(Find, AFileReadOnlyForMatchingAnswersAsReadInFull) {
    std::ifstream source(std::string(TASKFIND_SOURCE_DIR) + "/tests/worklist/fixtures/doe_john_mr.wl",
                         std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    // Birth date and sex, which the queries below do not ask for.
    const std::string birthDate("\x10\x00\x30\x00" "DA\x08\x00" "19600315", 16);
    // Four bytes of tag, two of VR, two of length and two of value make 10. The count is passed
    // because the text contains zero bytes. The literal is split after \x00 because the C of CS is
    // a hex digit and would be read as part of the escape.
    const std::string sex("\x10\x00\x40\x00" "CS\x02\x00" "M ", 10);
    const size_t at = whole.find(birthDate);
    ASSERT_NE(at, std::string::npos);
    // The sex has to follow the birth date directly, since the cases below treat the two as one
    // stretch of 16 + 10 = 26 bytes.
    ASSERT_EQ(whole.compare(at + birthDate.size(), sex.size(), sex), 0);
    // A doubled element, a swapped pair, and a doubled element with another between. A reader that
    // skips the birth date and sex could miss such faults, while one that reads in full meets
    // them.
    std::vector<std::pair<std::string, std::string>> files = {
        {"birth date twice", whole.substr(0, at) + birthDate + whole.substr(at)},
        {"sex before birth date", whole.substr(0, at) + sex + birthDate + whole.substr(at + 26)},
        {"birth date twice, apart", whole.substr(0, at + 26) + birthDate + whole.substr(at + 26)},
    };
    // Every third length is tried. Each file costs four finds, two queries in each of two ways.
    for (size_t length = 0; length < whole.size(); length += 3) files.emplace_back("cut", whole.substr(0, length));
    for (size_t spoilt = 0; spoilt < whole.size(); ++spoilt) {
        std::string spoiled = whole;
        spoiled[spoilt] = char(~spoiled[spoilt]);
        files.emplace_back("spoiled byte " + std::to_string(spoilt), spoiled);
    }
    ScratchDatabase db;
    db.addFixture("smith_anna_ct_steps.wl", "a.wl");
    ConsoleCapture console(ConsoleCapture::Joined);
    // The first query matches the unspoilt x.wl, so that file has to be read in full; the second
    // does not, so the short reading may be all it gets. The file a.wl never changes and matches
    // neither.
    std::vector<DcmDataset> queries(2);
    addText(queries[0], DCM_PatientID, "1001");
    addText(queries[1], DCM_PatientID, "nobody");
    for (DcmDataset& query : queries) {
        addText(query, DCM_PatientsName, "");
        addText(addStepItem(query), DCM_Modality, "");
    }
    WorklistDatabase plain(db.directory());
    size_t failed = 0;
    for (const auto& [what, bytes] : files) {
        db.writeFile("x.wl", bytes);
        for (const DcmDataset& query : queries) {
            // The output is fetched after the find and cleared before the next one, so each way of
            // reading is compared by its own lines.
            const std::string answer = describe(runFind(plain, query));
            const std::string output = console.output();
            console.clear();
            // A new cache each time: a rewrite of the same size may keep
            // the file's identity within one clock tick.
            WorklistCache cache(64 << 20, 0);
            WorklistDatabase full(db.directory());
            full.setCache(&cache);
            EXPECT_EQ(describe(runFind(full, query)), answer) << what;
            EXPECT_EQ(console.output(), output) << what;
            console.clear();
            // Adds 1 when the find ended with status c000. If no file did, the comparison would
            // have covered good files alone.
            failed += answer.rfind("final c000") != std::string::npos;
        }
    }
    EXPECT_GT(failed, 0u) << "no file failed the find: the cases test nothing";
}

TEST(Find, GroupLengthsAndPaddingOfTheQueryAreDropped) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(query, DCM_PatientID, "1001");
    // The group length of group 0010, a number that describes the encoding and is no key. It is
    // added by hand here, as a peer might send it.
    DcmElement* groupLength = addText(query, DcmTagId(0x0010, 0x0000));
    ASSERT_NE(groupLength, nullptr);
    EXPECT_TRUE(groupLength->putUint32At(8, 0).good());
    DcmElement* padding = nullptr;
    // The data set trailing padding element, which carries no information either.
    EXPECT_TRUE(newElementForTag(padding, DcmTag(DcmTagId(0xfffc, 0xfffc), EVR_OB), 0).good());
    ASSERT_NE(padding, nullptr);
    EXPECT_TRUE(query.insert(padding).good());
    FindResult found = runFind(database, query);
    ASSERT_EQ(found.responses.size(), 1u);
    EXPECT_EQ(found.firstStatus, WorklistStatus::Pending) << "neither counts as an unsupported key";
    EXPECT_EQ(found.responses[0]->elementCount(), 2u) << "the patient ID and the file's character set";
    // Dropping the two elements must not be done on the dataset passed in, which still has its
    // patient ID, group length and padding.
    EXPECT_EQ(query.elementCount(), 3u) << "the caller's identifier is left alone";
}

TEST(Find, ReadsValuesLongerThanTheReadLimitFromTheFile) {
    // A 5000-byte comment is beyond the read limit of the load. Responses
    // are built after the lock is released, when a writer may have replaced
    // the file, so it must be fetched while the scan holds the lock.
    ScratchDatabase db;
    db.addFixture("long_comment.wl", "x.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    DcmItem& item = addStepItem(query);
    addText(item, DCM_CommentsOnTheScheduledProcedureStep, "");
    // The scan is over when this returns, so the long value has to be in memory already.
    ASSERT_EQ(database.startFindRequest(query), WorklistStatus::Pending) << console.error();
    db.addFixture("doe_john_mr.wl", "x.wl");  // the writer's next version
    uint16_t status = 0;
    std::unique_ptr<DcmDataset> response = database.nextFindResponse(status);
    EXPECT_EQ(status, WorklistStatus::Pending);
    auto* steps = static_cast<DcmSequenceOfItems*>(child(*response, DCM_ScheduledProcedureStepSequence));
    ASSERT_NE(steps, nullptr);
    ASSERT_EQ(steps->itemCount(), 1u);
    const std::string comment = text(*steps->itemAt(0), DCM_CommentsOnTheScheduledProcedureStep);
    // The file now in place has the comment "Bring old films", 15 characters. A value fetched as
    // late as this point would therefore have the wrong length or be missing.
    EXPECT_EQ(comment.size(), 5000u);
    EXPECT_EQ(comment.substr(0, 10), "0123456789");
}

TEST(Find, AValueThatCannotBeFetchedUnderTheLockFailsTheFind) {
    // The scan opens files through their directory, but a value left in a
    // file is fetched by the file's full name. Past the system's path limit
    // that fetch fails: the file must count as unusable, not be answered
    // later without its value.
    ScratchDatabase db;
    std::string directory = db.directory();
    // Each round adds 201 characters, so the directory ends up between 3880 and 4080 long. That is
    // below the limit of 4096, so the directory and its lock file can still be reached by name.
    // With the slash and the entry's 243 characters the full name has at least 4124, which is too
    // long.
    while (directory.size() < 3880) {
        directory += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << directory.size();
    }
    const std::string entry = std::string(240, 'f') + ".wl";
    const std::string fullName = directory + "/" + entry;
    ASSERT_GT(fullName.size(), size_t(PATH_MAX));
    // Names given relative to this handle are short, so the entry can be created and removed
    // although its full name cannot be used.
    const int handle = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(handle, 0);
    // Its full name is too long for the clean-up of the scratch database.
    struct RemoveEntry {
        int handle;
        const std::string& entry;
        // Runs on every way out of the test, also when an ASSERT returns early. It is declared
        // after the scratch database and so is destroyed before it, which leaves an empty
        // directory for the clean-up.
        ~RemoveEntry() {
            unlinkat(handle, entry.c_str(), 0);
            close(handle);
        }
    } removeEntry{handle, entry};
    std::ifstream source(std::string(TASKFIND_SOURCE_DIR) + "/tests/worklist/fixtures/long_comment.wl",
                         std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    const int file = openat(handle, entry.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    // A short write would make a truncated file, which fails the find for another reason than the
    // one tested.
    EXPECT_EQ(write(file, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(file);

    ConsoleCapture console;
    WorklistDatabase database(directory);
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    addText(addStepItem(query), DCM_CommentsOnTheScheduledProcedureStep, "");
    EXPECT_EQ(database.startFindRequest(query), WorklistStatus::UnableToProcess);
    // The message gives the full name although that name could not be opened, so the file can
    // still be found from it.
    EXPECT_NE(console.error().find(": reading worklist file: " + fullName + "\n"), std::string::npos)
        << console.error();
    ASSERT_NE(database.errorComment(), nullptr);
    uint16_t status = 0;
    // The file must not be left among the matches: the next response is empty and ends the find.
    EXPECT_EQ(database.nextFindResponse(status)->elementCount(), 0u);
    EXPECT_EQ(status, WorklistStatus::Success);
}

TEST(Find, AValueTheQueryVrCannotHoldIsSentEmptyAndReported) {
    // Explicit VR lets a peer send a text key with a number VR; the
    // response keeps the query's VR, which cannot take the file's text.
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    DcmElement* name = nullptr;
    // A patient's name is normally text; here the key is made as a 32-bit number on purpose.
    ASSERT_TRUE(newElementForTag(name, DcmTag(DCM_PatientsName, EVR_UL), 0).good());
    ASSERT_TRUE(query.insert(name, true).good());
    FindResult found = runFind(database, query);
    ASSERT_EQ(found.responses.size(), 1u);
    DcmElement* answered = child(*found.responses[0], DCM_PatientsName);
    ASSERT_NE(answered, nullptr);
    // The response keeps the type the peer sent, with no value, because the name "Doe^John" cannot
    // be stored as a number.
    EXPECT_EQ(answered->tag().evr(), EVR_UL);
    EXPECT_EQ(answered->length(), 0u);
    // One value that does not fit costs neither the response nor its other values; the loss is
    // reported on the error stream.
    EXPECT_EQ(text(*found.responses[0], DCM_PatientID), "1001");
    EXPECT_EQ(console.error(),
              "WLDB: error: cannot put the value of (0010,0010) PatientsName into the response: Corrupted Data\n");
}

}  // namespace

namespace {

TEST(ExampleDatabase, EveryBundledFileLoadsAndMatchesAUniversalQuery) {
    const std::string base = std::string(TASKFIND_SOURCE_DIR) + "/example/database";
    size_t directories = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
        if (!entry.is_directory()) continue;
        ++directories;
        size_t files = 0;
        // Files are counted by the same ending that the search goes by, so lock files and notes
        // beside them do not raise the expected number.
        for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
            files += file.path().extension() == ".wl";
        }
        // A new console for each directory, so that an error message is charged to the directory
        // it came from.
        wltest::ConsoleCapture console;
        WorklistDatabase database(entry.path().string());
        DcmDataset query;
        wltest::addText(query, DCM_PatientID, "");
        wltest::addStepItem(query);
        wltest::FindResult found = wltest::runFind(database, query);
        EXPECT_GE(files, 1u) << entry.path();
        // The empty patient ID and the empty step item rule nothing out, so each file has to give
        // one response. A smaller number means that a file was skipped or failed the find.
        EXPECT_EQ(found.responses.size(), files) << entry.path();
        EXPECT_EQ(console.error(), "") << entry.path();
    }
    // Without this, an example tree with no directories in it would pass with nothing checked.
    EXPECT_GE(directories, 2u);
}

}  // namespace
