// Helpers for the worklist tests: scratch databases built from the pydicom
// fixtures, console capture, queries and a find driven to its end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "data/dictionary/tag_keys.h"
#include "support/console_capture.h"
#include "worklist/worklist_database.h"

// The steps of a find that the tests drive one by one; private to the
// database otherwise.
class WorklistDatabaseTestAccess {
public:
    explicit WorklistDatabaseTestAccess(WorklistDatabase& database) : database_(database) {}
    bool setReadLock(const char* path) { return database_.setReadLock(path); }
    bool releaseReadLock() { return database_.releaseReadLock(); }
    bool checkRequestIdentifiers(DcmDataset& query) { return database_.checkRequestIdentifiers(query); }
    size_t matchCount() const { return database_.results_.size(); }
    // The matches held decoded (the others as their bytes).
    size_t decodedMatchCount() const {
        size_t decoded = 0;
        for (const auto& match : database_.results_) decoded += match.tree != nullptr;
        return decoded;
    }

private:
    WorklistDatabase& database_;
};

namespace wltest {

// A database directory in a fresh temporary base directory, removed with
// everything in it at the end.
class ScratchDatabase {
public:
    explicit ScratchDatabase(bool withLockFile = true) {
        char pattern[] = "/tmp/taskfind-worklist-XXXXXX";
        // Without a base of its own the test cannot run; it must never
        // fall back on a shared directory, which the destructor would
        // empty.
        if (mkdtemp(pattern) == nullptr)
            throw std::filesystem::filesystem_error("cannot make a scratch database", pattern,
                                                    std::error_code(errno, std::generic_category()));
        base_ = pattern;
        directory_ = base_ + "/WLTEST";
        std::filesystem::create_directory(directory_);
        if (withLockFile) writeFile("lockfile", "");
    }
    ~ScratchDatabase() {
        std::error_code ignored;
        std::filesystem::permissions(directory_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(base_, ignored);
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& directory() const { return directory_; }
    std::string path(const std::string& name) const { return directory_ + "/" + name; }

    // Copies tests/worklist/fixtures/<fixture> into the database as <name>.
    void addFixture(const std::string& fixture, const std::string& name) {
        std::filesystem::copy_file(std::string(TASKFIND_SOURCE_DIR) + "/tests/worklist/fixtures/" + fixture, path(name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void addFixture(const std::string& fixture) { addFixture(fixture, fixture); }
    void writeFile(const std::string& name, const std::string& bytes) {
        FILE* file = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

private:
    std::string base_;
    std::string directory_;
};

// The five readable fixtures, in the encodings pydicom wrote them in.
//  1001 Doe^John   MR  AE "MR2\MR1"  20011221 1230      explicit LE
//  1002 Smith^Anna CT  CT1  20011130 1200 / 20011215 12:30 / 20020105 130001
//  1003 (no name)  US  US1  20011221 13:00:00           implicit LE + meta
//  1004 Doe^Jane   MR  MR1  20011222 0800               explicit BE
//  1005 Lee^Min    CR  CR1  20011221 0915               bare implicit LE
inline void addAllGoodFixtures(ScratchDatabase& db) {
    for (const char* name :
         {"doe_john_mr.wl", "smith_anna_ct_steps.wl", "no_name_us.wl", "big_endian_mr.wl", "bare_implicit_cr.wl"}) {
        db.addFixture(name);
    }
}

using ::ConsoleCapture;

// Adds an element with the dictionary VR of key and the text (empty when
// null or "") to item; answers the element.
inline DcmElement* addText(DcmItem& item, DcmTagId key, const char* text = "") {
    DcmElement* element = nullptr;
    EXPECT_TRUE(newElementForTag(element, DcmTag(key), 0).good());
    if (element == nullptr) {
        ADD_FAILURE() << "no element for " << key.toString();
        return nullptr;
    }
    if (text != nullptr && *text != '\0') {
        EXPECT_TRUE(element->putString(text).good()) << key.toString();
    }
    EXPECT_TRUE(item.insert(element, true).good());
    return element;
}

// The Scheduled Procedure Step Sequence of the query, created when absent.
inline DcmSequenceOfItems& stepSequence(DcmDataset& query) {
    DcmSearchStack stack;
    if (query.findTag(DCM_ScheduledProcedureStepSequence, stack, SearchMode::FromHere, false).good()) {
        return *static_cast<DcmSequenceOfItems*>(stack.top());
    }
    auto* sequence = new DcmSequenceOfItems(DcmTag(DCM_ScheduledProcedureStepSequence), 0);
    EXPECT_TRUE(query.insert(sequence, true).good());
    return *sequence;
}

// Appends a new item to the step sequence and answers it.
inline DcmItem& addStepItem(DcmDataset& query) {
    auto* item = new DcmItem();
    EXPECT_TRUE(stepSequence(query).append(item).good());
    return *item;
}

// Appends a new item to the sequence `key` of the item (created when
// absent) and answers it.
inline DcmItem& addSequenceItem(DcmItem& parent, DcmTagId key) {
    DcmSearchStack stack;
    DcmSequenceOfItems* sequence = nullptr;
    if (parent.findTag(key, stack, SearchMode::FromHere, false).good()) {
        sequence = static_cast<DcmSequenceOfItems*>(stack.top());
    } else {
        sequence = new DcmSequenceOfItems(DcmTag(key), 0);
        EXPECT_TRUE(parent.insert(sequence, true).good());
    }
    auto* item = new DcmItem();
    EXPECT_TRUE(sequence->append(item).good());
    return *item;
}

// The element with the key among the direct children, or null.
inline DcmElement* child(DcmItem& item, DcmTagId key) {
    DcmSearchStack stack;
    if (item.findTag(key, stack, SearchMode::FromHere, false).bad()) return nullptr;
    return static_cast<DcmElement*>(stack.top());
}

inline std::string text(DcmItem& item, DcmTagId key) {
    DcmElement* element = child(item, key);
    char* value = nullptr;
    if (element == nullptr || element->getCString(value).bad() || value == nullptr) return {};
    return value;
}

// A whole find: the first status, every response with its status, the
// final status.
struct FindResult {
    uint16_t firstStatus = 0;
    std::vector<std::unique_ptr<DcmDataset>> responses;
    std::vector<uint16_t> pendingStatuses;
    uint16_t finalStatus = 0;

    // The patient IDs of the responses, in order.
    std::vector<std::string> patientIds() const {
        std::vector<std::string> ids;
        for (const auto& response : responses) ids.push_back(text(*response, DCM_PatientID));
        return ids;
    }
    // The same in text order, for comparisons that ignore listing order.
    std::vector<std::string> sortedPatientIds() const {
        std::vector<std::string> ids = patientIds();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

// A find as text: every status and the full dump of every response, for
// comparing two finds element for element.
inline std::string describe(const FindResult& found) {
    std::ostringstream out;
    out << std::hex << "first " << found.firstStatus << '\n';
    for (size_t n = 0; n < found.responses.size(); ++n) {
        out << "pending " << found.pendingStatuses[n] << '\n';
        found.responses[n]->print(out, true, 0, nullptr, nullptr);
    }
    out << "final " << found.finalStatus << '\n';
    return out.str();
}

inline FindResult runFind(WorklistDatabase& database, const DcmDataset& query) {
    FindResult result;
    uint16_t status = database.startFindRequest(query);
    result.firstStatus = status;
    while (WorklistStatus::isPending(status) && result.responses.size() < 100000) {
        std::unique_ptr<DcmDataset> response = database.nextFindResponse(status);
        if (!WorklistStatus::isPending(status)) {
            EXPECT_EQ(response->elementCount(), 0u) << "a final status carries an empty identifier";
            break;
        }
        result.responses.push_back(std::move(response));
        result.pendingStatuses.push_back(status);
    }
    result.finalStatus = status;
    return result;
}

}  // namespace wltest
