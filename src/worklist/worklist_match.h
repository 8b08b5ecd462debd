// Value matching of the worklist database: wildcard patterns, dates and
// times with their ranges. The database's matching of a file against its
// prepared query (WorklistDatabase::matchesQuery) is built on these and
// lives beside them in worklist_match.cpp.
//
// All functions work on text only and take views; a missing value is the
// empty view. Before any comparison the trailing white space (blank, tab,
// CR, LF, VT, FF) of both value and pattern is ignored; leading white space
// counts. The functions keep no state and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The text without its trailing white space.
std::string_view withoutTrailingWhitespace(std::string_view text);

// Universal when the pattern is empty; otherwise the whole value must match
// the whole pattern, "*" matching any run (also none), "?" one character,
// everything else itself (case-sensitive).
bool matchWildcard(std::string_view value, std::string_view pattern);

// YYYYMMDD, from YYYYMMDD or YYYY.MM.DD (blanks skipped); none when the text
// is not such a date.
std::optional<std::string> normaliseDate(std::string_view text);

// HHMMSS.FFFFFF padded with zeros, from HH, HHMM, HHMMSS[.F...] or the same
// with ":" separators; none when the text is not such a time.
std::optional<std::string> normaliseTime(std::string_view text);

// Single value or range ("a-b", "a-", "-b") matching on the normalised
// forms; an empty pattern matches everything, an empty or invalid value
// nothing.
bool matchDate(std::string_view value, std::string_view pattern);
bool matchTime(std::string_view value, std::string_view pattern);
