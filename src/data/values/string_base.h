// String value elements: the common base of every VR that holds text
// (AE, AS, CS, DA, DS, DT, IS, LO, LT, PN, SH, ST, TM, UI, UT; the leaf
// classes are in value_strings.h).
//
// The value is one run of characters; the values of a multi-valued
// attribute are separated by backslashes. The buffer holds one of two forms:
//  - machine form, which callers read and write: a NUL-terminated text,
//    with trailing padding removed when inputAutoCorrection is on;
//  - DICOM form, which is encoded: even length, padded with the VR's pad
//    character (space, NUL for UI).
// Every read access (getCString, getStringAt, getFullString, print,
// valueMultiplicity) converts to machine form first; valueLength() and the
// start of a write convert to DICOM form. Both conversions work in place in
// the element's own buffer, which always keeps a NUL after its `length`
// bytes, so the buffer can be handed out as a C string without a copy.
//
// Storing is never refused for length, repertoire or multiplicity; only
// verify() checks the per-VR maximum length of one value.
//
// Ownership: the element owns its buffer; getCString() hands out a pointer
// into it, valid until the value changes. Threads: one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "data/tree/element.h"

// Text rules shared by the string classes. They work on the text in place
// or hand out views into it; none allocates unless it builds a result.
namespace stringvalue {

// Value number `position` (0-based) of `text` as a view into it; an empty
// value between two backslashes is the empty view. False when the text has
// fewer than `position` backslashes.
bool findValue(std::string_view text, uint32_t position, std::string_view& value);

// Removes spaces (0x20 only, never tabs or NUL) at the start and/or end of
// the text, or of every backslash-separated value when `multiValue`.
// Empty values are kept: 'A\ \B' becomes 'A\\B'.
void normalize(std::string& text, bool multiValue, bool removeLeading, bool removeTrailing);

// True when some value of the first `textLength` characters is longer than
// `maxComponentLength`. When `corrected` is given it receives the text with
// every value cut to that length (backslashes kept).
bool exceedsComponentLength(const char* text, uint32_t textLength, uint32_t maxComponentLength,
                            std::string* corrected);

// The dump text of a string value: "[text]"; unless `showFullData`, a text
// longer than 65 characters shows as "[" + its first 70 characters + "..."
// without the closing bracket.
std::string printText(std::string_view text, bool showFullData);

}  // namespace stringvalue

// Which spaces a normalising get removes.
struct StringNormalisation {
    bool multiValue;  // of every value (true) or of the whole text
    bool leading;
    bool trailing;
};

// The per-VR constants of a string class.
struct StringVrRules {
    char padCharacter;            // pads the DICOM form to even length
    uint32_t maxComponentLength;  // longest single value; used by verify()
    bool singleValued;            // LT, ST: one value whatever the text
    StringNormalisation atPosition;  // getStringAt with normalise
    StringNormalisation full;        // getFullString with normalise
};

// The rules of a string VR (value_strings.cpp); the plain base rules
// (space padding, no limit, counted, no normalisation) for any other VR.
const StringVrRules& stringRulesFor(DcmEVR vr);

enum class StringMode { MachineForm = 0, DicomForm = 1, UnknownForm = 2 };

class DcmStringValue : public DcmElement {
public:
    DcmStringValue(const DcmTag& tag, uint32_t length) : DcmStringValue(tag, length, stringRulesFor(EVR_unknownLong)) {}
    DcmStringValue(const DcmStringValue& other);

    // Never made by the factory itself; the leaf classes answer their VR.
    DcmEVR ident() const override { return EVR_unknownLong; }
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    // 0 without a value, else 1 + the backslashes of the machine form
    // (single-valued VRs: 1).
    uint32_t valueMultiplicity() override;
    // Converts to DICOM form and answers its length.
    uint32_t valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                LengthEncoding lengthEncoding) override;
    Condition clear() override;
    // "Corrupted Data" when a value is longer than maxComponentLength();
    // with autocorrect every value is cut to it (the answer stays
    // "Corrupted Data" so callers learn that the value was changed).
    Condition verify(bool autocorrect) override;

    void afterValueLoaded() override;
    // length + 1 bytes with a NUL after the value; an odd length grows by
    // one (a second NUL) first.
    DcmValueBuffer allocateValueBuffer() override;
    // Value number `position`; single-valued VRs have only the whole text
    // as value 0. Failures leave `value` as it was.
    Condition getStringAt(std::string& value, uint32_t position, bool normalise) override;
    // All values with their backslashes; no value leaves `value` as it was.
    Condition getFullString(std::string& value, bool normalise) override;
    // The buffer in machine form, or null for an empty value.
    Condition getCString(char*& value) override;
    using DcmElement::putString;
    Condition putString(const std::string& value) override { return putString(value.c_str()); }
    // Stores the text as given (null or empty: no value).
    Condition putString(const char* value) override { return putString(value, value ? std::strlen(value) : 0); }
    // The same for the first `length` characters, copied straight into the
    // value buffer.
    Condition putString(const char* value, size_t length) override;

    char padCharacter() const { return rules_->padCharacter; }
    uint32_t maxComponentLength() const { return rules_->maxComponentLength; }
    StringMode stringMode() const { return stringMode_; }
    // Characters of the machine form, as last computed.
    uint32_t textLength() const { return textLength_; }

protected:
    DcmStringValue(const DcmTag& tag, uint32_t length, const StringVrRules& rules)
        : DcmElement(tag, length), rules_(&rules), textLength_(length) {}

    // The machine-form text of a value in memory (loading a deferred one);
    // null for no value.
    const char* machineText();
    // The text printed as the dump line's info, for a value that exists.
    virtual std::string printInfo(std::string_view text, bool showFullData);

private:
    void makeMachineForm();
    void makeDicomForm();
    Condition writeInDicomForm(bool forSignature, DcmByteStream& stream, TransferSyntaxId xfer,
                               LengthEncoding lengthEncoding);

    const StringVrRules* rules_;
    uint32_t textLength_;
    StringMode stringMode_ = StringMode::UnknownForm;
    // The buffer and length textLength_ was computed for. A value replaced
    // through DcmElement::putValue() with the same length at the same
    // address goes unnoticed; string values are meant to be set with
    // putString().
    const uint8_t* formBuffer_ = nullptr;
    uint32_t formLength_ = 0;
};

// The base of the VRs whose text is subject to the specific character set
// (LO, LT, PN, SH, ST, UT). Adds nothing.
class DcmCharsetStringValue : public DcmStringValue {
public:
    using DcmStringValue::DcmStringValue;
    DcmCharsetStringValue(const DcmCharsetStringValue& other) = default;

protected:
    DcmCharsetStringValue(const DcmTag& tag, uint32_t length, const StringVrRules& rules)
        : DcmStringValue(tag, length, rules) {}
};
