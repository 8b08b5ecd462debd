/*
 * Checks a string value against the rules of its VR and answers with the reason for the first
 * violation, or an empty text when there is none. valueRuleViolation splits a multi-valued text at
 * its backslashes, strips the padding and hands the values in turn to checkOne, which tests
 * characters, then length, then form. The form checks are picked from a table by VR and get a
 * value that is not empty and has lost its padding. No state is kept between calls, and the
 * caller's text is never changed; only views of it are narrowed.
 */
#include "data/values/value_rules.h"

#include <cstdint>
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "data/values/utf8.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view text) {
    for (char c : text)
        if (!isDigit(c)) return false;
    return true;
}

// Expects digits only and does not check for overflow; the callers test allDigits first and pass
// at most four digits.
int number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// The number of characters of a UTF-8 text, or -1 when it is no valid
// UTF-8 (overlong forms and surrogates included).
long utf8Length(std::string_view text) {
    long count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        const size_t length = utf8SequenceAt(text, i, nullptr);
        // A length of 0 has to leave the loop, since i would no longer advance.
        if (length == 0) return -1;
        i += length;
    }
    return count;
}

bool isTextVr(DcmEVR vr) { return vr == EVR_LT || vr == EVR_ST || vr == EVR_UT; }

// VRs whose values may hold characters beyond the default repertoire (when
// a character set says how to read them).
bool takesExtendedCharacters(DcmEVR vr) {
    return vr == EVR_PN || vr == EVR_SH || vr == EVR_LO || isTextVr(vr);
}

bool validDate(std::string_view v) {
    if (v.size() != 8 || !allDigits(v)) return false;
    const int month = number(v.substr(4, 2));
    const int day = number(v.substr(6, 2));
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month was range-checked above, so the index stays inside the table. February counts 29
    // days here, and the next test refuses the 29th outside leap years: 19000229 fails (divisible
    // by 100 but not by 400), 20000229 passes.
    if (day > kDays[month - 1]) return false;
    if (month == 2 && day == 29) {
        const int year = number(v.substr(0, 4));
        if (!(year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return false;
    }
    return true;
}

// HH[MM[SS[.F{1,6}]]]
bool validTime(std::string_view v) {
    // Without a dot, find gives npos and substr takes the whole text. '1230' is valid, '123' is
    // not, and '12.5' fails at the end because a fraction needs the seconds before it.
    const size_t dot = v.find('.');
    const std::string_view whole = v.substr(0, dot);
    if (whole.empty() || whole.size() % 2 != 0 || whole.size() > 6 || !allDigits(whole)) return false;
    if (number(whole.substr(0, 2)) > 23) return false;
    if (whole.size() >= 4 && number(whole.substr(2, 2)) > 59) return false;
    if (whole.size() == 6 && number(whole.substr(4, 2)) > 60) return false;  // a leap second
    if (dot == std::string_view::npos) return true;
    const std::string_view fraction = v.substr(dot + 1);
    return whole.size() == 6 && !fraction.empty() && fraction.size() <= 6 && allDigits(fraction);
}

// YYYY[MM[DD[HH[MM[SS[.F{1,6}]]]]]][&ZZXX]
bool validDateTime(std::string_view v) {
    // The offset is cut off first, so that the rest is a date prefix or a full date followed by a
    // time. 202401311230+0100 splits into the zone 0100, the date 20240131 and the time 1230,
    // which validTime checks.
    const size_t sign = v.find_first_of("+-");
    if (sign != std::string_view::npos) {
        const std::string_view zone = v.substr(sign + 1);
        if (zone.size() != 4 || !allDigits(zone) || number(zone.substr(0, 2)) > 14 || number(zone.substr(2)) > 59)
            return false;
        v = v.substr(0, sign);
    }
    const std::string_view datePart = v.substr(0, std::min<size_t>(v.size(), 8));
    if (datePart.size() < 4 || datePart.size() % 2 != 0 || !allDigits(datePart)) return false;
    if (datePart.size() >= 6 && (number(datePart.substr(4, 2)) < 1 || number(datePart.substr(4, 2)) > 12)) return false;
    if (datePart.size() == 8 && !validDate(datePart)) return false;
    if (v.size() <= 8) return true;
    return datePart.size() == 8 && validTime(v.substr(8));
}

bool validDecimal(std::string_view v) {
    size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    size_t digits = 0;
    while (i < v.size() && isDigit(v[i])) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && isDigit(v[i])) ++i, ++digits;
    }
    // Digits on both sides of the point count together, so '5.' and '.5' pass while '.' and a lone
    // sign fail.
    if (digits == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        const size_t start = i;
        while (i < v.size() && isDigit(v[i])) ++i;
        if (i == start) return false;
    }
    return i == v.size();
}

bool validInteger(std::string_view v) {
    size_t i = 0;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) i = 1;
    const std::string_view digits = v.substr(i);
    if (digits.empty() || !allDigits(digits)) return false;
    // At most 12 characters: fits a 64-bit number.
    const long long n = std::strtoll(std::string(v).c_str(), nullptr, 10);
    // strtoll saturates on overflow, so a longer run of digits would still fall outside this
    // range.
    return n >= INT32_MIN && n <= INT32_MAX;
}

