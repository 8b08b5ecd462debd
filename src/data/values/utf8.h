// UTF-8 decoding shared by the value checks and the writers of UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length in bytes (1 to 4) of the valid UTF-8 sequence starting at
// text[at], with its scalar value in *value; 0 when the bytes there are no
// valid UTF-8 (a stray or cut sequence, an overlong form, a surrogate, a
// value beyond U+10FFFF) or at is past the end.
size_t utf8SequenceAt(std::string_view text, size_t at, uint32_t* value);
