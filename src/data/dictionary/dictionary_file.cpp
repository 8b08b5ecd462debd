// Loading dictionary text files: one entry per line, TAB-separated fields
//   (gggg,eeee)  VR  Name  [VM  [Version]]
// where the group and element parts may be ranges "lo-hi" (even) or
// "lo-R-hi" with R one of e/o/u. Lines are outside input: every part is
// bounded and every number range-checked.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "data/dictionary/dictionary.h"
#include "foundation/console.h"

namespace {

constexpr size_t kLineBufferSize = 2048;
constexpr size_t kTagPartMax = 63;
// One more than a valid line has: the sixth field takes in the rest of the line, so a count of six
// means too many.
constexpr size_t kMaxFields = 6;
constexpr char kPathSeparator = ':';
// Missing files of this list are not reported.
constexpr char kDefaultDictionaryPath[] = "dicom.dic:/dicom.dic:/usr/local/dicom/lib/dicom.dic";

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Drops blanks inside the text as well as around it, so "Patient ID" becomes "PatientID". The
// character at end is not read.
std::string withoutWhitespace(const char* begin, const char* end) {
    std::string result;
    result.reserve(size_t(end - begin));
    for (const char* p = begin; p != end; ++p) {
        if (!isSpace(*p)) result.push_back(*p);
    }
    return result;
}

// A tiny scanf: each call consumes one conversion or literal, or fails
// without consuming. Numbers that do not fit are remembered as overflow.
class Scanner {
public:
    explicit Scanner(const char* text) : p_(text) {}

    bool hex(uint32_t& value) {
        const char* q = p_;
        uint64_t v = 0;
        while (std::isxdigit(static_cast<unsigned char>(*q))) {
            char c = *q++;
            int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            // Digits past the limit are still consumed but no longer added, so v peaks at 0xfffff
            // and cannot wrap.
            if (v <= 0xffff) v = v * 16 + uint64_t(digit);
        }
        if (q == p_) return false;
        if (v > 0xffff) overflow_ = true;
        value = uint32_t(v);
        p_ = q;
        return true;
    }

    // A sign without a digit fails and leaves p_ alone. The limit applies to the digits before the
    // sign, so -2147483648 counts as overflow.
    bool dec(int32_t& value) {
        const char* q = p_;
        bool negative = false;
        if (*q == '+' || *q == '-') negative = *q++ == '-';
        const char* digits = q;
        int64_t v = 0;
        while (*q >= '0' && *q <= '9') {
            if (v <= 0x7fffffff) v = v * 10 + (*q - '0');
            ++q;
        }
        if (q == digits) return false;
        if (v > 0x7fffffff) overflow_ = true;
        value = int32_t(negative ? -v : v);
        p_ = q;
        return true;
    }

    bool literal(char c) {
        if (*p_ != c) return false;
        ++p_;
        return true;
    }

    bool character(char& c) {
        if (*p_ == '\0') return false;
        c = *p_++;
        return true;
    }

