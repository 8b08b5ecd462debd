#pragma once

#include <cstdint>

// Reading numbers from text the way the classic C scan formats do (named
// beside each scanner): leading white space is skipped, anything after the
// number is ignored, and false (output untouched) means no number was
// there. Integers follow a 32-bit C library: out-of-range magnitudes clamp
// to the 32-bit limits and the short forms keep the low 16 bits. A
// backslash ends every number, so the scanners work in place on a
// multi-valued text.
namespace valuescan {

bool scanValue(const char* text, uint16_t& value);  // "%hu"
bool scanValue(const char* text, int16_t& value);   // "%hd"
bool scanValue(const char* text, uint32_t& value);  // "%lu"
bool scanValue(const char* text, int32_t& value);   // "%ld"
bool scanValue(const char* text, float& value);     // "%f"
bool scanValue(const char* text, double& value);    // "%lf"
bool scanHex(const char* text, uint16_t& value);    // "%hx"
// "(%hx,%hx)": the '(' must be the first character; both numbers required.
bool scanTagKey(const char* text, uint16_t& group, uint16_t& element);

}  // namespace valuescan
