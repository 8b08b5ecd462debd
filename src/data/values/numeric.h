// Numeric value elements: US, SS, UL, SL, FL, FD, the attribute tag class
// AT and the file-offset UL of directory records (internal VR up).
//
// The value is an array of fixed-width binary numbers in the element's own
// buffer, recorded in one byte order. Typed gets ask the base for
// localByteOrder, which swaps the buffer in place once when it was read in
// the other order; a write in a transfer syntax of the other order swaps it
// back. The value is never copied for a change of order.
//
// Every class answers only the typed slots of its own number type (a US
// element has no Uint32 access); all others keep the base answer "Illegal
// Call, perhaps wrong parameters". putString parses backslash-separated
// text with the scan format of the type; text that does not scan leaves the
// old value and answers "Corrupted Data".
//
// Ownership: the element owns its buffer; the array gets hand out pointers
// into it, valid until the value changes. Threads: one at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "data/tree/element.h"

// Reading numbers from text the way the classic C scan formats do (named
// beside each scanner): leading white space is skipped, anything after the
// number is ignored, and false (output untouched) means no number was
// there. Integers follow a 32-bit C library: out-of-range magnitudes clamp
// to the 32-bit limits and the short forms keep the low 16 bits. A
// backslash ends every number, so the scanners work in place on a
// multi-valued text.
namespace valuescan {

bool scanValue(const char* text, uint16_t& value);  // "%hu"
bool scanValue(const char* text, int16_t& value);   // "%hd"
bool scanValue(const char* text, uint32_t& value);  // "%lu"
bool scanValue(const char* text, int32_t& value);   // "%ld"
bool scanValue(const char* text, float& value);     // "%f"
bool scanValue(const char* text, double& value);    // "%lf"
bool scanHex(const char* text, uint16_t& value);    // "%hx"
// "(%hx,%hx)": the '(' must be the first character; both numbers required.
bool scanTagKey(const char* text, uint16_t& group, uint16_t& element);

// 1 + the number of backslashes.
uint32_t countValues(const char* text);

// Calls scanOne(valueText, index) for each backslash-separated value of
// `text` in turn (valueText runs on to the end of the whole text); false
// as soon as one answers false.
template <class ScanOne>
bool scanEachValue(const char* text, ScanOne scanOne) {
    for (uint32_t index = 0;; ++index) {
        if (!scanOne(text, index)) return false;
        text = std::strchr(text, '\\');
        if (text == nullptr) return true;
        ++text;
    }
}

}  // namespace valuescan

namespace valueprint {

// The dump text of an array value: `count` values joined by backslashes,
// each appended by `appendOne(index, info)`. Unless `showFullData`, only the
// first `shown` values appear, directly followed by "..." when some are
// left out.
template <class AppendOne>
std::string joinValues(uint32_t count, uint32_t shown, bool showFullData, AppendOne appendOne) {
    std::string info;
    uint32_t limit = (showFullData || count <= shown) ? count : shown;
    for (uint32_t i = 0; i < limit; ++i) {
        if (i > 0) info.push_back('\\');
        appendOne(i, info);
    }
    if (limit < count) info.append("...");
    return info;
}

// Prints the "(not loaded)" line of a value left in its file (without
// loading it); true when it did.
bool printNotLoaded(DcmElement& element, std::ostream& out, bool showFullData, int level);

inline constexpr const char kNoValue[] = "(no value available)";

// Appends one value with `format` (a printf format taking `value`).
template <class T>
void appendFormatted(std::string& info, const char* format, T value) {
    char buffer[64];
    int written = std::snprintf(buffer, sizeof buffer, format, value);
    if (written > 0) info.append(buffer, size_t(written) < sizeof buffer ? size_t(written) : sizeof buffer - 1);
}

// One number as the dump shows it, and how many values a shortened dump
// shows.
inline void appendNumber(std::string& info, uint16_t value) { appendFormatted(info, "%hu", value); }
inline void appendNumber(std::string& info, int16_t value) { appendFormatted(info, "%hd", value); }
inline void appendNumber(std::string& info, uint32_t value) { appendFormatted(info, "%lu", (unsigned long)value); }
inline void appendNumber(std::string& info, int32_t value) { appendFormatted(info, "%ld", (long)value); }
inline void appendNumber(std::string& info, float value) { appendFormatted(info, "%g", double(value)); }
inline void appendNumber(std::string& info, double value) { appendFormatted(info, "%g", value); }
template <class T>
constexpr uint32_t shownValues() {
    return std::is_floating_point_v<T> ? 2 : sizeof(T) == 2 ? 8 : 5;
}

}  // namespace valueprint

