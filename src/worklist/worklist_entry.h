// One worklist entry on its way into the worklist store: completed with
// what modalities need, checked as the server checks worklist files (and
// each value as its VR requires), named, and encoded as a DICOM file.
// Every writer of entries (taskfind-worklist, the order feed, the HTTP
// API) prepares them here, so all of them write what the server takes.
//
// The functions work on a dataset the caller owns; messages name the
// attribute by its keyword and tag. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/dictionary/tag.h"

class DcmDataset;
class DcmElement;
class DcmFileFormat;
class DcmItem;

struct EntryCompletion {
    // Warnings for attributes modalities need but the entry leaves empty.
    std::vector<std::string> warnings;
    // The Study Instance UID made for the entry, empty when it had one.
    std::string generatedStudyUid;
};

// Adds a Study Instance UID when there is none (or an empty one), and
// Specific Character Set "ISO_IR 192" when a value holds a byte beyond
// ASCII and the entry names no character set; collects the warnings for an
// empty or missing patient name, patient ID, accession number and
// scheduled start date (in every scheduled step).
EntryCompletion completeEntry(DcmDataset& dataset);

// True when a text value holds a byte beyond ASCII.
bool entryHoldsNonAscii(DcmDataset& dataset);
// True when Specific Character Set names UTF-8 ("ISO_IR 192").
bool namesUtf8(DcmDataset& dataset);

// True when the server would take the entry: its structure passes the
// scan's own check, the Scheduled Procedure Step Sequence is at the top
// with at least one item and only step attributes in each, every element
// has its dictionary's VR and every value keeps its VR's rules. Otherwise
// false with the first problem, naming the attribute and the reason.
bool checkEntry(DcmDataset& dataset, std::string& problem);

// The file name for an entry: the accession number made safe for a file
// name when there is one, else `uid`; with ".wl" at the end.
std::string entryFileName(DcmDataset& dataset, const std::string& uid);
// The name part made from a text: characters other than letters, digits,
// "-", "_" and "." become "_", a leading "." too, and the whole is cut to
// a bound; empty when the text holds nothing but spaces.
std::string safeFileNamePart(const std::string& text);

// The entry as a DICOM file (preamble, meta header, explicit VR little
// endian), into `bytes`. False with the toolkit's reason on failure.
// The file format's meta header is completed here.
bool encodeEntry(DcmFileFormat& file, std::vector<uint8_t>& bytes, std::string& problem);

// An entry ready for the store, as every writer makes it.
struct PreparedEntry {
    std::string name;  // given by the caller, or made (entryFileName)
    std::vector<uint8_t> bytes;
    std::vector<std::string> warnings;  // completeEntry's
};

// The whole way of an entry into the store, the same for every writer:
// completeEntry, then (fromJson: the dataset was read from JSON, which is
// UTF-8) the refusal of another character set with letters beyond ASCII,
// checkEntry, the name (entry.name when the caller set one, else made
// from the accession number or the Study Instance UID) and encodeEntry.
// False with the first problem, naming the attribute and the reason.
bool prepareEntry(DcmFileFormat& file, bool fromJson, PreparedEntry& entry, std::string& problem);

// Sets Scheduled Procedure Step Status (0040,0020) in every scheduled
// step item to `status` (in a new item 0 when there is none). False when
// the value is no step status: SCHEDULED, ARRIVED, READY, STARTED,
// DISCONTINUED or COMPLETED. Shared by the writers that change a status.
bool setStepStatus(DcmDataset& dataset, const std::string& status, std::string& problem);

// "PatientName (0010,0010)", or the path of an element in a step item,
// "ScheduledProcedureStepSequence[0].Modality (0008,0060)".
std::string attributeName(const DcmElement& element, const DcmElement* sequence = nullptr, uint32_t item = 0);

// The text value of the direct child with the key, trailing spaces
// removed; empty when absent or not text.
std::string childText(DcmItem& item, DcmTagId key);

// Whom and what an entry is about, as an audit record names it.
struct EntryIdentity {
    std::string patientId;
    std::string patientName;
    std::string accessionNumber;
    std::string studyInstanceUid;
};
EntryIdentity entryIdentityOf(DcmItem& dataset);
