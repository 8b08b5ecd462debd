#include "hl7_tool/hl7_order.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "data/dictionary/tag_keys.h"
#include "data/file/file_format.h"
#include "data/tree/sequence.h"
#include "data/values/value_rules.h"
#include "foundation/condition_codes.h"
#include "foundation/text.h"
#include "hl7_tool/hl7_charset.h"
#include "worklist/worklist_entry.h"
#include "worklist/worklist_keys.h"
#include "worklist/worklist_store.h"

namespace {

constexpr size_t kMaxNameKeyBytes = 96;

// An error that refuses the message: it ends the transaction unwritten.
struct Refusal {
    std::string code;
    int error;
    Hl7Location location;
    std::string text;
};

Hl7Location locationOf(const Hl7Message& message, size_t segment, size_t field, size_t component = 0) {
    Hl7Location location;
    location.segment = std::string(message.segmentId(segment));
    location.sequence = segment < message.segmentCount() ? message.occurrence(segment) : 1;
    location.field = field;
    location.component = component;
    return location;
}

Hl7Location namedLocation(const std::string& segment, size_t field, size_t component = 0) {
    Hl7Location location;
    location.segment = segment;
    location.field = field;
    location.component = component;
    return location;
}

// One row's value for one entry, in the message's character set (or in
// UTF-8 when it came from a value table).
struct RowValue {
    enum State { Absent, Null, Value } state = Absent;
    std::string text;
    bool utf8 = false;
    Hl7Location where;
};

// The segments an order's entry reads: the message's own (MSH, PID, PV1,
// MRG: the first of each before the order), the order's (ORC up to the
// next ORC) and its IPC.
struct Scope {
    const Hl7Message* message = nullptr;
    size_t orderBegin = 0;
    size_t orderEnd = 0;  // 0 when there is no order (ADT)
    size_t ipc = SIZE_MAX;
    size_t patient = SIZE_MAX;  // the PID in use (A40 has several)

    size_t segmentFor(const std::string& id) const {
        const size_t none = message->segmentCount();
        if (id == "IPC") return ipc == SIZE_MAX ? none : ipc;
        if (id == "PID" && patient != SIZE_MAX) return patient;
        if (orderEnd > orderBegin) {
            for (size_t n = orderBegin; n < orderEnd; ++n) {
                if (message->segmentId(n) == id) return n;
            }
        }
        const size_t first = message->findSegment(id);
        // Segments of another order are not this one's.
        if (first < none && orderEnd > orderBegin && message->findSegment("ORC") < first) return none;
        return first;
    }
};

// A person name: the five parts, family first, as HL7 orders them
// (family, given, middle, suffix, prefix); DICOM puts the prefix before
// the suffix.
bool personName(const std::string_view parts[5], const Hl7Delimiters& delimiters, std::string& out,
                std::string& problem) {
    std::string pieces[5];
    for (int n = 0; n < 5; ++n) {
        if (!hl7Unescape(parts[n], delimiters, pieces[n], problem)) return false;
        pieces[n] = std::string(withoutOuterSpaces(pieces[n]));
        if (pieces[n].find_first_of("^=\\") != std::string::npos) {
            problem = "a name part holds ^, = or \\";
            return false;
        }
    }
    const std::string* order[5] = {&pieces[0], &pieces[1], &pieces[2], &pieces[4], &pieces[3]};
    out.clear();
    size_t used = 0;
    for (size_t n = 0; n < 5; ++n) {
        if (!order[n]->empty()) used = n + 1;
    }
    for (size_t n = 0; n < used; ++n) {
        if (n > 0) out += '^';
        out += *order[n];
    }
    return true;
}

bool allDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The value of one place, converted; false with a refusal on bad data.
bool placeValue(const Scope& scope, const Hl7Place& place, const Hl7Mapping& mapping, RowValue& value,
                std::optional<Refusal>& refusal) {
    const Hl7Message& message = *scope.message;
    const Hl7Delimiters& d = message.delimiters();
    const size_t segment = scope.segmentFor(place.segment);
    value = RowValue{};
    value.where = locationOf(message, segment, place.field, place.component);
    if (segment >= message.segmentCount()) return true;
    const std::string_view field = message.fieldText(segment, place.field);
    if (field.empty()) return true;
    if (isHl7Null(field)) {
        value.state = RowValue::Null;
        return true;
    }
    auto bad = [&](const std::string& why) {
        refusal = Refusal{"AE", 102, value.where, place.text() + ": " + why};
        return false;
    };
    std::string problem;
    std::string text;
    const bool nameConversion = place.conversion == Hl7Conversion::Name ||
                                place.conversion == Hl7Conversion::DoctorName ||
                                place.conversion == Hl7Conversion::StaffName;
    if (nameConversion) {
        const std::string_view raw = hl7Value(field, d, 1, place.component, place.subcomponent);
        if (isHl7Null(raw)) {
            value.state = RowValue::Null;
            return true;
        }
        std::string_view parts[5];
        for (size_t n = 0; n < 5; ++n) {
            if (place.conversion == Hl7Conversion::StaffName) {
                parts[n] = hl7Piece(raw, d.subcomponent, n + 2);
                continue;
            }
            parts[n] = hl7Piece(raw, d.component, place.conversion == Hl7Conversion::Name ? n + 1 : n + 2);
            // In v2.5 the family name is FN: surname & own prefix & ...
            if (n == 0) parts[n] = hl7Piece(parts[n], d.subcomponent, 1);
        }
        if (!personName(parts, d, text, problem)) return bad(problem);
    } else {
        const std::string_view raw = hl7Value(field, d, 1, place.component == 0 ? 1 : place.component,
                                              place.subcomponent);
        if (raw.empty()) return true;
        if (isHl7Null(raw)) {
            value.state = RowValue::Null;
            return true;
        }
        if (!hl7Unescape(raw, d, text, problem)) return bad(problem);
        text = std::string(withoutOuterSpaces(text));
        if (place.conversion == Hl7Conversion::Date || place.conversion == Hl7Conversion::Time) {
            const std::string_view ts(text);
            const size_t zone = ts.find_first_of("+-");
            const std::string_view stamp = ts.substr(0, zone);
            const std::string_view digits = stamp.substr(0, stamp.find('.'));
            if (digits.size() < 8 || !allDigits(digits)) return bad("\"" + text + "\" is no date and time (YYYYMMDD[HHMM[SS]])");
            if (place.conversion == Hl7Conversion::Date) {
                text = std::string(digits.substr(0, 8));
            } else {
                if (digits.size() < 12) return true;  // a date alone: no time
                if (digits.size() != 12 && digits.size() != 14) return bad("\"" + text + "\" has a time of neither HHMM nor HHMMSS");
                text = std::string(stamp.substr(8));
            }
        }
    }
    if (text.empty()) return true;
    if (!place.table.empty()) {
        const auto table = mapping.tables.find(place.table);
        if (table == mapping.tables.end()) return true;
        auto row = table->second.find(text);
        if (row == table->second.end()) row = table->second.find("*");
        if (row == table->second.end()) return true;
        text = row->second;
        value.utf8 = true;
        if (text.empty()) return true;
    }
    value.state = RowValue::Value;
    value.text = std::move(text);
    return true;
}

bool rowValue(const Scope& scope, const Hl7MappingRow& row, const Hl7Mapping& mapping, RowValue& value,
              std::optional<Refusal>& refusal) {
    value = RowValue{};
    for (const Hl7Place& place : row.places) {
        if (!placeValue(scope, place, mapping, value, refusal)) return false;
        if (value.state != RowValue::Absent) return true;
    }
    return true;
}

// The entry's character set and the converters into it.
struct EntryText {
    std::string term;
    std::unique_ptr<Hl7TextConverter> fromMessage;
    std::unique_ptr<Hl7TextConverter> fromUtf8;

