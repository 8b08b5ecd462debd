/*
 * Builds the one identifier dataset that a C-FIND sends, from an optional query file and the -k
 * texts. buildIdentifier starts with an empty dataset, lets readQueryFile fill or replace it, then
 * parses and applies the keys one by one, so a later key works on what the file and the earlier
 * keys left. The first condition that is bad ends the build and goes back as it is, and the
 * identifier may then be half built.
 */
#include "query_tool/query_identifier.h"

#include <fstream>

#include "data/file/file_format.h"
#include "data/json/json_dataset.h"
#include "data/tree/key_path.h"
#include "foundation/condition_codes.h"
#include "worklist/worklist_keys.h"

const std::vector<const char*> kDefaultQueryKeys = {
    "PatientName",
    "PatientID",
    "PatientBirthDate",
    "PatientSex",
    "AccessionNumber",
    "RequestedProcedureID",
    "RequestedProcedureDescription",
    "StudyInstanceUID",
    "ScheduledProcedureStepSequence[0].Modality",
    "ScheduledProcedureStepSequence[0].ScheduledStationAETitle",
    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate",
    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime",
    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID",
    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepDescription",
};

namespace {

Condition fileError(const std::string& message) {
    return makeCondition(kModuleData, kDataJsonContentCode, ConditionStatus::Error, message);
}

// JSON when the first byte that is not white space opens an object or an
// array; a DICOM file starts with a preamble or an element tag.
bool looksLikeJson(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char c = 0;
    while (file.get(c)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{' || c == '[';
    }
    return false;
}

// The JSON branch writes into the dataset that identifier already points to, so the caller must
// pass one that exists; the DICOM branch replaces it with a new one.
Condition readQueryFile(const std::string& path, std::unique_ptr<DcmDataset>& identifier) {
    // Without this probe a file that cannot be opened would fall through looksLikeJson, which
    // returns false for it, and be reported as neither DICOM nor DICOM JSON.
    if (!std::ifstream(path, std::ios::binary)) return fileError("cannot open query file " + path);
    if (looksLikeJson(path)) {
        Condition cond = readJsonFile(path.c_str(), *identifier);
        return cond.good() ? cond : fileError("query file " + path + ": " + cond.text());
    }
    DcmFileFormat file;
    Condition cond = file.loadFile(path.c_str());
    if (cond.bad()) return fileError("query file " + path + " is neither DICOM nor DICOM JSON: " + cond.text());
    DcmDataset* dataset = file.dataset();
    if (dataset == nullptr) return fileError("query file " + path + " holds no dataset");
    cond = dataset->loadValues();
    if (cond.bad()) return fileError("query file " + path + ": " + cond.text());
    // The file object ends with this function, so the identifier gets a copy of its dataset, made
    // once the values are loaded.
    identifier = std::make_unique<DcmDataset>(*dataset);
    return EC_Normal;
}

}  // namespace

Condition buildIdentifier(const std::string& queryFile, const std::vector<std::string>& keys,
                          std::unique_ptr<DcmDataset>& identifier) {
    identifier = std::make_unique<DcmDataset>();
    if (!queryFile.empty()) {
        Condition cond = readQueryFile(queryFile, identifier);
        if (cond.bad()) return cond;
    }
    std::vector<std::string> all = keys;
    // The defaults stand in only when there is neither a file nor a key: a single -k PatientID=1
    // sends that key alone, and a file without keys is sent as it was read.
    if (queryFile.empty() && keys.empty()) all.assign(kDefaultQueryKeys.begin(), kDefaultQueryKeys.end());
    for (const std::string& text : all) {
        DcmKey key;
        Condition cond = parseKey(text, key, &kScheduledStepShorthand);
        if (cond.good()) cond = applyKey(*identifier, key);
        if (cond.bad()) return cond;
    }
    return EC_Normal;
}
