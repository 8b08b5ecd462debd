// The rules a text value must keep to for its VR: length, characters,
// the forms of dates, times, numbers and UIDs, and the number of values.
//
// Storing a value never checks these (see string_base.h); a program that
// writes files for others to read checks them first. Pure functions on
// constant data; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "data/dictionary/vr.h"

struct ValueRuleOptions {
    // The attribute allows one value only: a backslash is then no separator
    // but a fault (LT, ST and UT take it as a character anyway).
    bool singleValued = false;
    // The text is UTF-8 (Specific Character Set "ISO_IR 192"): it must be
    // valid UTF-8, and lengths count characters rather than bytes.
    bool utf8 = false;
};

// Why `text`, the whole value of an attribute with VR `vr` (values
// separated by backslashes, trailing padding allowed), breaks the VR's
// rules; empty when it keeps them. An empty value keeps every rule. VRs
// that hold no text (binary numbers, sequences) have no text rules.
std::string valueRuleViolation(DcmEVR vr, std::string_view text, const ValueRuleOptions& options = {});

// The first control character (0..31 or 127) in `text` that the VR's
// repertoire does not allow, or -1 when it holds none: ESC only in the VRs
// that take code extensions (SH, LO, PN, ST, LT, UT), CR, LF, FF and TAB
// only in the text VRs (ST, LT, UT), nothing else anywhere.
int forbiddenControlCharacter(DcmEVR vr, std::string_view text);
