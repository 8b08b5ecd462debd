// libFuzzer target for the JSON entry path, as taskfind-worklist add and
// the entries API take an entry: the input is read as a JSON dataset and
// prepared for the store. What is prepared must hold to every refusal (a
// file the server takes, no value with a control character its VR
// forbids, at most the steps and bytes allowed) and nothing may change on
// the way: read back from its own JSON it prepares to the same dataset.
// Then it is stored by its key twice in a store held in memory, beside a
// file that is no entry under its plain name: the second write finds the
// first, and the other file is never replaced.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/json/json_dataset.h"
#include "data/tree/dataset.h"
#include "data/tree/sequence.h"
#include "foundation/condition_codes.h"
#include "fuzz/fuzz_support.h"
#include "worklist/worklist_entry.h"
#include "worklist/worklist_entry_text.h"
#include "worklist/worklist_store.h"

namespace {

// The entries of one worklist in a map; performed steps are not used here.
class MemoryTransaction final : public WorklistStoreTransaction {
public:
    std::map<std::string, std::vector<uint8_t>> entries;

    Condition listEntries(std::vector<std::string>& names) override {
        names.clear();
        for (const auto& each : entries) names.push_back(each.first);
        return EC_Normal;
    }
    Condition readEntry(const std::string& name, std::vector<uint8_t>& bytes) override {
        const auto found = entries.find(name);
        if (found == entries.end()) return storeCondition(StoreCode::NotFound, "no worklist entry " + name);
        bytes = found->second;
        return EC_Normal;
    }
    bool hasEntry(const std::string& name) override { return entries.count(name) != 0; }
    Condition putEntry(const std::string& name, std::vector<uint8_t> bytes, bool replace) override {
        if (!replace && hasEntry(name)) return storeCondition(StoreCode::Exists, "worklist entry " + name + " exists");
        entries[name] = std::move(bytes);
        return EC_Normal;
    }
    Condition removeEntry(const std::string& name) override {
        return entries.erase(name) != 0 ? Condition(EC_Normal) : storeCondition(StoreCode::NotFound, name);
    }
    Condition readPerformedStep(const std::string&, std::vector<uint8_t>&) override {
        return storeCondition(StoreCode::NotFound, "none");
    }
    Condition putPerformedStep(const std::string&, std::vector<uint8_t>, bool) override { return EC_Normal; }
    Condition removePerformedStep(const std::string&) override { return storeCondition(StoreCode::NotFound, "none"); }
    Condition listPerformedSteps(std::vector<std::string>& uids) override {
        uids.clear();
        return EC_Normal;
    }
};

void checkAt(bool holds, int line) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_entry: the check at line %d failed\n", line);
        std::abort();
    }
}
#define FUZZ_CHECK(holds) checkAt(holds, __LINE__)

size_t stepCount(DcmDataset& dataset) {
    for (uint32_t n = 0; n < dataset.childCount(); ++n) {
        DcmElement* element = dataset.child(n);
        if (element->tag().key() == DCM_ScheduledProcedureStepSequence && element->tag().evr() == EVR_SQ)
            return static_cast<DcmSequenceOfItems*>(element)->itemCount();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DcmFileFormat file;
    if (readJsonDataset(text, *file.dataset()).bad()) return 0;
    PreparedEntry entry;
    std::string problem;
    if (!prepareEntry(file, true, entry, problem)) return 0;

    // What is prepared is what the server takes, within the limits.
    FUZZ_CHECK(!entry.bytes.empty() && entry.bytes.size() <= kDefaultMaxEntryBytes);
    DcmFileFormat stored;
    FUZZ_CHECK(stored.loadBytes(entry.bytes.data(), entry.bytes.size()).good() && stored.dataset() != nullptr);
    FUZZ_CHECK(checkEntry(*stored.dataset(), problem));
    FUZZ_CHECK(stepCount(*stored.dataset()) <= kMaxEntrySteps);
    FUZZ_CHECK(entry.accessionNumber == entryKeyOf(*stored.dataset()));

    // Nothing changed on the way: its own JSON prepares to the same entry.
    std::string json;
    FUZZ_CHECK(entryAsJson(*file.dataset(), json, problem));
    DcmFileFormat again;
    FUZZ_CHECK(readJsonDataset(json, *again.dataset()).good());
    PreparedEntry second;
    FUZZ_CHECK(prepareEntry(again, true, second, problem));
    std::string jsonAgain;
    FUZZ_CHECK(entryAsJson(*again.dataset(), jsonAgain, problem));
    FUZZ_CHECK(json == jsonAgain);

    // By its key: never onto another file, and the second write finds the first.
    MemoryTransaction transaction;
    const std::string plain = safeFileNamePart(entry.accessionNumber) + ".wl";
    const std::vector<uint8_t> other = {'n', 'o', ' ', 'e', 'n', 't', 'r', 'y'};
    if (!entry.accessionNumber.empty()) transaction.entries[plain] = other;
    bool replaced = false;
    FUZZ_CHECK(storeKeyedEntry(transaction, entry, false, replaced).good() && !replaced);
    FUZZ_CHECK(!entry.name.empty() && entry.name != plain);
    second.name.clear();
    if (entry.accessionNumber.empty()) return 0;  // a UID of its own: always new
    FUZZ_CHECK(isStoreCode(storeKeyedEntry(transaction, second, false, replaced), StoreCode::Exists));
    FUZZ_CHECK(storeKeyedEntry(transaction, second, true, replaced).good() && replaced && second.name == entry.name);
    FUZZ_CHECK(transaction.entries.at(plain) == other);
    FUZZ_CHECK(transaction.entries.size() == 2);
    return 0;
}
