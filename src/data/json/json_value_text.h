// Number texts shared by the JSON reader and writer.
#pragma once

#include <string>
#include <string_view>

namespace jsontext {

// The shortest text that reads back as `value` and fits a DS value (16
// characters), else the closest that fits.
std::string decimalText(double value);

// The number an IS or DS text holds, when the whole text (spaces around it
// aside) is one; false for anything else, so the writer keeps it as text.
bool parseInteger(std::string_view text, long long& value);
bool parseDecimal(std::string_view text, double& value);

}  // namespace jsontext
