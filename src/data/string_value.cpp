/*
 * Counts, finds, trims and measures the values of a backslash-separated text. The functions share
 * no state. countValues and findValue rely on a terminating NUL, while normalize goes by the
 * string's size and exceedsComponentLength by the length it is given.
 */
#include "data/string_value.h"

#include <cstring>

namespace stringvalue {

uint32_t countValues(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    uint32_t count = 1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\') ++count;
    }
    return count;
}

// `value` is left untouched on false. For an empty text, position 0 succeeds with an empty view,
// although countValues reports 0 values.
bool findValue(const char* text, uint32_t position, std::string_view& value) {
    if (text == nullptr) return false;
    const char* start = text;
    for (uint32_t passed = 0; passed < position; ++passed) {
        start = std::strchr(start, '\\');
        if (start == nullptr) return false;
        ++start;
    }
    const char* end = std::strchr(start, '\\');
    value = end ? std::string_view(start, size_t(end - start)) : std::string_view(start);
    return true;
}

void normalize(std::string& text, bool multiValue, bool removeLeading, bool removeTrailing) {
    size_t start = 0;
    while (start < text.size()) {
        if (removeLeading) {
            size_t spaces = 0;
            while (start + spaces < text.size() && text[start + spaces] == ' ') ++spaces;
            text.erase(start, spaces);
        }
        size_t end = text.size();
        if (multiValue) {
            size_t backslash = text.find('\\', start);
            if (backslash != std::string::npos) end = backslash;
        }
        if (removeTrailing) {
            // The character before a value is a backslash, so the walk back
            // never leaves the current value.
            size_t first = end;
            while (first > 0 && text[first - 1] == ' ') --first;
            text.erase(first, end - first);
            end = first;
        }
        if (end == text.size()) break;
        start = end + 1;
    }
}

bool exceedsComponentLength(const char* text, uint32_t textLength, uint32_t maxComponentLength,
                            std::string* corrected) {
    bool tooLong = false;
    if (corrected) {
        corrected->clear();
        corrected->reserve(textLength);
    }
    uint32_t start = 0;
    // The = gives an empty last value its turn; after it, `start` is textLength + 1 and the loop
    // ends. For 'AB\CDE' with a limit of 2 the result is true and `corrected` becomes 'AB\CD'.
    while (start <= textLength) {
        uint32_t end = start;
        while (end < textLength && text[end] != '\\') ++end;
        uint32_t count = end - start;
        if (count > maxComponentLength) tooLong = true;
        if (corrected) {
            corrected->append(text + start, count > maxComponentLength ? maxComponentLength : count);
            if (end < textLength) corrected->push_back('\\');
        }
        start = end + 1;
    }
    return tooLong;
}

}  // namespace stringvalue
