/*
 * Turns JSON and KEY=VALUE text into dataset content and a dataset back into JSON. The public
 * functions return false on failure with the reason in problem, and leave problem alone on
 * success. Checking a key and applying it share one parser, so both refuse the same malformed
 * text, though applying may still fail later.
 */
#include "worklist/worklist_entry_text.h"

#include <cstdio>

#include "data/json/json_dataset.h"
#include "data/tree/key_path.h"
#include "worklist/worklist_keys.h"

namespace {

// Standard input whole, as the JSON reader bounds a file.
Condition readStandardInput(DcmItem& dataset) {
    std::string text;
    char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        text.append(buffer, count);
        // Tested after each chunk, so the text held never exceeds the limit by more than one
        // buffer; exactly the limit is accepted.
        if (text.size() > kMaxJsonTextBytes)
            return makeConditionF(kModuleData, kDataJsonSyntaxCode, ConditionStatus::Error,
                                  "standard input is longer than %zu bytes", kMaxJsonTextBytes);
    }
    // fread returns 0 at the end and on an error alike; without this test, input cut short would
    // be parsed as if complete.
    if (std::ferror(stdin))
        return makeConditionF(kModuleData, kDataJsonSyntaxCode, ConditionStatus::Error, "cannot read standard input");
    return readJsonDataset(text, dataset);
}

// A key for an entry must give a value: a bare key would add nothing.
Condition parseEntryKey(const std::string& text, DcmKey& key) {
    Condition result = parseKey(text, key, &kScheduledStepShorthand);
    if (result.good() && !key.hasValue)
        result = makeCondition(kModuleData, kDataKeySyntaxCode, ConditionStatus::Error,
                               "a key for an entry needs a value (KEY=VALUE)");
    return result;
}

}  // namespace

bool checkEntryKey(const std::string& text, std::string& problem) {
    DcmKey key;
    const Condition parsed = parseEntryKey(text, key);
    if (parsed.good()) return true;
    problem = parsed.text();
    return false;
}

bool readEntryJson(const std::string& source, DcmItem& dataset, std::string& problem) {
    const Condition read = source == "-" ? readStandardInput(dataset) : readJsonFile(source.c_str(), dataset);
    if (read.good()) return true;
    problem = read.text();
    return false;
}

bool applyEntryKeys(const std::vector<std::string>& keys, DcmItem& dataset, std::string& problem) {
    // Keys are applied in order up to the first failure, and earlier ones stay applied: after
    // false the dataset may be partly changed.
    for (const std::string& text : keys) {
        DcmKey key;
        Condition result = parseEntryKey(text, key);
        if (result.good()) result = applyKey(dataset, key);
        if (result.bad()) {
            problem = result.text();
            return false;
        }
    }
    return true;
}

bool entryAsJson(DcmItem& dataset, std::string& json, std::string& problem) {
    const Condition written = writeJsonDataset(dataset, json);
    if (written.good()) return true;
    problem = written.text();
    return false;
}
