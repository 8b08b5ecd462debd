// The find through a store other than the directory: every table of the
// directory scan answers the same through every store, with and without
// the cache; the narrowing a store is given is exact; the kept entries are
// trusted only while the store's change token says so; a store that fails
// ends the find with one line.
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "data/file/file_format.h"
#include "support/worklist_store_factories.h"
#include "worklist/worklist_cache.h"
#include "worklist/worklist_entry.h"
#include "worklist_match_cases.h"
#include "worklist_query_cases.h"
#include "worklist_test_support.h"

namespace {

using namespace wltest;

// The expected console texts below spell this name out ("WLTEST/a.wl"), and ScratchDatabase gives
// its database directory the same name, so the three have to change together.
constexpr const char* kAe = "WLTEST";

// Reads the whole fixture in binary mode. A name that cannot be opened gives an empty vector and
// no test failure, so a mistyped fixture shows only later, in what a store or a find makes of no
// bytes.
std::vector<uint8_t> fixtureBytes(const std::string& name) {
    std::ifstream in(std::string(TASKFIND_SOURCE_DIR) + "/tests/worklist/fixtures/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every response dumped, in text order: a store hands the entries out in
// its own order, the directory in the listing's.
std::string unordered(const FindResult& found) {
    // One string per response, so that sorting moves whole responses and never mixes the lines of
    // two.
    std::vector<std::string> dumps;
    for (size_t n = 0; n < found.responses.size(); ++n) {
        std::ostringstream out;
        // The status goes into the same string as its dataset: equal datasets under different
        // pending statuses still compare as different. runFind fills both vectors together, so
        // index n is valid in each.
        out << std::hex << found.pendingStatuses[n] << '\n';
        found.responses[n]->print(out, true, 0, nullptr, nullptr);
        dumps.push_back(out.str());
    }
    // Sorting drops the order but keeps duplicates: a response given twice by one side and once by
    // the other still shows as a difference.
    std::sort(dumps.begin(), dumps.end());
    std::ostringstream all;
    // The first and final status stand outside the sorted part, since they belong to the find and
    // not to a response.
    all << std::hex << "first " << found.firstStatus << " final " << found.finalStatus << '\n';
    for (const std::string& dump : dumps) all << dump;
    return all.str();
}

// The answers of one query through the directory, then through the store
// without and with a cache (loading, then kept): all must be the same.
void expectSameAnswers(const ScratchDatabase& db, WorklistStore& store, const DcmDataset& query) {
    // Has to be in place before the first find: the check at the end covers the error output of
    // all four finds, the directory's included.
    ConsoleCapture console;
    WorklistDatabase directory(db.directory());
    // The directory's answer is the reference. It is taken once and compared as text with the
    // three finds through the store.
    const std::string expected = unordered(runFind(directory, query));

    WorklistDatabase plain("");
    plain.setStore(&store, kAe);
    EXPECT_EQ(unordered(runFind(plain, query)), expected) << "through the store";
    WorklistCache cache(64 << 20, 0);
    WorklistDatabase cached("");
    cached.setStore(&store, kAe);
    cached.setCache(&cache);
    // Both passes use the same database and the same cache, so the second one finds what the first
    // one loaded. The pass name tells in a failure which of the two went wrong.
    for (const char* pass : {"loading", "kept"}) EXPECT_EQ(unordered(runFind(cached, query)), expected) << pass;
    EXPECT_EQ(console.error(), "");
}

// Each parameter pairs one query with one kind of store, so a failure names both.
class StoreMatching : public ::testing::TestWithParam<std::tuple<QueryCase, WorklistStoreFactory>> {};

TEST_P(StoreMatching, AnswersAsTheDirectoryDoes) {
    const auto& [c, factory] = GetParam();
    ScratchDatabase db;
    addAllGoodFixtures(db);
    std::unique_ptr<WorklistStore> store = factory.make(kAe);
    // These are the five names addAllGoodFixtures copies into the directory. The two lists must
    // stay the same, or a query matching the odd entry gets different answers from the two sides.
    for (const char* name :
         {"doe_john_mr.wl", "smith_anna_ct_steps.wl", "no_name_us.wl", "big_endian_mr.wl", "bare_implicit_cr.wl"})
        ASSERT_TRUE(store->add(kAe, {{name, fixtureBytes(name)}}).good());
    expectSameAnswers(db, *store, buildQuery(c));
}

// Combine forms the full product: with Q queries and S factories, Q times S tests run.
INSTANTIATE_TEST_SUITE_P(Cases, StoreMatching,
                         ::testing::Combine(::testing::ValuesIn(kQueryCases),
                                            ::testing::ValuesIn(worklistStoreFactories())));

// One value against one pattern as a find: the value in an entry, the
// pattern in the query, at the key `key` (top level, or in the step item).
struct ValueFind {
    // Supplies both sides: match.value goes into the stored entry, match.pattern into the query.
    MatchCase match;
    bool inStep;
    DcmTagId key;
};

// GoogleTest looks this overload up by the parameter's type and uses it to describe a failing case
// by key and match.
void PrintTo(const ValueFind& c, std::ostream* os) {
    *os << c.key.toString() << ' ';
    PrintTo(c.match, os);
}

// The wildcard cases run twice, as Patient ID at the top level and as Modality in the step,
// because the two keys reach the matching at different levels. With W wildcard and D date cases
// the list has 2W + D elements.
std::vector<ValueFind> valueFinds() {
    std::vector<ValueFind> finds;
    for (const MatchCase& c : kWildcardCases) finds.push_back({c, false, DCM_PatientID});
    for (const MatchCase& c : kWildcardCases) finds.push_back({c, true, DCM_Modality});
    for (const MatchCase& c : kDateCases) finds.push_back({c, true, DCM_ScheduledProcedureStepStartDate});
    return finds;
}

class StoreValueMatching : public ::testing::TestWithParam<std::tuple<ValueFind, WorklistStoreFactory>> {};

TEST_P(StoreValueMatching, AnswersAsTheDirectoryDoes) {
    const auto& [c, factory] = GetParam();
    DcmFileFormat file;
    DcmDataset& entry = *file.dataset();
    // The step item is added for a top-level case too, where it stays empty: an entry without the
    // step sequence is reported as bad, as missing_steps.wl is further down.
    DcmItem& step = addStepItem(entry);
    addText(c.inStep ? step : static_cast<DcmItem&>(entry), c.key, c.match.value);
    std::vector<uint8_t> bytes;
    std::string problem;
    // Encoded once, and the same bytes go into the file and into the store, so a difference in the
    // answers can only come from the find.
    ASSERT_TRUE(encodeEntry(file, bytes, problem)) << problem;
    ScratchDatabase db;
    // Built from the iterator pair and not from a C string, since the encoded bytes may contain
    // zeros.
    db.writeFile("case.wl", std::string(bytes.begin(), bytes.end()));
    std::unique_ptr<WorklistStore> store = factory.make(kAe);
    ASSERT_TRUE(store->add(kAe, {{"case.wl", bytes}}).good());

    DcmDataset query;
    DcmItem& queryStep = addStepItem(query);
    addText(c.inStep ? queryStep : static_cast<DcmItem&>(query), c.key, c.match.pattern);
    // Asks for the Patient ID next to a step key. It is left out when Patient ID is itself the key
    // under test, so that the pattern is the only value given for it.
    if (c.key != DCM_PatientID) addText(query, DCM_PatientID, "");
    // Checks agreement with the directory only. Whether this value ought to match this pattern is
    // not decided here: two empty results pass as equal.
    expectSameAnswers(db, *store, query);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreValueMatching,
                         ::testing::Combine(::testing::ValuesIn(valueFinds()),
                                            ::testing::ValuesIn(worklistStoreFactories())));

// The filter's fields that narrow, as "field=value ..." (empty: none).
std::string narrowing(const EntryFilter& filter) {
    std::string out;
    // Skips empty fields and puts a space only between entries, so a single day reads
    // "from=20011221 to=20011221" and no narrowing at all gives "".
    auto add = [&out](const char* field, const std::string& value) {
        if (!value.empty()) out += std::string(out.empty() ? "" : " ") + field + "=" + value;
    };
    // The order of these calls fixes the order in the text, and with it the order the expected
    // strings have to use.
    add("patient", filter.patientId);
    add("accession", filter.accessionNumber);
    add("station", filter.stationAeTitle);
    add("modality", filter.modality);
    add("from", filter.startDateFrom);
    add("to", filter.startDateTo);
    add("status", filter.stepStatus);
    return out;
}

// What a query narrows a store's entries by: only the exact cases.
TEST(EntryFilter, NarrowsOnlyWhereThatIsExact) {
    struct Case {
        DcmTagId key;
        const char* value;
        bool inStep;
        const char* expected;
    };
    // Some rows worth tracing: "2001.12.21" loses its dots and becomes a range of one day, both
    // ends 20011221. "20011221-" sets only the lower end. In "2001122-20011231" the first date has
    // seven digits, so the good second date does not narrow either. The value "MR1\\MR2" holds one
    // backslash, which separates two values.
    const Case cases[] = {
        {DCM_PatientID, "1001", false, "patient=1001"},
        {DCM_PatientID, "10*", false, ""},
        {DCM_PatientID, "M\xc3\xbc", false, ""},  // beyond ASCII: character sets decide
        {DCM_PatientsName, "Doe^John", false, ""},
        {DCM_AccessionNumber, "A1", false, ""},  // no matching key
        {DCM_Modality, "MR", true, "modality=MR"},
        {DCM_Modality, "M*", true, ""},
        {DCM_ScheduledStationAETitle, "MR1", true, "station=MR1"},
        {DCM_ScheduledStationAETitle, "MR1\\MR2", true, ""},
        {DCM_ScheduledProcedureStepStatus, "SCHEDULED ", true, "status=SCHEDULED"},
        {DCM_ScheduledProcedureStepStatus, "SCHED*", true, ""},
        {DCM_ScheduledProcedureStepStartDate, "2001.12.21", true, "from=20011221 to=20011221"},
        {DCM_ScheduledProcedureStepStartDate, "20011221-", true, "from=20011221"},
        {DCM_ScheduledProcedureStepStartDate, "-20011221", true, "to=20011221"},
        {DCM_ScheduledProcedureStepStartDate, "2001122-20011231", true, ""},
        {DCM_ScheduledStationName, "MRSTATION", true, ""},  // matched, but no store column
    };
    ConsoleCapture console;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key.toString()) + " " + c.value);
        DcmDataset query;
        // Present in every query, so a top-level case runs with an empty step item beside its key.
        DcmItem& step = addStepItem(query);
        addText(c.inStep ? step : static_cast<DcmItem&>(query), c.key, c.value);
        // A new database for each case, so no filter is left over from the one before. The answers
        // are dropped, as the filter is read from the database once the find has run.
        WorklistDatabase database("");
        (void)runFind(database, query);
        EXPECT_EQ(narrowing(database.entryFilter()), c.expected);
    }
    // A step key narrows only when the step item takes part in matching:
    // under --lenient-query a top-level modality does.
    DcmDataset query;
    // This query has no step sequence at all; the modality stands at the top level.
    addText(query, DCM_Modality, "CT");
    WorklistDatabase lenient("");
    // Must be set before the find, because the filter is worked out while the find runs.
    lenient.setLenientQuery(true);
    (void)runFind(lenient, query);
    EXPECT_EQ(lenient.entryFilter().modality, "CT");
}

