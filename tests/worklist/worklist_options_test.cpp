// The modality options of the database (station from the caller, answer
// cap, file listing) and the character set handling of responses, over
// scratch databases made of the pydicom fixtures.
#include <functional>
#include <sstream>

#include "data/tree/sequence.h"
#include "worklist_test_support.h"

namespace {

using namespace wltest;

// Every response printed, in the order of the patient IDs: two finds gave
// the same answer when their dumps are equal.
std::string dump(const FindResult& found) {
    std::vector<std::string> texts;
    for (const auto& response : found.responses) {
        std::ostringstream out;
        response->print(out, true, 0, nullptr, nullptr);
        texts.push_back(out.str());
    }
    std::sort(texts.begin(), texts.end());
    std::string all = "first " + std::to_string(found.firstStatus) + " final " + std::to_string(found.finalStatus);
    for (uint16_t status : found.pendingStatuses) all += " " + std::to_string(status);
    for (const std::string& text : texts) all += "\n" + text;
    return all;
}

using QueryBuilder = std::function<void(DcmDataset&)>;

DcmDataset makeQuery(const QueryBuilder& build) {
    DcmDataset query;
    build(query);
    return query;
}

struct StationCase {
    const char* what;
    const char* caller;
    QueryBuilder query;
    std::vector<std::string> ids;  // with the option
    bool concerned;                // false: the option must change nothing
};

void PrintTo(const StationCase& c, std::ostream* os) { *os << c.what; }

class StationFromCaller : public ::testing::TestWithParam<StationCase> {};

TEST_P(StationFromCaller, ScopesQueriesWithoutStationToTheCaller) {
    const StationCase& c = GetParam();
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    const DcmDataset query = makeQuery(c.query);

    WorklistDatabase plain(db.directory());
    const FindResult today = runFind(plain, query);
    WorklistDatabase scoped(db.directory());
    scoped.setCallerStation(c.caller);
    const FindResult found = runFind(scoped, query);

    EXPECT_EQ(found.sortedPatientIds(), c.ids);
    EXPECT_EQ(found.finalStatus, WorklistStatus::Success);
    if (!c.concerned) {
        EXPECT_EQ(dump(found), dump(today));
    }
    // The responses carry what the query asked for and no more.
    for (size_t n = 0; n < found.responses.size() && c.concerned; ++n) {
        DcmDataset& response = *found.responses[n];
        const bool askedForSteps = child(const_cast<DcmDataset&>(query), DCM_ScheduledProcedureStepSequence);
        EXPECT_EQ(child(response, DCM_ScheduledProcedureStepSequence) != nullptr, askedForSteps);
        if (!askedForSteps) continue;
        auto* steps = static_cast<DcmSequenceOfItems*>(child(response, DCM_ScheduledProcedureStepSequence));
        auto* asked = static_cast<DcmSequenceOfItems*>(
            child(const_cast<DcmDataset&>(query), DCM_ScheduledProcedureStepSequence));
        const bool emptyItem = asked->itemCount() == 0 || asked->itemAt(0)->elementCount() == 0;
        for (uint32_t i = 0; i < steps->itemCount() && !emptyItem; ++i) {
            EXPECT_EQ(steps->itemAt(i)->elementCount(), asked->itemAt(0)->elementCount());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationFromCaller,
    ::testing::Values(
        StationCase{"step item without station key", "MR1",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        addText(addStepItem(q), DCM_Modality);
                    },
                    {"1001", "1004"}, true},
        StationCase{"empty station key", "CT1",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        addText(addStepItem(q), DCM_ScheduledStationAETitle);
                    },
                    {"1002"}, true},
        StationCase{"blank station key", "US1",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        addText(addStepItem(q), DCM_ScheduledStationAETitle, "  ");
                    },
                    {"1003"}, true},
        StationCase{"empty step item", "MR2",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        addStepItem(q);
                    },
                    {"1001"}, true},
        StationCase{"no step sequence at all", "CR1", [](DcmDataset& q) { addText(q, DCM_PatientID); }, {"1005"},
                    true},
        StationCase{"the caller is no pattern", "*",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        addText(addStepItem(q), DCM_Modality);
                    },
                    {}, true},
        StationCase{"a caller without steps sees nothing", "NOSUCH",
                    [](DcmDataset& q) { addText(q, DCM_PatientsName, "Doe^*"); }, {}, true},
        StationCase{"a query naming its station keeps it", "MR1",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        DcmItem& item = addStepItem(q);
                        addText(item, DCM_ScheduledStationAETitle, "C*");
                        addText(item, DCM_Modality);
                    },
                    {"1002", "1005"}, false}));

