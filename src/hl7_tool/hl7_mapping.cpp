/*
 * Builds the table that says which HL7 fields fill which worklist attributes. defaultHl7Mapping()
 * makes the built-in rows and value tables from a constant list; loadHl7Mapping() reads a JSON
 * file and applyHl7MappingJson() lays it over them. Both routes make their places with
 * parseHl7Place() and their rows with makeRow(), but rows from JSON are also checked against what
 * a worklist entry can hold. Problems come back as text, to which outer steps add the row or the
 * path.
 */
#include "hl7_tool/hl7_mapping.h"

#include <nlohmann/json.hpp>

#include "data/dictionary/tag_keys.h"
#include "foundation/platform_file.h"
#include "worklist/worklist_keys.h"

namespace {

constexpr size_t kMaxMappingBytes = 1u << 20;

struct DefaultPlace {
    const char* text;
    Hl7Conversion conversion = Hl7Conversion::Text;
    const char* table = "";
};

struct DefaultRow {
    const char* attribute;
    std::vector<DefaultPlace> places;
};

// Priorities (HL7 table 0027, TQ1-9) to the defined terms of Requested
// Procedure Priority.
const std::map<std::string, std::string> kPriorityTable = {
    {"S", "STAT"}, {"A", "HIGH"}, {"P", "HIGH"}, {"T", "HIGH"}, {"C", "MEDIUM"}, {"R", "ROUTINE"},
};
// Administrative sex (table 0001) to the terms DICOM has.
const std::map<std::string, std::string> kSexTable = {{"F", "F"}, {"M", "M"}, {"O", "O"}};

bool isPatientSegment(const std::string& segment) { return segment == "PID" || segment == "PV1"; }

// Reads up to four digits from at and leaves at behind them. Four digits give at most 9999, which
// fits uint16_t; a fifth is left unread, so "OBR-12345" fails the end check in parseHl7Place(). No
// digits, or a value of 0, is false, since HL7 counts fields from 1.
bool parseNumber(const std::string& text, size_t& at, uint16_t& value) {
    size_t digits = 0;
    uint32_t number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
        number = number * 10 + uint32_t(text[at] - '0');
        ++at;
        ++digits;
    }
    value = uint16_t(number);
    return digits > 0 && number > 0;
}

bool conversionOf(const std::string& name, Hl7Conversion& conversion) {
    static const std::pair<const char*, Hl7Conversion> kNames[] = {
        {"text", Hl7Conversion::Text}, {"name", Hl7Conversion::Name},   {"xcn", Hl7Conversion::DoctorName},
        {"cnn", Hl7Conversion::StaffName}, {"date", Hl7Conversion::Date}, {"time", Hl7Conversion::Time},
    };
    for (const auto& known : kNames) {
        if (name == known.first) {
            conversion = known.second;
            return true;
        }
    }
    return false;
}

// Turns an attribute name and its places into a row, for built-in and JSON rows alike. places is
// taken by value and moved in, so callers can hand over theirs.
bool makeRow(const std::string& attribute, std::vector<Hl7Place> places, Hl7MappingRow& row, std::string& problem) {
    const Condition parsed = parseKey(attribute, row.key, &kScheduledStepShorthand);
    if (parsed.bad()) {
        problem = parsed.text();
        return false;
    }
    if (row.key.hasValue) {
        problem = "mapping row " + attribute + ": an attribute, not KEY=VALUE";
        return false;
    }
    // The last step of the path is the attribute that gets the value; a sequence holds items, not
    // a text.
    if (row.key.path.back().tag.evr() == EVR_SQ) {
        problem = "mapping row " + attribute + ": a sequence takes no value";
        return false;
    }
    row.attribute = attribute;
    row.places = std::move(places);
    // True only when there is a place and each one is in PID or PV1. PatientID from PID-3.1 gives
    // true; AccessionNumber from IPC-1.1 and OBR-18 gives false. This first assignment keeps a row
    // without places false.
    row.demographic = !row.places.empty();
    for (const Hl7Place& place : row.places) row.demographic = row.demographic && isPatientSegment(place.segment);
    return true;
}

