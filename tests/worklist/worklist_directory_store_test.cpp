// The directory store: writes all or nothing under the writer's lock,
// reads between two committed writes, performed steps kept apart from the
// entries, and a change token that moves with every commit.
#include "worklist/worklist_directory_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/condition_codes.h"
#include "worklist/worklist_test_support.h"

namespace {

using wltest::ScratchDatabase;

// Must equal the last part of ScratchDatabase's directory: baseOf cuts that part off, and each
// store call names it again as the title.
constexpr const char* kAe = "WLTEST";  // ScratchDatabase's worklist

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The base directory a store is opened on: ".../WLTEST" gives "...". It relies on a path without a
// trailing slash, since the cut is made at the last one.
std::string baseOf(const ScratchDatabase& db) {
    return db.directory().substr(0, db.directory().rfind('/'));
}

// Keeps the order the store gives, so comparisons with it also check that listings come sorted.
// EXPECT, because ASSERT cannot be used in a function that returns a value.
std::vector<std::string> namesIn(WorklistStore& store) {
    std::vector<std::string> names;
    EXPECT_TRUE(store.listEntries(kAe, names).good());
    return names;
}

// Sees everything that lies in the directory, the lock file, subdirectories and temporary files
// included, so an exact comparison also catches leftovers. Sorted because directory_iterator
// promises no order. Subdirectories appear by name only and are not entered.
std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& each : std::filesystem::directory_iterator(directory)) names.push_back(each.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string tokenOf(WorklistStore& store) {
    ChangeToken token;
    EXPECT_TRUE(store.changeToken(kAe, token).good());
    return token;
}

// Adds one to the number held by the entry "count.wl".
Condition increment(WorklistStore& store) {
    // The read, the addition and the write have to happen under one hold of the store's lock.
    // Otherwise two writers could both read 5 and both write 6, and the final counts below would
    // fall short. The entry must already hold a number, as std::stoi throws on other text.
    return store.update(kAe, "count.wl", [](std::vector<uint8_t>& bytes) {
        bytes = bytesOf(std::to_string(std::stoi(textOf(bytes)) + 1));
        return EC_Normal;
    });
}

// Each refused call below names or changes something valid before the part that fails, so a store
// that wrote as it went along would leave traces. The checks at the end compare with the state
// after the one successful add.
TEST(DirectoryStore, WritesAreAllOrNothing) {
    ScratchDatabase db;
    WorklistDirectoryStore store(baseOf(db));
    ASSERT_TRUE(store.add(kAe, {{"a.wl", bytesOf("A")}}).good());
    const std::string afterAdd = tokenOf(store);

    // One name taken refuses the whole add.
    Condition added = store.add(kAe, {{"b.wl", bytesOf("B")}, {"a.wl", bytesOf("A2")}});
    EXPECT_TRUE(isStoreCode(added, StoreCode::Exists)) << added.text();
    EXPECT_STREQ(added.text(), "worklist entry WLTEST/a.wl exists");
    // One name missing refuses the whole removal.
    Condition removed = store.remove(kAe, {"a.wl", "nothing.wl"});
    EXPECT_TRUE(isStoreCode(removed, StoreCode::NotFound)) << removed.text();
    // A change that fails changes nothing.
    Condition updated = store.update(kAe, "a.wl", [](std::vector<uint8_t>& bytes) {
        // The buffer is changed before the failure is returned: the store must go by the returned
        // condition, not by whether the bytes differ.
        bytes = bytesOf("half");
        return storeCondition(StoreCode::Invalid, "refused");
    });
    EXPECT_STREQ(updated.text(), "refused");
    // A transaction whose later step fails leaves out its earlier ones.
    Condition failed = store.transact(kAe, [](WorklistStoreTransaction& transaction) {
        // These two steps succeed on their own. The refused name comes last, and its condition,
        // returned by the callback, both cancels the transaction and becomes the result of
        // transact.
        EXPECT_TRUE(transaction.putEntry("c.wl", bytesOf("C"), false).good());
        EXPECT_TRUE(transaction.removeEntry("a.wl").good());
        return transaction.putEntry("bad name", bytesOf("X"), false);
    });
    EXPECT_TRUE(isStoreCode(failed, StoreCode::Invalid)) << failed.text();

    EXPECT_EQ(namesIn(store), std::vector<std::string>{"a.wl"});
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(store.readEntry(kAe, "a.wl", bytes).good());
    EXPECT_EQ(textOf(bytes), "A");
    // Four failed writes leave the token where it was, so a reader comparing tokens is not sent to
    // read again for nothing.
    EXPECT_EQ(tokenOf(store), afterAdd);
    // No c.wl and no temporary file is left. The lock file stays behind after a write, so it
    // belongs in the expected listing.
    EXPECT_EQ(filesIn(db.directory()), (std::vector<std::string>{"a.wl", "lockfile"}));
}

TEST(DirectoryStore, ReplaceRemoveAndUpdateTakeEffectTogether) {
    ScratchDatabase db;
    WorklistDirectoryStore store(baseOf(db));
    ASSERT_TRUE(store.add(kAe, {{"a.wl", bytesOf("A")}, {"b.wl", bytesOf("B")}}).good());
    std::vector<std::string> tokens{tokenOf(store)};

    // Replace takes a name that exists (a.wl) and one that does not (c.wl) alike, where add would
    // refuse the first.
    ASSERT_TRUE(store.replace(kAe, {{"a.wl", bytesOf("A2")}, {"c.wl", bytesOf("C")}}).good());
    tokens.push_back(tokenOf(store));
    ASSERT_TRUE(store.update(kAe, "c.wl", [](std::vector<uint8_t>& bytes) {
                         // The callback receives the entry's present bytes, "C", and what it
                         // leaves in the buffer is stored: "C!".
                         bytes.push_back('!');
                         return EC_Normal;
                     }).good());
    tokens.push_back(tokenOf(store));
    ASSERT_TRUE(store.remove(kAe, {"b.wl", "b.wl"}).good());  // named twice: removed once
    tokens.push_back(tokenOf(store));

    // A transaction reads what it changed itself.
    ASSERT_TRUE(store.transact(kAe, [](WorklistStoreTransaction& transaction) {
                         // EXPECT inside the callback: ASSERT returns without a value, which a
                         // lambda returning a Condition does not allow.
                         EXPECT_TRUE(transaction.putEntry("d.wl", bytesOf("D"), false).good());
                         EXPECT_TRUE(transaction.removeEntry("a.wl").good());
                         std::vector<std::string> names;
                         EXPECT_TRUE(transaction.listEntries(names).good());
                         // b.wl went in the removal before, a.wl goes in this transaction, and
                         // d.wl is listed although nothing is committed yet.
                         EXPECT_EQ(names, (std::vector<std::string>{"c.wl", "d.wl"}));
                         EXPECT_FALSE(transaction.hasEntry("a.wl"));
                         std::vector<uint8_t> bytes;
                         EXPECT_TRUE(isStoreCode(transaction.readEntry("a.wl", bytes), StoreCode::NotFound));
                         EXPECT_TRUE(transaction.readEntry("d.wl", bytes).good());
                         EXPECT_EQ(textOf(bytes), "D");
                         return EC_Normal;
                     }).good());
    tokens.push_back(tokenOf(store));

    EXPECT_EQ(namesIn(store), (std::vector<std::string>{"c.wl", "d.wl"}));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(store.readEntry(kAe, "c.wl", bytes).good());
    EXPECT_EQ(textOf(bytes), "C!");
    // Every commit moved the token, each to a new value.
    std::sort(tokens.begin(), tokens.end());
    // Sorting brings equal tokens together, so std::unique drops nothing only if all five differ.
    // This also catches a token that returns to an earlier value, which comparing neighbours in
    // time would miss.
    EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end());
    // Asking for the token does not move it.
    EXPECT_EQ(tokenOf(store), tokenOf(store));
}

