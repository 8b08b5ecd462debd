// The character sets of HL7 messages (MSH-18) and their DICOM terms, and
// the conversion of a message's text into an entry's set.
//
// MSH-18 names the message's set (its first repetition; empty means
// ASCII); each has a DICOM Specific Character Set term (none for ASCII).
// Constant tables and pure functions, except Hl7TextConverter, which holds
// an iconv descriptor and belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "worklist/worklist_charset.h"

struct Hl7CharacterSet {
    std::string_view hl7Name;    // "8859/1"
    std::string_view dicomTerm;  // "ISO_IR 100"; empty for ASCII
    const char* iconvName;       // "ISO-8859-1"
};

// The set MSH-18 names (blanks around it do not count); false for one
// this program does not take.
bool hl7CharacterSetOf(std::string_view msh18, Hl7CharacterSet& set);

// The iconv name of a DICOM term an entry may be written in ("" and
// "ISO_IR 6": ASCII); null for a term that is not a single-byte or UTF-8
// set without code extensions.
const char* iconvNameOfDicomTerm(std::string_view term);

// Converts the text of one message (its bytes after unescaping) into an
// entry's set. Text of ASCII alone passes unchanged in every set taken
// here (all hold ASCII), which spares iconv the common case.
class Hl7TextConverter {
public:
    Hl7TextConverter(const char* entryIconvName, const char* messageIconvName)
        : converter_(entryIconvName, messageIconvName) {}
    bool usable() const { return converter_.usable(); }
    // False when the text is not valid in the message's set or holds a
    // character the entry's set cannot represent.
    bool convert(std::string_view text, std::string& out);

private:
    worklist::TextConverter converter_;
};
