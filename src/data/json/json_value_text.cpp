/*
 * Turns doubles into texts of at most 16 characters, and texts back into numbers. Both parsers
 * strip the padding first and set `value` only when the whole remaining text was used.
 */
#include "data/json/json_value_text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/text.h"

namespace jsontext {

std::string decimalText(double value) {
    char buffer[40];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    std::string text = buffer;
    // One third leaves the first loop as 0.3333333333333333, which is 18 characters, so precision
    // drops through 16 and 15 to 14, where the text has 16.
    for (int precision = 16; text.size() > 16 && precision > 0; --precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        text = buffer;
    }
    return text;
}

bool parseInteger(std::string_view text, long long& value) {
    const std::string digits(withoutValuePadding(text));
    if (digits.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long result = std::strtoll(digits.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so `1.5` ends early. Overflow shows only
    // in errno, which success leaves alone, hence the reset before the call.
    if (errno != 0 || end != digits.c_str() + digits.size()) return false;
    value = result;
    return true;
}

bool parseDecimal(std::string_view text, double& value) {
    const std::string digits(withoutValuePadding(text));
    if (digits.empty()) return false;
    // strtod also takes hex, "inf" and "nan", none of which a DS may hold.
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return false;
    char* end = nullptr;
    errno = 0;
    const double result = std::strtod(digits.c_str(), &end);
    if (errno != 0 || end != digits.c_str() + digits.size() || !std::isfinite(result)) return false;
    value = result;
    return true;
}

}  // namespace jsontext
