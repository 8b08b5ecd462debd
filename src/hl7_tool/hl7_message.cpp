#include "hl7_tool/hl7_message.h"

#include <limits>

namespace {

// Returns -1 for a character that is no digit, so hl7Unescape() can test both halves before
// combining them.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// After a false return the object is partly filled: text_ is already replaced and segments ahead
// of a bad one stay stored, so read it only after true.
bool Hl7Message::parse(std::string_view text, std::string& problem) {
    text_.assign(text.data(), text.size());
    segments_.clear();
    fields_.clear();
    // Spans hold offsets and sizes in 32 bits; this limit keeps the uint32_t casts below lossless.
    if (text_.size() > std::numeric_limits<uint32_t>::max() / 2) {
        problem = "the message is too long";
        return false;
    }
    // MSH|^~\& : the separator is the fourth byte, the encoding characters
    // follow it up to the next separator.
    if (text_.size() < 4 || text_.compare(0, 3, "MSH") != 0) {
        problem = "the message does not start with an MSH segment";
        return false;
    }
    delimiters_.field = text_[3];
    // In "MSH|^~\&|APP" the search from 4 skips the separator at 3 and stops at 8, leaving the
    // four bytes 4 to 7.
    const size_t encodingEnd = text_.find(delimiters_.field, 4);
    const std::string_view encoding =
        std::string_view(text_).substr(4, encodingEnd == std::string::npos ? std::string::npos : encodingEnd - 4);
    // A fifth encoding character is accepted but neither stored nor checked. The header needs
    // another separator after MSH-2, or the message is refused.
    if (encoding.size() < 4 || encoding.size() > 5 || encodingEnd == std::string::npos) {
        problem = "MSH-2 does not hold the four encoding characters";
        return false;
    }
    delimiters_.component = encoding[0];
    delimiters_.repetition = encoding[1];
    delimiters_.escape = encoding[2];
    delimiters_.subcomponent = encoding[3];
    const char all[5] = {delimiters_.field, delimiters_.component, delimiters_.repetition, delimiters_.escape,
                         delimiters_.subcomponent};
    // Barring control characters keeps CR and LF free to end segments, and barring letters and
    // digits keeps delimiters apart from segment IDs and escape codes. The inner loop compares
    // with earlier entries only, which covers each pair once.
    for (int i = 0; i < 5; ++i) {
        const unsigned char c = static_cast<unsigned char>(all[i]);
        bool bad = c < 0x20 || c >= 0x7f || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        for (int j = 0; j < i; ++j) bad = bad || all[j] == all[i];
        if (bad) {
            problem = "MSH-1 and MSH-2 do not hold five distinct separator characters";
            return false;
        }
    }

    const char separator = delimiters_.field;
    size_t at = 0;
    while (at < text_.size()) {
        size_t end = text_.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text_.size();
        // An empty line, such as the gap between CR and LF, makes no segment.
        if (end > at) {
            Segment segment{{uint32_t(at), uint32_t(end - at)}, uint32_t(fields_.size()), 0};
            size_t start = at;
            for (;;) {
                const size_t next = text_.find(separator, start);
                // The search runs over the whole text and may hit a separator in a later segment,
                // so the stop is clamped to this segment's end.
                const size_t stop = next == std::string::npos || next > end ? end : next;
                fields_.push_back({uint32_t(start), uint32_t(stop - start)});
                // Testing after the push keeps a trailing empty field: "PID|1|" gives "PID", "1"
                // and "".
                if (stop == end) break;
                start = stop + 1;
            }
            segment.fieldCount = uint32_t(fields_.size() - segment.firstField);
            const std::string_view id = view(fields_[segment.firstField]);
            bool idOk = id.size() == 3;
            for (char c : id) idOk = idOk && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
            if (!idOk) {
                problem = "segment " + std::to_string(segments_.size() + 1) + " has no valid segment ID";
                return false;
            }
            segments_.push_back(segment);
        }
        at = end + 1;
    }
    return true;
}

std::string_view Hl7Message::segmentId(size_t segment) const {
    if (segment >= segments_.size()) return {};
    return view(fields_[segments_[segment].firstField]);
}

// Pass the last result plus one to walk through repeated segments. The not-found value is out of
// range, which the other accessors read as an absent segment.
size_t Hl7Message::findSegment(std::string_view id, size_t from) const {
    for (size_t n = from; n < segments_.size(); ++n) {
        if (segmentId(n) == id) return n;
    }
    return segments_.size();
}

// Counts up to and including the segment itself: for PID, IPC, IPC, index 2 gives 2. An index past
// the end gives 0, as no stored ID is empty.
size_t Hl7Message::occurrence(size_t segment) const {
    size_t count = 0;
    const std::string_view id = segmentId(segment);
    for (size_t n = 0; n <= segment && n < segments_.size(); ++n) count += segmentId(n) == id ? 1 : 0;
    return count;
}

std::string_view Hl7Message::segmentText(size_t segment) const {
    if (segment >= segments_.size()) return {};
    return view(segments_[segment].whole);
}

std::string_view Hl7Message::fieldText(size_t segment, size_t number) const {
    if (segment >= segments_.size() || number == 0) return {};
    const Segment& s = segments_[segment];
    const bool header = segmentId(segment) == "MSH";
    // The split consumes the separator, so MSH-1 is read from the byte after the ID. The other MSH
    // numbers then sit one entry lower: MSH-3 is entry 2.
    if (header && number == 1) return view({s.whole.offset + 3, 1});
    const size_t index = header ? number - 1 : number;
    if (index >= s.fieldCount) return {};
    return view(fields_[s.firstField + index]);
}

size_t Hl7Message::fieldCount(size_t segment) const {
    if (segment >= segments_.size()) return 0;
    // Cannot underflow, since parse() stores at least the ID entry for each segment.
    const size_t split = segments_[segment].fieldCount - 1;
    return segmentId(segment) == "MSH" ? split + 1 : split;
}

// Skips index - 1 separators, then takes the text up to the next one. An empty piece and a missing
// one look the same: pieces 3 and 5 of "a^b^^d" are both empty.
std::string_view hl7Piece(std::string_view text, char separator, size_t index) {
    if (index == 0) return {};
    size_t start = 0;
    for (size_t n = 1; n < index; ++n) {
        const size_t next = text.find(separator, start);
        if (next == std::string_view::npos) return {};
        start = next + 1;
    }
    const size_t end = text.find(separator, start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Narrows level by level: repetition 1, component 4, subcomponent 2 of "1^^^A&B~2" goes through
// "1^^^A&B" and "A&B" to "B". With component 0 the subcomponent is ignored.
std::string_view hl7Value(std::string_view field, const Hl7Delimiters& delimiters, size_t repetition,
                          size_t component, size_t subcomponent) {
    std::string_view value = hl7Piece(field, delimiters.repetition, repetition);
    if (component == 0) return value;
    value = hl7Piece(value, delimiters.component, component);
    if (subcomponent == 0) return value;
    return hl7Piece(value, delimiters.subcomponent, subcomponent);
}

bool hl7Unescape(std::string_view raw, const Hl7Delimiters& delimiters, std::string& out, std::string& problem) {
    out.clear();
    out.reserve(raw.size());
    size_t at = 0;
    while (at < raw.size()) {
        const size_t escape = raw.find(delimiters.escape, at);
        if (escape == std::string_view::npos) {
            out.append(raw.substr(at));
            break;
        }
        out.append(raw.substr(at, escape - at));
        const size_t close = raw.find(delimiters.escape, escape + 1);
        if (close == std::string_view::npos) {
            problem = "an escape sequence is not terminated";
            return false;
        }
        const std::string_view sequence = raw.substr(escape + 1, close - escape - 1);
        if (sequence == "F") out += delimiters.field;
        else if (sequence == "S") out += delimiters.component;
        else if (sequence == "T") out += delimiters.subcomponent;
        else if (sequence == "R") out += delimiters.repetition;
        else if (sequence == "E") out += delimiters.escape;
        else if (sequence == "H" || sequence == "N") {
            // Highlighting has no counterpart in a DICOM value.
        } else if (sequence.size() >= 3 && sequence[0] == 'X' && sequence.size() % 2 == 1) {
            // The odd length checked above guarantees whole digit pairs after the X: "X4142" has
            // length 5 and gives bytes 0x41 and 0x42.
            for (size_t n = 1; n < sequence.size(); n += 2) {
                const int high = hexDigit(sequence[n]);
                const int low = hexDigit(sequence[n + 1]);
                if (high < 0 || low < 0) {
                    problem = "the hex escape \\" + std::string(sequence) + "\\ holds a character that is no hex digit";
                    return false;
                }
                out += static_cast<char>(high * 16 + low);
            }
        } else {
            // The quoted text is cut to 16 characters because a stray escape character may pair
            // with one far away.
            problem = "the escape sequence \\" + std::string(sequence.substr(0, 16)) + "\\ is not supported";
            return false;
        }
        at = close + 1;
    }
    return true;
}

// Encodes the escape character too, so hl7Unescape() with the same delimiters restores the text,
// except for CR and LF, which become spaces.
std::string hl7Escape(std::string_view text, const Hl7Delimiters& delimiters) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const char* code = nullptr;
        if (c == delimiters.field) code = "F";
        else if (c == delimiters.component) code = "S";
        else if (c == delimiters.subcomponent) code = "T";
        else if (c == delimiters.repetition) code = "R";
        else if (c == delimiters.escape) code = "E";
        if (code == nullptr) {
            // Segment ends cannot stand inside a value.
            out += c == '\r' || c == '\n' ? ' ' : c;
            continue;
        }
        out += delimiters.escape;
        out += code;
        out += delimiters.escape;
    }
    return out;
}

std::string hl7Readable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t n = 0; n < text.size(); ++n) {
        const char c = text[n];
        if (c == '\r') {
            out += "<CR>";
            // No line break follows a final CR, so the result does not end in an empty line.
            if (n + 1 < text.size()) out += '\n';
        } else if (c == '\n') {
            out += "<LF>";
        } else {
            out += c;
        }
    }
    return out;
}