    bool make(const std::string& entryTerm, const char* messageIconv) {
        term = entryTerm;
        const char* target = iconvNameOfDicomTerm(entryTerm);
        if (target == nullptr) return false;
        fromMessage = std::make_unique<Hl7TextConverter>(target, messageIconv);
        fromUtf8 = std::make_unique<Hl7TextConverter>(target, "UTF-8");
        return fromMessage->usable() && fromUtf8->usable();
    }
};

struct Context {
    const Hl7Message& message;
    const Hl7Mapping& mapping;
    const Hl7ProcessorSettings& settings;
    WorklistStoreTransaction& transaction;
    Hl7CharacterSet messageSet;
    std::optional<Refusal> refusal;
    std::vector<std::string> actions;
    std::vector<Hl7EntryChange> changes;

    bool refuse(std::string code, int error, Hl7Location where, std::string text) {
        refusal = Refusal{std::move(code), error, std::move(where), std::move(text)};
        return false;
    }
};

Condition aborted() { return storeCondition(StoreCode::Invalid, "the message was refused"); }

DcmSequenceOfItems* stepsOf(DcmDataset& dataset) {
    for (uint32_t n = 0; n < dataset.childCount(); ++n) {
        DcmElement* element = dataset.child(n);
        if (element != nullptr && element->tag().key() == DCM_ScheduledProcedureStepSequence &&
            element->ident() == EVR_SQ)
            return static_cast<DcmSequenceOfItems*>(element);
    }
    return nullptr;
}

bool putKeyValue(const DcmKey& key, const std::string& value, DcmDataset& dataset, std::string& problem) {
    DcmKey withValue = key;
    withValue.hasValue = true;
    withValue.value = value;
    const Condition applied = applyKey(dataset, withValue);
    if (applied.good()) return true;
    problem = applied.text();
    return false;
}

// The same with the key as text, a bare step attribute meaning the first
// step's.
bool putNamed(const std::string& keyText, const std::string& value, DcmDataset& dataset, std::string& problem) {
    DcmKey key;
    const Condition parsed = parseKey(keyText, key, &kScheduledStepShorthand);
    if (parsed.bad()) {
        problem = parsed.text();
        return false;
    }
    return putKeyValue(key, value, dataset, problem);
}

// Writes the rows' values of one entry into its dataset: a value sets, a
// null clears, an absent field keeps what is there. `only` limits it to
// the demographic rows (ADT).
// `steps` (the IPC segments of an order whose procedures are steps of one
// entry) gives each step row one value per step item, read from its IPC.
bool applyRows(Context& context, const Scope& scope, EntryText& text, DcmDataset& dataset, bool demographicsOnly,
               bool creating, const std::vector<size_t>& steps = {}) {
    ValueRuleOptions options;
    options.utf8 = text.term == "ISO_IR 192";
    options.singleValued = true;
    auto applyOne = [&](const Hl7MappingRow& row, const Scope& from, const DcmKey& key) {
        RowValue value;
        if (!rowValue(from, row, context.mapping, value, context.refusal)) return false;
        if (value.state == RowValue::Absent) return true;
        // A study keeps its UID: a `""` for it would orphan the images.
        if (value.state == RowValue::Null && key.path.back().tag.key() == DCM_StudyInstanceUID) return true;
        std::string converted;
        if (value.state == RowValue::Value) {
            Hl7TextConverter& converter = value.utf8 ? *text.fromUtf8 : *text.fromMessage;
            if (!converter.convert(value.text, converted))
                return context.refuse("AE", 102, value.where,
                                      row.attribute + ": the value cannot be written in the entry's character set " +
                                          (text.term.empty() ? std::string("(ASCII)") : text.term));
            const std::string reason = valueRuleViolation(key.path.back().tag.evr(), converted, options);
            if (!reason.empty()) return context.refuse("AE", 102, value.where, row.attribute + ": value " + reason);
        }
        if (value.state == RowValue::Null && creating) return true;
        std::string problem;
        if (!putKeyValue(key, converted, dataset, problem))
            return context.refuse("AE", 207, value.where, row.attribute + ": " + problem);
        return true;
    };
    for (const Hl7MappingRow& row : context.mapping.rows) {
        if (demographicsOnly && !row.demographic) continue;
        const bool stepRow = row.key.path.size() > 1 && row.key.path[0].tag.key() == DCM_ScheduledProcedureStepSequence;
        if (!stepRow || steps.size() < 2) {
            if (!applyOne(row, scope, row.key)) return false;
            continue;
        }
        for (size_t item = 0; item < steps.size(); ++item) {
            Scope step = scope;
            step.ipc = steps[item];
            DcmKey key = row.key;
            key.path[0].item = int32_t(item);
            if (!applyOne(row, step, key)) return false;
        }
    }
    return true;
}

std::string nowText(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &local);
    return buffer;
}

