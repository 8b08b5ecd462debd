// Finds through the worklist cache: a writer's changes are seen at the next
// find, memory stays within the budget, and finds on several threads share
// the kept files. Every answer is compared with the uncached database's.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "worklist/worklist_cache.h"
#include "worklist/worklist_directory_writer.h"
#include "worklist_test_support.h"

namespace {

using namespace wltest;

// Runs `change` in a child process (the writer) and waits for it.
void inWriterProcess(const std::function<void()>& change) {
    // A separate process shares no memory with the cache after the fork, so the cache can learn of
    // the change from the file system alone.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        change();
        // _exit runs no destructors, so the child's copy of the scratch database does not clean up
        // the directory the parent is still using.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string fixtureBytes(const std::string& name) {
    std::ifstream in(std::string(TASKFIND_SOURCE_DIR) + "/tests/worklist/fixtures/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Overwrites the file in place (same inode), without truncating it.
void overwriteInPlace(const std::string& path, const std::string& bytes) {
    // Mode r+b keeps the old length, so bytes shorter than the file would leave its old tail in
    // place. The callers pass a text of the same size.
    FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) _exit(1);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Every patient ID and accession number 1001 becomes 1009: same size.
std::string renumbered(std::string bytes) {
    // The search resumes at the same position, which is now 1009 and no longer matches, so the
    // loop moves on. An accession number ACC1001 becomes ACC1009 in the same way.
    for (size_t at = bytes.find("1001"); at != std::string::npos; at = bytes.find("1001", at)) bytes[at + 3] = '9';
    return bytes;
}

// All keys are empty and so match anything, and the empty step item asks for every step attribute.
// A stale value in a kept file therefore has many places to show up in the answer.
DcmDataset everythingQuery() {
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    addText(query, DCM_PatientsName, "");
    addText(query, DCM_PregnancyStatus, "");
    addText(query, DCM_AccessionNumber, "");
    addStepItem(query);
    return query;
}

// The uncached database's answer, in text.
std::string expectedAnswer(const ScratchDatabase& db, const DcmDataset& query) {
    // This reads the directory as it is now, so it has to run after the change under test and
    // before the next one.
    WorklistDatabase plain(db.directory());
    return describe(runFind(plain, query));
}

// Watched by the kernel, or told by identities (the default age rule: files
// changed just now are read again).
class CacheModes : public ::testing::TestWithParam<bool> {};

TEST_P(CacheModes, SeesEveryChangeOfAWriterProcessAtTheNextFind) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    db.addFixture("smith_anna_ct_steps.wl", "b.wl");
    ConsoleCapture console;
    WorklistCache cache(64 << 20, WorklistCache::kUntrustedAgeNs, GetParam());
    WorklistDatabase database(db.directory());
    database.setCache(&cache);
    const DcmDataset query = everythingQuery();
    auto find = [&](const char* step, const std::vector<std::string>& ids) {
        const FindResult found = runFind(database, query);
        EXPECT_EQ(found.sortedPatientIds(), ids) << step;
        EXPECT_EQ(describe(found), expectedAnswer(db, query)) << step;
    };
    find("first", {"1001", "1002"});
    const std::string doe = fixtureBytes("doe_john_mr.wl");
    inWriterProcess([&] { overwriteInPlace(db.path("a.wl"), renumbered(doe)); });
    find("same-size rewrite in place, at once", {"1002", "1009"});
    inWriterProcess([&] { std::rename(db.path("b.wl").c_str(), db.path("b.wl.gone").c_str()); });
    find("removed", {"1009"});
    inWriterProcess([&] {
        std::ofstream(db.path("new.tmp"), std::ios::binary) << fixtureBytes("no_name_us.wl");
        std::rename(db.path("new.tmp").c_str(), db.path("c.wl").c_str());
    });
    find("added", {"1003", "1009"});
    inWriterProcess([&] {
        std::ofstream(db.path("new.tmp"), std::ios::binary) << fixtureBytes("big_endian_mr.wl");
        std::rename(db.path("new.tmp").c_str(), db.path("a.wl").c_str());
    });
    find("replaced by rename", {"1003", "1004"});
    inWriterProcess([&] { std::ofstream(db.path("c.wl"), std::ios::binary) << "garbage"; });
    const FindResult broken = runFind(database, query);
    EXPECT_EQ(broken.firstStatus, WorklistStatus::UnableToProcess);
    EXPECT_EQ(describe(broken), expectedAnswer(db, query));
}

INSTANTIATE_TEST_SUITE_P(WatchedOrNot, CacheModes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Watched" : "ByIdentity";
                         });

// Without a watch, an identity is trusted only once it is old enough for
// its timestamps to tell.
TEST(WorklistCache, KeptFilesAreTrustedOnlyOnceTheirLastChangeIsOldEnough) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    db.addFixture("smith_anna_ct_steps.wl", "b.wl");
    ConsoleCapture console;
    const int64_t age = 200'000'000;
    WorklistCache cache(64 << 20, age, false);
    WorklistDatabase database(db.directory());
    database.setCache(&cache);
    const DcmDataset query = everythingQuery();