// A cache kept current by the change token alone: one read per find while
// nothing changes, a whole new read after any change.
TEST(StoreFind, KeptEntriesServeWhileTheTokenStands) {
    MemoryWorklistStore store;
    store.serve(kAe);
    ASSERT_TRUE(store.add(kAe, {{"a.wl", fixtureBytes("doe_john_mr.wl")}}).good());
    WorklistCache cache(64 << 20, 0);
    ConsoleCapture console;
    WorklistDatabase database("");
    database.setStore(&store, kAe);
    database.setCache(&cache);
    DcmDataset query;
    addText(query, DCM_PatientID, "");

    // The loading find: one read of the candidates and one of the token.
    EXPECT_EQ(runFind(database, query).sortedPatientIds(), std::vector<std::string>{"1001"});
    EXPECT_EQ(store.candidateReads(), 1u);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(runFind(database, query).sortedPatientIds(), std::vector<std::string>{"1001"});
    EXPECT_EQ(store.candidateReads(), 1u) << "nothing changed: the token alone was read";
    // One token read for each of the four finds so far, the loading one included.
    EXPECT_EQ(store.tokenReads(), 4u);

    ASSERT_TRUE(store.add(kAe, {{"b.wl", fixtureBytes("no_name_us.wl")}}).good());
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as a
    // separator of macro arguments.
    EXPECT_EQ(runFind(database, query).sortedPatientIds(), (std::vector<std::string>{"1001", "1003"}));
    ASSERT_TRUE(store.remove(kAe, {"a.wl"}).good());
    EXPECT_EQ(runFind(database, query).sortedPatientIds(), std::vector<std::string>{"1003"});
    // One read for loading, one after the add and one after the remove.
    EXPECT_EQ(store.candidateReads(), 3u);
    // Finds answered from the cache list their entries as well: a.wl once for each of the first
    // four finds, then a.wl and b.wl after the add, then b.wl alone after the remove.
    EXPECT_EQ(console.output(), "WLTEST/a.wl\nWLTEST/a.wl\nWLTEST/a.wl\nWLTEST/a.wl\nWLTEST/a.wl\nWLTEST/b.wl\nWLTEST/b.wl\n");
    EXPECT_EQ(console.error(), "");
}

