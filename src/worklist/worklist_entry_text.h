// The ways an entry comes in and goes out as text: DICOM JSON (the
// standard model or keyword keys) and KEY=VALUE arguments. Shared by the
// writers of entries (see worklist_entry.h).
#pragma once

#include <string>
#include <vector>

class DcmItem;

// Reads the JSON object in the file `source` ("-": standard input) into
// the dataset.
bool readEntryJson(const std::string& source, DcmItem& dataset, std::string& problem);

// Checks one KEY=VALUE argument as applyEntryKeys reads it, without a dataset.
bool checkEntryKey(const std::string& text, std::string& problem);

// Puts KEY=VALUE arguments into the dataset; bare step attributes go into
// the first scheduled step item.
bool applyEntryKeys(const std::vector<std::string>& keys, DcmItem& dataset, std::string& problem);

// The dataset as one JSON object in the standard model.
bool entryAsJson(DcmItem& dataset, std::string& json, std::string& problem);