// Completes, checks and writes one entry.
// What an entry names, as its change is reported.
Hl7EntryChange changeOf(char action, const std::string& name, DcmDataset& dataset) {
    Hl7EntryChange change;
    change.action = action;
    change.name = name;
    change.identity = entryIdentityOf(dataset);
    return change;
}

// action: C for a new entry, U for one written again.
bool storeEntry(Context& context, char action, const std::string& name, DcmFileFormat& file,
                const Hl7Location& where) {
    DcmDataset& dataset = *file.dataset();
    (void)completeEntry(dataset);
    std::string problem;
    if (!checkEntry(dataset, problem)) return context.refuse("AE", 207, where, problem);
    std::vector<uint8_t> bytes;
    if (!encodeEntry(file, bytes, problem)) return context.refuse("AR", 207, where, problem);
    const Condition put = context.transaction.putEntry(name, std::move(bytes), true);
    if (put.bad()) return context.refuse("AR", 207, where, put.text());
    context.changes.push_back(changeOf(action, name, dataset));
    return true;
}

bool readStored(Context& context, const std::string& name, DcmFileFormat& file, const Hl7Location& where) {
    std::vector<uint8_t> bytes;
    const Condition read = context.transaction.readEntry(name, bytes);
    if (read.bad()) return context.refuse("AR", 207, where, read.text());
    const Condition loaded = file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength);
    if (loaded.bad()) return context.refuse("AR", 207, where, std::string("cannot read the stored entry: ") + loaded.text());
    return true;
}

// The character set of an entry: an existing entry keeps its own (an entry
// of ASCII alone takes the one a new entry would get), a new one gets
// --entry-charset or the message's.
bool entryTextFor(Context& context, DcmDataset* existing, EntryText& text) {
    const std::string fresh =
        context.settings.entryCharsetGiven ? context.settings.entryCharset : std::string(context.messageSet.dicomTerm);
    std::string term = existing != nullptr ? childText(*existing, DCM_SpecificCharacterSet) : fresh;
    if (existing != nullptr && term.empty() && !fresh.empty() && !entryHoldsNonAscii(*existing)) {
        std::string problem;
        term = fresh;
        if (!putNamed("SpecificCharacterSet", term, *existing, problem))
            return context.refuse("AR", 207, namedLocation("MSH", 18), problem);
    }
    if (!text.make(term, context.messageSet.iconvName))
        return context.refuse("AR", 207, namedLocation("MSH", 18),
                              "no conversion from " + std::string(context.messageSet.hl7Name) + " to \"" + term + "\"");
    return true;
}

