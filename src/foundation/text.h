// Small text helpers every layer may use. No state; any thread.
#pragma once

#include <string_view>

// The text without the spaces at its start and at its end.
std::string_view withoutOuterSpaces(std::string_view text);

// The same, and without the NUL bytes at its end too: a stored value
// without its padding.
std::string_view withoutValuePadding(std::string_view text);