// Finds of several threads share the store and its kept entries while a
// writer changes the worklist: each answers a whole state of it.
TEST(ConcurrentFinds, ThreadsThroughAStoreShareTheKeptEntries) {
    MemoryWorklistStore store;
    store.serve(kAe);
    const std::vector<uint8_t> first = fixtureBytes("doe_john_mr.wl");
    const std::vector<uint8_t> second = fixtureBytes("no_name_us.wl");
    ASSERT_TRUE(store.add(kAe, {{"a.wl", first}}).good());
    // The one cache is shared by all three threads, while each thread has a database and a query
    // of its own.
    WorklistCache cache(64 << 20, 0);
    ConsoleCapture console;
    // Counted from several threads, hence atomic; the threads only count, and the check is made
    // once they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> finders;
    for (int t = 0; t < 3; ++t) {
        // Captures by reference, so the store, the cache and the counter must outlive the threads;
        // the joins below see to that.
        finders.emplace_back([&] {
            WorklistDatabase database("");
            database.setStore(&store, kAe);
            database.setCache(&cache);
            database.setListFiles(false);
            DcmDataset query;
            addText(query, DCM_PatientID, "");
            for (int n = 0; n < 20; ++n) {
                const std::vector<std::string> ids = runFind(database, query).sortedPatientIds();
                // b.wl comes and goes while a.wl stays, so there are two whole states: 1001 alone,
                // or 1001 with 1003. An empty answer or 1003 alone would be a state the worklist
                // never had.
                if (ids != std::vector<std::string>{"1001"} && ids != std::vector<std::string>{"1001", "1003"}) ++wrong;
            }
        });
    }
    for (int n = 0; n < 10; ++n) {
        // EXPECT and not ASSERT: an ASSERT would return from the test with threads still joinable,
        // and destroying those ends the whole program.
        EXPECT_TRUE(store.replace(kAe, {{"b.wl", second}}).good());
        EXPECT_TRUE(store.remove(kAe, {"b.wl"}).good());
    }
    for (std::thread& finder : finders) finder.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(console.error(), "");
}

