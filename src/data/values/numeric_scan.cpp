/*
 * Turns text into numbers with the same 32-bit limits whatever the width of long on the machine.
 * The 16-bit and hex scans go through the two 32-bit helpers and keep the low 16 bits. A scan that
 * finds no number returns false and leaves its outputs untouched.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "data/values/numeric.h"

namespace valuescan {
namespace {

// strtoul on a machine with a 32-bit long: a leading minus negates modulo
// 2^32, a magnitude beyond 32 bits gives the maximum.
bool scanUnsigned32(const char* text, int base, uint32_t& value, const char** stop = nullptr) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so a leftover ERANGE would turn a
    // good number into the maximum.
    errno = 0;
    unsigned long long raw = std::strtoull(p, &end, base);
    if (end == p) return false;
    if (stop) *stop = end;
    // strtoull negates modulo 2^64, so the sign is taken off again before the range check: "-5"
    // arrives as 2^64 - 5, has magnitude 5 and ends as 4294967291.
    unsigned long long magnitude = negative ? 0ull - raw : raw;
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        value = UINT32_MAX;
    } else {
        value = negative ? uint32_t(0u - uint32_t(magnitude)) : uint32_t(magnitude);
    }
    return true;
}

// strtol on a machine with a 32-bit long: clamps to the 32-bit range.
bool scanSigned32(const char* text, int32_t& value) {
    char* end = nullptr;
    errno = 0;
    long long raw = std::strtoll(text, &end, 10);
    if (end == text) return false;
    if (raw > INT32_MAX) raw = INT32_MAX;
    if (raw < INT32_MIN) raw = INT32_MIN;
    value = int32_t(raw);
    return true;
}

}  // namespace

bool scanValue(const char* text, uint16_t& value) {
    uint32_t wide = 0;
    if (!scanUnsigned32(text, 10, wide)) return false;
    // Higher bits are dropped, not clamped: "70000" gives 4464 and "-1" gives 65535.
    value = uint16_t(wide);
    return true;
}

bool scanValue(const char* text, int16_t& value) {
    int32_t wide = 0;
    if (!scanSigned32(text, wide)) return false;
    // "40000" wraps to -25536, while "3000000000" is first clamped to 2147483647, whose low 16
    // bits read as -1.
    value = int16_t(uint16_t(uint32_t(wide)));
    return true;
}

bool scanValue(const char* text, uint32_t& value) { return scanUnsigned32(text, 10, value); }

bool scanValue(const char* text, int32_t& value) { return scanSigned32(text, value); }

bool scanValue(const char* text, float& value) {
    char* end = nullptr;
    float parsed = std::strtof(text, &end);
    if (end == text) return false;
    value = parsed;
    return true;
}

bool scanValue(const char* text, double& value) {
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    if (end == text) return false;
    value = parsed;
    return true;
}

bool scanHex(const char* text, uint16_t& value) {
    uint32_t wide = 0;
    if (!scanUnsigned32(text, 16, wide)) return false;
    value = uint16_t(wide);
    return true;
}

bool scanTagKey(const char* text, uint16_t& group, uint16_t& element) {
    if (*text != '(') return false;
    const char* end = nullptr;
    uint32_t first = 0;
    uint32_t second = 0;
    if (!scanUnsigned32(text + 1, 16, first, &end)) return false;
    // The comma must follow the first number directly. Both outputs are set only once both numbers
    // are scanned, so "(0028,0010)" gives 0x0028 and 0x0010.
    if (*end != ',' || !scanUnsigned32(end + 1, 16, second)) return false;
    group = uint16_t(first);
    element = uint16_t(second);
    return true;
}

}  // namespace valuescan
