// Character sets of worklist text, as name matching needs them: which
// Specific Character Set (0008,0005) values the database can decode, their
// conversion to UTF-8 (glibc iconv), UTF-8 decoding to code points and
// simple case folding.
//
// Everything here but the converters is constant data or a pure function,
// safe from any thread. A converter holds an iconv descriptor, which is not:
// each database (one per association) keeps its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace worklist {

enum class CharsetKind : uint8_t {
    Default,  // no value, or the default repertoire (ASCII)
    Latin1,   // ISO_IR 100
    Utf8,     // ISO_IR 192
    Other,    // another single-term set iconv converts
    Unknown,  // code extensions, several terms, or a term we do not know
};

struct Charset {
    CharsetKind kind = CharsetKind::Default;
    const char* iconvName = nullptr;  // for Latin1, Utf8 and Other
};

// The character set a (0008,0005) value names; blanks around it do not
// count.
Charset charsetOf(std::string_view specificCharacterSet);

// Converts text from one character set to another (iconv names). A
// character the target set cannot represent fails the conversion; nothing
// is ever replaced by a stand-in. Not thread-safe.
class TextConverter {
public:
    TextConverter(const char* toCharset, const char* fromCharset);
    ~TextConverter();
    TextConverter(const TextConverter&) = delete;
    TextConverter& operator=(const TextConverter&) = delete;

    // False when iconv does not know one of the character sets.
    bool usable() const;
    // Replaces out with text in the target set; false (out unspecified)
    // when text is not valid in its set or holds a character the target
    // cannot represent.
    bool convert(std::string_view text, std::string& out);

private:
    void* descriptor_;  // an iconv_t
};

// Converts text of one character set to UTF-8.
class Utf8Converter : public TextConverter {
public:
    explicit Utf8Converter(const char* fromCharset) : TextConverter("UTF-8", fromCharset) {}
};

enum class CaseFold : uint8_t {
    None,
    Ascii,    // A-Z only
    Unicode,  // simple case folding, which holds ASCII and Latin-1 letters
};

// The simple case folding of a character (itself when it has none).
char32_t foldCase(char32_t c);

// Replaces out with the code points of UTF-8 text, folded as asked. A byte
// that starts no valid sequence becomes U+DC80..U+DCFF (a lone surrogate,
// which no valid text holds), so bad bytes still compare byte for byte.
void decodeUtf8(std::string_view text, CaseFold fold, std::u32string& out);
// Replaces out with one code point per byte (as for Latin-1), folded as
// asked.
void widenBytes(std::string_view text, CaseFold fold, std::u32string& out);

// One row of the generated table (case_folding_table.cpp), ascending.
struct CaseFoldingRow {
    uint32_t from;
    uint32_t to;
};
extern const CaseFoldingRow kCaseFoldingRows[];
extern const size_t kCaseFoldingRowCount;

}  // namespace worklist