TEST(StoreFind, AStoreThatFailsEndsTheFindWithOneLine) {
    struct Case {
        const char* what;
        StoreCode code;
        uint16_t status;
        const char* comment;
    };
    // A null comment means that the find leaves no error comment text.
    const Case cases[] = {
        {"unreachable", StoreCode::Unavailable, WorklistStatus::UnableToProcess, "Error in SCP Worklist Database"},
        {"failed", StoreCode::Failed, WorklistStatus::UnableToProcess, "Error in SCP Worklist Database"},
        {"busy", StoreCode::Busy, WorklistStatus::OutOfResources, "Worklist database busy"},
        {"no longer served", StoreCode::NotServed, WorklistStatus::OutOfResources, nullptr},
    };
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    for (const Case& c : cases) {
        for (bool withCache : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (withCache ? " with the cache" : ""));
            // A new store for each run, so a failure set in one run does not carry over to the
            // next.
            MemoryWorklistStore store;
            store.serve(kAe);
            ASSERT_TRUE(store.add(kAe, {{"a.wl", fixtureBytes("doe_john_mr.wl")}}).good());
            WorklistCache cache(64 << 20, 0);
            ConsoleCapture console;
            WorklistDatabase database("");
            database.setStore(&store, kAe);
            // Fills the cache first, so the failure strikes when the answer is already kept. The
            // clear removes the output of that good find from the checks below.
            if (withCache) {
                database.setCache(&cache);
                EXPECT_EQ(runFind(database, query).responses.size(), 1u);  // kept
                console.clear();
            }
            // Set only after the entry is stored and, with the cache, loaded; both of those steps
            // need a working store.
            store.setFailure(storeCondition(c.code, "the store says no"));
            FindResult found = runFind(database, query);
            EXPECT_EQ(found.firstStatus, c.status);
            EXPECT_TRUE(found.responses.empty()) << "nothing answered from what cannot be confirmed";
            // An unreachable store reports its changes of state itself.
            EXPECT_EQ(console.error(), c.code == StoreCode::Unavailable
                                           ? ""
                                           : "WLDB: error: cannot read the worklist WLTEST: the store says no\n");
            DcmElement* comment = database.errorComment();
            // Stays null when there is no comment element or it has no value. Both cases then
            // compare as an empty string, since a std::string must not be built from null.
            char* commentText = nullptr;
            if (comment != nullptr) (void)comment->getCString(commentText);
            EXPECT_EQ(std::string(commentText != nullptr ? commentText : ""), c.comment ? c.comment : "");
        }
    }
}

