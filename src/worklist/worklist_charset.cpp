/*
 * Maps a character set term to an iconv name, converts text between sets through iconv, and turns
 * bytes into code points that can be folded for comparison. charsetOf() supplies the name a
 * TextConverter is built with; its UTF-8 output can then go through decodeUtf8(), while
 * widenBytes() takes single-byte text directly. Both decoders fold through the same helper, which
 * reaches the sorted folding table only for CaseFold::Unicode.
 */
#include "worklist/worklist_charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "foundation/text.h"

namespace worklist {

namespace {

struct CharsetTerm {
    std::string_view term;
    CharsetKind kind;
    const char* iconvName;
};

// Single-byte and multi-byte sets that need no code extensions; the ISO
// 2022 forms switch sets inside a value and are left to byte matching.
constexpr CharsetTerm kTerms[] = {
    {"ISO_IR 100", CharsetKind::Latin1, "ISO-8859-1"}, {"ISO_IR 192", CharsetKind::Utf8, "UTF-8"},
    {"ISO_IR 101", CharsetKind::Other, "ISO-8859-2"},  {"ISO_IR 109", CharsetKind::Other, "ISO-8859-3"},
    {"ISO_IR 110", CharsetKind::Other, "ISO-8859-4"},  {"ISO_IR 144", CharsetKind::Other, "ISO-8859-5"},
    {"ISO_IR 127", CharsetKind::Other, "ISO-8859-6"},  {"ISO_IR 126", CharsetKind::Other, "ISO-8859-7"},
    {"ISO_IR 138", CharsetKind::Other, "ISO-8859-8"},  {"ISO_IR 148", CharsetKind::Other, "ISO-8859-9"},
    {"ISO_IR 203", CharsetKind::Other, "ISO-8859-15"}, {"ISO_IR 166", CharsetKind::Other, "TIS-620"},
    {"GB18030", CharsetKind::Other, "GB18030"},        {"GBK", CharsetKind::Other, "GBK"},
};

// iconv_open() reports failure with this value, not with null.
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// Ascii moves only A-Z, by 32 ('A' 65 becomes 'a' 97); None returns the character as it is.
char32_t fold(char32_t c, CaseFold how) {
    if (how == CaseFold::Ascii) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    if (how == CaseFold::Unicode) return foldCase(c);
    return c;
}

}  // namespace

// The whole trimmed value must equal one term, case included, so a value of several terms
// separated by backslashes matches no row and comes back Unknown. The name returned is a string
// literal and needs no freeing.
Charset charsetOf(std::string_view specificCharacterSet) {
    const std::string_view term = withoutOuterSpaces(specificCharacterSet);
    if (term.empty() || term == "ISO_IR 6" || term == "ISO 2022 IR 6") return {CharsetKind::Default, nullptr};
    for (const CharsetTerm& known : kTerms) {
        if (term == known.term) return {known.kind, known.iconvName};
    }
    return {CharsetKind::Unknown, nullptr};
}

// A failed open is not reported here: the descriptor keeps the failure value, which usable() tests
// and the destructor must not close.
TextConverter::TextConverter(const char* toCharset, const char* fromCharset)
    : descriptor_(reinterpret_cast<void*>(iconv_open(toCharset, fromCharset))) {}

TextConverter::~TextConverter() {
    if (usable()) iconv_close(reinterpret_cast<iconv_t>(descriptor_));
}

bool TextConverter::usable() const { return reinterpret_cast<iconv_t>(descriptor_) != kNoDescriptor; }

bool TextConverter::convert(std::string_view text, std::string& out) {
    if (!usable()) return false;
    const iconv_t descriptor = reinterpret_cast<iconv_t>(descriptor_);
    // An earlier call may have failed in the middle of a text and left its state in the
    // descriptor.
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
    // Four bytes out per byte in are more than any of the sets needs; the
    // loop grows the buffer should one ever need more.
    out.resize(text.size() * 4 + 4);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    size_t written = 0;
    for (;;) {
        char* to = &out[written];
        size_t toLeft = out.size() - written;
        // iconv moves in and inLeft past what it has converted, so after E2BIG the next round goes
        // on from there, behind the bytes already written. Any other error, such as an invalid or
        // cut-off sequence, ends the conversion.
        const size_t result = iconv(descriptor, &in, &inLeft, &to, &toLeft);
        written = out.size() - toLeft;
        if (result != static_cast<size_t>(-1)) break;
        if (errno != E2BIG) return false;
        out.resize(out.size() * 2);
    }
    char* to = &out[written];
    size_t toLeft = out.size() - written;
    // A target set with shift states may need closing bytes to return to its initial state; they
    // count as output before out is cut to length.
    if (iconv(descriptor, nullptr, nullptr, &to, &toLeft) == static_cast<size_t>(-1)) return false;
    out.resize(out.size() - toLeft);
    return true;
}

char32_t foldCase(char32_t c) {
    const CaseFoldingRow* end = kCaseFoldingRows + kCaseFoldingRowCount;
    // The binary search needs the rows ascending by from; it stops at the first row not below c,
    // which may belong to another character.
    const CaseFoldingRow* row =
        std::lower_bound(kCaseFoldingRows, end, c, [](const CaseFoldingRow& r, char32_t key) { return r.from < key; });
    return row != end && row->from == c ? char32_t(row->to) : c;
}

void decodeUtf8(std::string_view text, CaseFold how, std::u32string& out) {
    out.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t n = 0;
    while (n < size) {
        const unsigned char lead = bytes[n];
        size_t length = 0;
        char32_t c = 0, minimum = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
            minimum = 0x10000;
        }
        // A continuation byte or 0xF8 and above as lead leaves length 0; the size test keeps the
        // loop below from reading past the end.
        bool valid = length != 0 && n + length <= size;
        for (size_t k = 1; valid && k < length; ++k) {
            if ((bytes[n + k] & 0xC0) != 0x80) valid = false;
            // For C3 89, lead bits 3 and then 9 give (3 << 6) | 9 = 0xC9.
            c = (c << 6) | (bytes[n + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are no text.
        if (valid && (c < minimum || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) valid = false;
        if (!valid) {
            // Only leads from 0x80 up get here. One byte is consumed, so those after it are tried
            // as leads themselves: C0 80, an overlong zero, gives U+DCC0 and U+DC80.
            out.push_back(char32_t(0xDC00 + lead));
            ++n;
            continue;
        }
        out.push_back(fold(c, how));
        n += length;
    }
}

void widenBytes(std::string_view text, CaseFold how, std::u32string& out) {
    out.clear();
    // Without the cast to unsigned char, a byte from 0x80 up would be sign-extended where char is
    // signed.
    for (char byte : text) out.push_back(fold(char32_t(static_cast<unsigned char>(byte)), how));
}

}  // namespace worklist