// "Normal" when `length` is a multiple of `width`; otherwise "Corrupted
// Data", and with `autocorrect` the length is cut to the multiple below
// (the surplus bytes stay in the buffer, outside the value).
Condition verifyValueWidth(uint32_t& length, uint32_t width, bool autocorrect);

// The shared code of the number classes: T is the type of one value, Vr
// the class identity.
template <class T, DcmEVR Vr>
class DcmNumberValue : public DcmElement {
public:
    DcmNumberValue(const DcmTag& tag, uint32_t length) : DcmElement(tag, length) {}

    DcmEVR ident() const override { return Vr; }
    void print(std::ostream& out, bool showFullData, int level, const char*, uint32_t*) override {
        printValues(out, showFullData, level, "");
    }
    uint32_t valueMultiplicity() override { return length_ / sizeof(T); }
    Condition verify(bool autocorrect) override { return lastStatus_ = verifyValueWidth(length_, sizeof(T), autocorrect); }
    using DcmElement::putString;
    Condition putString(const std::string& text) override { return putString(text.c_str()); }
    // Backslash-separated numbers; null or empty text empties the value.
    Condition putString(const char* text) override;

protected:
    // The whole array in local byte order; null for an empty value.
    Condition getArray(T*& values) {
        lastStatus_ = EC_Normal;
        values = reinterpret_cast<T*>(getValue(localByteOrder));
        return lastStatus_;
    }
    // Out of range gives 0 and "Illegal Call, perhaps wrong parameters"
    // (FD: "Corrupted Data" when a value exists).
    Condition getAt(T& value, uint32_t position) {
        lastStatus_ = EC_Normal;
        const uint8_t* bytes = getValue(localByteOrder);
        if (bytes != nullptr && lastStatus_.good() && position < valueMultiplicity()) {
            std::memcpy(&value, bytes + size_t(position) * sizeof(T), sizeof(T));
            return lastStatus_;
        }
        value = 0;
        if (lastStatus_.good()) {
            lastStatus_ = (std::is_same_v<T, double> && bytes != nullptr) ? EC_CorruptedData : EC_IllegalCall;
        }
        return lastStatus_;
    }
    // Overwrites value `position`, or appends at the current count.
    Condition putAt(T value, uint32_t position) {
        if (position > (kUndefinedLength - 1) / sizeof(T)) return lastStatus_ = EC_IllegalCall;
        return changeValue(&value, position * uint32_t(sizeof(T)), sizeof(T));
    }
    Condition putArray(const T* values, uint32_t count) {
        if (count == 0) return putValue(nullptr, 0);
        if (values == nullptr) return lastStatus_ = EC_CorruptedData;
        if (count > (kUndefinedLength - 1) / sizeof(T)) return lastStatus_ = EC_IllegalCall;
        return putValue(values, count * uint32_t(sizeof(T)));
    }
    // The dump line; every value is preceded by `prefix`.
    void printValues(std::ostream& out, bool showFullData, int level, const char* prefix);
};

// The four typed slots of one number type, forwarded to the shared code.
#define TASKFIND_NUMBER_SLOTS(Type, Name)                                                                         \
    Condition get##Name##At(Type& value, uint32_t position) override { return getAt(value, position); }         \
    Condition get##Name##Values(Type*& values) override { return getArray(values); }                              \
    Condition put##Name##At(Type value, uint32_t position) override { return putAt(value, position); }          \
    Condition put##Name##Values(const Type* values, uint32_t count) override { return putArray(values, count); }

// Also made for the internal VR xs (US or SS by pixel representation).
class DcmValueUS : public DcmNumberValue<uint16_t, EVR_US> {
public:
    using DcmNumberValue::DcmNumberValue;
    TASKFIND_NUMBER_SLOTS(uint16_t, Uint16)
};

class DcmValueSS : public DcmNumberValue<int16_t, EVR_SS> {
public:
    using DcmNumberValue::DcmNumberValue;
    TASKFIND_NUMBER_SLOTS(int16_t, Sint16)
};