TEST(StoreFind, ABrokenEntryFailsTheFindAsABrokenFileDoes) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    db.addFixture("garbage.wl");
    MemoryWorklistStore store;
    store.serve(kAe);
    ASSERT_TRUE(store.add(kAe, {{"doe_john_mr.wl", fixtureBytes("doe_john_mr.wl")},
                                {"garbage.wl", fixtureBytes("garbage.wl")}})
                    .good());
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    ConsoleCapture console;
    WorklistDatabase directory(db.directory());
    const FindResult expected = runFind(directory, query);
    // Fixes the reference first: if the directory did not fail here, comparing the store with it
    // would mean nothing.
    ASSERT_EQ(expected.firstStatus, WorklistStatus::UnableToProcess);
    // The directory's own path ends in /WLTEST, so an error text left from its find could satisfy
    // the search for "WLTEST/garbage.wl" below.
    console.clear();
    WorklistDatabase stored("");
    stored.setStore(&store, kAe);
    EXPECT_EQ(runFind(stored, query).firstStatus, WorklistStatus::UnableToProcess);
    EXPECT_NE(console.error().find("WLTEST/garbage.wl"), std::string::npos) << console.error();
}

// A store's entry can be as bad as a file (written around the writers'
// checks, or by an older version): skipping bad files, it is reported and
// left out as a file is, with and without the cache, on every store.
class StoreSkipping : public ::testing::TestWithParam<WorklistStoreFactory> {};

TEST_P(StoreSkipping, LeavesOutABadEntryAndAnswersTheRest) {
    // Two good entries around two bad ones: garbage.wl and missing_steps.wl are reported with
    // different messages, so each is checked on its own.
    std::unique_ptr<WorklistStore> store = GetParam().make(kAe);
    ASSERT_TRUE(store->add(kAe, {{"doe_john_mr.wl", fixtureBytes("doe_john_mr.wl")},
                                 {"garbage.wl", fixtureBytes("garbage.wl")},
                                 {"missing_steps.wl", fixtureBytes("missing_steps.wl")},
                                 {"no_name_us.wl", fixtureBytes("no_name_us.wl")}})
                    .good());
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    ConsoleCapture console;
    // Lives outside the loop but is used only in its second round, where the first pass loads it
    // and the second is answered with it in place.
    WorklistCache cache(64 << 20, 0);
    for (const bool withCache : {false, true}) {
        WorklistDatabase database("");
        database.setStore(store.get(), kAe);
        // Without this setting a bad entry fails the whole find, as in the test before.
        database.setSkipBadFiles(true);
        if (withCache) database.setCache(&cache);
        for (const char* pass : {"first", "again"}) {
            SCOPED_TRACE(std::string(withCache ? "cached " : "") + pass);
            const FindResult found = runFind(database, query);
            EXPECT_EQ(found.firstStatus, WorklistStatus::Pending);
            EXPECT_EQ(found.finalStatus, WorklistStatus::Success);
            EXPECT_EQ(found.sortedPatientIds(), (std::vector<std::string>{"1001", "1003"}));
            // Searched and not compared whole, as both messages must appear but their order and
            // the text before ": reading worklist file" are left open.
            const std::string errors = console.error();
            EXPECT_NE(errors.find(": reading worklist file: WLTEST/garbage.wl\n"), std::string::npos) << errors;
            EXPECT_NE(errors.find("WLDB ERROR: missing ScheduledProcedureStepSequence in worklist database file: "
                                  "WLTEST/missing_steps.wl\n"),
                      std::string::npos)
                << errors;
            // Makes every pass report the bad entries anew: a cached pass that stayed silent about
            // them would fail.
            console.clear();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreSkipping, ::testing::ValuesIn(worklistStoreFactories()));

}  // namespace