TEST(DirectoryStore, ServedWorklistsAndRefusedNames) {
    ScratchDatabase db;
    WorklistDirectoryStore store(baseOf(db));
    EXPECT_TRUE(store.isServed(kAe).good());
    std::vector<std::string> titles;
    ASSERT_TRUE(store.listWorklists(titles).good());
    EXPECT_EQ(titles, std::vector<std::string>{kAe});
    EXPECT_EQ(store.description(), "directory " + baseOf(db));

    std::vector<uint8_t> bytes;
    std::vector<std::string> names;
    // An unknown title, the parent directory, the base itself and a path of two parts. Titles name
    // directories under the base, so the last three must be refused before they lead anywhere
    // else.
    for (const char* title : {"OTHER", "..", "", "WL/TEST"}) {
        SCOPED_TRACE(title);
        EXPECT_TRUE(isStoreCode(store.isServed(title), StoreCode::NotServed));
        EXPECT_TRUE(isStoreCode(store.listEntries(title, names), StoreCode::NotServed));
        EXPECT_TRUE(isStoreCode(store.add(title, {{"a.wl", bytesOf("A")}}), StoreCode::NotServed));
    }
    for (const char* name : {"a.dcm", ".hidden.wl", "../a.wl", "x/a.wl", "lockfile"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isStoreCode(store.add(kAe, {{name, bytesOf("A")}}), StoreCode::Invalid));
        // A refused name is Invalid for reads too, whether or not such a file exists. NotFound is
        // kept for well-formed names such as missing.wl below.
        EXPECT_TRUE(isStoreCode(store.readEntry(kAe, name, bytes), StoreCode::Invalid));
    }
    // An entry without bytes is refused, even under a good name.
    EXPECT_TRUE(isStoreCode(store.add(kAe, {{"empty.wl", {}}}), StoreCode::Invalid));
    EXPECT_TRUE(isStoreCode(store.readEntry(kAe, "missing.wl", bytes), StoreCode::NotFound));
    // The callback would succeed, so NotFound comes from the store: update does not create a
    // missing entry.
    EXPECT_TRUE(isStoreCode(store.update(kAe, "missing.wl", [](std::vector<uint8_t>&) { return EC_Normal; }),
                            StoreCode::NotFound));
}

