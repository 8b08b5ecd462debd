// Datasets as JSON, in two spellings.
//
// The standard model: one object per dataset, keyed by the tag as eight
// upper-case hex digits, each attribute an object with its "vr" and either
// "Value" (an array), "InlineBinary" (base64, for OB, OW and UN) or
// neither (an empty value):
//     {"00100010": {"vr": "PN", "Value": [{"Alphabetic": "DOE^JOHN"}]}}
// IS and DS values are numbers (strings are accepted on reading), binary
// numbers are numbers, AT values "GGGGEEEE", PN values objects of the
// groups "Alphabetic", "Ideographic" and "Phonetic", SQ values objects
// (items), and a null in a Value array an empty value.
//
// The keyword spelling, for files people write: keys are keywords (see
// keyword.h), values plain JSON whose meaning comes from the dictionary's
// VR: a string, a number, an array of them for several values, null or ""
// for an empty value; a PN as its text ("DOE^JOHN=..."); a sequence as an
// array of objects (or one object for one item), each an item in the same
// spelling; binary values as base64 strings.
//     {"PatientName": "DOE^JOHN", "ScheduledProcedureStepSequence": [{"Modality": "MR"}]}
// Reading takes either spelling, even mixed, and an attribute in standard
// form under a keyword key. VRs this toolkit keeps under another VR are
// read as such (UC, UR as UT); other VRs it lacks are an error.
//
// Errors are Conditions of module data: invalid JSON (with line and
// column), an unknown keyword or bad tag, a value of the wrong type for
// its VR. Their text says where, e.g. "ScheduledProcedureStepSequence[0].
// Modality: ...". Nothing here throws.
//
// Threads: no shared state apart from the process dictionary, read under
// its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/condition.h"

class DcmItem;
class DcmDataset;

// The codes of the conditions below (module data, status Error).
constexpr uint16_t kDataJsonSyntaxCode = 0x0102;   // not JSON at all
constexpr uint16_t kDataJsonContentCode = 0x0103;  // JSON, but not a dataset

enum class JsonKeys { Tag, Keyword };

// The largest JSON text read (files and arguments alike).
constexpr size_t kMaxJsonTextBytes = 64u << 20;

// Reads one JSON object into `dataset`; an attribute already there is
// replaced. On failure the dataset may hold part of the object.
Condition readJsonDataset(std::string_view text, DcmItem& dataset);

// Reads a JSON object, or an array of objects, into new datasets.
Condition readJsonDatasets(std::string_view text, std::vector<std::unique_ptr<DcmDataset>>& datasets);

// Reads a whole file (at most kMaxJsonTextBytes) as readJsonDataset does.
Condition readJsonFile(const char* path, DcmItem& dataset);

// One compact JSON object on one line (no newline at the end), appended
// to `out`. Values that cannot be written as their VR's JSON type (an IS
// that is no number, say) are written as strings, so nothing is lost.
// Text that is not UTF-8 is written with U+FFFD for the bad bytes.
Condition writeJsonDataset(DcmItem& dataset, std::string& out, JsonKeys keys = JsonKeys::Tag);