std::string orderStatusFor(std::string_view orc5) {
    static const std::pair<std::string_view, const char*> kStatuses[] = {
        {"SC", "SCHEDULED"}, {"IP", "STARTED"}, {"A", "STARTED"}, {"CM", "COMPLETED"}, {"DC", "DISCONTINUED"},
        {"CA", "CA"},
    };
    for (const auto& [code, status] : kStatuses) {
        if (orc5 == code) return status;
    }
    return "";
}

// The unescaped text of a place in the scope; empty when absent.
std::string plainValue(Context& context, const Scope& scope, const char* placeText) {
    Hl7Place place;
    (void)parseHl7Place(placeText, place);
    RowValue value;
    std::optional<Refusal> ignored;
    if (!placeValue(scope, place, context.mapping, value, ignored) || value.state != RowValue::Value) return "";
    return value.text;
}

// One entry of an order: its scope, the names it may be stored under
// (the first for a new one) and where its key was read.
struct OrderEntry {
    Scope scope;
    std::vector<std::string> names;
    // For each name: the attribute that holds its key in an entry and the
    // key's value (the placer, filler or accession number).
    std::vector<std::pair<DcmTagId, std::string>> keys;
    size_t legacyNames = 0;  // at the end of names: steps' names of before "+"
    Hl7Location keyWhere;
    std::vector<size_t> steps;  // the IPCs that are its steps (procedures as steps)
};

// Adds the name of a key (and its step) with the attribute that holds the
// key in an entry; a step's name of before "+" (hl7LegacyStepName) comes
// after every current name, so that an entry made before is still found.
void addOrderEntryName(OrderEntry& entry, const std::string& key, const std::string& step, DcmTagId attribute,
                       const std::string& value) {
    const size_t current = entry.names.size() - entry.legacyNames;
    entry.names.insert(entry.names.begin() + long(current), hl7EntryName(key, step));
    entry.keys.insert(entry.keys.begin() + long(current), {attribute, value});
    if (step.empty()) return;
    entry.names.push_back(hl7LegacyStepName(key, step));
    entry.keys.emplace_back(attribute, value);
    ++entry.legacyNames;
}

