// MemoryWorklistStore: a worklist store held in memory, for the tests of
// every store reader. It narrows a find's candidates by the EntryFilter as
// a database does (so a filter that is not exact shows as a wrong answer),
// counts its reads, and fails on demand.
//
// Threads: every call takes the one mutex; safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/tree/dataset.h"
#include "data/tree/sequence.h"
#include "foundation/condition_codes.h"
#include "worklist/worklist_element_access.h"
#include "worklist/worklist_match.h"
#include "worklist/worklist_store.h"

// One mutex guards the map of worklists, the injected failure and both counters; a public call
// that touches them holds it to its end. The private helpers take no lock, because their callers
// already hold it and std::mutex may not be locked twice by one thread. A title becomes known only
// through serve, so a transaction on an unknown title is refused instead of creating a worklist.
class MemoryWorklistStore final : public WorklistStore {
public:
    void serve(const std::string& aeTitle) {
        std::lock_guard<std::mutex> guard(mutex_);
        // operator[] adds an empty worklist for a new title and leaves a known one as it is, so
        // serving a title twice loses no entries.
        worklists_[aeTitle];
    }
    // Every read answers `failure` while it is bad (Unavailable, say).
    void setFailure(Condition failure) {
        std::lock_guard<std::mutex> guard(mutex_);
        // Stays in force until the next call replaces it, so passing EC_Normal ends the failure.
        // It reaches ping and the calls that look their worklist up through worklistOf.
        failure_ = std::move(failure);
    }
    size_t candidateReads() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return candidateReads_;
    }
    // Counts the calls of changeToken alone; a token handed out along with listEntries or
    // findCandidates does not add to it.
    size_t tokenReads() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return tokenReads_;
    }

    std::string description() const override { return "memory"; }
    Condition isServed(const std::string& aeTitle) override {
        std::lock_guard<std::mutex> guard(mutex_);
        return worklists_.count(aeTitle) != 0 ? EC_Normal : notServed(aeTitle);
    }
    Condition listWorklists(std::vector<std::string>& aeTitles) override {
        std::lock_guard<std::mutex> guard(mutex_);
        aeTitles.clear();
        for (const auto& each : worklists_) aeTitles.push_back(each.first);
        return EC_Normal;
    }
    Condition ping() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return failure_;
    }
    Condition listEntries(const std::string& aeTitle, std::vector<std::string>& names, ChangeToken* token) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const Worklist* worklist = nullptr;
        Condition found = worklistOf(aeTitle, worklist);
        // Leaves before the output is cleared, so on a failure the caller's names and token stay
        // as they were.
        if (found.bad()) return found;
        names.clear();
        for (const auto& each : worklist->entries) names.push_back(each.first);
        // Read under the same lock as the names, so no transaction can come between the list and
        // the token that stands for it. A null pointer means the caller wants no token.
        if (token != nullptr) *token = std::to_string(worklist->changes);
        return EC_Normal;
    }
    Condition readEntry(const std::string& aeTitle, const std::string& name, std::vector<uint8_t>& bytes) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const Worklist* worklist = nullptr;
        Condition found = worklistOf(aeTitle, worklist);
        if (found.bad()) return found;
        auto entry = worklist->entries.find(name);
        if (entry == worklist->entries.end()) return storeCondition(StoreCode::NotFound, "no worklist entry " + name);
        bytes = entry->second;
        return EC_Normal;
    }
    Condition readPerformedStep(const std::string& aeTitle, const std::string& uid,
                                std::vector<uint8_t>& bytes) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const Worklist* worklist = nullptr;
        Condition found = worklistOf(aeTitle, worklist);
        if (found.bad()) return found;
        auto step = worklist->steps.find(uid);
        if (step == worklist->steps.end()) return storeCondition(StoreCode::NotFound, "no performed step " + uid);
        bytes = step->second;
        return EC_Normal;
    }
    Condition findCandidates(const std::string& aeTitle, const EntryFilter& filter, std::vector<StoredEntry>& entries,
                             ChangeToken* token) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // Counted before the lookup, so a read that ends in the injected failure or in NotServed
        // counts as well.
        ++candidateReads_;
        const Worklist* worklist = nullptr;
        Condition found = worklistOf(aeTitle, worklist);
        if (found.bad()) return found;
        entries.clear();
        // The map hands out the entries sorted by name, so the candidates come in the same order
        // each time.
        for (const auto& [name, bytes] : worklist->entries)
            if (passes(bytes, filter)) entries.push_back({name, bytes});
        if (token != nullptr) *token = std::to_string(worklist->changes);
        return EC_Normal;
    }
    Condition changeToken(const std::string& aeTitle, ChangeToken& token) override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++tokenReads_;
        const Worklist* worklist = nullptr;
        Condition found = worklistOf(aeTitle, worklist);
        if (found.bad()) return found;
        // The token is the count of committed transactions as text: "0" for a newly served
        // worklist, "1" after the first transaction that ends well.
        token = std::to_string(worklist->changes);
        return EC_Normal;
    }
    Condition transact(const std::string& aeTitle, const Work& work) override {
        // Held while the work runs, which keeps other threads from seeing or changing the worklist
        // meanwhile. The work must use only the transaction it is given: a call back into this
        // store would lock the mutex a second time.
        std::lock_guard<std::mutex> guard(mutex_);
        auto worklist = worklists_.find(aeTitle);
        if (worklist == worklists_.end()) return notServed(aeTitle);
        // The work changes a copy, which replaces the worklist when it ends well.
        Transaction transaction(worklist->second);
        Condition result = work(transaction);
        // Returning here drops the copy with all its writes, and the token stays the same.
        if (result.bad()) return result;
        // Must precede the move, since the staged copy replaces the whole worklist, its count
        // included. The count rises by one for a good transaction even if the work wrote nothing.
        transaction.staged.changes = worklist->second.changes + 1;
        worklist->second = std::move(transaction.staged);
        return EC_Normal;
    }

