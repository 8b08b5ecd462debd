// Hl7Processor: what one HL7 message does to the worklist.
//
// Orders (ORM^O01, OMI^O23): every ORC starts an order; the segments up to
// the next ORC belong to it. An order with IPC segments gives one entry
// per IPC, one without gives one entry. ORC-1 says what happens:
//  - NW creates the entries (an existing entry of the same key is updated
//    instead, never duplicated), XO updates them: a field the message does
//    not have keeps its value, `""` clears it;
//  - CA and OC remove them; DC and OD set every step's status to
//    DISCONTINUED; SC sets the status ORC-5 names (CA there removes).
// Patients (ADT): A08 and A31 carry the demographics (the mapping's rows
// read from PID and PV1) into every entry of the PID-3 patient; A40 moves
// the entries of each MRG-1 patient to the PID-3 patient before it.
//
// An entry's name comes from the order key (see entryNamesFor), so the
// same order always finds the same entry. Every entry written is
// completed, checked and encoded as `taskfind-worklist add` does it; its
// text is converted into the entry's character set, and a value that set
// cannot hold refuses the message. A whole message is one store
// transaction: it changes everything it says or nothing.
//
// Threads: the processor is immutable after construction and apply() may
// run on several threads at once (each call keeps its own state; the
// store serialises the writes).
#pragma once

#include <string>
#include <vector>

#include "hl7_tool/hl7_mapping.h"
#include "hl7_tool/hl7_message.h"
#include "worklist/worklist_entry.h"

class WorklistStore;

// One worklist entry a message changed, for the audit trail: C created,
// U updated (its step status too), D removed; with what it names.
struct Hl7EntryChange {
    char action = 'C';
    std::string name;
    EntryIdentity identity;
};

// The answer to a message: MSA-1, and for AE and AR the HL7 error code
// (table 0357), where and why.
struct Hl7Outcome {
    std::string code = "AA";  // AA, AE or AR
    int error = 0;            // 0 with AA
    Hl7Location location;
    std::string text;
    // What was done, for the log: "created CT_1.wl", "removed ...".
    std::vector<std::string> actions;
    // The entries written or removed, when accepted.
    std::vector<Hl7EntryChange> changes;

    bool accepted() const { return code == "AA"; }
};

enum class MissingStart : uint8_t { Refuse, Now };

struct Hl7ProcessorSettings {
    std::string worklist;      // the AE title entries go to
    std::string entryCharset;  // a DICOM term; used when entryCharsetGiven
    bool entryCharsetGiven = false;
    MissingStart missingStart = MissingStart::Refuse;
};

class Hl7Processor {
public:
    Hl7Processor(WorklistStore& store, Hl7Mapping mapping, Hl7ProcessorSettings settings);

    // Checks MSH and applies the message in one transaction.
    Hl7Outcome apply(const Hl7Message& message) const;
    // The same for several messages in one transaction (a group commit):
    // each outcome is the one the message would have had alone, applied
    // after the ones before it; a refused message changes nothing.
    std::vector<Hl7Outcome> applyAll(const std::vector<const Hl7Message*>& messages) const;

    const Hl7ProcessorSettings& settings() const { return settings_; }

private:
    WorklistStore& store_;
    Hl7Mapping mapping_;
    Hl7ProcessorSettings settings_;
};

// The entry name for an order key text (and the IPC's step, when there
// is one, after "+"): "hl7-" and the text with every byte other than a
// letter, a digit, "-" or "." written as "_" and two hex digits, so
// different keys (and steps) never share a name; a long key is named by a
// hash of it.
std::string hl7EntryName(const std::string& key, const std::string& step);
// A step's entry name as it was made before "+": with "_" before the
// step, which an escape of another key could also read as
// ("hl7-PPL7_2001.wl" is the step 2001 of "PL7" and the order "PL7 01").
// Still looked up, for the entries so named, when the entry holds the key.
std::string hl7LegacyStepName(const std::string& key, const std::string& step);