    runFind(database, query);
    runFind(database, query);
    EXPECT_EQ(cache.loads(), 4u) << "files changed just before are read again";
    std::this_thread::sleep_for(std::chrono::nanoseconds(age + 50'000'000));
    runFind(database, query);
    runFind(database, query);
    EXPECT_EQ(cache.loads(), 6u) << "read once more, then kept";

    // A trusted file rewritten in place at the same size: its times differ.
    overwriteInPlace(db.path("a.wl"), renumbered(fixtureBytes("doe_john_mr.wl")));
    const FindResult found = runFind(database, query);
    EXPECT_EQ(found.sortedPatientIds(), (std::vector<std::string>{"1002", "1009"}));
    EXPECT_EQ(describe(found), expectedAnswer(db, query));
    EXPECT_EQ(cache.loads(), 7u);
}

// Watched, a directory that did not change costs no look at any entry, and
// a file just written is trusted at once (its events would tell).
TEST(WorklistCache, AnUnchangedWatchedDirectoryTouchesNoEntry) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    db.addFixture("smith_anna_ct_steps.wl", "b.wl");
    ConsoleCapture console;
    WorklistCache cache(64 << 20);
    WorklistDatabase database(db.directory());
    database.setCache(&cache);
    const DcmDataset query = everythingQuery();
    const std::string expected = expectedAnswer(db, query);
    console.clear();
    for (int n = 0; n < 3; ++n) EXPECT_EQ(describe(runFind(database, query)), expected) << n;
    EXPECT_EQ(cache.loads(), 2u);
    EXPECT_EQ(cache.checks(), 0u);
    // Not even the lock file a find opens makes a new snapshot.
    EXPECT_EQ(cache.publications(), 1u);
    EXPECT_EQ(console.error(), "");
    // The name lines come from the kept listing, in the listing's order.
    const std::string lines = console.output();
    const std::string first = lines.substr(0, lines.size() / 3);
    EXPECT_EQ(lines, first + first + first);
}

