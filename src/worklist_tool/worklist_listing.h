// What `list` and `expire` read from the entries of a worklist directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/condition.h"
#include "worklist/entry_identity.h"

class DcmFileFormat;

// The attributes of one entry that a list shows.
struct EntrySummary {
    struct Step {
        std::string modality;
        std::string stationAeTitle;
        std::string startDate;
        std::string startTime;
    };
    std::string fileName;  // the entry's name in its directory
    EntryIdentity identity;
    std::vector<Step> steps;
};

// Loads a worklist file. The toolkit's own complaints about a file it
// cannot parse become part of `problem` rather than lines of their own,
// so a failure stays one line.
bool loadEntryFile(const std::string& path, DcmFileFormat& file, std::string& problem);

// Reads the entry `name` of the directory. False with the reason when it
// cannot be read or the server would refuse it (its find would answer
// 0xC000 while the entry is there).
bool readEntrySummary(const std::string& directory, const std::string& name, EntrySummary& summary,
                      std::string& problem);

// The same for an entry of the worklist directory `directory` (named as
// given) read through the directory store: `read` is the read's answer and
// `bytes` what it read. Problems read as readEntrySummary's, naming the
// file ("DIR/NAME: cannot be read (...)").
bool directoryEntrySummary(const std::string& directory, const std::string& name, const Condition& read,
                           const std::vector<uint8_t>& bytes, EntrySummary& summary, std::string& problem);

// The same for an entry's file bytes read from a store; `where` names
// the entry in the problem.
bool storedEntrySummary(const std::vector<uint8_t>& bytes, const std::string& where, const std::string& name,
                        EntrySummary& summary, std::string& problem);

// True when the entry has a step and every step starts before `date`
// (YYYYMMDD); a step without a valid start date never expires.
bool startsBefore(const EntrySummary& summary, const std::string& date);

// One tab-separated line: file, patient name, patient ID, accession number,
// and the first step's modality, station AE title, start date and time.
std::string summaryLine(const EntrySummary& summary);
// A JSON array of the summaries (one object each, with all steps).
std::string summariesAsJson(const std::vector<EntrySummary>& summaries);