TEST(DirectoryStore, PerformedStepsLiveApartFromTheEntries) {
    ScratchDatabase db;
    WorklistDirectoryStore store(baseOf(db));
    ASSERT_TRUE(store.add(kAe, {{"a.wl", bytesOf("A")}}).good());
    const std::string before = tokenOf(store);
    ASSERT_TRUE(store.transact(kAe, [](WorklistStoreTransaction& transaction) {
                         EXPECT_TRUE(transaction.putPerformedStep("1.2.3", bytesOf("S1"), false).good());
                         EXPECT_TRUE(transaction.putPerformedStep("1.2.4", bytesOf("S2"), false).good());
                         // The first "1.2.3" is not committed yet, but the transaction already
                         // counts it as taken. A refused step does not cancel the transaction by
                         // itself: the callback returns EC_Normal, so "S1" and "S2" are committed.
                         EXPECT_TRUE(
                             isStoreCode(transaction.putPerformedStep("1.2.3", bytesOf("S"), false), StoreCode::Exists));
                         return EC_Normal;
                     }).good());
    // The token covers performed steps as well as entries.
    EXPECT_NE(tokenOf(store), before);

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(store.readPerformedStep(kAe, "1.2.3", bytes).good());
    EXPECT_EQ(textOf(bytes), "S1");
    EXPECT_TRUE(isStoreCode(store.readPerformedStep(kAe, "1.2.9", bytes), StoreCode::NotFound));
    // The UID becomes a file name under mpps, so one holding a path is refused rather than looked
    // up.
    EXPECT_TRUE(isStoreCode(store.readPerformedStep(kAe, "../a.wl", bytes), StoreCode::Invalid));
    // Neither the listing nor a find's candidates hold them.
    EXPECT_EQ(namesIn(store), std::vector<std::string>{"a.wl"});
    std::vector<StoredEntry> candidates;
    // The token is optional: a null pointer asks for the candidates alone.
    ASSERT_TRUE(store.findCandidates(kAe, EntryFilter(), candidates, nullptr).good());
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].name, "a.wl");
    EXPECT_EQ(filesIn(db.path("mpps")), (std::vector<std::string>{"1.2.3.dcm", "1.2.4.dcm"}));

    ASSERT_TRUE(store.transact(kAe, [](WorklistStoreTransaction& transaction) {
                         // With true, the step that exists is overwritten, where false was
                         // answered with Exists above.
                         EXPECT_TRUE(transaction.putPerformedStep("1.2.3", bytesOf("S1b"), true).good());
                         EXPECT_TRUE(transaction.removePerformedStep("1.2.4").good());
                         // The transaction sees its own removal, so the second one finds nothing.
                         // This differs from the store's remove, which accepts a name given twice.
                         EXPECT_TRUE(isStoreCode(transaction.removePerformedStep("1.2.4"), StoreCode::NotFound));
                         std::vector<std::string> uids;
                         EXPECT_TRUE(transaction.listPerformedSteps(uids).good());
                         EXPECT_EQ(uids, std::vector<std::string>{"1.2.3"});
                         return EC_Normal;
                     }).good());
    ASSERT_TRUE(store.readPerformedStep(kAe, "1.2.3", bytes).good());
    EXPECT_EQ(textOf(bytes), "S1b");
    EXPECT_EQ(filesIn(db.path("mpps")), std::vector<std::string>{"1.2.3.dcm"});
}

