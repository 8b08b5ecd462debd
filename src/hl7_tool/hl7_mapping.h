// Hl7Mapping: which HL7 field becomes which attribute of a worklist entry.
//
// A row names an attribute as a key of `taskfind-worklist -k` does
// (`PatientID`, a bare step attribute such as `Modality` for the first
// scheduled step item, or a path) and the places in the message its value
// comes from, in order: the first place the message has wins. A place is
// SEG-FIELD[.COMPONENT[.SUBCOMPONENT]] with a conversion (text, a person
// name from XPN, XCN or CNN, the date or the time of a TS) and optionally
// a value table; a value the table does not hold makes the place count as
// absent (a table's "*" value stands for every other value).
//
// The default mapping serves ORM^O01 (v2.3.1) and OMI^O23 (v2.5.1) alike,
// as their fields do not overlap (IPC exists in OMI only, ZDS in ORM only).
// `--mapping FILE` (JSON) replaces rows by attribute, adds rows, removes
// rows (a null place list), fills value tables and sets the order key:
//   {"key": "order-number" | "accession", "procedures": "entries" | "steps",
//    "rows": {"ScheduledStationAETitle": ["IPC-9", {"from": "OBR-24", "table": "station"}],
//             "AdmissionID": ["PV1-19.1"], "PatientWeight": null},
//    "tables": {"station": {"CT": "CT_SCANNER_1", "MR": "MR_3T"}}}
// A place given as a string is a text place; as an object it may say
// "as": "text" | "name" | "xcn" | "cnn" | "date" | "time" and "table".
//
// Immutable once loaded; shared by every connection's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/tree/key_path.h"

enum class Hl7Conversion : uint8_t {
    Text,
    Name,        // XPN: family ^ given ^ middle ^ suffix ^ prefix
    DoctorName,  // XCN: ID ^ family ^ given ^ middle ^ suffix ^ prefix
    StaffName,   // CNN in a component: ID & family & given & middle & suffix & prefix
    Date,        // TS -> YYYYMMDD
    Time,        // TS -> HHMM[SS[.F]]
};

struct Hl7Place {
    std::string segment;  // "PID"
    uint16_t field = 0;
    uint16_t component = 0;     // 0: the whole first repetition
    uint16_t subcomponent = 0;  // 0: the whole component
    Hl7Conversion conversion = Hl7Conversion::Text;
    std::string table;  // empty: none

    // "PID-3.1"
    std::string text() const;
};

struct Hl7MappingRow {
    std::string attribute;  // as written: "PatientID", "Modality"
    DcmKey key;             // parsed, without a value
    std::vector<Hl7Place> places;
    // True for rows read from patient segments alone (PID, PV1): the
    // demographics an ADT update carries into every entry of the patient.
    bool demographic = false;
};

enum class Hl7OrderKey : uint8_t { OrderNumber, AccessionNumber };

// What the IPC segments of one order become: an entry each, or the
// scheduled steps of one entry.
enum class Hl7Procedures : uint8_t { Entries, Steps };

struct Hl7Mapping {
    std::vector<Hl7MappingRow> rows;
    std::map<std::string, std::map<std::string, std::string>> tables;
    Hl7OrderKey key = Hl7OrderKey::OrderNumber;
    Hl7Procedures procedures = Hl7Procedures::Entries;

    const Hl7MappingRow* rowFor(const std::string& attribute) const;
};

// The default mapping (see the README's table).
Hl7Mapping defaultHl7Mapping();

// Parses "SEG-F[.C[.S]]"; false when it is not one.
bool parseHl7Place(const std::string& text, Hl7Place& place);

// Applies the JSON of a --mapping file (text) to `mapping`. False with the
// reason naming the row or table at fault.
bool applyHl7MappingJson(const std::string& text, Hl7Mapping& mapping, std::string& problem);

// Reads a --mapping file (bounded in size) onto the default mapping.
bool loadHl7Mapping(const std::string& path, Hl7Mapping& mapping, std::string& problem);
