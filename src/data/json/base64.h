// Base64 (the standard alphabet with '=' padding), for binary values in
// JSON. Decoding is strict: no white space, padding only at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string base64Encode(const uint8_t* bytes, size_t count);
// False (and `bytes` unspecified) when the text is not base64.
bool base64Decode(std::string_view text, std::vector<uint8_t>& bytes);