bool orderEntryNames(Context& context, OrderEntry& entry) {
    const Scope& scope = entry.scope;
    std::string step;
    if (scope.ipc != SIZE_MAX && entry.steps.empty()) {
        step = plainValue(context, scope, "IPC-4.1");
        if (step.empty()) step = std::to_string(context.message.occurrence(scope.ipc));
    }
    if (context.mapping.key == Hl7OrderKey::AccessionNumber) {
        const Hl7MappingRow* row = context.mapping.rowFor("AccessionNumber");
        RowValue value;
        if (row != nullptr && !rowValue(scope, *row, context.mapping, value, context.refusal)) return false;
        if (row == nullptr || value.state != RowValue::Value)
            return context.refuse("AE", 101, row != nullptr && !row->places.empty() ? value.where : namedLocation("OBR", 18),
                                  "the order has no accession number, its key");
        addOrderEntryName(entry, "A" + value.text, step, DCM_AccessionNumber, value.text);
        return true;
    }
    const std::string placer = !plainValue(context, scope, "ORC-2.1").empty() ? plainValue(context, scope, "ORC-2.1")
                                                                               : plainValue(context, scope, "OBR-2.1");
    const std::string filler = !plainValue(context, scope, "ORC-3.1").empty() ? plainValue(context, scope, "ORC-3.1")
                                                                               : plainValue(context, scope, "OBR-3.1");
    if (!placer.empty()) addOrderEntryName(entry, "P" + placer, step, DCM_PlacerOrderNumberImagingServiceRequest, placer);
    if (!filler.empty()) addOrderEntryName(entry, "F" + filler, step, DCM_FillerOrderNumberImagingServiceRequest, filler);
    if (entry.names.empty())
        return context.refuse("AE", 101, locationOf(context.message, scope.orderBegin, 2),
                              "the order has neither a placer nor a filler order number, its key");
    return true;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether the stored entry `name` holds the key (its attribute has the
// key's value). An entry that names no such value is taken as the name
// says when `unknownIsOwn`; one that cannot be read is no one's.
bool holdsKey(Context& context, const std::string& name, const std::pair<DcmTagId, std::string>& key,
              bool unknownIsOwn) {
    std::vector<uint8_t> bytes;
    DcmFileFormat file;
    if (context.transaction.readEntry(name, bytes).bad() ||
        file.loadBytes(bytes.data(), bytes.size(), GroupLengthMode::WithoutGroupLength).bad() ||
        file.dataset() == nullptr)
        return false;
    const std::string held = childText(*file.dataset(), key.first);
    if (held.empty()) return unknownIsOwn;
    return held == key.second;
}

// Whether `stored`, a name that begins with `stem` (an order's name
// without a step, its ".wl" replaced by "_"), is an entry of that order's
// steps named before "+". After the stem comes the step, unless the "_" began an escape
// ("_" and two hex digits) or the hash of a long name ("_h"): then the
// name may be another order's (the order "PL7/2" beside the steps of
// "PL7"), and only the entry itself tells, by the key it holds.
bool isStepEntryOf(Context& context, const std::string& stored, const std::string& stem,
                   const std::pair<DcmTagId, std::string>& key) {
    const std::string rest = stored.substr(stem.size(), stored.size() - stem.size() - 3);
    const bool escape = rest.size() >= 2 && isLowerHex(rest[0]) && isLowerHex(rest[1]);
    // A hashed name ends with "_h" and 16 hex digits (hl7EntryName).
    const std::string_view end = std::string_view(stored).substr(stored.size() - std::min(stored.size(), size_t(21)));
    const bool hashed = end.size() == 21 && end.compare(0, 2, "_h") == 0 &&
                        std::all_of(end.begin() + 2, end.end() - 3, isLowerHex);
    if (!escape && !hashed) return true;
    return holdsKey(context, stored, key, false);
}

// Whether the name may also be another key's (an escape in it could be
// where a step of before "+" began: "hl7-PPL7_2001.wl" is the order
// "PL7 01" and the step 2001 of "PL7").
bool mayBeAnothers(const std::string& name) {
    for (size_t n = 0; n + 2 < name.size(); ++n)
        if (name[n] == '_' && isLowerHex(name[n + 1]) && isLowerHex(name[n + 2])) return true;
    return false;
}

bool applyOrderEntry(Context& context, const std::string& control, OrderEntry& entry) {
    const Scope& scope = entry.scope;
    std::string existingName;
    bool firstTaken = false;  // the name of a new entry holds another order's
    for (size_t n = 0; n < entry.names.size(); ++n) {
        const std::string& name = entry.names[n];
        if (!context.transaction.hasEntry(name)) continue;
        if (n < entry.keys.size() && mayBeAnothers(name) && !holdsKey(context, name, entry.keys[n], true)) {
            firstTaken = firstTaken || n == 0;
            continue;
        }
        existingName = name;
        break;
    }
    const Hl7Location orc1 = locationOf(context.message, scope.orderBegin, 1);
    // A cancel or status without IPC segments reaches every entry made
    // from the order's IPCs.
    if (existingName.empty() && scope.ipc == SIZE_MAX && control != "NW" && control != "XO") {
        std::vector<std::string> all;
        const Condition listed = context.transaction.listEntries(all);
        if (listed.bad()) return context.refuse("AR", 207, orc1, listed.text());
        std::vector<std::string> parts;
        for (size_t n = 0; n < entry.names.size() && n < entry.keys.size(); ++n) {
            const std::string base = entry.names[n].substr(0, entry.names[n].size() - 3);
            // After "+" only the order's own steps; after "_" steps named
            // before "+", or another order.
            const std::string stem = base + "+";
            const std::string legacyStem = base + "_";
            for (const std::string& stored : all) {
                if (stored.size() <= stem.size() + 3 || std::find(parts.begin(), parts.end(), stored) != parts.end())
                    continue;
                if (stored.compare(0, stem.size(), stem) == 0 ||
                    (stored.compare(0, legacyStem.size(), legacyStem) == 0 &&
                     isStepEntryOf(context, stored, legacyStem, entry.keys[n])))
                    parts.push_back(stored);
            }
        }
        if (!parts.empty()) {
            for (const std::string& part : parts) {
                OrderEntry one = entry;
                one.names = {part};
                one.keys.clear();
                if (!applyOrderEntry(context, control, one)) return false;
            }
            return true;
        }
    }
    if (control == "CA" || control == "OC") {
        if (existingName.empty()) {
            context.actions.push_back("no entry " + entry.names.front() + " to remove");
            return true;
        }
        // What the entry named, for its change; an entry that cannot be
        // read is removed all the same and reported by its name alone.
        Hl7EntryChange change;
        change.action = 'D';
        change.name = existingName;
        std::vector<uint8_t> bytes;
        DcmFileFormat stored;
        if (context.transaction.readEntry(existingName, bytes).good() &&
            stored.loadBytes(bytes.data(), bytes.size()).good())
            change = changeOf('D', existingName, *stored.dataset());
        const Condition removed = context.transaction.removeEntry(existingName);
        if (removed.bad()) return context.refuse("AR", 207, orc1, removed.text());
        context.actions.push_back("removed " + existingName);
        context.changes.push_back(std::move(change));
        return true;
    }
    std::string status;
    if (control == "DC" || control == "OD") status = "DISCONTINUED";
    if (control == "SC") {
        const Hl7Location orc5 = locationOf(context.message, scope.orderBegin, 5);
        const std::string code = plainValue(context, scope, "ORC-5.1");
        if (code.empty()) return context.refuse("AE", 101, orc5, "SC needs the order status ORC-5");
        status = orderStatusFor(code);
        if (status.empty()) return context.refuse("AE", 103, orc5, "order status " + code.substr(0, 8) + " is not handled");
        if (status == "CA") return applyOrderEntry(context, "CA", entry);
    }
    if (!status.empty()) {
        if (existingName.empty()) {
            context.actions.push_back("no entry " + entry.names.front() + " for status " + status);
            return true;
        }
        DcmFileFormat file;
        if (!readStored(context, existingName, file, orc1)) return false;
        std::string problem;
        if (!setStepStatus(*file.dataset(), status, problem)) return context.refuse("AR", 207, orc1, problem);
        if (!storeEntry(context, 'U', existingName, file, orc1)) return false;
        context.actions.push_back(status + " " + existingName);
        return true;
    }

    // NW and XO: create, or update what the message carries.
    DcmFileFormat file;
    const bool creating = existingName.empty();
    if (creating && firstTaken)
        return context.refuse("AR", 207, orc1, "entry " + entry.names.front() + " is another order's");
    if (!creating && !readStored(context, existingName, file, orc1)) return false;
    DcmDataset& dataset = *file.dataset();
    EntryText text;
    if (!entryTextFor(context, creating ? nullptr : &dataset, text)) return false;
    // The step items first, in order: a key may not leave a gap.
    DcmSequenceOfItems* existingSteps = stepsOf(dataset);
    std::string problem;
    for (size_t item = existingSteps != nullptr ? existingSteps->itemCount() : 0; item < entry.steps.size(); ++item) {
        if (!putNamed("ScheduledProcedureStepSequence[" + std::to_string(item) + "].ScheduledProcedureStepStatus",
                      "SCHEDULED", dataset, problem))
            return context.refuse("AR", 207, orc1, problem);
    }
    if (!applyRows(context, scope, text, dataset, false, creating, entry.steps)) return false;
    if (creating) {
        if (childText(dataset, DCM_PatientID).empty())
            return context.refuse("AE", 101, namedLocation("PID", 3, 1), "the order names no patient (PID-3)");
        if (!text.term.empty() && !putNamed("SpecificCharacterSet", text.term, dataset, problem))
            return context.refuse("AR", 207, orc1, problem);
        if (!setStepStatus(dataset, "SCHEDULED", problem)) return context.refuse("AR", 207, orc1, problem);
    }
    DcmSequenceOfItems* steps = stepsOf(dataset);
    DcmItem* step = steps != nullptr && steps->itemCount() > 0 ? steps->itemAt(0) : nullptr;
    if (step == nullptr || childText(*step, DCM_ScheduledProcedureStepStartDate).empty()) {
        if (context.settings.missingStart == MissingStart::Refuse)
            return context.refuse("AE", 101, scope.segmentFor("TQ1") < context.message.segmentCount()
                                                 ? namedLocation("TQ1", 7)
                                                 : namedLocation("OBR", 27, 4),
                                  "the order has no scheduled start date and time");
        if (!putNamed("ScheduledProcedureStepStartDate", nowText("%Y%m%d"), dataset, problem) ||
            !putNamed("ScheduledProcedureStepStartTime", nowText("%H%M%S"), dataset, problem))
            return context.refuse("AR", 207, orc1, "cannot set the start: " + problem);
    }
    const std::string name = creating ? entry.names.front() : existingName;
    if (!storeEntry(context, creating ? 'C' : 'U', name, file, orc1)) return false;
    context.actions.push_back((creating ? "created " : "updated ") + name);
    return true;
}

bool applyOrders(Context& context) {
    const Hl7Message& message = context.message;
    const size_t count = message.segmentCount();
    size_t orc = message.findSegment("ORC");
    if (orc == count) return context.refuse("AE", 101, namedLocation("ORC", 1), "the message has no ORC segment");
    std::vector<OrderEntry> entries;
    std::vector<std::string> controls;
    while (orc < count) {
        const size_t next = message.findSegment("ORC", orc + 1);
        Scope scope;
        scope.message = &message;
        scope.orderBegin = orc;
        scope.orderEnd = next;
        const Hl7Location orc1 = locationOf(message, orc, 1);
        std::string control = std::string(hl7Value(message.fieldText(orc, 1), message.delimiters(), 1, 1));
        if (control.empty()) return context.refuse("AE", 101, orc1, "ORC-1 (order control) is empty");
        static const char* const kControls[] = {"NW", "XO", "CA", "OC", "DC", "OD", "SC"};
        bool known = false;
        for (const char* handled : kControls) known = known || control == handled;
        if (!known) return context.refuse("AE", 103, orc1, "order control " + control.substr(0, 8) + " is not handled");
        std::vector<size_t> ipcs;
        for (size_t n = orc; n < next; ++n) {
            if (message.segmentId(n) == "IPC") ipcs.push_back(n);
        }
        if (ipcs.empty()) ipcs.push_back(SIZE_MAX);
        if (context.mapping.procedures == Hl7Procedures::Steps && ipcs.size() > 1) {
            // One entry for the order, a step per IPC; its top level reads
            // the first IPC.
            OrderEntry entry;
            entry.scope = scope;
            entry.scope.ipc = ipcs.front();
            entry.steps = ipcs;
            if (!orderEntryNames(context, entry)) return false;
            entries.push_back(std::move(entry));
            controls.push_back(control);
            ipcs.clear();
        }
        for (size_t ipc : ipcs) {
            OrderEntry entry;
            entry.scope = scope;
            entry.scope.ipc = ipc;
            if (!orderEntryNames(context, entry)) return false;
            entries.push_back(std::move(entry));
            controls.push_back(control);
        }
        orc = next;
    }
    for (size_t n = 0; n < entries.size(); ++n) {
        if (!applyOrderEntry(context, controls[n], entries[n])) return false;
    }
    return true;
}

// Every entry whose Patient ID is `patientId`, with `change` applied and
// written back.
template <class Change>
bool changePatientEntries(Context& context, const std::string& patientId, const Hl7Location& where, Change change) {
    std::vector<std::string> names;
    const Condition listed = context.transaction.listEntries(names);
    if (listed.bad()) return context.refuse("AR", 207, where, listed.text());
    for (const std::string& name : names) {
        DcmFileFormat file;
        if (!readStored(context, name, file, where)) return false;
        if (childText(*file.dataset(), DCM_PatientID) != patientId) continue;
        if (!change(*file.dataset())) return false;
        if (!storeEntry(context, 'U', name, file, where)) return false;
        context.actions.push_back("updated " + name);
    }
    return true;
}

bool applyPatient(Context& context, const std::string& event) {
    const Hl7Message& message = context.message;
    const size_t count = message.segmentCount();
    size_t pid = message.findSegment("PID");
    if (pid == count) return context.refuse("AE", 101, namedLocation("PID", 3), "the message has no PID segment");
    while (pid < count) {
        Scope scope;
        scope.message = &message;
        scope.patient = pid;
        const Hl7Location pid3 = locationOf(message, pid, 3, 1);
        const std::string patientId = plainValue(context, scope, "PID-3.1");
        if (patientId.empty()) return context.refuse("AE", 101, pid3, "PID-3 (the patient's ID) is empty");
        std::string from = patientId;
        if (event == "A40") {
            const size_t next = message.findSegment("PID", pid + 1);
            const size_t mrg = message.findSegment("MRG", pid + 1);
            if (mrg >= next) return context.refuse("AE", 101, namedLocation("MRG", 1), "A40 needs an MRG after each PID");
            from = std::string(hl7Value(message.fieldText(mrg, 1), message.delimiters(), 1, 1));
            std::string unescaped;
            std::string problem;
            if (!hl7Unescape(from, message.delimiters(), unescaped, problem))
                return context.refuse("AE", 102, locationOf(message, mrg, 1, 1), problem);
            from = std::string(withoutOuterSpaces(unescaped));
            if (from.empty()) return context.refuse("AE", 101, locationOf(message, mrg, 1, 1), "MRG-1 (the prior ID) is empty");
        }
        const bool ok = changePatientEntries(context, from, pid3, [&](DcmDataset& dataset) {
            EntryText text;
            if (!entryTextFor(context, &dataset, text)) return false;
            return applyRows(context, scope, text, dataset, true, false);
        });
        if (!ok) return false;
        if (event != "A40") break;
        pid = message.findSegment("PID", pid + 1);
    }
    if (context.actions.empty()) context.actions.push_back("no entry of the patient");
    return true;
}

// What MSH says about a message, checked before any work: its kind, event
// and character set, or the refusal.
struct Header {
    bool order = false;
    std::string event;
    Hl7CharacterSet set;
    std::optional<Refusal> refusal;
};

Header checkHeader(const Hl7Message& message) {
    Header header;
    auto refuse = [&header](std::string code, int error, Hl7Location where, std::string text) {
        header.refusal = Refusal{std::move(code), error, std::move(where), std::move(text)};
        return header;
    };
    const Hl7Delimiters& d = message.delimiters();
    const std::string_view type = message.fieldText(0, 9);
    const std::string kind(hl7Value(type, d, 1, 1));
    header.event = std::string(hl7Value(type, d, 1, 2));
    if (message.fieldText(0, 10).empty())
        return refuse("AR", 101, namedLocation("MSH", 10), "MSH-10 (message control ID) is empty");
    if (kind.empty()) return refuse("AR", 101, namedLocation("MSH", 9, 1), "MSH-9 (message type) is empty");
    header.order = kind == "ORM" || kind == "OMI";
    if (!header.order && kind != "ADT")
        return refuse("AR", 200, namedLocation("MSH", 9, 1), "message type " + kind.substr(0, 8) + " is not handled");
    const std::string& event = header.event;
    const bool eventKnown = (kind == "ORM" && event == "O01") || (kind == "OMI" && event == "O23") ||
                            (kind == "ADT" && (event == "A08" || event == "A31" || event == "A40"));
    if (!eventKnown)
        return refuse("AR", 201, namedLocation("MSH", 9, 2),
                      "event " + event.substr(0, 8) + " of " + kind + " is not handled");
    const std::string_view charsetField = hl7Piece(message.fieldText(0, 18), d.repetition, 1);
    if (!hl7CharacterSetOf(charsetField, header.set))
        return refuse("AE", 103, namedLocation("MSH", 18),
                      "character set " + std::string(charsetField.substr(0, 20)) + " is not handled");
    return header;
}

void setRefusal(Hl7Outcome& outcome, const Refusal& refusal) {
    outcome.code = refusal.code;
    outcome.error = refusal.error;
    outcome.location = refusal.location;
    outcome.text = refusal.text;
    outcome.actions.clear();
    outcome.changes.clear();
}

}  // namespace

Hl7Processor::Hl7Processor(WorklistStore& store, Hl7Mapping mapping, Hl7ProcessorSettings settings)
    : store_(store), mapping_(std::move(mapping)), settings_(std::move(settings)) {}

Hl7Outcome Hl7Processor::apply(const Hl7Message& message) const { return applyAll({&message}).front(); }

std::vector<Hl7Outcome> Hl7Processor::applyAll(const std::vector<const Hl7Message*>& messages) const {
    std::vector<Hl7Outcome> outcomes(messages.size());
    std::vector<Header> headers(messages.size());
    std::vector<size_t> pending;
    for (size_t n = 0; n < messages.size(); ++n) {
        headers[n] = checkHeader(*messages[n]);
        if (headers[n].refusal) setRefusal(outcomes[n], *headers[n].refusal);
        else pending.push_back(n);
    }
    // One transaction for all. A message that is refused has no effect, so
    // the others are applied again without it and come out as they would
    // have alone, in the same order.
    while (!pending.empty()) {
        size_t refused = SIZE_MAX;
        std::optional<Refusal> refusal;
        std::vector<std::vector<std::string>> actions(pending.size());
        std::vector<std::vector<Hl7EntryChange>> changes(pending.size());
        const Condition done = store_.transact(settings_.worklist, [&](WorklistStoreTransaction& transaction) {
            for (size_t at = 0; at < pending.size(); ++at) {
                const size_t n = pending[at];
                Context context{*messages[n], mapping_, settings_, transaction, headers[n].set, std::nullopt, {}, {}};
                const bool ok = headers[n].order ? applyOrders(context) : applyPatient(context, headers[n].event);
                if (!ok) {
                    refused = at;
                    refusal = std::move(context.refusal);
                    return aborted();
                }
                actions[at] = std::move(context.actions);
                changes[at] = std::move(context.changes);
            }
            return EC_Normal;
        });
        if (refused != SIZE_MAX && refusal) {
            setRefusal(outcomes[pending[refused]], *refusal);
            pending.erase(pending.begin() + long(refused));
            continue;
        }
        for (size_t at = 0; at < pending.size(); ++at) {
            Hl7Outcome& outcome = outcomes[pending[at]];
            if (done.bad()) {
                setRefusal(outcome, Refusal{"AR", 207, namedLocation("MSH", 10),
                                            std::string("the store failed: ") + done.text()});
            } else {
                outcome.actions = std::move(actions[at]);
                outcome.changes = std::move(changes[at]);
            }
        }
        break;
    }
    return outcomes;
}

namespace {

std::string entryNameWith(const std::string& key, const std::string& step, char separator) {
    static const char kHex[] = "0123456789abcdef";
    auto encode = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                               c == '.';
            if (plain) {
                out += char(c);
            } else {
                out += '_';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        return out;
    };
    std::string part = encode(key);
    if (!step.empty()) part += separator + encode(step);
    if (part.size() > kMaxNameKeyBytes) {
        // FNV-1a, stable across builds and runs: the name must not change.
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : key + '\x1f' + step) hash = (hash ^ c) * 1099511628211ull;
        std::string hex;
        for (int shift = 60; shift >= 0; shift -= 4) hex += kHex[(hash >> shift) & 15];
        part = part.substr(0, 40) + "_h" + hex;
    }
    return "hl7-" + part + ".wl";
}

}  // namespace

std::string hl7EntryName(const std::string& key, const std::string& step) { return entryNameWith(key, step, '+'); }

std::string hl7LegacyStepName(const std::string& key, const std::string& step) {
    return entryNameWith(key, step, '_');
}
