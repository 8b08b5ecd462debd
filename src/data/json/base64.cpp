/*
 * Packs three bytes into a 24-bit number and cuts it into four six-bit digits, or does the
 * reverse. The encoder fills a short last group with '=', and the decoder accepts '=' only there.
 * sextet() is the inverse of kAlphabet, so the two must change together.
 */
#include "data/json/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const uint8_t* bytes, size_t count) {
    std::string text;
    text.reserve((count + 2) / 3 * 4);
    size_t n = 0;
    for (; n + 3 <= count; n += 3) {
        const uint32_t v = uint32_t(bytes[n]) << 16 | uint32_t(bytes[n + 1]) << 8 | bytes[n + 2];
        text += kAlphabet[v >> 18];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    // One or two bytes are left over. The single byte 0xFF gives v = 0xFF0000, whose first two
    // digits are 63 and 48, hence "/w==".
    if (n < count) {
        const bool two = n + 1 < count;
        const uint32_t v = uint32_t(bytes[n]) << 16 | (two ? uint32_t(bytes[n + 1]) << 8 : 0u);
        text += kAlphabet[v >> 18];
        text += kAlphabet[(v >> 12) & 63];
        text += two ? kAlphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

bool base64Decode(std::string_view text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t n = 0; n < text.size(); n += 4) {
        const bool lastGroup = n + 4 == text.size();
        int padding = 0;
        // A '=' in another place is not counted here and fails in sextet(). "/w==" has padding 2,
        // so two digits are read and one byte, 0xFF, comes out.
        if (lastGroup) padding = (text[n + 3] == '=') + (text[n + 2] == '=' && text[n + 3] == '=');
        uint32_t v = 0;
        for (int k = 0; k < 4 - padding; ++k) {
            const int s = sextet(text[n + k]);
            if (s < 0) return false;
            v |= uint32_t(s) << (18 - 6 * k);
        }
        bytes.push_back(uint8_t(v >> 16));
        if (padding < 2) bytes.push_back(uint8_t(v >> 8));
        if (padding < 1) bytes.push_back(uint8_t(v));
    }
    return true;
}
