// The character set pieces of name matching: terms, iconv conversion, UTF-8
// decoding and simple case folding.
#include <gtest/gtest.h>

#include <string>

#include "worklist/worklist_charset.h"

namespace {

using namespace worklist;

// Checks the steps that bring text in different character sets to a form in which names can be
// compared. A term is looked up with charsetOf, which gives a kind and, for some kinds, a name for
// iconv; Utf8Converter takes such a name and turns bytes into UTF-8; decodeUtf8 and widenBytes
// turn bytes into code points, folding case on the way if asked. The tests are mostly tables of
// input and expected result, and the output strings are reused to show that old content is
// replaced.
TEST(Charset, TermsNameTheirSets) {
    struct Case {
        const char* term;
        CharsetKind kind;
        const char* iconvName;
    } cases[] = {
        {"", CharsetKind::Default, nullptr},
        {"ISO_IR 6", CharsetKind::Default, nullptr},
        {"ISO 2022 IR 6", CharsetKind::Default, nullptr},
        {"ISO_IR 100", CharsetKind::Latin1, "ISO-8859-1"},
        {" ISO_IR 100 ", CharsetKind::Latin1, "ISO-8859-1"},
        {"ISO_IR 192", CharsetKind::Utf8, "UTF-8"},
        {"ISO_IR 144", CharsetKind::Other, "ISO-8859-5"},
        {"GB18030", CharsetKind::Other, "GB18030"},
        {"ISO 2022 IR 100", CharsetKind::Unknown, nullptr},
        {"\\ISO 2022 IR 100", CharsetKind::Unknown, nullptr},
        {"ISO_IR 100\\ISO_IR 192", CharsetKind::Unknown, nullptr},
        {"iso_ir 100", CharsetKind::Unknown, nullptr},
    };
    for (const Case& c : cases) {
        const Charset charset = charsetOf(c.term);
        EXPECT_EQ(charset.kind, c.kind) << c.term;
        // EXPECT_STREQ takes two null pointers as equal, so the rows without an iconv name are
        // compared too.
        EXPECT_STREQ(charset.iconvName, c.iconvName) << c.term;
    }
}

TEST(Charset, ConvertsToUtf8) {
    Utf8Converter latin1("ISO-8859-1");
    ASSERT_TRUE(latin1.usable());
    std::string out = "left over";
    EXPECT_TRUE(latin1.convert("M\xfcller^J\xfcrgen", out));
    EXPECT_EQ(out, "Müller^Jürgen");
    EXPECT_TRUE(latin1.convert("", out));
    EXPECT_EQ(out, "");

    Utf8Converter utf8("UTF-8");
    EXPECT_TRUE(utf8.convert("Дмитриев", out));
    EXPECT_EQ(out, "Дмитриев");
    EXPECT_FALSE(utf8.convert("M\xfcller", out)) << "not UTF-8";
    EXPECT_FALSE(utf8.convert("M\xc3", out)) << "cut in a character";
    EXPECT_TRUE(utf8.convert("ok", out)) << "a failure leaves no state behind";
    EXPECT_EQ(out, "ok");

    // Long text grows the buffer.
    Utf8Converter cyrillic("ISO-8859-5");
    // Each of the 5000 single bytes becomes a two-byte character in UTF-8, hence 10000 bytes.
    const std::string many(5000, '\xb4');  // Д
    EXPECT_TRUE(cyrillic.convert(many, out));
    EXPECT_EQ(out.size(), 10000u);

    Utf8Converter unknown("NO-SUCH-CHARSET");
    EXPECT_FALSE(unknown.usable());
    EXPECT_FALSE(unknown.convert("x", out));
}

TEST(Charset, SimpleCaseFolding) {
    struct Case {
        char32_t from, to;
    } cases[] = {
        {U'A', U'a'},  {U'z', U'z'},  {U'1', U'1'},     {U'Ü', U'ü'},     {U'Å', U'å'}, {U'ß', U'ß'},
        {U'ẞ', U'ß'},  {U'Σ', U'σ'},  {U'ς', U'σ'},     {U'Д', U'д'},     {U'\u212A', U'k'},  // Kelvin sign
        {U'İ', U'İ'},  // Turkic only: no simple folding
        {U'ı', U'ı'},  {U'\U00010400', U'\U00010428'}, {0x10FFFF, 0x10FFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(uint32_t(foldCase(c.from)), uint32_t(c.to)) << uint32_t(c.from);
}

TEST(Charset, DecodesUtf8AndKeepsBadBytesApart) {
    struct Case {
        const char* what;
        std::string text;
        std::u32string expected;
    } cases[] = {
        {"one to four bytes", "a\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", U"aü€😀"},
        {"cut short", "a\xe2\x82", {U'a', 0xDCE2, 0xDC82}},
        {"overlong", "\xc0\x80", {0xDCC0, 0xDC80}},
        {"surrogate", "\xed\xa0\x80", {0xDCED, 0xDCA0, 0xDC80}},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
        {"stray continuation", "\x80z", {0xDC80, U'z'}},
        {"a Latin-1 byte", "M\xfcller", {U'M', 0xDCFC, U'l', U'l', U'e', U'r'}},
    };
    std::u32string out;
    for (const Case& c : cases) {
        // A byte b that belongs to no valid sequence becomes 0xDC00 + b, so 0xE2 gives 0xDCE2.
        // Valid UTF-8 never decodes to that range, so a bad byte cannot equal a real character. A
        // bad sequence gives one value per byte, as the four for the text beyond U+10FFFF show.
        decodeUtf8(c.text, CaseFold::None, out);
        EXPECT_EQ(out, c.expected) << c.what;
    }
    decodeUtf8("MÜLLER", CaseFold::Unicode, out);
    EXPECT_EQ(out, U"müller");
    // Ascii folding changes the letters A to Z alone, so the Ü stays as it is.
    decodeUtf8("MÜLLER", CaseFold::Ascii, out);
    EXPECT_EQ(out, U"mÜller");
    // Here each byte is a code point of its own: 0xDC is U+00DC, Ü, which then folds to ü.
    widenBytes("M\xdcLLER", CaseFold::Unicode, out);
    EXPECT_EQ(out, U"müller");
}

}  // namespace
