/*
 * Turns worklist files, or their bytes from a store, into summaries, and summaries into text lines
 * or JSON. The loading functions differ in where the bytes come from and how a failure is worded,
 * then meet in one step that applies the server's structure check before copying attributes. A
 * file that fails gives false and a one-entry problem text instead of a summary. The date test and
 * both output forms work on finished summaries alone and read no file.
 */
#include "worklist_tool/worklist_listing.h"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/tree/sequence.h"
#include "data/values/value_rules.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "worklist/worklist_file_check.h"
#include "worklist/worklist_entry.h"

namespace {

// Loads the file by `load`, the toolkit's complaints caught; the problem
// names `path`.
template <class Load>
bool loadQuietly(const std::string& path, DcmFileFormat& file, std::string& problem, Load load) {
    // The console is shared by the whole program, so it is redirected just around the load. It is
    // set back before the result is looked at, because the stream it writes to ends with this
    // function.
    std::ostringstream complaints;
    theConsole().setStreams(nullptr, &complaints);
    const Condition loaded = load();
    theConsole().setStreams(nullptr, nullptr);
    if (loaded.good() && file.dataset() != nullptr) return true;
    std::string detail = complaints.str();
    // Keeps the first complaint line: "bad tag\nbad length" becomes "bad tag". Without a line
    // break, find gives npos and the whole text stays.
    detail = detail.substr(0, detail.find('\n'));
    problem = path + ": cannot be read (" + loaded.text() + (detail.empty() ? "" : ": " + detail) + ")";
    return false;
}

}  // namespace

bool loadEntryFile(const std::string& path, DcmFileFormat& file, std::string& problem) {
    std::string reason;
    // Asked before loading, so that a missing or unreadable file is reported with the platform's
    // reason rather than a parsing one.
    if (!hasAccess(path, FileAccess::Readable, &reason)) {
        problem = path + ": cannot be read (" + reason + ")";
        return false;
    }
    return loadQuietly(path, file, problem, [&] {
        Condition loaded = file.loadFile(path.c_str(), GroupLengthMode::WithoutGroupLength);
        // Values left in the file are read now, while the caller's lock holds.
        if (loaded.good()) loaded = file.loadValues();
        return loaded;
    });
}

namespace {

// The summary of a loaded entry; `where` names it in the problem.
bool summarizeEntry(DcmFileFormat& file, const std::string& where, const std::string& name, EntrySummary& summary,
                    std::string& problem) {
    DcmDataset* dataset = file.dataset();
    DcmElement* offending = nullptr;
    // The check comes before the summary is touched, so a refused entry leaves the caller's
    // summary as it was. For faults other than a missing step sequence, the offending element is
    // named in the problem.
    const WorklistFileFault fault = checkWorklistFileStructure(*dataset, offending);
    if (fault != WorklistFileFault::None) {
        problem = where + ": the server refuses it: " +
                  (fault == WorklistFileFault::MissingStepSequence ? std::string("no scheduled step sequence")
                                                                    : attributeName(*offending) + " is not supported");
        return false;
    }
    // Starts from an empty summary, since steps are appended below and a reused one would keep
    // those of the entry before.
    summary = EntrySummary();
    summary.fileName = name;
    summary.identity = entryIdentityOf(*dataset);
    for (uint32_t n = 0; n < dataset->childCount(); ++n) {
        DcmElement* element = dataset->child(n);
        // The type test guards the cast below: an element with this tag that is not a sequence
        // cannot be treated as one.
        if (element->tag().key() != DCM_ScheduledProcedureStepSequence || element->tag().evr() != EVR_SQ) continue;
        auto& steps = static_cast<DcmSequenceOfItems&>(*element);
        for (uint32_t i = 0; i < steps.itemCount(); ++i) {
            DcmItem* item = steps.itemAt(i);
            if (item == nullptr) continue;
            // The values fill Step by position, so their order must follow its fields: modality,
            // station, start date, start time.
            summary.steps.push_back({childText(*item, DCM_Modality), childText(*item, DCM_ScheduledStationAETitle),
                                     childText(*item, DCM_ScheduledProcedureStepStartDate),
                                     childText(*item, DCM_ScheduledProcedureStepStartTime)});
        }
    }
    return true;
}

}  // namespace