    bool overflow() const { return overflow_; }

private:
    const char* p_;
    // Not reset once set, so one check after several numbers covers them all. Callers must make
    // that check before using a value.
    bool overflow_ = false;
};

struct TagPart {
    uint16_t lower = 0;
    uint16_t upper = 0;
    RangeRestriction restriction = RangeRestriction::Unrestricted;
};

// Tries lo-R-hi first, then starts over for lo-hi or a single number. In "6000-60ff" the first
// pass takes '6' as the restrictor and finds no dash after it, so the second pass reads 6000 to
// 60ff, even only. "0009-o-ffff" is settled by the first pass as odd.
bool parseTagPart(const std::string& text, TagPart& part) {
    if (text.size() > kTagPartMax) return false;
    uint32_t lower = 0;
    uint32_t upper = 0;
    char restrictor = 0;
    {
        Scanner s(text.c_str());
        int items = 0;
        if (s.hex(lower)) {
            items = 1;
            if (s.literal('-') && s.character(restrictor)) {
                items = 2;
                if (s.literal('-') && s.hex(upper)) items = 3;
            }
        }
        if (items == 3) {
            // Checked before the narrowing casts, which would turn 10000 into 0000.
            if (s.overflow()) return false;
            switch (restrictor) {
                case 'E':
                case 'e':
                    part.restriction = RangeRestriction::Even;
                    break;
                case 'O':
                case 'o':
                    part.restriction = RangeRestriction::Odd;
                    break;
                case 'U':
                case 'u':
                    part.restriction = RangeRestriction::Unrestricted;
                    break;
                default:
                    errorText(std::string("unknown range restrictor: ") + restrictor + "\n");
                    return false;
            }
            part.lower = uint16_t(lower);
            part.upper = uint16_t(upper);
            return true;
        }
    }
    Scanner s(text.c_str());
    if (!s.hex(lower)) return false;
    if (s.literal('-') && s.hex(upper)) {
        if (s.overflow()) return false;
        part = {uint16_t(lower), uint16_t(upper), RangeRestriction::Even};
        return true;
    }
    if (s.overflow()) return false;
    part = {uint16_t(lower), uint16_t(lower), RangeRestriction::Unrestricted};
    return true;
}

bool parseTagField(const std::string& field, TagPart& group, TagPart& element) {
    // The length check comes first because front() and back() need a non-empty string. With both
    // brackets in place a comma can only lie between them, so no length below goes negative: in
    // "(0010,0010)" comma is 5, close is 10, and both parts have four characters.
    if (field.size() < 2 || field.front() != '(' || field.back() != ')') return false;
    size_t comma = field.find(',');
    if (comma == std::string::npos) return false;
    size_t close = field.find(')', comma + 1);  // found: the field ends with ')'
    return parseTagPart(field.substr(1, comma - 1), group) &&
           parseTagPart(field.substr(comma + 1, close - comma - 1), element);
}

bool isN(char c) { return c == 'n' || c == 'N'; }

// Longer forms are tried before shorter ones. "1-3" gives 1 to 3, "2-2n" gives 2 to unbounded with
// the second number dropped, "1-n" and "1n" give 1 to unbounded, "3" gives 3 to 3, and "n" gives 1
// to unbounded. On failure vmMin and vmMax keep their values.
bool parseVM(const std::string& field, int32_t& vmMin, int32_t& vmMax) {
    int32_t a = 0;
    int32_t b = 0;
    char c = 0;
    {
        // "%d-%d%c", then "%d-%d"
        Scanner s(field.c_str());
        if (s.dec(a) && s.literal('-') && s.dec(b)) {
            if (s.overflow()) return false;
            if (s.character(c)) {
                if (!isN(c)) return false;
                vmMin = a;
                vmMax = kVmUnbounded;
                return true;
            }
            vmMin = a;
            vmMax = b;
            return true;
        }
    }
    {
        // "%d-%c", then "%d%c", then "%d"
        Scanner s(field.c_str());
        if (s.dec(a)) {
            if (s.overflow()) return false;
            // The copy tests for a dash without moving s. For "1-" the copy finds no character
            // after the dash, s then yields the dash itself, and the field is refused.
            Scanner dash = s;
            if ((dash.literal('-') && dash.character(c)) || s.character(c)) {
                if (!isN(c)) return false;
                vmMin = a;
                vmMax = kVmUnbounded;
                return true;
            }
            vmMin = vmMax = a;
            return true;
        }
    }
    if (field.size() >= 1 && isN(field[0])) {
        vmMin = 1;
        vmMax = kVmUnbounded;
        return true;
    }
    return false;
}

// The text in what must end with an open "(line ", which the number and bracket added here
// complete.
std::string lineError(const char* fileName, const char* what, unsigned long line, const std::string& detail) {
    return std::string("DcmDataDictionary: ") + fileName + ": " + what + std::to_string(line) + "): " + detail +
           "\n";
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Bad lines are reported, counted and skipped while good ones are added at once, so a false result
// can leave new entries behind.
bool DcmDataDictionary::loadFile(const char* fileName, bool errorIfAbsent) {
    if (fileName == nullptr) return false;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName, "r"));
    if (!file) {
        if (errorIfAbsent) errorText(std::string("DcmDataDictionary: cannot open: ") + fileName + "\n");
        return false;
    }