private:
    // Entries are file bytes by entry name, performed steps are file bytes by UID. The change
    // count lies beside them, so each worklist has its own token.
    struct Worklist {
        std::map<std::string, std::vector<uint8_t>> entries;
        std::map<std::string, std::vector<uint8_t>> steps;
        uint64_t changes = 0;
    };

    struct Transaction final : WorklistStoreTransaction {
        explicit Transaction(const Worklist& worklist) : staged(worklist) {}
        // A full copy, so the work reads back its own earlier writes while the stored worklist
        // stays untouched.
        Worklist staged;

        Condition listEntries(std::vector<std::string>& names) override {
            names.clear();
            for (const auto& each : staged.entries) names.push_back(each.first);
            return EC_Normal;
        }
        Condition readEntry(const std::string& name, std::vector<uint8_t>& bytes) override {
            return read(staged.entries, name, bytes);
        }
        bool hasEntry(const std::string& name) override { return staged.entries.count(name) != 0; }
        Condition putEntry(const std::string& name, std::vector<uint8_t> bytes, bool replace) override {
            return put(staged.entries, name, std::move(bytes), replace);
        }
        Condition removeEntry(const std::string& name) override { return erase(staged.entries, name); }
        Condition readPerformedStep(const std::string& uid, std::vector<uint8_t>& bytes) override {
            return read(staged.steps, uid, bytes);
        }
        Condition putPerformedStep(const std::string& uid, std::vector<uint8_t> bytes, bool replace) override {
            return put(staged.steps, uid, std::move(bytes), replace);
        }
        Condition removePerformedStep(const std::string& uid) override { return erase(staged.steps, uid); }
        Condition listPerformedSteps(std::vector<std::string>& uids) override {
            uids.clear();
            for (const auto& each : staged.steps) uids.push_back(each.first);
            return EC_Normal;
        }

        using Files = std::map<std::string, std::vector<uint8_t>>;
        // A missing name leaves the caller's bytes unchanged.
        static Condition read(const Files& files, const std::string& name, std::vector<uint8_t>& bytes) {
            auto found = files.find(name);
            if (found == files.end()) return storeCondition(StoreCode::NotFound, "no " + name);
            bytes = found->second;
            return EC_Normal;
        }
        // Without replace an existing name is refused and keeps its old bytes. With replace a name
        // that does not exist yet is simply added.
        static Condition put(Files& files, const std::string& name, std::vector<uint8_t> bytes, bool replace) {
            if (!replace && files.count(name) != 0) return storeCondition(StoreCode::Exists, name + " exists");
            files[name] = std::move(bytes);
            return EC_Normal;
        }
        static Condition erase(Files& files, const std::string& name) {
            // Erasing by key answers how many elements went, 0 or 1, so 0 means the name was not
            // there.
            if (files.erase(name) == 0) return storeCondition(StoreCode::NotFound, "no " + name);
            return EC_Normal;
        }
    };

    static Condition notServed(const std::string& aeTitle) {
        return storeCondition(StoreCode::NotServed, "the worklist " + aeTitle + " is not served");
    }
    // The caller must hold the mutex and may use the pointer only while it does, since a
    // transaction changes the worklist in place. The failure is tested first and so wins over
    // NotServed; the pointer is set only when the answer is good.
    Condition worklistOf(const std::string& aeTitle, const Worklist*& worklist) const {
        if (failure_.bad()) return failure_;
        auto found = worklists_.find(aeTitle);
        if (found == worklists_.end()) return notServed(aeTitle);
        worklist = &found->second;
        return EC_Normal;
    }

    // Whether the entry passes the filter as a database's indexed columns
    // would tell: values with their padding removed, dates normalised, one
    // step item satisfying every step field. An entry that cannot be read
    // passes (the find then reports it).
    static bool passes(const std::vector<uint8_t>& bytes, const EntryFilter& filter) {
        DcmFileFormat file;
        DcmBufferByteStream stream;
        stream.setBuffer(bytes.data(), uint32_t(bytes.size()));
        stream.setEndOfStream();
        file.beginTransfer();
        const Condition read =
            file.read(stream, TransferSyntaxId::Unknown, GroupLengthMode::WithoutGroupLength, 1u << 30);
        file.endTransfer();
        stream.releaseBuffer();
        if (read.bad() || file.dataset() == nullptr) return true;
        DcmDataset& dataset = *file.dataset();
        auto text = [](DcmItem& item, DcmTagId key) {
            DcmElement* element = worklist::findChild(item, key);
            // An absent element and an empty one both read as an empty string, so neither can
            // equal a filter field that is set.
            return element == nullptr ? std::string() : std::string(withoutTrailingWhitespace(worklist::textValue(*element)));
        };
        // An empty filter field sets no condition.
        if (!filter.patientId.empty() && text(dataset, DCM_PatientID) != filter.patientId) return false;
        const bool stepFields = !filter.stationAeTitle.empty() || !filter.modality.empty() ||
                                !filter.startDateFrom.empty() || !filter.startDateTo.empty() ||
                                !filter.stepStatus.empty();
        // With no step field set the step items are not looked at, so an entry without a step
        // sequence can still pass by its patient ID. Once a step field is set, such an entry
        // fails.
        if (!stepFields) return true;
        DcmSequenceOfItems* steps = worklist::findChildSequence(dataset, DCM_ScheduledProcedureStepSequence);
        if (steps == nullptr) return false;
        for (uint32_t i = 0; i < steps->itemCount(); ++i) {
            DcmItem* step = steps->itemAt(i);
            if (step != nullptr && stepPasses(*step, filter, text)) return true;
        }
        return false;
    }
    template <class Text>
    static bool stepPasses(DcmItem& step, const EntryFilter& filter, const Text& text) {
        if (!filter.modality.empty() && text(step, DCM_Modality) != filter.modality) return false;
        if (!filter.stepStatus.empty()) {
            std::string status = text(step, DCM_ScheduledProcedureStepStatus);
            // Only trailing blanks are gone so far; this drops the leading ones, so " SCHEDULED"
            // compares as "SCHEDULED". For an empty text the search answers npos and the erase has
            // nothing to remove.
            status.erase(0, status.find_first_not_of(' '));
            if (status != filter.stepStatus) return false;
        }
        if (!filter.stationAeTitle.empty()) {
            const std::string stations = text(step, DCM_ScheduledStationAETitle);
            bool any = false;
            size_t start = 0;
            // One matching value of the backslash-separated list is enough. For "MR1 \MR2" the
            // first piece ends at 4 and trims to "MR1", the second runs from 5 to the size 8, and
            // start then becomes 9 and ends the loop. An empty text gives one empty piece, which
            // cannot equal the filter's title.
            while (start <= stations.size() && !any) {
                size_t end = stations.find('\\', start);
                if (end == std::string::npos) end = stations.size();
                any = withoutTrailingWhitespace(std::string_view(stations).substr(start, end - start)) ==
                      filter.stationAeTitle;
                start = end + 1;
            }
            if (!any) return false;
        }
        if (!filter.startDateFrom.empty() || !filter.startDateTo.empty()) {
            const std::optional<std::string> date = normaliseDate(text(step, DCM_ScheduledProcedureStepStartDate));
            // Once either bound is set, a step whose date cannot be normalised fails instead of
            // passing as undated.
            if (!date) return false;
            // Both bounds are inclusive and are compared as text. That follows the calendar only
            // while all sides are year-first digits of one length, as in "20270103" before
            // "20270104".
            if (!filter.startDateFrom.empty() && *date < filter.startDateFrom) return false;
            if (!filter.startDateTo.empty() && *date > filter.startDateTo) return false;
        }
        return true;
    }

    // Mutable so that the const counter getters can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Worklist> worklists_;
    Condition failure_ = EC_Normal;
    size_t candidateReads_ = 0;
    size_t tokenReads_ = 0;
};