bool readEntrySummary(const std::string& directory, const std::string& name, EntrySummary& summary,
                      std::string& problem) {
    const std::string path = directory + "/" + name;
    DcmFileFormat file;
    if (!loadEntryFile(path, file, problem)) return false;
    return summarizeEntry(file, path, name, summary, problem);
}

bool directoryEntrySummary(const std::string& directory, const std::string& name, const Condition& read,
                           const std::vector<uint8_t>& bytes, EntrySummary& summary, std::string& problem) {
    // Bytes that decode settle the answer here, even when the structure check refuses them; the
    // file is not opened again. The decoding problem is dropped because the fallback below words
    // its own.
    if (read.good()) {
        DcmFileFormat file;
        std::string ignored;
        if (loadQuietly(name, file, ignored, [&] {
                return file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength);
            }))
            return summarizeEntry(file, directory + "/" + name, name, summary, problem);
    }
    // What cannot be read or decoded as it was read is read as the file,
    // for the file's own reasons.
    return readEntrySummary(directory, name, summary, problem);
}

bool storedEntrySummary(const std::vector<uint8_t>& bytes, const std::string& where, const std::string& name,
                        EntrySummary& summary, std::string& problem) {
    DcmFileFormat file;
    // Console output is not caught on this path, so the problem carries the condition's text
    // alone.
    const Condition loaded = file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength);
    if (loaded.bad()) {
        problem = where + ": " + loaded.text();
        return false;
    }
    return summarizeEntry(file, where, name, summary, problem);
}

bool startsBefore(const EntrySummary& summary, const std::string& date) {
    // Without this test an entry with no steps would pass the loop untouched and count as expired.
    if (summary.steps.empty()) return false;
    for (const EntrySummary::Step& step : summary.steps) {
        // Dates of the form YYYYMMDD compare as text.
        if (step.startDate.empty() || !valueRuleViolation(EVR_DA, step.startDate).empty()) return false;
        // One step on or after the date keeps the whole entry. For 20240310, steps on 20240309 and
        // 20240310 give false, while 20240308 and 20240309 give true.
        if (step.startDate >= date) return false;
    }
    return true;
}

std::string summaryLine(const EntrySummary& summary) {
    // An entry without steps takes an empty Step, so its line still has eight columns, the last
    // four blank.
    const EntrySummary::Step first = summary.steps.empty() ? EntrySummary::Step() : summary.steps.front();
    std::string line;
    for (const std::string* field : {&summary.fileName, &summary.identity.patientName, &summary.identity.patientId,
                                     &summary.identity.accessionNumber, &first.modality, &first.stationAeTitle,
                                     &first.startDate, &first.startTime}) {
        // Compares addresses, not text, so the first column alone goes without a leading tab even
        // if another value equals the file name.
        if (field != &summary.fileName) line += '\t';
        // A tab or line break inside a value would break the columns.
        for (char c : *field) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    return line;
}

// An empty list gives "[]", and an entry without steps keeps its sequence key with an empty array.
// The indent of -1 puts the whole array on one line.
std::string summariesAsJson(const std::vector<EntrySummary>& summaries) {
    nlohmann::json list = nlohmann::json::array();
    for (const EntrySummary& summary : summaries) {
        nlohmann::json steps = nlohmann::json::array();
        for (const EntrySummary::Step& step : summary.steps)
            steps.push_back({{"Modality", step.modality},
                             {"ScheduledStationAETitle", step.stationAeTitle},
                             {"ScheduledProcedureStepStartDate", step.startDate},
                             {"ScheduledProcedureStepStartTime", step.startTime}});
        list.push_back({{"file", summary.fileName},
                        {"PatientName", summary.identity.patientName},
                        {"PatientID", summary.identity.patientId},
                        {"AccessionNumber", summary.identity.accessionNumber},
                        {"ScheduledProcedureStepSequence", steps}});
    }
    // Text that is not UTF-8 (a file in another character set) is kept
    // readable rather than refused.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
