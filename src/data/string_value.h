// Text rules shared by the string value elements.
//
// A multi-valued string attribute is one text whose values are separated
// by backslashes. These helpers work on that text in place or hand out
// views into it; none of them allocates unless it has to build a result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stringvalue {

// Number of backslash-separated values: 0 for a null or empty text,
// otherwise 1 + the number of backslashes ('A\' holds two values).
uint32_t countValues(const char* text);

// Value number `position` (0-based) of `text` as a view into it. False when
// the text is null or has fewer than `position` backslashes.
bool findValue(const char* text, uint32_t position, std::string_view& value);

// Removes spaces (0x20 only, never tabs or NUL) at the start and/or end of
// the text, or of every backslash-separated value when `multiValue`.
// Empty values are kept: 'A\ \B' becomes 'A\\B'.
void normalize(std::string& text, bool multiValue, bool removeLeading, bool removeTrailing);

// True when some value of the first `textLength` characters is longer than
// `maxComponentLength`. When `corrected` is given it receives the text with
// every value cut to that length (backslashes kept).
bool exceedsComponentLength(const char* text, uint32_t textLength, uint32_t maxComponentLength,
                            std::string* corrected);

}  // namespace stringvalue
