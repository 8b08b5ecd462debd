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
#include "foundation/condition.h"
#include "worklist/entry_identity.h"
#include "worklist/worklist_store.h"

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

// The limits of an entry, held by every writer: one entry answers every
// find that matches it, so a huge one costs every modality that asks.
constexpr size_t kDefaultMaxEntryBytes = size_t(1) << 20;  // encoded, the whole file
constexpr uint32_t kMaxEntrySteps = 100;                   // scheduled step items

// True when the server would take the entry: its structure passes the
// scan's own check, the Scheduled Procedure Step Sequence is at the top
// with at least one and at most kMaxEntrySteps items and only step
// attributes in each, every element has its dictionary's VR and every
// value keeps its VR's rules. Otherwise false with the first problem,
// naming the attribute and the reason.
bool checkEntry(DcmDataset& dataset, std::string& problem);

// Entry names. An entry is named by its key (entryKeyOf): its accession
// number, or, without one, a UID made for it. The name is the accession
// number itself when that is a safe name (safeFileNamePart leaves it as
// it is) and no entry of another accession number has that name;
// otherwise the safe form with "-" and 8 hex digits of a stable hash of
// the accession number (entryHashedName). Entries written before this
// rule keep their names: an entry stored under the plain safe form of its
// accession number is still the entry of that key.
//
// The key of an entry: its accession number without the blanks around it
// (which do not count in a short string); empty when it has none.
std::string entryKeyOf(DcmDataset& dataset);
// The name part made from a text: characters other than letters, digits,
// "-", "_" and "." become "_", a leading "." too, and the whole is cut to
// a bound; empty when the text holds nothing but spaces.
std::string safeFileNamePart(const std::string& text);
// The name with a hash of the key (`attempt` 0, or 1..3 for the rare name
// taken by an entry of another key): "<safe>-<8 hex>.wl".
std::string entryHashedName(const std::string& accessionNumber, unsigned attempt = 0);

// The entry as a DICOM file (preamble, meta header, explicit VR little
// endian), into `bytes`. False with the toolkit's reason on failure, or
// when the file is larger than `maxBytes`.
// The file format's meta header is completed here.
bool encodeEntry(DcmFileFormat& file, std::vector<uint8_t>& bytes, std::string& problem,
                 size_t maxBytes = kDefaultMaxEntryBytes);

// An entry ready for the store, as every writer makes it.
struct PreparedEntry {
    // Given by the caller, or made: the UID name of an entry without an
    // accession number, else left empty for storeKeyedEntry to decide.
    std::string name;
    std::string accessionNumber;  // the key; empty when the entry has none
    std::vector<uint8_t> bytes;
    std::vector<std::string> warnings;  // completeEntry's
    size_t maxBytes = kDefaultMaxEntryBytes;  // given by the caller
};

// The whole way of an entry into the store, the same for every writer:
// completeEntry, then (fromJson: the dataset was read from JSON, which is
// UTF-8) the refusal of another character set with letters beyond ASCII,
// checkEntry, the key and encodeEntry (within entry.maxBytes). False with
// the first problem, naming the attribute and the reason.
bool prepareEntry(DcmFileFormat& file, bool fromJson, PreparedEntry& entry, std::string& problem);

// Writes the prepared entry in the transaction under the name of its key
// (see "Entry names"), and sets entry.name to it. The entry of the same
// key, when there is one, is replaced with `replace`, else the answer is
// the store's Exists for its name; an entry of another key is never
// replaced. `replaced` tells whether an entry was. The lookup reads in the
// same transaction as the write, so no other writer comes between.
Condition storeKeyedEntry(WorklistStoreTransaction& transaction, PreparedEntry& entry, bool replace,
                          bool& replaced);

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

// The entry's identity (worklist/entry_identity.h).
EntryIdentity entryIdentityOf(DcmItem& dataset);
