/*
 * Holds the parts of the numeric values that are not templates: counting text values, the width
 * check, the record link of DcmValueUP and the tag pairs of DcmValueAT. Reads go through
 * getValue() in local byte order, and writes end in putValue() or changeValue() after their
 * arguments are checked.
 */
#include "data/values/numeric.h"

#include <algorithm>

namespace valuescan {

// Empty text counts as 1 and a trailing backslash adds a value, so "1\2\" gives 3. Callers handle
// empty text beforehand.
uint32_t countValues(const char* text) { return 1 + uint32_t(std::count(text, text + std::strlen(text), '\\')); }

}  // namespace valuescan

namespace valueprint {

// An empty value answers false, which leaves the caller to print its own line for it. Call this
// before getValue().
bool printNotLoaded(DcmElement& element, std::ostream& out, bool showFullData, int level) {
    if (element.valueInMemory() || element.length() == 0) return false;
    element.printLine(out, showFullData, level, "(not loaded)");
    return true;
}

}  // namespace valueprint

// With width 4, a length of 10 is cut to 8 under autocorrect, yet this call still reports the
// corruption; a second call answers EC_Normal.
Condition verifyValueWidth(uint32_t& length, uint32_t width, bool autocorrect) {
    if (length % width == 0) return EC_Normal;
    if (autocorrect) length -= length % width;
    return EC_CorruptedData;
}

Condition DcmValueUP::clear() {
    (void)DcmValueUL::clear();  // its result stays in lastStatus_
    referencedRecord_ = nullptr;
    return lastStatus_;
}

Condition DcmValueUP::verify(bool autocorrect) {
    // A bad width returns here even when it was just corrected, so the record check is reached
    // only on the next verify.
    if (DcmValueUL::verify(autocorrect).bad()) return lastStatus_;
    uint32_t offset = 0;
    // A zero offset points nowhere, so it needs no record.
    if (length_ >= 4 && getUint32At(offset, 0).good() && offset != 0 && referencedRecord_ == nullptr) {
        lastStatus_ = EC_CorruptedData;
    } else {
        // getUint32At() writes lastStatus_ itself, so the result must be set again here.
        lastStatus_ = EC_Normal;
    }
    return lastStatus_;
}

Condition DcmValueUP::setReferencedRecord(DcmObject* record) {
    lastStatus_ = EC_Normal;
    referencedRecord_ = record;
    return lastStatus_;
}

DcmObject* DcmValueUP::referencedRecord() {
    lastStatus_ = EC_Normal;
    return referencedRecord_;
}

Condition DcmValueAT::getUint16Values(uint16_t*& values) {
    lastStatus_ = EC_Normal;
    values = reinterpret_cast<uint16_t*>(getValue(localByteOrder));
    return lastStatus_;
}

// With 8 bytes of value, position 1 reads bytes 4 to 7 and position 2 is out of range.
Condition DcmValueAT::getTagKeyAt(DcmTagId& value, uint32_t position) {
    uint16_t* words = nullptr;
    (void)getUint16Values(words);  // judged by words and lastStatus_ below
    if (words != nullptr && lastStatus_.good() && position < valueMultiplicity()) {
        uint16_t pair[2];
        std::memcpy(pair, reinterpret_cast<const uint8_t*>(words) + size_t(position) * 4, 4);
        value = DcmTagId(pair[0], pair[1]);
        return lastStatus_;
    }
    value = DcmTagId(0xffff, 0xffff);
    if (lastStatus_.good()) lastStatus_ = words != nullptr ? EC_CorruptedData : EC_IllegalCall;
    return lastStatus_;
}

Condition DcmValueAT::putTagKeyAt(const DcmTagId& value, uint32_t position) {
    // The limit keeps position * 4 from wrapping in 32 bits.
    if (position > (kUndefinedLength - 1) / 4) return lastStatus_ = EC_IllegalCall;
    const uint16_t pair[2] = {value.group(), value.element()};
    return changeValue(pair, position * 4, 4);
}

Condition DcmValueAT::putUint16Values(const uint16_t* values, uint32_t count) {
    // Tested before the pointer, so a null array with count 0 empties the value and is no error.
    if (count == 0) return putValue(nullptr, 0);
    if (values == nullptr) return lastStatus_ = EC_CorruptedData;
    if (count > (kUndefinedLength - 1) / 4) return lastStatus_ = EC_IllegalCall;
    return putValue(values, count * 4);
}

Condition DcmValueAT::putString(const char* text) {
    lastStatus_ = EC_Normal;
    if (text == nullptr || *text == '\0') return putValue(nullptr, 0);
    std::vector<uint16_t> words(size_t(valuescan::countValues(text)) * 2);
    auto scanOne = [&words](const char* one, uint32_t index) {
        return valuescan::scanTagKey(one, words[size_t(index) * 2], words[size_t(index) * 2 + 1]);
    };
    // Scanning fills a temporary vector, so a bad tag anywhere leaves the stored value untouched.
    // "(0010,0020)\(0008,0018)" gives four words, passed on as a count of 2.
    if (!valuescan::scanEachValue(text, scanOne)) return lastStatus_ = EC_CorruptedData;
    return putUint16Values(words.data(), uint32_t(words.size() / 2));
}

void DcmValueAT::print(std::ostream& out, bool showFullData, int level, const char*, uint32_t*) {
    if (valueprint::printNotLoaded(*this, out, showFullData, level)) return;
    uint16_t* words = nullptr;
    (void)getUint16Values(words);  // no words print as no value
    if (words == nullptr) {
        printLine(out, showFullData, level, valueprint::kNoValue);
        return;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words);
    auto appendOne = [bytes](uint32_t index, std::string& info) {
        uint16_t pair[2];
        std::memcpy(pair, bytes + size_t(index) * 4, 4);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "(%4.4x,%4.4x)", unsigned(pair[0]), unsigned(pair[1]));
        info.append(buffer);
    };
    // Seven tags print as the first five followed by "..." unless showFullData is set.
    printLine(out, showFullData, level, valueprint::joinValues(valueMultiplicity(), 5, showFullData, appendOne));
}