// Takes "PID-3.1" or {"from": "PID-5", "as": "name"}; the short form keeps the default conversion
// and table of Hl7Place.
bool placeFromJson(const nlohmann::json& value, Hl7Place& place, std::string& problem) {
    std::string from;
    if (value.is_string()) {
        from = value.get<std::string>();
    } else if (value.is_object() && value.contains("from") && value["from"].is_string()) {
        from = value["from"].get<std::string>();
    } else {
        problem = "a place is a string such as \"PID-3.1\" or an object with \"from\"";
        return false;
    }
    // Must come before the other members are read: parseHl7Place() resets the place, which would
    // wipe a conversion or table set earlier.
    if (!parseHl7Place(from, place)) {
        problem = "\"" + from.substr(0, 40) + "\" is no place of the form SEG-FIELD[.COMPONENT[.SUBCOMPONENT]]";
        return false;
    }
    if (!value.is_object()) return true;
    for (const auto& item : value.items()) {
        if (item.key() == "from") continue;
        if (!item.value().is_string()) {
            problem = "\"" + item.key() + "\" of " + from + " is not a string";
            return false;
        }
        const std::string text = item.value().get<std::string>();
        if (item.key() == "as") {
            if (!conversionOf(text, place.conversion)) {
                problem = "\"as\" of " + from + " is none of text, name, xcn, cnn, date, time";
                return false;
            }
        } else if (item.key() == "table") {
            // Whether the table exists is checked at the end of applyHl7MappingJson(), as it may
            // be defined later in the same file.
            place.table = text;
        } else {
            problem = "\"" + item.key().substr(0, 40) + "\" of " + from + " is not known (from, as, table)";
            return false;
        }
    }
    return true;
}

// Whether a worklist entry may hold the key's attribute: a return key of
// its level, or anything in the item of a code sequence kept whole.
bool entryMayHold(const DcmKey& key) {
    // Two shapes pass: an attribute at its own level, or one directly inside an item of a
    // sequence. RequestedProcedureCodeSequence[0].CodeValue has two steps and first = 0, so 2 == 0
    // + 2 and the sequence is tested at level 0.
    // ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0].CodeValue has three and
    // first = 1, so 3 == 1 + 2 and the protocol sequence is tested at level 1. Deeper paths are
    // refused.
    const std::vector<DcmKeyStep>& path = key.path;
    auto tagOf = [&path](size_t n) { return path[n].tag.key(); };
    // More than one step is needed: the step sequence named alone is judged as an attribute at
    // level 0.
    const bool inSteps = path.size() > 1 && tagOf(0) == DCM_ScheduledProcedureStepSequence;
    const size_t level = inSteps ? 1 : 0;
    const size_t first = inSteps ? 1 : 0;  // the step at the key's own level
    if (path.size() == first + 1)
        return isSupportedReturnKey(tagOf(first).group(), tagOf(first).element(), int(level));
    return path.size() == first + 2 && isWholeSequenceKey(tagOf(first).group(), tagOf(first).element(), int(level));
}

}  // namespace

// The reverse of parseHl7Place(): 0 means a part was not given and is left out, so PID, 3, 4, 1
// becomes "PID-3.4.1".
std::string Hl7Place::text() const {
    std::string out = segment + "-" + std::to_string(field);
    if (component > 0) out += "." + std::to_string(component);
    if (subcomponent > 0) out += "." + std::to_string(subcomponent);
    return out;
}

// Reads "PID-3.4.1" as segment PID, field 3, component 4, subcomponent 1. On false, place may be
// partly filled.
bool parseHl7Place(const std::string& text, Hl7Place& place) {
    place = Hl7Place{};
    // The shortest form is five characters, such as "PV1-8", which also makes text[3] and text[4]
    // valid to read.
    if (text.size() < 5 || text[3] != '-') return false;
    for (size_t n = 0; n < 3; ++n) {
        const char c = text[n];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    place.segment = text.substr(0, 3);
    size_t at = 4;
    if (!parseNumber(text, at, place.field)) return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!parseNumber(text, at, place.component)) return false;
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (!parseNumber(text, at, place.subcomponent)) return false;
        }
    }
    // Anything left over makes the whole text invalid, as in "PID-3x" or a fourth number.
    return at == text.size();
}

// Compares the attribute as it was written, not the parsed key. The pointer goes into rows, so use
// it only until rows changes.
const Hl7MappingRow* Hl7Mapping::rowFor(const std::string& attribute) const {
    for (const Hl7MappingRow& row : rows) {
        if (row.attribute == attribute) return &row;
    }
    return nullptr;
}

