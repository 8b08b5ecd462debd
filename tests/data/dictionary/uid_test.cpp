/*
 * Checks the translation between UIDs and their names, and the generator of new UIDs. A lookup
 * that finds nothing returns null. A generated UID is a root followed by host, process id, time
 * and a counter, joined by dots and cut to 64 characters. The counter goes up by one from call to
 * call, also across different roots, and calls from several threads must not produce the same UID.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/dictionary/uid.h"

namespace {

TEST(UidNames, LookupsBothWays) {
    EXPECT_STREQ(uidToName("1.2.840.10008.1.1"), "VerificationSOPClass");
    EXPECT_STREQ(uidToName("1.2.840.10008.3.1.1.1"), "StandardApplicationContext");
    EXPECT_STREQ(uidToName("1.2.840.10008.1.2.4.70"), "JPEGLossless:Non-hierarchical-1stOrderPrediction");
    EXPECT_STREQ(uidToName("1.2.840.10008.5.1.4.1.1.5"), "RETIRED_NuclearMedicineImageStorage");
    EXPECT_STREQ(uidToName("1.2.840.10008.5.1.4.1.1.88.1"), "DRAFT_SRTextStorage");
    EXPECT_STREQ(nameToUid("FINDModalityWorklistInformationModel"), "1.2.840.10008.5.1.4.31");
    EXPECT_STREQ(nameToUid("CTImageStorage"), "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_EQ(uidToName("1.2.3.4"), nullptr);
    EXPECT_EQ(uidToName(nullptr), nullptr);
    EXPECT_EQ(nameToUid("NoSuchName"), nullptr);
    EXPECT_EQ(nameToUid(nullptr), nullptr);
}

TEST(UidNames, TableHasUniqueUidsAndNames) {
    // Adding or removing a table row means changing this number too.
    EXPECT_EQ(uidNameTableCount, 146u);
    std::set<std::string> uids;
    std::set<std::string> names;
    for (size_t i = 0; i < uidNameTableCount; ++i) {
        // insert() reports false for a value already in the set, so a duplicate fails with its own
        // text.
        EXPECT_TRUE(uids.insert(uidNameTable[i].uid).second) << uidNameTable[i].uid;
        EXPECT_TRUE(names.insert(uidNameTable[i].name).second) << uidNameTable[i].name;
    }
}

// Splits at each dot: "1.2.3" gives three parts, and a text without a dot comes back whole.
std::vector<std::string> components(const std::string& uid) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t dot; (dot = uid.find('.', begin)) != std::string::npos; begin = dot + 1)
        parts.push_back(uid.substr(begin, dot - begin));
    // No dot follows the last component, so the loop leaves it over.
    parts.push_back(uid.substr(begin));
    return parts;
}

TEST(GenerateUid, RootHostPidTimeCounter) {
    char first[kMaxUidLength + 1];
    char second[kMaxUidLength + 1];
    // A null root selects TASKFIND_UID_ROOT.
    generateUid(first, nullptr);
    generateUid(second, "1.2.3");
    const std::string root = TASKFIND_UID_ROOT;
    // The dot is compared as well, so a root whose last number merely begins with the same digits
    // does not pass.
    ASSERT_EQ(std::string(first).compare(0, root.size() + 1, root + "."), 0) << first;
    ASSERT_EQ(std::string(second).compare(0, 6, "1.2.3."), 0) << second;

    std::vector<std::string> a = components(first);
    std::vector<std::string> b = components(second);
    // Three components of root plus host, process id, time and counter make seven, which puts the
    // process id at index 4 and the counter at index 6.
    ASSERT_EQ(b.size(), 7u) << second;
    EXPECT_EQ(b[4], std::to_string(getpid()));
    EXPECT_EQ(std::strtol(b[6].c_str(), nullptr, 10), std::strtol(a.back().c_str(), nullptr, 10) + 1);
}

TEST(GenerateUid, LongRootsAreCutAtSixtyFourCharacters) {
    char uid[kMaxUidLength + 1];
    // 4 + 58 = 62 characters. With the dot that is 63, so just one character of the generated part
    // still fits.
    std::string root62 = "1.2." + std::string(58, '9');
    generateUid(uid, root62.c_str());
    EXPECT_EQ(std::strlen(uid), 64u);
    EXPECT_EQ(std::string(uid).substr(0, 63), root62 + ".");
    EXPECT_NE(uid[63], '.');

    // With 63 characters the dot would be the 64th and last one. A UID may not end in a dot, so
    // the root stands alone.
    std::string root63 = root62 + "9";
    EXPECT_STREQ(generateUid(uid, root63.c_str()), root63.c_str());

    std::string root70 = "1.2." + std::string(59, '9') + ".99999";
    generateUid(uid, root70.c_str());
    EXPECT_EQ(std::string(uid), root70.substr(0, 63));  // the 64th character was a '.'
}

TEST(GenerateUid, ConcurrentCallsGetDistinctUids) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    // Sized before the threads start, so each one writes its own slots without a lock: thread 2
    // fills 100 to 149.
    std::vector<std::string> results(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&results, t] {
            char uid[kMaxUidLength + 1];
            // The assignment copies the text before the next call overwrites the buffer.
            for (int i = 0; i < kPerThread; ++i) results[t * kPerThread + i] = generateUid(uid, "1.2");
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(results.begin(), results.end()).size(), results.size());
}

}  // namespace
