#include "worklist/worklist_match.h"

namespace {

bool isTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

using Normaliser = std::optional<std::string> (*)(std::string_view);

// Shared by dates and times: both normalised forms compare as text in time
// order, so a range is two text comparisons.
bool matchRange(std::string_view value, std::string_view pattern, Normaliser normalise) {
    pattern = withoutTrailingWhitespace(pattern);
    if (pattern.empty()) return true;
    value = withoutTrailingWhitespace(value);
    if (value.empty()) return false;
    const std::optional<std::string> v = normalise(value);
    if (!v) return false;

    const size_t dash = pattern.find('-');
    if (dash == std::string_view::npos) {
        const std::optional<std::string> p = normalise(pattern);
        return p && *v == *p;
    }
    if (dash == 0) {
        const std::optional<std::string> upper = normalise(pattern.substr(1));
        return upper && *v <= *upper;
    }
    if (dash == pattern.size() - 1) {
        const std::optional<std::string> lower = normalise(pattern.substr(0, dash));
        return lower && *v >= *lower;
    }
    const std::optional<std::string> lower = normalise(pattern.substr(0, dash));
    const std::optional<std::string> upper = normalise(pattern.substr(dash + 1));
    return lower && upper && *lower <= *v && *v <= *upper;
}

}  // namespace

std::string_view withoutTrailingWhitespace(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && isTrailingSpace(text[n - 1])) --n;
    return text.substr(0, n);
}

bool matchWildcard(std::string_view value, std::string_view pattern) {
    pattern = withoutTrailingWhitespace(pattern);
    if (pattern.empty()) return true;
    value = withoutTrailingWhitespace(value);

    // Greedy scan with one backtrack point: on a mismatch the last "*" takes
    // one more character. Iterative, so a hostile pattern costs time bounded
    // by value x pattern length and no stack.
    size_t v = 0, p = 0;
    size_t starP = std::string_view::npos, starV = 0;
    while (v < value.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starV = v;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == value[v])) {
            ++p;
            ++v;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            v = ++starV;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::string> normaliseDate(std::string_view text) {
    if (text.size() <= 7) return std::nullopt;
    char digits[8];
    size_t count = 0;
    for (char c : text) {
        if (isDigit(c)) {
            if (count < 8) digits[count] = c;
            ++count;
        } else if (c == '.') {
            if (count != 4 && count != 6) return std::nullopt;
        } else if (c != ' ') {
            return std::nullopt;
        }
    }
    if (count != 8) return std::nullopt;
    return std::string(digits, 8);
}

std::optional<std::string> normaliseTime(std::string_view text) {
    if (text.size() <= 1) return std::nullopt;
    constexpr size_t kLength = 13;  // HHMMSS.FFFFFF
    char stored[kLength];
    size_t count = 0;
    for (char c : text) {
        if (isDigit(c)) {
            if (count < kLength) stored[count++] = c;
        } else if (c == '.') {
            if (count != 6) return std::nullopt;
            stored[count++] = '.';
        } else if (c == ':') {
            if (count != 2 && count != 4) return std::nullopt;
        } else if (c != ' ') {
            return std::nullopt;
        }
    }
    if (count < 2 || (count < 6 && count % 2 != 0)) return std::nullopt;
    std::string result(stored, count);
    if (result.size() < 6) result.append(6 - result.size(), '0');
    if (result.size() == 6) result.push_back('.');
    result.append(kLength - result.size(), '0');
    return result;
}

bool matchDate(std::string_view value, std::string_view pattern) { return matchRange(value, pattern, normaliseDate); }

bool matchTime(std::string_view value, std::string_view pattern) { return matchRange(value, pattern, normaliseTime); }