// Every change a writer made under the exclusive lock is queued before it
// let go of the lock, so the next find, which takes the read lock, sees it
// however soon it comes: a writer process replaces and rewrites an entry
// round after round, each find right after it.
TEST(WorklistCache, AWatchedFindSeesEveryWriteOfAWriterThatHasLetGoOfTheLock) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    ConsoleCapture console;
    WorklistCache cache(64 << 20);
    WorklistDatabase database(db.directory());
    database.setCache(&cache);
    const DcmDataset query = everythingQuery();
    const std::string versions[] = {fixtureBytes("doe_john_mr.wl"), renumbered(fixtureBytes("doe_john_mr.wl"))};
    const char* ids[] = {"1001", "1009"};
    EXPECT_EQ(runFind(database, query).patientIds(), std::vector<std::string>{"1001"});
    for (int n = 1; n <= 20; ++n) {
        const std::string& bytes = versions[n % 2];
        inWriterProcess([&] {
            WorklistDirectoryWriter writer(db.directory());
            std::string problem;
            if (!writer.lock(problem)) _exit(1);
            if (n % 3 == 0) {
                overwriteInPlace(db.path("a.wl"), bytes);  // same size, same inode
            } else if (!writer.writeEntry("a.wl", bytes.data(), bytes.size(), true, problem)) {
                _exit(2);
            }
            if (!writer.unlock(problem)) _exit(3);
        });
        EXPECT_EQ(runFind(database, query).patientIds(), std::vector<std::string>{ids[n % 2]}) << n;
    }
    EXPECT_EQ(cache.checks(), 0u);
}

// Events that can no longer be trusted (here: the directory itself went and
// came back) fall back to asking every entry, with one warning line.
TEST(WorklistCache, ALostWatchFallsBackToTheIdentityCheck) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "a.wl");
    ConsoleCapture console;
    WorklistCache cache(64 << 20, 0);
    WorklistDatabase database(db.directory());
    database.setCache(&cache);
    const DcmDataset query = everythingQuery();
    EXPECT_EQ(runFind(database, query).patientIds(), std::vector<std::string>{"1001"});
    const std::string moved = db.directory() + ".moved";
    ASSERT_EQ(std::rename(db.directory().c_str(), moved.c_str()), 0);
    ASSERT_EQ(std::rename(moved.c_str(), db.directory().c_str()), 0);
    overwriteInPlace(db.path("a.wl"), renumbered(fixtureBytes("doe_john_mr.wl")));
    console.clear();
    const FindResult found = runFind(database, query);
    EXPECT_EQ(found.patientIds(), std::vector<std::string>{"1009"});
    EXPECT_EQ(describe(found), expectedAnswer(db, query));
    EXPECT_NE(console.error().find("WLDB: warning: change notifications for " + db.directory() + " lost ("),
              std::string::npos)
        << console.error();
    EXPECT_GT(cache.checks(), 0u);
    // Checked once, the events are trusted again.
    const size_t checks = cache.checks();
    console.clear();
    EXPECT_EQ(describe(runFind(database, query)), expectedAnswer(db, query));
    EXPECT_EQ(cache.checks(), checks);
}

TEST(WorklistCache, EvictsWholeDirectoriesLeastRecentlyUsedFirst) {
    ScratchDatabase one, two, three;
    for (ScratchDatabase* db : {&one, &two, &three}) {
        db->addFixture("doe_john_mr.wl", "a.wl");
        db->addFixture("smith_anna_ct_steps.wl", "b.wl");
    }
    ConsoleCapture console;
    const DcmDataset query = everythingQuery();
    size_t directoryBytes = 0;
    {
        WorklistCache measure(64 << 20, 0);
        WorklistDatabase database(one.directory());
        database.setCache(&measure);
        runFind(database, query);
        directoryBytes = measure.bytes();
    }
    ASSERT_GT(directoryBytes, 0u);

    // Room for two directories, not three.
    WorklistCache cache(directoryBytes * 2 + directoryBytes / 2, 0);
    auto find = [&](ScratchDatabase& db) {
        WorklistDatabase database(db.directory());
        database.setCache(&cache);
        EXPECT_EQ(describe(runFind(database, query)), expectedAnswer(db, query));
        EXPECT_LE(cache.bytes(), cache.budget());
    };
    find(one);
    find(two);
    find(one);  // two is now the least recently used
    EXPECT_EQ(cache.loads(), 4u);
    find(three);
    EXPECT_EQ(cache.directoryCount(), 2u);
    find(one);
    EXPECT_EQ(cache.loads(), 6u) << "one stayed";
    find(two);
    EXPECT_EQ(cache.loads(), 8u) << "two was evicted and is read again";

    // A directory alone over the budget keeps what fits and reads the rest
    // at every find as without the cache; it is never dropped for itself.
    for (const size_t budget : {directoryBytes / 10, directoryBytes * 3 / 4}) {
        SCOPED_TRACE("budget " + std::to_string(budget) + " of " + std::to_string(directoryBytes));
        WorklistCache small(budget, 0);
        WorklistDatabase database(one.directory());
        database.setCache(&small);
        for (int pass = 0; pass < 3; ++pass) {
            EXPECT_EQ(describe(runFind(database, query)), expectedAnswer(one, query)) << pass;
            EXPECT_LE(small.bytes(), budget) << pass;
        }
        EXPECT_EQ(small.directoryCount(), 1u);
    }
    WorklistCache threeQuarters(directoryBytes * 3 / 4, 0);
    WorklistDatabase database(one.directory());
    database.setCache(&threeQuarters);
    runFind(database, query);
    const size_t loads = threeQuarters.loads();
    runFind(database, query);
    EXPECT_LT(threeQuarters.loads() - loads, 2u) << "what fits is kept";
}