bool validUid(std::string_view v) {
    if (v.empty()) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = v.find('.', start);
        const std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A single 0 is a valid part but 01 is not. A trailing dot leaves start at the end of the
        // text, so the last part is empty and '1.2.' is refused.
        if (part.empty() || !allDigits(part) || (part.size() > 1 && part[0] == '0')) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The test is >= 0 because a NUL is reported as 0; only -1 means that none was found.
bool hasControlCharacter(DcmEVR vr, std::string_view v) { return forbiddenControlCharacter(vr, v) >= 0; }

bool hasNonAscii(std::string_view v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

bool validCodeString(std::string_view v) {
    return v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _") == std::string_view::npos;
}

bool validAge(std::string_view v) {
    // The size test comes first because v[3] needs four characters.
    return v.size() == 4 && allDigits(v.substr(0, 3)) && std::string_view("DWMY").find(v[3]) != std::string_view::npos;
}

// The forms of the VRs that have one, and what a value that misses it is.
struct FormRule {
    DcmEVR vr;
    // Gets a non-empty value; checkOne returns before the table when nothing is left after
    // trimming.
    bool (*valid)(std::string_view value);
    const char* failure;
};

constexpr FormRule kFormRules[] = {
    {EVR_CS, validCodeString, "holds a character other than upper-case letters, digits, space and underscore"},
    {EVR_DA, validDate, "is no date of the form YYYYMMDD"},
    {EVR_TM, validTime, "is no time of the form HHMMSS.FFFFFF"},
    {EVR_DT, validDateTime, "is no date and time of the form YYYYMMDDHHMMSS.FFFFFF&ZZXX"},
    {EVR_AS, validAge, "is no age of the form nnnD, nnnW, nnnM or nnnY"},
    {EVR_DS, validDecimal, "is no decimal number"},
    {EVR_IS, validInteger, "is no integer in the range of 32 bits"},
    {EVR_UI, validUid, "is no UID (digits in dot-separated parts, no leading zeros)"},
};

std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// One value of a multi-valued attribute (or the whole text of LT/ST/UT),
// trailing padding removed.
std::string checkOne(DcmEVR vr, std::string_view value, const ValueRuleOptions& options) {
    const DcmVrType type(vr);
    if (hasControlCharacter(vr, value)) return "holds a control character";
    if (hasNonAscii(value) && !takesExtendedCharacters(vr))
        return std::string("holds a character outside the basic set, which ") + type.vrName() + " does not allow";
    long length = static_cast<long>(value.size());
    if (options.utf8) {
        // With utf8 set the limit counts characters, otherwise bytes: C3 9C is one character but
        // two bytes.
        length = utf8Length(value);
        if (length < 0) return "is not valid UTF-8";
    }
    const uint32_t maxLength = type.maxValueLength();
    if (vr == EVR_PN) {
        // The limit holds for each of the three component groups.
        size_t start = 0;
        int groups = 0;
        for (;;) {
            const size_t equals = value.find('=', start);
            const std::string_view group = value.substr(start, equals == std::string_view::npos ? std::string_view::npos : equals - start);
            // A trailing '=' opens another, empty group, so 'A=B=C=' counts as four.
            if (++groups > 3) return "has more than three component groups";
            size_t carets = 0;
            for (char c : group) carets += c == '^';
            if (carets > 4) return "has more than five name components";
            // With utf8 set the whole value has already passed utf8Length, and '=' never occurs
            // inside a longer sequence, so a group cannot give -1 here.
            const long groupLength = options.utf8 ? utf8Length(group) : static_cast<long>(group.size());
            if (groupLength > static_cast<long>(maxLength))
                return "has a component group longer than " + std::to_string(maxLength) + " characters";
            if (equals == std::string_view::npos) break;
            start = equals + 1;
        }
    } else if (maxLength != kUnboundedLength && length > static_cast<long>(maxLength)) {
        return "is longer than " + std::to_string(maxLength) + " characters (" + std::to_string(length) + ")";
    }
    // An empty value has no form to check; without this line validDate, validUid and others would
    // refuse it.
    if (value.empty()) return "";
    for (const FormRule& rule : kFormRules)
        if (rule.vr == vr && !rule.valid(value)) return quoted(value) + " " + rule.failure;
    return "";
}

}  // namespace

std::string valueRuleViolation(DcmEVR vr, std::string_view text, const ValueRuleOptions& options) {
    const DcmVrType type(vr);
    if (!type.isString()) return "";
    // In these VRs a backslash is plain text: the value is not split, singleValued does not
    // matter, and leading spaces stay.
    if (isTextVr(vr)) {
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        return checkOne(vr, text, options);
    }
    if (options.singleValued && text.find('\\') != std::string_view::npos)
        return "holds a backslash, but takes a single value";
    size_t start = 0;
    for (;;) {
        const size_t backslash = text.find('\\', start);
        std::string_view value =
            text.substr(start, backslash == std::string_view::npos ? std::string_view::npos : backslash - start);
        // Padding: spaces around, and the NUL a UID is padded with.
        const char pad = vr == EVR_UI ? '\0' : ' ';
        while (!value.empty() && value.back() == pad) value.remove_suffix(1);
        // Leading spaces are padding only in these; elsewhere they count.
        if (vr == EVR_DS || vr == EVR_IS || vr == EVR_CS || vr == EVR_AE)
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // The first failing value ends the check. For DS, ' 1.5 \abc' passes '1.5' and then
        // reports 'abc'; an empty text makes one pass with an empty value.
        std::string reason = checkOne(vr, value, options);
        if (!reason.empty()) return reason;
        if (backslash == std::string_view::npos) return "";
        start = backslash + 1;
    }
}

// Answers the code of the first forbidden character, or -1. DEL is refused in every VR. Bytes from
// 0x80 up pass here; checkOne leaves them to hasNonAscii.
int forbiddenControlCharacter(DcmEVR vr, std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0x7F) return u;
        if (u >= 0x20) continue;
        if (u == 0x1B && takesExtendedCharacters(vr)) continue;  // code extension escapes
        if (isTextVr(vr) && (u == '\r' || u == '\n' || u == '\f' || u == '\t')) continue;
        return u;
    }
    return -1;
}