TEST(MaxAnswers, CutsTheFindAndSaysHowManyMatched) {
    struct Case {
        uint32_t cap;
        const char* name;  // PatientsName pattern
        size_t pending;
        uint16_t finalStatus;
    } cases[] = {
        {2, "", 2, WorklistStatus::OutOfResources},
        {4, "", 4, WorklistStatus::OutOfResources},
        {5, "", 5, WorklistStatus::Success},
        {1, "Doe^John", 1, WorklistStatus::Success},  // exactly the cap: not cut
        {2, "Lee^*", 1, WorklistStatus::Success},
    };
    ScratchDatabase db;
    addAllGoodFixtures(db);
    for (const Case& c : cases) {
        ConsoleCapture console;
        DcmDataset query;
        addText(query, DCM_PatientsName, c.name);
        WorklistDatabase plain(db.directory());
        const FindResult today = runFind(plain, query);
        WorklistDatabase capped(db.directory());
        capped.setMaxAnswers(c.cap);
        const FindResult found = runFind(capped, query);
        const std::string label = std::to_string(c.cap) + " " + c.name;
        EXPECT_EQ(found.responses.size(), c.pending) << label;
        EXPECT_EQ(found.finalStatus, c.finalStatus) << label;
        const bool cut = c.finalStatus == WorklistStatus::OutOfResources;
        if (cut) {
            ASSERT_NE(capped.errorComment(), nullptr) << label;
            char* comment = nullptr;
            ASSERT_TRUE(capped.errorComment()->getCString(comment).good());
            EXPECT_STREQ(comment, "Too many matches");
            EXPECT_NE(console.error().find("WLDB: too many matches: " + std::to_string(today.responses.size()) +
                                           " worklist files matched, answering the first " + std::to_string(c.cap)),
                      std::string::npos)
                << console.error();
            // The answers given are the first ones today's find gives.
            std::vector<std::string> first = today.patientIds();
            first.resize(c.cap);
            EXPECT_EQ(found.patientIds(), first);
        } else {
            EXPECT_EQ(dump(found), dump(today)) << label;
            EXPECT_EQ(capped.errorComment(), nullptr);
            EXPECT_EQ(console.error(), "");
        }
    }
}

TEST(MaxAnswers, ANewFindStartsCountingAgain) {
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    database.setMaxAnswers(3);
    DcmDataset all;
    addText(all, DCM_PatientID);
    EXPECT_EQ(runFind(database, all).finalStatus, WorklistStatus::OutOfResources);
    DcmDataset one;
    addText(one, DCM_PatientID, "1003");
    const FindResult found = runFind(database, one);
    EXPECT_EQ(found.patientIds(), std::vector<std::string>{"1003"});
    EXPECT_EQ(found.finalStatus, WorklistStatus::Success);
    EXPECT_EQ(database.errorComment(), nullptr);
}

TEST(ListFiles, OffDropsTheFileLinesButNotErrorsOrVerbose) {
    struct Case {
        bool listFiles, verbose, listed;
    } cases[] = {{true, false, true}, {false, false, false}, {false, true, true}};
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    db.addFixture("garbage.wl", "zz_garbage.wl");
    for (const Case& c : cases) {
        ConsoleCapture console;
        WorklistDatabase database(db.directory());
        database.setListFiles(c.listFiles);
        database.setVerbose(c.verbose);
        DcmDataset query;
        addText(query, DCM_PatientID);
        const FindResult found = runFind(database, query);
        EXPECT_EQ(found.finalStatus, WorklistStatus::UnableToProcess);
        const std::string all = console.output() + console.error();
        EXPECT_EQ(console.output().find(db.path("doe_john_mr.wl") + "\n") != std::string::npos, c.listed) << all;
        EXPECT_NE(all.find("WLDB: error: "), std::string::npos) << "errors are always printed: " << all;
    }
}

// The character set of a response: copied from the file whenever it names
// one beyond the default repertoire, and the query's own (0008,0005) no
// unsupported key.
TEST(CharacterSet, ResponsesNameTheFilesCharacterSet) {
    struct Case {
        const char* fixture;
        const char* queryCharset;  // null: the query has no (0008,0005)
        const char* expected;      // null: the response has none
    } cases[] = {
        {"latin1_mueller.wl", nullptr, "ISO_IR 100"},
        {"utf8_mueller.wl", nullptr, "ISO_IR 192"},
        {"ascii_no_charset.wl", nullptr, nullptr},
        {"latin1_mueller.wl", "", "ISO_IR 100"},
        {"utf8_mueller.wl", "ISO_IR 100", "ISO_IR 192"},
        {"ascii_no_charset.wl", "", ""},  // asked for: present, and empty as today
    };
    for (const Case& c : cases) {
        ScratchDatabase db;
        db.addFixture(c.fixture);
        ConsoleCapture console;
        WorklistDatabase database(db.directory());
        DcmDataset query;
        if (c.queryCharset != nullptr) addText(query, DCM_SpecificCharacterSet, c.queryCharset);
        addText(query, DCM_PatientsName);
        const FindResult found = runFind(database, query);
        const std::string label = std::string(c.fixture) + " " + (c.queryCharset ? c.queryCharset : "(none)");
        ASSERT_EQ(found.responses.size(), 1u) << label << console.error();
        EXPECT_EQ(found.pendingStatuses[0], WorklistStatus::Pending) << label;
        DcmDataset& response = *found.responses[0];
        DcmElement* charset = child(response, DCM_SpecificCharacterSet);
        if (c.expected == nullptr) {
            EXPECT_EQ(charset, nullptr) << label;
            EXPECT_EQ(response.elementCount(), 1u) << label;
        } else {
            ASSERT_NE(charset, nullptr) << label;
            EXPECT_EQ(text(response, DCM_SpecificCharacterSet), c.expected) << label;
            EXPECT_EQ(response.elementCount(), 2u) << label;
        }
    }
}

TEST(CharacterSet, TheQuerysCharacterSetIsNoUnsupportedKey) {
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    for (const char* value : {"ISO_IR 100", "ISO_IR 192", ""}) {
        DcmDataset query;
        addText(query, DCM_SpecificCharacterSet, value);
        addText(query, DCM_PatientID, "100*");
        const FindResult found = runFind(database, query);
        EXPECT_EQ(found.firstStatus, WorklistStatus::Pending) << value;
        ASSERT_EQ(found.pendingStatuses.size(), 5u) << value;
        for (uint16_t status : found.pendingStatuses) EXPECT_EQ(status, WorklistStatus::Pending) << value;
    }
}

}  // namespace
