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

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "worklist/worklist_charset.h"

// The text without its trailing white space.
std::string_view withoutTrailingWhitespace(std::string_view text);

// Universal when the pattern is empty; otherwise the whole value must match
// the whole pattern, "*" matching any run (also none), "?" one character,
// everything else itself (case-sensitive).
bool matchWildcard(std::string_view value, std::string_view pattern);
// The same over code points: "?" is one character however it is encoded.
bool matchWildcard(std::u32string_view value, std::u32string_view pattern);

// For keys that may hold several values separated by backslashes: the
// whole value or any one of them matches the pattern.
bool matchAnyValue(std::string_view value, std::string_view pattern);
bool matchAnyValue(std::u32string_view value, std::u32string_view pattern);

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

namespace worklist {

// Wildcard matching of text keys where bytes alone do not tell: the query
// and the file name different character sets (both are decoded to UTF-8
// and compared as characters), or names are to match without case. An
// unknown character set on either side, or a query without one, is
// matched byte for byte, as is everything when neither applies.
//
// Set the query's character set once per query and the file's once per
// file; converters and buffers are kept from file to file. One matcher per
// database; not thread-safe.
class TextMatcher {
public:
    void setQueryCharset(std::string_view specificCharacterSet);
    // The UTF-8 form of a query value, for match(); false when the query's
    // character set is not decoded (or the value is not valid in it).
    bool queryTextToUtf8(std::string_view text, std::string& out);
    void setFileCharset(std::string_view specificCharacterSet);

    // matchWildcard, or matchAnyValue when anyValue, of the file's value
    // against the query's pattern; utf8Pattern is the pattern's UTF-8 form
    // (null when there is none); foldCase ignores case as the character
    // sets allow (ASCII letters, and all letters of Latin-1 and UTF-8).
    bool match(std::string_view value, std::string_view pattern, const std::string* utf8Pattern, bool anyValue,
               bool foldCase);

private:
    Utf8Converter* converterFor(const char* iconvName);

    Charset query_;
    Utf8Converter* queryConverter_ = nullptr;
    bool fileKnown_ = false;
    std::string fileTerm_;
    Charset file_;
    Utf8Converter* fileConverter_ = nullptr;  // set while decoding
    std::map<std::string, std::unique_ptr<Utf8Converter>> converters_;
    std::string utf8_;
    std::u32string value32_, pattern32_;
};

}  // namespace worklist
