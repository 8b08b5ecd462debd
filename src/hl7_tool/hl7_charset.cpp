/*
 * Finds the character set a message or an entry uses and converts message text between the two.
 * MSH-18 names are looked up in a fixed table, DICOM terms through the worklist's own charset
 * lookup, and text that is not plain ASCII goes through iconv.
 */
#include "hl7_tool/hl7_charset.h"

#include "foundation/text.h"

namespace {

constexpr const char* kAscii = "ANSI_X3.4-1968";

// The ASCII row must stay first: an empty MSH-18 takes kSets[0].
constexpr Hl7CharacterSet kSets[] = {
    {"ASCII", "", kAscii},
    {"8859/1", "ISO_IR 100", "ISO-8859-1"},
    {"8859/2", "ISO_IR 101", "ISO-8859-2"},
    {"8859/3", "ISO_IR 109", "ISO-8859-3"},
    {"8859/4", "ISO_IR 110", "ISO-8859-4"},
    {"8859/5", "ISO_IR 144", "ISO-8859-5"},
    {"8859/6", "ISO_IR 127", "ISO-8859-6"},
    {"8859/7", "ISO_IR 126", "ISO-8859-7"},
    {"8859/8", "ISO_IR 138", "ISO-8859-8"},
    {"8859/9", "ISO_IR 148", "ISO-8859-9"},
    {"UNICODE UTF-8", "ISO_IR 192", "UTF-8"},
};

bool isAscii(std::string_view text) {
    for (char c : text) {
        // Where char is signed, a byte such as 0xE9 is negative and would pass as ASCII without
        // the cast.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool hl7CharacterSetOf(std::string_view msh18, Hl7CharacterSet& set) {
    const std::string_view name = withoutOuterSpaces(msh18);
    if (name.empty()) {
        set = kSets[0];
        return true;
    }
    for (const Hl7CharacterSet& known : kSets) {
        // Exact match after trimming: "8859/1" is found, "8859-1" is not, and set is then left as
        // it was.
        if (name == known.hl7Name) {
            set = known;
            return true;
        }
    }
    return false;
}

const char* iconvNameOfDicomTerm(std::string_view term) {
    const worklist::Charset charset = worklist::charsetOf(term);
    if (charset.kind == worklist::CharsetKind::Default) return kAscii;
    if (charset.kind == worklist::CharsetKind::Unknown) return nullptr;
    return charset.iconvName;
}

bool Hl7TextConverter::convert(std::string_view text, std::string& out) {
    if (isAscii(text)) {
        out.assign(text.data(), text.size());
        return true;
    }
    return converter_.convert(text, out);
}