TEST(WorklistCache, FindsOnSeveralThreadsShareTheKeptFiles) {
    // Readers on one directory while another directory is rewritten and
    // reloaded over and over (run under the thread sanitizer in CI).
    ScratchDatabase shared, changing;
    for (const char* name :
         {"doe_john_mr.wl", "smith_anna_ct_steps.wl", "no_name_us.wl", "big_endian_mr.wl", "bare_implicit_cr.wl"}) {
        shared.addFixture(name);
    }
    changing.addFixture("doe_john_mr.wl", "a.wl");
    DcmDataset dated;
    addText(dated, DCM_PatientID, "");
    addText(dated, DCM_PregnancyStatus, "");
    addText(addStepItem(dated), DCM_ScheduledProcedureStepStartDate, "20011201-20011220");
    const DcmDataset everything = everythingQuery();
    ConsoleCapture console;
    // The expected answers are worked out before any thread starts, while nothing else is running.
    // The threads then only compare with these constant strings.
    const std::string expectedDated = expectedAnswer(shared, dated);
    const std::string expectedEverything = expectedAnswer(shared, everything);

    WorklistCache cache(64 << 20, 0);
    std::atomic<int> wrong{0};
    // Each thread has its own database object and shares just the cache. Mismatches are counted in
    // an atomic and checked after the joins.
    auto reader = [&](int rounds) {
        WorklistDatabase database(shared.directory());
        database.setCache(&cache);
        for (int n = 0; n < rounds; ++n) {
            if (describe(runFind(database, dated)) != expectedDated) ++wrong;
            if (describe(runFind(database, everything)) != expectedEverything) ++wrong;
        }
    };
    std::atomic<bool> stop{false};
    std::thread writerAndReader([&] {
        WorklistDatabase database(changing.directory());
        database.setCache(&cache);
        // Two versions of different sizes: the kept one can never pass for
        // the other, however close together they are written.
        const std::string versions[] = {fixtureBytes("doe_john_mr.wl"), fixtureBytes("big_endian_mr.wl")};
        for (int n = 0; !stop.load(); ++n) {
            changing.writeFile("a.wl", versions[n % 2]);
            const FindResult found = runFind(database, everything);
            // Even rounds write patient 1001 and odd rounds 1004. The thread that writes also does
            // the find, so the answer has to be the version just written.
            if (found.patientIds() != std::vector<std::string>{n % 2 ? "1004" : "1001"}) ++wrong;
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) readers.emplace_back(reader, 20);
    for (std::thread& thread : readers) thread.join();
    // The flag is set after the readers have finished, so the other directory keeps being
    // rewritten for as long as they run.
    stop = true;
    writerAndReader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(console.error(), "");
}

}  // namespace
