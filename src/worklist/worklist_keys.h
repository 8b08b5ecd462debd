// The attributes the worklist database supports, by level: level 0 is the
// top level of a query or worklist file, level 1 the items of the Scheduled
// Procedure Step Sequence (0040,0100). Any other level supports nothing, and
// a key of one level is not supported at the other.
//
// Matching keys take part in matching; return keys (every matching key plus
// the extra table) get their values copied into responses and are the only
// attributes a worklist file may hold. Also here: the character repertoires
// that query values of some VRs must keep to. All tables are constant data
// (worklist_key_table.cpp) and safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/tree/key_path.h"

struct WorklistKey {
    uint16_t group;
    uint16_t element;
};

bool isSupportedMatchingKey(uint16_t group, uint16_t element, int level);
bool isSupportedReturnKey(uint16_t group, uint16_t element, int level);

// The code and reference sequences among the return keys of a level: a
// response carries them whole, items and all, as the file holds them.
bool isWholeSequenceKey(uint16_t group, uint16_t element, int level);

// One of the tables, as listed in worklist_key_table.cpp.
struct WorklistKeyTable {
    const WorklistKey* first;
    size_t count;
    const WorklistKey* begin() const { return first; }
    const WorklistKey* end() const { return first + count; }
};
// The matching keys of a level, and the return keys beyond them; empty for
// any other level. For checks of the documentation against the code.
WorklistKeyTable matchingKeyTable(int level);
WorklistKeyTable extraReturnKeyTable(int level);

// The keys of the step item that some modalities put at the top level of a
// query (Modality, Scheduled Station AE Title, Scheduled Procedure Step
// Start Date and Time); --lenient-query matches them in the item.
bool isMisplacedStepKey(uint16_t group, uint16_t element);

// For keys typed by people (key_path.h): a bare attribute of the scheduled
// step item (a level 1 return key, e.g. Modality) goes into item 0 of the
// Scheduled Procedure Step Sequence. Shared by the worklist tools.
extern const DcmItemShorthand kScheduledStepShorthand;

// The characters a query value of one VR may hold, value separators
// included, and the error comment sent back when it holds another.
struct CharacterRepertoire {
    const char* vrName;        // two letters, as in the VR table
    std::string_view allowed;
    const char* errorComment;
};

// The repertoire of a VR given by its two-letter name; null for VRs that are
// not checked.
const CharacterRepertoire* characterRepertoireFor(std::string_view vrName);

// True when every character of the text is in the repertoire.
bool isWithinRepertoire(const CharacterRepertoire& repertoire, std::string_view text);