class DcmValueUL : public DcmNumberValue<uint32_t, EVR_UL> {
public:
    using DcmNumberValue::DcmNumberValue;
    TASKFIND_NUMBER_SLOTS(uint32_t, Uint32)
};

class DcmValueSL : public DcmNumberValue<int32_t, EVR_SL> {
public:
    using DcmNumberValue::DcmNumberValue;
    TASKFIND_NUMBER_SLOTS(int32_t, Sint32)
};

class DcmValueFL : public DcmNumberValue<float, EVR_FL> {
public:
    using DcmNumberValue::DcmNumberValue;
    TASKFIND_NUMBER_SLOTS(float, Float32)
};

class DcmValueFD : public DcmNumberValue<double, EVR_FD> {
public:
    using DcmNumberValue::DcmNumberValue;
    TASKFIND_NUMBER_SLOTS(double, Float64)
};

#undef TASKFIND_NUMBER_SLOTS

// A UL holding a file offset that points at a directory record.
class DcmValueUP : public DcmValueUL {
public:
    using DcmValueUL::DcmValueUL;
    // Copies the record pointer too (not owned by either).
    DcmValueUP(const DcmValueUP& other) = default;

    DcmEVR ident() const override { return EVR_up; }
    void print(std::ostream& out, bool showFullData, int level, const char*, uint32_t*) override {
        printValues(out, showFullData, level, "$");
    }
    Condition clear() override;
    // The UL check; then "Corrupted Data" for a non-zero offset that has no
    // referenced record.
    Condition verify(bool autocorrect) override;

    // Slots 62 and 63.
    virtual Condition setReferencedRecord(DcmObject* record);
    virtual DcmObject* referencedRecord();

private:
    DcmObject* referencedRecord_ = nullptr;  // not owned
};

// Attribute tags: each value is two Uint16, group then element (each half
// is byte-swapped on its own).
class DcmValueAT : public DcmElement {
public:
    DcmValueAT(const DcmTag& tag, uint32_t length) : DcmElement(tag, length) {}

    DcmEVR ident() const override { return EVR_AT; }
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    uint32_t valueMultiplicity() override { return length_ / 4; }
    Condition verify(bool autocorrect) override { return lastStatus_ = verifyValueWidth(length_, 4, autocorrect); }

    // The raw array, two Uint16 per tag.
    Condition getUint16Values(uint16_t*& values) override;
    // Out of range: (ffff,ffff) with "Corrupted Data", or "Illegal Call,
    // perhaps wrong parameters" when there is no value at all.
    Condition getTagKeyAt(DcmTagId& value, uint32_t position) override;
    Condition putTagKeyAt(const DcmTagId& value, uint32_t position) override;
    // `count` counts tags (two words each), not words.
    Condition putUint16Values(const uint16_t* values, uint32_t count) override;
    using DcmElement::putString;
    Condition putString(const std::string& text) override { return putString(text.c_str()); }
    // Backslash-separated "(gggg,eeee)" in hex.
    Condition putString(const char* text) override;
};

template <class T, DcmEVR Vr>
Condition DcmNumberValue<T, Vr>::putString(const char* text) {
    lastStatus_ = EC_Normal;
    if (text == nullptr || *text == '\0') return putValue(nullptr, 0);
    std::vector<T> values(valuescan::countValues(text));
    auto scanOne = [&values](const char* one, uint32_t index) { return valuescan::scanValue(one, values[index]); };
    if (!valuescan::scanEachValue(text, scanOne)) return lastStatus_ = EC_CorruptedData;
    return putArray(values.data(), uint32_t(values.size()));
}

template <class T, DcmEVR Vr>
void DcmNumberValue<T, Vr>::printValues(std::ostream& out, bool showFullData, int level, const char* prefix) {
    if (valueprint::printNotLoaded(*this, out, showFullData, level)) return;
    T* values = nullptr;
    (void)getArray(values);  // no array prints as no value
    if (values == nullptr) {
        printLine(out, showFullData, level, valueprint::kNoValue);
        return;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(values);
    auto appendOne = [bytes, prefix](uint32_t index, std::string& info) {
        T value;
        std::memcpy(&value, bytes + size_t(index) * sizeof(T), sizeof(T));
        info.append(prefix);
        valueprint::appendNumber(info, value);
    };
    printLine(out, showFullData, level,
              valueprint::joinValues(valueMultiplicity(), valueprint::shownValues<T>(), showFullData, appendOne));
}
