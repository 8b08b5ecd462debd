#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/condition_codes.h"
#include "postgres/postgres_test_support.h"

namespace {

// One store, many threads: finds running while a writer adds entries one
// transaction at a time each see a whole state between two commits (the
// entries added so far, in order, and the token of exactly that state).
TEST(PostgresConcurrent, FindsSeeWholeStatesWhileAWriterAdds) {
    const std::string url = pgtest::freshDatabase("t_concurrent_finds");
    Condition opened = EC_Normal;
    auto store = WorklistPostgresStore::open(url, opened);
    ASSERT_TRUE(store) << opened.text();
    bool changed = false;
    ASSERT_TRUE(store->addWorklist("WL1", changed).good());
    const std::vector<uint8_t> bytes = pgtest::entryBytes({"PatientID=P1", "Modality=MR"});

    constexpr int kEntries = 40;
    constexpr int kReaders = 6;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    // The writer starts once every reader has found once, so that a loaded
    // machine cannot run all the adds before any find.
    std::atomic<int> readersStarted{0};
    std::mutex seenMutex;
    std::map<ChangeToken, size_t> seen;  // token -> entries at it
    auto name = [](int n) {
        char text[16];
        std::snprintf(text, sizeof text, "e%03d.wl", n);
        return std::string(text);
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            EntryFilter filter;
            if (r % 2 == 1) filter.modality = "MR";
            bool counted = false;
            do {
                std::vector<StoredEntry> entries;
                ChangeToken token;
                if (store->findCandidates("WL1", filter, entries, &token).bad()) {
                    ++failures;
                    continue;
                }
                for (size_t i = 0; i < entries.size(); ++i)
                    if (entries[i].name != name(int(i)) || entries[i].bytes != bytes) ++failures;
                ChangeToken now;
                if (store->changeToken("WL1", now).bad()) ++failures;
                std::lock_guard<std::mutex> guard(seenMutex);
                auto [at, added] = seen.emplace(token, entries.size());
                if (!added && at->second != entries.size()) ++failures;
                if (!counted) {
                    counted = true;
                    ++readersStarted;
                }
            } while (writing.load());
        });
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readersStarted.load() < kReaders && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    for (int n = 0; n < kEntries; ++n) {
        Condition added = store->add("WL1", {{name(n), bytes}});
        EXPECT_TRUE(added.good()) << added.text();
    }
    writing = false;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
