// What a find holds: a universal find over 100,000 files, with and without
// the cache, holds its matches as their bytes once its decoded ones pass a
// bound, answers every one, and gives the memory back.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "worklist/worklist_cache.h"
#include "worklist_test_support.h"

namespace {

using namespace wltest;

// Under AddressSanitizer every allocation carries red zones and freed
// memory waits in quarantine: resident sizes say nothing of the find there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizesTell = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizesTell = false;
#else
constexpr bool kResidentSizesTell = true;
#endif
#else
constexpr bool kResidentSizesTell = true;
#endif

size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

TEST(FindMemory, AUniversalFindOverAHundredThousandFilesHoldsItsMatchesCompactly) {
    constexpr size_t kFiles = 100000;
    ScratchDatabase db;
    std::ifstream in(std::string(TASKFIND_SOURCE_DIR) + "/tests/worklist/fixtures/doe_john_mr.wl", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t n = 0; n < kFiles; ++n) db.writeFile("e" + std::to_string(n) + ".wl", bytes);
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    addText(query, DCM_PatientsName, "");
    addText(addStepItem(query), DCM_Modality, "");
    ConsoleCapture console;
    WorklistCache cache(size_t(256) << 20);
    for (WorklistCache* kept : {static_cast<WorklistCache*>(nullptr), &cache, &cache}) {
        SCOPED_TRACE(kept == nullptr ? "without the cache" : "through the cache");
        WorklistDatabase database(db.directory());
        database.setListFiles(false);
        database.setCache(kept);
        const size_t before = residentBytes();
        uint16_t status = database.startFindRequest(query);
        ASSERT_EQ(status, WorklistStatus::Pending);
        WorklistDatabaseTestAccess access(database);
        EXPECT_EQ(access.matchCount(), kFiles);
        EXPECT_LT(access.decodedMatchCount(), kFiles / 4);
        const size_t held = residentBytes() - std::min(before, residentBytes());
        if (kResidentSizesTell) {
            EXPECT_LT(held, 2 * kFiles * bytes.size()) << "held " << held;
        }
        size_t answered = 0;
        while (WorklistStatus::isPending(status)) {
            std::unique_ptr<DcmDataset> response = database.nextFindResponse(status);
            if (WorklistStatus::isPending(status)) ++answered;
        }
        EXPECT_EQ(status, WorklistStatus::Success);
        EXPECT_EQ(answered, kFiles);
    }
    // Kept compactly, the directory fits the default budget whole.
    EXPECT_LE(cache.bytes(), 2 * kFiles * bytes.size());
    EXPECT_EQ(console.error(), "");
}

}  // namespace