TEST(DirectoryStore, CandidatesAreTheRegularWorklistFiles) {
    ScratchDatabase db;
    db.writeFile("a.wl", "A");
    db.writeFile("notes.txt", "N");
    db.writeFile("b.WL", "B");  // the scan takes ".wl" exactly
    std::filesystem::create_directory(db.path("dir.wl"));
    // The link has the right ending but leads to a directory, so it is no candidate either.
    std::filesystem::create_symlink(db.path("dir.wl"), db.path("link.wl"));
    WorklistDirectoryStore store(baseOf(db));
    const std::string before = tokenOf(store);

    std::vector<StoredEntry> candidates;
    ChangeToken token;
    ASSERT_TRUE(store.findCandidates(kAe, EntryFilter(), candidates, &token).good());
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].name, "a.wl");
    EXPECT_EQ(textOf(candidates[0].bytes), "A");
    // The find's token is the same as changeToken gives for that state, so a caller can keep it
    // and later compare it with a fresh one.
    EXPECT_EQ(token, before);
    // Another program adding a file without the store still moves the token.
    db.writeFile("c.wl", "C");
    // The file was written past the store, so the token cannot be a mere count of the store's own
    // commits.
    EXPECT_NE(tokenOf(store), before);
}

TEST(DirectoryStore, EveryEntryIsReadWithItsOwnFailure) {
    ScratchDatabase db;
    db.writeFile("b.wl", "B");
    db.writeFile("a.wl", "A");
    std::filesystem::create_directory(db.path("dir.wl"));
    // A link without a target: the name is listed, but there is nothing to read behind it.
    std::filesystem::create_symlink(db.path("nowhere"), db.path("gone.wl"));
    WorklistDirectoryStore store(baseOf(db));
    // The callback gets references, so each result is copied to be checked after the walk.
    struct Read {
        std::string name;
        std::vector<uint8_t> bytes;
        Condition read;
    };
    std::vector<Read> entries;
    const auto collect = [&](const std::string& name, const Condition& read, const std::vector<uint8_t>& bytes) {
        entries.push_back({name, bytes, read});
    };
    // The call as a whole succeeds although two of the four entries cannot be read. Their failures
    // reach the callback one by one, and the walk goes on. b.wl was written first, so the order
    // checked below is by name.
    ASSERT_TRUE(store.readEveryEntry(kAe, collect).good());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "a.wl");
    EXPECT_EQ(textOf(entries[0].bytes), "A");
    EXPECT_EQ(textOf(entries[1].bytes), "B");
    EXPECT_EQ(entries[2].name, "dir.wl");
    EXPECT_TRUE(entries[2].read.bad()) << "no regular file";
    EXPECT_TRUE(entries[2].bytes.empty());
    EXPECT_EQ(entries[3].name, "gone.wl");
    EXPECT_TRUE(isStoreCode(entries[3].read, StoreCode::NotFound)) << entries[3].read.text();
    EXPECT_TRUE(isStoreCode(store.readEveryEntry("OTHER", collect), StoreCode::NotServed));
}

TEST(DirectoryStore, ConcurrentWritersLoseNoUpdate) {
    ScratchDatabase db;
    // One store object is shared by all threads, so its locking has to hold between threads of one
    // process, not just between processes.
    WorklistDirectoryStore store(baseOf(db));
    ASSERT_TRUE(store.add(kAe, {{"count.wl", bytesOf("0")}}).good());
    constexpr int kThreads = 3, kEach = 20;
    std::atomic<int> failures{0}, exists{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (increment(store).bad()) ++failures;
            // The same add from every thread: one wins, the rest hear "exists".
            if (isStoreCode(store.add(kAe, {{"same.wl", bytesOf("S")}}), StoreCode::Exists)) ++exists;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // Of three adds one succeeds and two hear Exists. An add failing for another reason is not
    // counted and would make this fail.
    EXPECT_EQ(exists, kThreads - 1);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(store.readEntry(kAe, "count.wl", bytes).good());
    // 3 threads times 20 increments: one lost update would leave 59 instead of 60.
    EXPECT_EQ(textOf(bytes), std::to_string(kThreads * kEach));
}

TEST(DirectoryStore, TwoProcessesWritingLoseNoUpdate) {
    ScratchDatabase db;
    WorklistDirectoryStore store(baseOf(db));
    ASSERT_TRUE(store.add(kAe, {{"count.wl", bytesOf("0")}}).good());
    constexpr int kEach = 20;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens a store of its own, so the two writers meet only in the files on disk.
        WorklistDirectoryStore own(baseOf(db));
        for (int i = 0; i < kEach; ++i)
            if (increment(own).bad()) _exit(1);
        // _exit skips the destructors, so the child does not tear down its copy of db while the
        // parent still works in that directory. Its exit status is how a failure reaches the
        // parent.
        _exit(0);
    }
    // Runs before waitpid, so that both processes write at the same time.
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(increment(store).good());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(store.readEntry(kAe, "count.wl", bytes).good());
    EXPECT_EQ(textOf(bytes), std::to_string(2 * kEach));
}