Hl7Mapping defaultHl7Mapping() {
    using C = Hl7Conversion;
    // Places are listed in order of preference: AccessionNumber names IPC-1.1 ahead of OBR-18.
    const DefaultRow kRows[] = {
        {"PatientID", {{"PID-3.1"}}},
        {"IssuerOfPatientID", {{"PID-3.4.1"}}},
        {"PatientName", {{"PID-5", C::Name}}},
        {"PatientBirthDate", {{"PID-7.1", C::Date}}},
        {"PatientSex", {{"PID-8", C::Text, "sex"}}},
        {"ReferringPhysicianName", {{"PV1-8", C::DoctorName}}},
        {"PlacerOrderNumberImagingServiceRequest", {{"ORC-2.1"}, {"OBR-2.1"}}},
        {"FillerOrderNumberImagingServiceRequest", {{"ORC-3.1"}, {"OBR-3.1"}}},
        {"AccessionNumber", {{"IPC-1.1"}, {"OBR-18"}}},
        {"RequestedProcedureID", {{"IPC-2.1"}, {"OBR-19"}}},
        {"StudyInstanceUID", {{"IPC-3.1"}, {"ZDS-1.1"}}},
        {"RequestedProcedureDescription", {{"OBR-4.2"}}},
        {"RequestedProcedureCodeSequence[0].CodeValue", {{"OBR-4.1"}}},
        {"RequestedProcedureCodeSequence[0].CodingSchemeDesignator", {{"OBR-4.3"}}},
        {"RequestedProcedureCodeSequence[0].CodeMeaning", {{"OBR-4.2"}}},
        {"RequestedProcedurePriority",
         {{"TQ1-9.1", C::Text, "priority"}, {"ORC-7.6", C::Text, "priority"}, {"OBR-27.6", C::Text, "priority"}}},
        {"RequestingPhysician", {{"ORC-12", C::DoctorName}, {"OBR-16", C::DoctorName}}},
        {"ScheduledProcedureStepID", {{"IPC-4.1"}, {"OBR-20"}}},
        {"Modality", {{"IPC-5.1"}, {"OBR-24"}}},
        {"ScheduledProcedureStepDescription", {{"OBR-4.2"}}},
        {"ScheduledProcedureStepStartDate", {{"TQ1-7.1", C::Date}, {"ORC-7.4.1", C::Date}, {"OBR-27.4.1", C::Date}}},
        {"ScheduledProcedureStepStartTime", {{"TQ1-7.1", C::Time}, {"ORC-7.4.1", C::Time}, {"OBR-27.4.1", C::Time}}},
        {"ScheduledPerformingPhysicianName", {{"OBR-34.1", C::StaffName}}},
        {"ScheduledStationName", {{"IPC-7.1"}}},
        {"ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0].CodeValue", {{"IPC-6.1"}}},
        {"ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0].CodingSchemeDesignator", {{"IPC-6.3"}}},
        {"ScheduledProcedureStepSequence[0].ScheduledProtocolCodeSequence[0].CodeMeaning", {{"IPC-6.2"}}},
        // The station named by the order, else the modality's through the
        // station table (empty until a mapping file fills it).
        {"ScheduledStationAETitle", {{"IPC-9"}, {"IPC-5.1", C::Text, "station"}, {"OBR-24", C::Text, "station"}}},
    };
    Hl7Mapping mapping;
    mapping.tables["priority"] = kPriorityTable;
    mapping.tables["sex"] = kSexTable;
    // Empty but present: the ScheduledStationAETitle row names it, and the table check in
    // applyHl7MappingJson() would refuse a mapping without it.
    mapping.tables["station"] = {};
    for (const DefaultRow& spec : kRows) {
        std::vector<Hl7Place> places;
        for (const DefaultPlace& given : spec.places) {
            Hl7Place place;
            (void)parseHl7Place(given.text, place);  // the table above is well formed
            place.conversion = given.conversion;
            place.table = given.table;
            places.push_back(place);
        }
        Hl7MappingRow row;
        std::string ignored;
        (void)makeRow(spec.attribute, std::move(places), row, ignored);
        mapping.rows.push_back(std::move(row));
    }
    return mapping;
}

