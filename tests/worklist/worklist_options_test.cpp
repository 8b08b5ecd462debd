// The modality options of the database (station from the caller, answer
// cap, file listing) and the character set handling of responses, over
// scratch databases made of the pydicom fixtures.
#include <functional>
#include <sstream>

#include "data/tree/sequence.h"
#include "worklist/worklist_cache.h"
#include "worklist_test_support.h"

namespace {

using namespace wltest;

// Every response printed, in the order of the patient IDs: two finds gave
// the same answer when their dumps are equal.
std::string dump(const FindResult& found) {
    // Each response is printed to a text of its own, so that whole responses can be sorted rather
    // than their lines.
    std::vector<std::string> texts;
    for (const auto& response : found.responses) {
        std::ostringstream out;
        response->print(out, true, 0, nullptr, nullptr);
        texts.push_back(out.str());
    }
    std::sort(texts.begin(), texts.end());
    std::string all = "first " + std::to_string(found.firstStatus) + " final " + std::to_string(found.finalStatus);
    // The statuses are added in the order FindResult holds them and are not sorted with the texts,
    // so a different sequence of statuses still makes two dumps differ.
    for (uint16_t status : found.pendingStatuses) all += " " + std::to_string(status);
    for (const std::string& text : texts) all += "\n" + text;
    return all;
}

using QueryBuilder = std::function<void(DcmDataset&)>;

// The answer through a cache, loading and kept, is the answer without it.
void expectSameThroughCache(const ScratchDatabase& db, const DcmDataset& query, const FindResult& expected,
                            const std::function<void(WorklistDatabase&)>& setOption) {
    // Declared before the database that gets a pointer to it, so it is destroyed after that
    // database.
    WorklistCache cache(64 << 20, 0);
    WorklistDatabase cached(db.directory());
    // Has to be the same setting that produced the expected result, otherwise two different finds
    // would be compared.
    setOption(cached);
    cached.setCache(&cache);
    // Both passes use the same database and cache. The first find meets an empty cache, the second
    // one meets what the first left in it, and both must describe the same answer.
    for (const char* pass : {"loading", "kept"}) EXPECT_EQ(describe(runFind(cached, query)), describe(expected)) << pass;
}

// Today's answer and the answer with an option, to the same query (also
// through a cache).
struct TwoFinds {
    // Callers unpack this struct as [today, found]. Swapping the two members would still compile
    // and would exchange the baseline with the result.
    FindResult today;
    FindResult found;
};

// Runs the query without and with the option and returns both finds for the caller to judge. The
// option arrives as a function because it has to be applied to several databases: the one here and
// the one behind the cache.
TwoFinds findBothWays(const ScratchDatabase& db, const DcmDataset& query,
                      const std::function<void(WorklistDatabase&)>& setOption) {
    TwoFinds finds;
    // The baseline has a database of its own, so the option set below cannot reach it.
    WorklistDatabase plain(db.directory());
    finds.today = runFind(plain, query);
    WorklistDatabase withOption(db.directory());
    setOption(withOption);
    finds.found = runFind(withOption, query);
    // Compares with the find made with the option, not with the baseline, and reports differences
    // without stopping the test.
    expectSameThroughCache(db, query, finds.found, setOption);
    return finds;
}

// The case tables hold functions instead of finished data sets, so a query is built when its test
// runs and no two tests share one.
DcmDataset makeQuery(const QueryBuilder& build) {
    DcmDataset query;
    build(query);
    return query;
}

struct StationCase {
    const char* what;
    // The station name handed to setCallerStation, taken as plain text and not as a pattern.
    const char* caller;
    QueryBuilder query;
    // In ascending order, because the test compares them with the sorted IDs.
    std::vector<std::string> ids;  // with the option
    bool concerned;                // false: the option must change nothing
};

void PrintTo(const StationCase& c, std::ostream* os) { *os << c.what; }

class StationFromCaller : public ::testing::TestWithParam<StationCase> {};

// Checks three things per row: which patients are found, that a query with its own station gets
// the unchanged answer, and that the key used for scoping does not show up in the responses.
TEST_P(StationFromCaller, ScopesQueriesWithoutStationToTheCaller) {
    const StationCase& c = GetParam();
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    const DcmDataset query = makeQuery(c.query);
    const auto [today, found] = findBothWays(db, query, [&](WorklistDatabase& d) { d.setCallerStation(c.caller); });

    EXPECT_EQ(found.sortedPatientIds(), c.ids);
    // A find that matches nobody still ends in success, as the rows without IDs show.
    EXPECT_EQ(found.finalStatus, WorklistStatus::Success);
    // The scoping adds keys matched but not answered: kept files answer the
    // same.
    WorklistCache cache(64 << 20, 0);
    WorklistDatabase cached(db.directory());
    cached.setCallerStation(c.caller);
    cached.setCache(&cache);
    for (const char* pass : {"loading", "kept"}) EXPECT_EQ(describe(runFind(cached, query)), describe(found)) << pass;
    if (!c.concerned) {
        EXPECT_EQ(dump(found), dump(today));
    }
    // The responses carry what the query asked for and no more.
    for (size_t n = 0; n < found.responses.size() && c.concerned; ++n) {
        DcmDataset& response = *found.responses[n];
        // The cast is there because child() is called with a non-const data set here; the query is
        // only read. The pointer becomes true when the sequence exists.
        const bool askedForSteps = child(const_cast<DcmDataset&>(query), DCM_ScheduledProcedureStepSequence);
        // With "no step sequence at all" the find is limited to the caller's steps all the same,
        // yet the response must not contain a sequence the query did not ask for.
        EXPECT_EQ(child(response, DCM_ScheduledProcedureStepSequence) != nullptr, askedForSteps);
        if (!askedForSteps) continue;
        auto* steps = static_cast<DcmSequenceOfItems*>(child(response, DCM_ScheduledProcedureStepSequence));
        auto* asked = static_cast<DcmSequenceOfItems*>(
            child(const_cast<DcmDataset&>(query), DCM_ScheduledProcedureStepSequence));
        // An empty item names no keys, so there is no number to compare with and the loop below is
        // skipped. The item count is tested first, so itemAt(0) is reached only when there is an
        // item.
        const bool emptyItem = asked->itemCount() == 0 || asked->itemAt(0)->elementCount() == 0;
        for (uint32_t i = 0; i < steps->itemCount() && !emptyItem; ++i) {
            // Equal counts show that no key was added: a query item with only the modality has one
            // element, and a leaked station key would make it two.
            EXPECT_EQ(steps->itemAt(i)->elementCount(), asked->itemAt(0)->elementCount());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationFromCaller,
    ::testing::Values(
        StationCase{"step item without station key", "MR1",
                    [](DcmDataset& q) {
                        // Called without a value, which asks for the key without restricting it.
                        // The step item likewise names only the modality, so the station has to
                        // come from the caller.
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
                        // Two blanks count as an empty value: the key is present but names no
                        // station, so the caller's is used.
                        addText(addStepItem(q), DCM_ScheduledStationAETitle, "  ");
                    },
                    {"1003"}, true},
        StationCase{"empty step item", "MR2",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        // The item is added and left empty. Patient 1001 is found here for MR2 and
                        // in the first row for MR1, so one patient can be on the list of two
                        // stations.
                        addStepItem(q);
                    },
                    {"1001"}, true},
        StationCase{"no step sequence at all", "CR1", [](DcmDataset& q) { addText(q, DCM_PatientID); }, {"1005"},
                    true},
        StationCase{"the caller is no pattern", "*",
                    [](DcmDataset& q) {
                        // Read as a wildcard, the caller "*" would match any station and return
                        // patients. Taken literally it matches none, hence the empty list.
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
                        // The pattern finds 1002 and 1005, the patients of CT1 and CR1. The caller
                        // MR1 would have given 1001 and 1004, so the result shows which of the two
                        // stations was used.
                        addText(item, DCM_ScheduledStationAETitle, "C*");
                        addText(item, DCM_Modality);
                    },
                    {"1002", "1005"}, false}));

// Five files match the empty pattern. A cap of 4 therefore cuts the find, while a cap of 5 is
// reached but not exceeded and ends in success.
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
        // A new capture for each row: the message of a cut find must not be seen by a later row
        // that expects no error output.
        ConsoleCapture console;
        DcmDataset query;
        addText(query, DCM_PatientsName, c.name);
        WorklistDatabase capped(db.directory());
        capped.setMaxAnswers(c.cap);
        const FindResult found = runFind(capped, query);
        WorklistDatabase plain(db.directory());
        const FindResult today = runFind(plain, query);
        const std::string label = std::to_string(c.cap) + " " + c.name;
        EXPECT_EQ(found.responses.size(), c.pending) << label;
        EXPECT_EQ(found.finalStatus, c.finalStatus) << label;
        const bool cut = c.finalStatus == WorklistStatus::OutOfResources;
        if (cut) {
            // Fatal, since the next lines call through this pointer.
            ASSERT_NE(capped.errorComment(), nullptr) << label;
            char* comment = nullptr;
            ASSERT_TRUE(capped.errorComment()->getCString(comment).good());
            EXPECT_STREQ(comment, "Too many matches");
            // The total comes from the uncapped find. With a cap of 2 the message has to name 5
            // matched files, so matches beyond the cap must still be counted although they are not
            // answered.
            EXPECT_NE(console.error().find("WLDB: too many matches: " + std::to_string(today.responses.size()) +
                                           " worklist files matched, answering the first " + std::to_string(c.cap)),
                      std::string::npos)
                << console.error();
            // The answers given are the first ones today's find gives.
            std::vector<std::string> first = today.patientIds();
            // Shortens the uncapped list to its first entries. The IDs are deliberately not sorted
            // here: the order is what is compared, and both finds have to go through the directory
            // in the same one.
            first.resize(c.cap);
            EXPECT_EQ(found.patientIds(), first);
        } else {
            // A find that stays within its cap must not differ at all from an uncapped one, and
            // leaves neither an error comment nor a message.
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
    // Both finds run on this one database, since the test is about what the first leaves behind
    // for the second.
    WorklistDatabase database(db.directory());
    database.setMaxAnswers(3);
    DcmDataset all;
    addText(all, DCM_PatientID);
    // Five matches against a cap of 3, so this find is cut and has counted past its limit.
    EXPECT_EQ(runFind(database, all).finalStatus, WorklistStatus::OutOfResources);
    DcmDataset one;
    // Only one file matches. If the count went on from the first find, this one would be cut as
    // well.
    addText(one, DCM_PatientID, "1003");
    const FindResult found = runFind(database, one);
    EXPECT_EQ(found.patientIds(), std::vector<std::string>{"1003"});
    EXPECT_EQ(found.finalStatus, WorklistStatus::Success);
    // The comment set by the cut find must be gone once a later find succeeds.
    EXPECT_EQ(database.errorComment(), nullptr);
}

TEST(ListFiles, OffDropsTheFileLinesButNotErrorsOrVerbose) {
    struct Case {
        // A file is listed when either switch asks for it: the last row turns listing off, but
        // verbose output still names the file.
        bool listFiles, verbose, listed;
    } cases[] = {{true, false, true}, {false, false, false}, {false, true, true}};
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    // A file that cannot be read, so each row has an error to print and ends in UnableToProcess
    // even though the other file is fine.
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
        // The line break belongs to the search text: the path has to end its line, so a message
        // that merely mentions the file in the middle does not count.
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
    // Each row gets a directory holding just its own file, so the single response is known to come
    // from it.
    for (const Case& c : cases) {
        ScratchDatabase db;
        db.addFixture(c.fixture);
        ConsoleCapture console;
        WorklistDatabase database(db.directory());
        DcmDataset query;
        // An absent key and an empty one are different queries: without it an ASCII file's
        // response has no character set, with an empty one the response has an empty element.
        if (c.queryCharset != nullptr) addText(query, DCM_SpecificCharacterSet, c.queryCharset);
        addText(query, DCM_PatientsName);
        const FindResult found = runFind(database, query);
        const std::string label = std::string(c.fixture) + " " + (c.queryCharset ? c.queryCharset : "(none)");
        // Fatal, because the first status and the first response are read below without another
        // check.
        ASSERT_EQ(found.responses.size(), 1u) << label << console.error();
        EXPECT_EQ(found.pendingStatuses[0], WorklistStatus::Pending) << label;
        DcmDataset& response = *found.responses[0];
        DcmElement* charset = child(response, DCM_SpecificCharacterSet);
        if (c.expected == nullptr) {
            EXPECT_EQ(charset, nullptr) << label;
            EXPECT_EQ(response.elementCount(), 1u) << label;
        } else {
            ASSERT_NE(charset, nullptr) << label;
            // The file decides, not the query: asking with ISO_IR 100 for the UTF-8 file is
            // answered with ISO_IR 192.
            EXPECT_EQ(text(response, DCM_SpecificCharacterSet), c.expected) << label;
            // The patient's name and the character set. When no character set is expected, the
            // name stands alone and the count is one.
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
        // Matches the five patients 1001 to 1005, which gives the five pending statuses expected
        // below.
        addText(query, DCM_PatientID, "100*");
        const FindResult found = runFind(database, query);
        EXPECT_EQ(found.firstStatus, WorklistStatus::Pending) << value;
        ASSERT_EQ(found.pendingStatuses.size(), 5u) << value;
        // Checked for each response, because DICOM has a second pending status that warns of
        // unsupported keys. The character set, empty or not, must not cause it.
        for (uint16_t status : found.pendingStatuses) EXPECT_EQ(status, WorklistStatus::Pending) << value;
    }
}

}  // namespace

namespace {

// A name query over the readable fixtures and the Latin-1 and UTF-8 ones:
//  1101 Müller^Jürgen (ISO_IR 100), physician Ösel^Åsa, MR1
//  1102 Müller^Anna (ISO_IR 192), physician Дмитриев^Иван, CT1
struct NameCase {
    const char* what;
    const char* queryCharset;  // null: none in the query
    DcmTagId key;              // PatientsName, or a step key
    // Accented letters typed directly are UTF-8 bytes, other sets are written as hex escapes. An
    // escape takes in all hex digits that follow it, so "\xfc" needs a next character that is not
    // one, like the "l" in "M\xfcller".
    const char* pattern;       // bytes as the query sends them
    std::vector<std::string> ids;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

// Seven files in all: the five readable fixtures and the two names with umlauts.
void addNameFixtures(ScratchDatabase& db) {
    addAllGoodFixtures(db);
    db.addFixture("latin1_mueller.wl");
    db.addFixture("utf8_mueller.wl");
}

DcmDataset nameQuery(const NameCase& c) {
    DcmDataset query;
    if (c.queryCharset != nullptr) addText(query, DCM_SpecificCharacterSet, c.queryCharset);
    addText(query, DCM_PatientID);
    // The key alone decides where the pattern goes: the patient's name at the top level, any other
    // key into a step item.
    if (c.key == DCM_PatientsName) {
        addText(query, DCM_PatientsName, c.pattern);
    } else {
        addText(addStepItem(query), c.key, c.pattern);
    }
    return query;
}

// Without an option: text keys of a query and a file in different known
// character sets match on the decoded text.
class CharsetMatching : public ::testing::TestWithParam<NameCase> {};

// "ü" is one byte in Latin-1 and two in UTF-8, so comparing bytes would find only the file in the
// query's own set. Each row is also run through a cache and must leave the error output empty,
// even with an unknown character set.
TEST_P(CharsetMatching, ComparesTheDecodedText) {
    const NameCase& c = GetParam();
    ScratchDatabase db;
    addNameFixtures(db);
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    const FindResult found = runFind(database, nameQuery(c));
    // The setter does nothing, since this matching needs no option; only the cache differs between
    // the two finds.
    expectSameThroughCache(db, nameQuery(c), found, [](WorklistDatabase&) {});
    EXPECT_EQ(found.sortedPatientIds(), c.ids);
    EXPECT_EQ(found.finalStatus, WorklistStatus::Success);
    EXPECT_EQ(console.error(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CharsetMatching,
    ::testing::Values(
        NameCase{"UTF-8 query finds the Latin-1 name too", "ISO_IR 192", DCM_PatientsName, "Müller*",
                 {"1101", "1102"}},
        NameCase{"Latin-1 query finds the UTF-8 name too", "ISO_IR 100", DCM_PatientsName, "M\xfcller*",
                 {"1101", "1102"}},
        NameCase{"? is one character of the decoded text", "ISO_IR 192", DCM_PatientsName, "M?ller^J?rgen",
                 {"1101"}},
        NameCase{"a whole Latin-1 name from UTF-8", "ISO_IR 192", DCM_PatientsName, "Müller^Jürgen", {"1101"}},
        NameCase{"? is one character of a UTF-8 file's name", "ISO_IR 192", DCM_PatientsName, "M?ller*",
                 {"1101", "1102"}},
        NameCase{"? is one character of a UTF-8 file's name, query without set", nullptr, DCM_PatientsName,
                 "M?ller^Anna", {"1102"}},
        NameCase{"?? is no one UTF-8 character", "ISO_IR 192", DCM_PatientsName, "M??ller^Anna", {}},
        NameCase{"a step's physician across sets", "ISO_IR 100", DCM_ScheduledPerformingPhysiciansName,
                 "\xd6sel^*", {"1101"}},
        NameCase{"a step's location across sets", "ISO_IR 144", DCM_ScheduledProcedureStepLocation,
                 "\xba\xd0\xd1\xd8\xdd\xd5\xe2*", {"1102"}},  // Кабинет in ISO-8859-5
        NameCase{"a query without character set: bytes as today", nullptr, DCM_PatientsName, "Müller*", {"1102"}},
        NameCase{"an unknown character set: bytes as today", "ISO_IR 999", DCM_PatientsName, "M\xfcller*",
                 {"1101"}},
        NameCase{"code extensions: bytes as today", "ISO 2022 IR 100", DCM_PatientsName, "Müller*", {"1102"}},
        NameCase{"case still counts", "ISO_IR 192", DCM_PatientsName, "müller*", {}},
        NameCase{"ASCII patterns are unchanged", "ISO_IR 192", DCM_PatientsName, "Doe^*", {"1001", "1004"}}));

class NamesIgnoreCase : public ::testing::TestWithParam<NameCase> {};

// Runs each name query with and without the option. Rows whose expected IDs equal the plain result
// are those the option must leave alone, and they are compared in full.
TEST_P(NamesIgnoreCase, PersonNamesMatchWithoutCase) {
    const NameCase& c = GetParam();
    ScratchDatabase db;
    addNameFixtures(db);
    ConsoleCapture console;
    const auto [today, found] =
        findBothWays(db, nameQuery(c), [](WorklistDatabase& d) { d.setNamesIgnoreCase(true); });
    EXPECT_EQ(found.sortedPatientIds(), c.ids);
    // A query the option does not concern gets today's answer exactly.
    if (today.sortedPatientIds() == c.ids) {
        EXPECT_EQ(dump(found), dump(today));
    }
}

// Folding covers letters beyond ASCII and works across character sets: "MÜLLER*" in UTF-8 also
// finds the Latin-1 file. It is limited to person names, so "mrstation" and "raum 2" still miss
// their values on account of case.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamesIgnoreCase,
    ::testing::Values(
        NameCase{"ASCII", nullptr, DCM_PatientsName, "doe^*", {"1001", "1004"}},
        NameCase{"ASCII with ?", nullptr, DCM_PatientsName, "DOE^J?HN", {"1001"}},
        NameCase{"Latin-1 letters", "ISO_IR 100", DCM_PatientsName, "M\xdcLLER^J\xdcRGEN", {"1101"}},
        NameCase{"UTF-8 letters, both files", "ISO_IR 192", DCM_PatientsName, "MÜLLER*", {"1101", "1102"}},
        NameCase{"UTF-8 without character set reads the file's", nullptr, DCM_PatientsName, "mÜller^anna",
                 {"1102"}},
        NameCase{"Cyrillic physician", "ISO_IR 192", DCM_ScheduledPerformingPhysiciansName, "дмитриев^иван",
                 {"1102"}},
        NameCase{"Latin-1 physician", "ISO_IR 100", DCM_ScheduledPerformingPhysiciansName, "\xf6sel^\xe5sa",
                 {"1101"}},
        NameCase{"not a person name: station name", nullptr, DCM_ScheduledStationName, "mrstation", {}},
        NameCase{"not a person name: location", "ISO_IR 100", DCM_ScheduledProcedureStepLocation, "raum 2", {}},
        NameCase{"a name in its own case", nullptr, DCM_PatientsName, "Smith^Anna", {"1002"}}));

// --lenient-query over the readable fixtures.
struct LenientCase {
    const char* what;
    QueryBuilder query;
    // Must not be empty when an answer is given, because the first ID selects the response that is
    // checked.
    std::vector<std::string> ids;
    DcmTagId answeredKey;    // a top-level key whose answer is checked
    // Null marks a query the option must not change; answeredKey is then not used.
    const char* answer;      // its value in the response of the first ID
};

void PrintTo(const LenientCase& c, std::ostream* os) { *os << c.what; }

class LenientQuery : public ::testing::TestWithParam<LenientCase> {};

// Keys of the step item sent at the top level must restrict the find as if they were in the item,
// and be answered at the top level where the query put them.
TEST_P(LenientQuery, TopLevelStepKeysMatchInTheItem) {
    const LenientCase& c = GetParam();
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    const DcmDataset query = makeQuery(c.query);
    const auto [today, found] = findBothWays(db, query, [](WorklistDatabase& d) { d.setLenientQuery(true); });
    EXPECT_EQ(found.sortedPatientIds(), c.ids);
    for (uint16_t status : found.pendingStatuses) {
        EXPECT_EQ(status, WorklistStatus::Pending) << "moved keys are supported";
    }
    if (c.answer == nullptr) {
        EXPECT_EQ(dump(found), dump(today)) << "the option does not concern this query";
        // The checks below expect a top-level answer, which a query of this kind does not have.
        return;
    }
    ASSERT_FALSE(found.responses.empty());
    // Searched by ID, since the responses come in the order of the find and not in that of the
    // expected IDs.
    auto firstId = std::find_if(found.responses.begin(), found.responses.end(),
                                [&](const auto& response) { return text(*response, DCM_PatientID) == c.ids.front(); });
    // Fatal, as the end iterator must not be dereferenced.
    ASSERT_NE(firstId, found.responses.end());
    DcmDataset& first = **firstId;
    EXPECT_EQ(text(first, c.answeredKey), c.answer);
    const bool askedForSteps = child(const_cast<DcmDataset&>(query), DCM_ScheduledProcedureStepSequence) != nullptr;
    // A query without a step sequence must get none back, even though its keys were matched inside
    // the steps.
    EXPECT_EQ(child(first, DCM_ScheduledProcedureStepSequence) != nullptr, askedForSteps);
    // For "top-level modality alone" the query has two elements and the response three. A step
    // sequence left in the response would make it four.
    EXPECT_EQ(first.elementCount(), query.elementCount() + 1) << "the query's elements and the character set";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LenientQuery,
    ::testing::Values(
        LenientCase{"top-level modality alone",
                    [](DcmDataset& q) {
                        addText(q, DCM_Modality, "MR");
                        addText(q, DCM_PatientID);
                    },
                    {"1001", "1004"}, DCM_Modality, "MR"},
        LenientCase{"top-level station beside a step item",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        // The query already has a step item asking for the start date, so the
                        // station's condition has to work together with that item.
                        addText(q, DCM_ScheduledStationAETitle, "CT1");
                        addText(addStepItem(q), DCM_ScheduledProcedureStepStartDate);
                    },
                    {"1002"}, DCM_ScheduledStationAETitle, "CT1"},
        LenientCase{"top-level date keeps the matching steps only",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID, "1002");
                        // An open range from 1 December on. The expected answer 20011215 lies
                        // within it, and the value comes from a matching step.
                        addText(q, DCM_ScheduledProcedureStepStartDate, "20011201-");
                        addText(addStepItem(q), DCM_ScheduledProcedureStepStartTime);
                    },
                    {"1002"}, DCM_ScheduledProcedureStepStartDate, "20011215"},
        LenientCase{"top-level time range",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID, "100*");
                        // The range includes 1230, the time expected in the answer for 1001.
                        addText(q, DCM_ScheduledProcedureStepStartTime, "1215-1245");
                    },
                    {"1001", "1002"}, DCM_ScheduledProcedureStepStartTime, "1230"},
        LenientCase{"the item's own value wins",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        addText(q, DCM_Modality, "MR");
                        // The item asks for CT and the top level for MR. Only 1002 is found and
                        // the top-level answer reads CT; had the top-level value won, the result
                        // would be 1001 and 1004.
                        addText(addStepItem(q), DCM_Modality, "CT");
                    },
                    {"1002"}, DCM_Modality, "CT"},
        LenientCase{"asked for only: answered from the item",
                    [](DcmDataset& q) {
                        // Without a value the key restricts nothing, but it still has to be filled
                        // from the step of patient 1004.
                        addText(q, DCM_Modality);
                        addText(q, DCM_PatientID, "1004");
                    },
                    {"1004"}, DCM_Modality, "MR"},
        LenientCase{"a query with its keys in the item",
                    [](DcmDataset& q) {
                        addText(q, DCM_PatientID);
                        // The modality is already where it belongs, so there is nothing to move
                        // and the answer must equal the one without the option.
                        addText(addStepItem(q), DCM_Modality, "MR");
                    },
                    {"1001", "1004"}, DCM_Modality, nullptr}));

TEST(LenientQuery, VerboseSaysWhatWasMoved) {
    ScratchDatabase db;
    addAllGoodFixtures(db);
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    database.setLenientQuery(true);
    database.setVerbose(true);
    DcmDataset query;
    addText(query, DCM_Modality, "CR");
    addText(query, DCM_PatientID);
    // Sent without a value, and still reported as moved: the second expected line is about this
    // key.
    addText(query, DCM_ScheduledProcedureStepStartDate);
    EXPECT_EQ(runFind(database, query).patientIds(), std::vector<std::string>{"1005"});
    const std::string output = console.output();
    // The list has two strings, each made of adjacent literals that the compiler joins. A comma
    // between the halves would turn them into separate texts to search for.
    for (const char* line : {"Lenient query: (0008,0060) Modality matched in the Scheduled Procedure Step Sequence "
                             "item\n",
                             "Lenient query: (0040,0002) ScheduledProcedureStepStartDate matched in the Scheduled "
                             "Procedure Step Sequence item\n"}) {
        // Each line is searched for on its own, so their order and any other verbose output do not
        // matter.
        EXPECT_NE(output.find(line), std::string::npos) << output;
    }
}

}  // namespace