TEST(DirectoryStore, ConcurrentReaderNeverSeesHalfATransaction) {
    ScratchDatabase db;
    WorklistDirectoryStore store(baseOf(db));
    ASSERT_TRUE(store.add(kAe, {{"a.wl", bytesOf("0")}, {"b.wl", bytesOf("0")}}).good());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            std::vector<StoredEntry> candidates;
            ChangeToken token;
            // Both entries get the same number in one replace, so a pair such as "7" and "6" means
            // a read between the two files. They exist before the reader starts, so fewer than two
            // candidates is torn as well.
            if (store.findCandidates(kAe, EntryFilter(), candidates, &token).bad() || candidates.size() != 2 ||
                candidates[0].bytes != candidates[1].bytes)
                ++torn;
            ++reads;
        }
    });
    for (int generation = 1; generation <= 40; ++generation) {
        const std::vector<uint8_t> bytes = bytesOf(std::to_string(generation));
        EXPECT_TRUE(store.replace(kAe, {{"a.wl", bytes}, {"b.wl", bytes}}).good());
    }
    done = true;
    reader.join();
    // Without a single read, finding nothing torn would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
}

TEST(DirectoryStore, LeftoversOfADeadWriterGoAtTheNextWrite) {
    ScratchDatabase db;
    db.writeFile(".wl-writing-999-1.tmp", "half");
    std::filesystem::create_directory(db.path("mpps"));
    db.writeFile("mpps/.wl-writing-999-2.tmp", "half");
    WorklistDirectoryStore store(baseOf(db));
    // Only a performed step is written, yet the leftovers in both the entry directory and mpps
    // must go.
    ASSERT_TRUE(store.transact(kAe, [](WorklistStoreTransaction& transaction) {
                         return transaction.putPerformedStep("1.2", bytesOf("S"), false);
                     }).good());
    EXPECT_EQ(filesIn(db.directory()), (std::vector<std::string>{"lockfile", "mpps"}));
    EXPECT_EQ(filesIn(db.path("mpps")), std::vector<std::string>{"1.2.dcm"});
}

TEST(DirectoryStore, OfOneDirectoryServesItAsNamed) {
    ScratchDatabase db;
    std::string aeTitle;
    // The last part of the path becomes the title, handed back through aeTitle. The trailing
    // slashes are dropped first, or that part would be empty.
    std::unique_ptr<WorklistDirectoryStore> store = WorklistDirectoryStore::ofDirectory(db.directory() + "//", aeTitle);
    EXPECT_EQ(aeTitle, kAe);
    ASSERT_TRUE(store->add(kAe, {{"a.wl", bytesOf("A")}}).good());
    EXPECT_EQ(filesIn(db.directory()), (std::vector<std::string>{"a.wl", "lockfile"}));
    EXPECT_TRUE(isStoreCode(store->isServed("OTHER"), StoreCode::NotServed));
    // Messages name the directory as given, without the trailing slashes.
    std::filesystem::remove(db.path("lockfile"));
    // A directory in place of the lock file makes the add fail at the lock, so that its message
    // has to name the path.
    std::filesystem::create_directory(db.path("lockfile"));
    Condition refused = store->add(kAe, {{"b.wl", bytesOf("B")}});
    EXPECT_NE(std::string(refused.text()).find(db.directory() + "/lockfile"), std::string::npos) << refused.text();
}

TEST(WorklistStoreFactory, ChoosesByTheUrl) {
    Condition condition = EC_Normal;
    // An empty URL chooses the directory store on the given base. Opening does not require the
    // base to be reachable: it succeeds here, and only ping answers Unavailable.
    std::unique_ptr<WorklistStore> store = openWorklistStore("/some/base", "", condition);
    ASSERT_TRUE(condition.good());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->description(), "directory /some/base");
    EXPECT_TRUE(isStoreCode(store->ping(), StoreCode::Unavailable));
}

}  // namespace
