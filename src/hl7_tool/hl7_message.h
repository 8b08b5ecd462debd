// Hl7Message: one HL7 v2 message (ER7, the "|^~\&" encoding) split into
// segments and fields, and the reads the mapping makes of it.
//
// The message keeps its own copy of the text; segments and fields are
// offsets into it, so a parse allocates two vectors and nothing per field.
// Segments end with CR; a LF after it (or a CR LF pair) is taken too, as
// some senders write them. Field numbers are HL7's: MSH-1 is the field
// separator itself and MSH-2 the encoding characters, so MSH's fields are
// one ahead of the split, as the standard counts them.
//
// A field is read raw (fieldText), then split into repetitions, components
// and subcomponents (piece), then its escapes are undone (unescape). Every
// read is bounds-checked: a field, component or repetition that is not
// there reads as absent, which is different from `""` (the null value,
// which clears what is stored).
//
// Immutable after parse(); one message belongs to one connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Hl7Delimiters {
    char field = '|';
    char component = '^';
    char repetition = '~';
    char escape = '\\';
    char subcomponent = '&';
};

// Where a value sits, for an ERR segment: segment ID, its occurrence
// (from 1), field, component (0: the whole field).
struct Hl7Location {
    std::string segment;
    size_t sequence = 1;
    size_t field = 0;
    size_t component = 0;
};

class Hl7Message {
public:
    // Splits text into segments and fields. False with the reason when it
    // is no message: no MSH segment first, or encoding characters that are
    // missing, repeated or not distinct.
    bool parse(std::string_view text, std::string& problem);

    const Hl7Delimiters& delimiters() const { return delimiters_; }
    const std::string& text() const { return text_; }

    size_t segmentCount() const { return segments_.size(); }
    std::string_view segmentId(size_t segment) const;
    // The index of the first segment with the ID at or after `from`;
    // segmentCount() when there is none.
    size_t findSegment(std::string_view id, size_t from = 0) const;
    // The occurrence (from 1) of segment `segment` among those of its ID.
    size_t occurrence(size_t segment) const;
    // The whole text of a segment, without its end.
    std::string_view segmentText(size_t segment) const;

    // True when the segment has the field (number from 1); an empty field
    // counts as absent.
    bool hasField(size_t segment, size_t number) const { return !fieldText(segment, number).empty(); }
    // The raw text of a field, escapes and all; empty when absent.
    std::string_view fieldText(size_t segment, size_t number) const;
    // The number of fields the segment has (its highest field number).
    size_t fieldCount(size_t segment) const;

private:
    struct Span {
        uint32_t offset;
        uint32_t size;
    };
    struct Segment {
        Span whole;
        uint32_t firstField;  // index into fields_ of field 0 (the segment ID)
        uint32_t fieldCount;  // fields_ entries, the ID included
    };

    std::string_view view(Span span) const { return std::string_view(text_).substr(span.offset, span.size); }

    std::string text_;
    Hl7Delimiters delimiters_;
    std::vector<Segment> segments_;
    std::vector<Span> fields_;
};

// Piece `index` (from 1) of text split at `separator`; empty when absent.
std::string_view hl7Piece(std::string_view text, char separator, size_t index);

// The raw text of repetition `repetition`, component `component` and
// subcomponent `subcomponent` of a field (each from 1; 0 for a component
// or subcomponent means the whole of the level above).
std::string_view hl7Value(std::string_view field, const Hl7Delimiters& delimiters, size_t repetition,
                          size_t component, size_t subcomponent = 0);

// True for the null value `""`, which deletes what is stored.
inline bool isHl7Null(std::string_view raw) { return raw == "\"\""; }

// Undoes the escapes of a raw value: \F\ \S\ \T\ \R\ \E\ give the
// delimiters, \Xhh..\ the bytes written in hex, \H\ and \N\ (highlighting)
// nothing. Any other escape, an unterminated one or bad hex is a data type
// error: false with the reason (out unspecified). The bytes that come out
// are in the message's character set.
bool hl7Unescape(std::string_view raw, const Hl7Delimiters& delimiters, std::string& out, std::string& problem);

// The reverse, for text we send back (an acknowledgement's texts).
std::string hl7Escape(std::string_view text, const Hl7Delimiters& delimiters);

// The message with its segment separators shown as "<CR>" and a line
// break, for the verbose log.
std::string hl7Readable(std::string_view text);
