// EntryIndex: what the exact narrowing of a find (EntryFilter) looks at in
// an entry, taken out of it once: the accession number and patient ID, and
// of every step item its modality, start date and time, status and the
// station AE titles it lists. The PostgreSQL store keeps it in indexed
// columns; the worklist cache keeps it beside each entry's bytes, so a find
// decodes only the entries that may match.
//
// Values are compared as the store keeps them: without leading blanks and
// trailing white space (keyText), dates and times in their normal form
// (normaliseDate, normaliseTime). An entry whose index could not be taken
// (it fails the file check) is a candidate of every find, which then
// answers it as the scan does. Plain data; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "worklist/worklist_store.h"

class DcmDataset;

struct StepIndex {
    std::string modality, startDate, startTime, status;
    std::vector<std::string> stations;
};

struct EntryIndex {
    bool indexed = false;
    std::string accessionNumber, patientId;
    std::vector<StepIndex> steps;

    // What it holds in memory besides itself.
    size_t heapBytes() const;
};

// A key value as stored and as compared.
std::string_view keyText(std::string_view text);

// The index of a dataset that passed the file check.
EntryIndex indexEntry(DcmDataset& dataset);
// The index of an entry's DICOM file bytes (read and checked as a find
// reads them); not indexed when they fail.
EntryIndex indexEntryBytes(const std::vector<uint8_t>& bytes);

// Whether the entry may match a find narrowed by the filter: false only
// when no match is possible (EntryFilter: one step item must satisfy every
// step field).
bool mayMatch(const EntryIndex& index, const EntryFilter& filter);