    char buffer[kLineBufferSize];
    unsigned long lineNumber = 0;
    unsigned long errors = 0;
    // A line longer than the buffer arrives in pieces, each taken as a line.
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        ++lineNumber;
        size_t length = std::strlen(buffer);
        while (length > 0 && isSpace(buffer[length - 1])) buffer[--length] = '\0';
        const char* start = buffer;
        while (*start != '\0' && isSpace(*start)) ++start;
        if (*start == '\0' || *start == '#') continue;

        std::vector<std::string> fields;
        // Splitting starts at the buffer, not at start, so a leading tab makes an empty first
        // field and the line is refused.
        const char* fieldStart = buffer;
        const char* end = buffer + length;
        for (const char* p = buffer; p != end; ++p) {
            if (*p == '\t' && fields.size() + 1 < kMaxFields) {
                fields.push_back(withoutWhitespace(fieldStart, p));
                fieldStart = p + 1;
            }
        }
        fields.push_back(withoutWhitespace(fieldStart, end));

        bool error = false;
        int32_t vmMin = 1;
        int32_t vmMax = 1;
        const char* version = "DICOM";
        const size_t count = fields.size();
        if (count > 5) {
            errorText(lineError(fileName, "too many fields (line ", lineNumber, ""));
            error = true;
        }
        // Points into fields, which lives until the end of this pass; makeOwning() stores its own
        // copy before then.
        if (count == 5) version = fields[4].c_str();
        if ((count == 4 || count == 5) && !parseVM(fields[3], vmMin, vmMax)) {
            errorText(lineError(fileName, "bad VM field (line ", lineNumber, fields[3]));
            error = true;
        }
        // Must come before fields[0] to fields[2] are read below.
        if (count < 3) {
            errorText(lineError(fileName, "too few fields (line ", lineNumber, fileName));
            ++errors;
            continue;
        }

        TagPart group;
        TagPart element;
        if (!parseTagField(fields[0], group, element)) {
            errorText(lineError(fileName, "bad Tag field (line ", lineNumber, fields[0]));
            error = true;
        }
        DcmVrType vr;
        if (!error) {
            vr = DcmVrType(fields[1].c_str());
            if (vr.evr() == EVR_unknownLong) {
                errorText(lineError(fileName, "bad VR field (line ", lineNumber, fields[1]));
                error = true;
            }
        }
        if (error) {
            ++errors;
            continue;
        }
        // Equal lower and upper values in both parts make an ordinary entry; otherwise add() files
        // it as a range.
        add(DcmDictionaryEntry::makeOwning(group.lower, element.lower, group.upper, element.upper, vr,
                                           fields[2].c_str(), vmMin, vmMax, version, group.restriction,
                                           element.restriction));
    }
    // A file with only comments and blank lines counts as loaded.
    return errors == 0;
}

bool DcmDataDictionary::loadFromPath() {
    const char* environment = std::getenv("DCMDICTPATH");
    // An empty variable is treated like an unset one: the default list is used and absent files
    // pass without a message.
    const bool reportMissing = environment != nullptr && environment[0] != '\0';
    const std::string path = reportMissing ? environment : kDefaultDictionaryPath;

    // A single name is opened exactly as written; in a list, whitespace is removed from each part.
    if (path.find(kPathSeparator) == std::string::npos) return loadFile(path.c_str(), reportMissing);

    bool allLoaded = true;
    size_t begin = 0;
    // With "a:b" begin takes 0, 2 and then 4, past the size of 3, which ends the loop. A trailing
    // separator gives one empty part, which is skipped.
    while (begin <= path.size()) {
        size_t end = path.find(kPathSeparator, begin);
        if (end == std::string::npos) end = path.size();
        std::string part = withoutWhitespace(path.data() + begin, path.data() + end);
        // A failure does not stop the loop, so later files still load. An absent file makes the
        // result false even when it is not reported.
        if (!part.empty() && !loadFile(part.c_str(), reportMissing)) allLoaded = false;
        begin = end + 1;
    }
    return allLoaded;
}
