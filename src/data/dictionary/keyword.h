// Attribute keywords: the names people type for tags (`PatientName`,
// `ScheduledProcedureStepSequence`).
//
// Two kinds of name resolve: the standard keyword of every ordinary entry
// (a generated constant table, keyword_table.cpp) and the name of an entry
// in the process dictionary (the dictionary's names follow the attribute's
// text, so `PatientsName` as well as `PatientName` names (0010,0010), and
// entries loaded from dictionary files are found by their names too).
//
// Threads: the table is constant; the dictionary is read under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/dictionary/tag.h"

struct DcmKeywordEntry {
    const char* keyword;
    uint16_t group;
    uint16_t element;
};

// Generated: sorted by keyword, and the same rows' indexes in tag order.
extern const DcmKeywordEntry dcmKeywordTable[];
extern const size_t dcmKeywordTableCount;
extern const uint16_t dcmKeywordTagOrder[];

// The tag a keyword or dictionary name stands for; false when neither
// knows it. Case matters, as in the standard.
bool lookupKeyword(std::string_view keyword, DcmTagId& tag);

// The standard keyword of a tag, else the dictionary's name of an ordinary
// entry, else null. The text lives as long as the process.
const char* keywordOf(DcmTagId tag);