// Changes mapping step by step, so after false it may hold part of the file and should be dropped.
bool applyHl7MappingJson(const std::string& text, Hl7Mapping& mapping, std::string& problem) {
    // With false as the third argument, bad JSON gives a discarded value rather than an exception.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        problem = "the mapping is not a JSON object";
        return false;
    }
    for (const auto& item : json.items()) {
        const std::string& name = item.key();
        const nlohmann::json& value = item.value();
        if (name == "key") {
            const std::string key = value.is_string() ? value.get<std::string>() : "";
            if (key == "order-number") mapping.key = Hl7OrderKey::OrderNumber;
            else if (key == "accession") mapping.key = Hl7OrderKey::AccessionNumber;
            else {
                problem = "\"key\" is \"order-number\" or \"accession\"";
                return false;
            }
        } else if (name == "procedures") {
            const std::string what = value.is_string() ? value.get<std::string>() : "";
            if (what == "entries") mapping.procedures = Hl7Procedures::Entries;
            else if (what == "steps") mapping.procedures = Hl7Procedures::Steps;
            else {
                problem = "\"procedures\" is \"entries\" or \"steps\"";
                return false;
            }
        } else if (name == "tables") {
            if (!value.is_object()) {
                problem = "\"tables\" is an object of tables";
                return false;
            }
            for (const auto& table : value.items()) {
                if (!table.value().is_object()) {
                    problem = "table " + table.key() + " is an object of values";
                    return false;
                }
                std::map<std::string, std::string>& rows = mapping.tables[table.key()];
                // A table in the file replaces the one of that name whole: a "sex" table with only
                // "F" no longer has "M" or "O".
                rows.clear();
                for (const auto& entry : table.value().items()) {
                    if (!entry.value().is_string()) {
                        problem = "table " + table.key() + ": the value of \"" + entry.key() + "\" is not a string";
                        return false;
                    }
                    rows[entry.key()] = entry.value().get<std::string>();
                }
            }
        } else if (name == "rows") {
            if (!value.is_object()) {
                problem = "\"rows\" is an object of attribute: places";
                return false;
            }
            for (const auto& row : value.items()) {
                const std::string& attribute = row.key();
                auto existing = mapping.rows.begin();
                while (existing != mapping.rows.end() && existing->attribute != attribute) ++existing;
                // null removes a row, such as a built-in one; for an attribute without a row it
                // does nothing.
                if (row.value().is_null()) {
                    if (existing != mapping.rows.end()) mapping.rows.erase(existing);
                    continue;
                }
                // A single place is wrapped as a list of one, so "PID-3.1" and ["PID-3.1"] give
                // the same row. An empty list makes a row without places.
                const nlohmann::json list = row.value().is_array() ? row.value() : nlohmann::json::array({row.value()});
                std::vector<Hl7Place> places;
                for (const nlohmann::json& one : list) {
                    Hl7Place place;
                    if (!placeFromJson(one, place, problem)) {
                        problem = "mapping row " + attribute + ": " + problem;
                        return false;
                    }
                    places.push_back(std::move(place));
                }
                // Built apart and moved in after the checks, so a refused row does not touch the
                // existing one.
                Hl7MappingRow made;
                if (!makeRow(attribute, std::move(places), made, problem)) return false;
                if (!entryMayHold(made.key)) {
                    problem = "mapping row " + attribute + ": the attribute cannot be held by a worklist entry";
                    return false;
                }
                // An existing row is replaced where it stands, which keeps the order of rows; a
                // new one goes to the end.
                if (existing != mapping.rows.end()) *existing = std::move(made);
                else mapping.rows.push_back(std::move(made));
            }
        } else {
            problem = "\"" + name.substr(0, 40) + "\" is not known in a mapping (key, procedures, rows, tables)";
            return false;
        }
    }
    // Run after the loop because rows may be read before the tables they name. Built-in rows still
    // in the mapping are checked too.
    for (const Hl7MappingRow& row : mapping.rows) {
        for (const Hl7Place& place : row.places) {
            if (!place.table.empty() && mapping.tables.count(place.table) == 0) {
                problem = "mapping row " + row.attribute + ": there is no table " + place.table;
                return false;
            }
        }
    }
    return true;
}

bool loadHl7Mapping(const std::string& path, Hl7Mapping& mapping, std::string& problem) {
    std::string text;
    std::string reason;
    if (!readWholeFile(path, kMaxMappingBytes, &text, &reason)) {
        problem = "cannot read the mapping " + path + ": " + reason;
        return false;
    }
    if (!applyHl7MappingJson(text, mapping, problem)) {
        // Adds the path in front of the inner text, which may already name the row, so the message
        // leads from file to row to place.
        problem = path + ": " + problem;
        return false;
    }
    return true;
}
