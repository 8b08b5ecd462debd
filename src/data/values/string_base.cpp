/*
 * Implements the string values, which switch between two forms of one buffer. The machine form,
 * made on demand by getCString(), has a text length without trailing padding and serves reading,
 * counting, checking and printing. The DICOM form, made before a write or a length query, is
 * padded to an even length. stringMode_ records the current form, and textLength_ is valid only
 * after the machine form was made. Differences between the string types come from rules_: pad
 * character, length limit, single or multiple values, and normalisation.
 */
#include "data/values/string_base.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/switches.h"

namespace stringvalue {

// Skips one backslash per position and takes the text up to the next one. In "A\B\C", position 1
// starts at index 2, ends at 3 and gives "B". An empty value counts as found, so position 1 of
// "A\" succeeds; position 2 fails. The result is a view into text and lives no longer than it.
bool findValue(std::string_view text, uint32_t position, std::string_view& value) {
    size_t start = 0;
    for (uint32_t passed = 0; passed < position; ++passed) {
        size_t backslash = text.find('\\', start);
        if (backslash == std::string_view::npos) return false;
        start = backslash + 1;
    }
    size_t end = text.find('\\', start);
    value = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return true;
}

void normalize(std::string& text, bool multiValue, bool removeLeading, bool removeTrailing) {
    size_t start = 0;
    while (start < text.size()) {
        if (removeLeading) {
            size_t spaces = 0;
            while (start + spaces < text.size() && text[start + spaces] == ' ') ++spaces;
            text.erase(start, spaces);
        }
        size_t end = text.size();
        if (multiValue) {
            size_t backslash = text.find('\\', start);
            if (backslash != std::string::npos) end = backslash;
        }
        if (removeTrailing) {
            // The character before a value is a backslash, so the walk back
            // never leaves the current value.
            size_t first = end;
            while (first > 0 && text[first - 1] == ' ') --first;
            text.erase(first, end - first);
            end = first;
        }
        if (end == text.size()) break;
        start = end + 1;
    }
}

bool exceedsComponentLength(const char* text, uint32_t textLength, uint32_t maxComponentLength,
                            std::string* corrected) {
    bool tooLong = false;
    if (corrected) {
        corrected->clear();
        corrected->reserve(textLength);
    }
    uint32_t start = 0;
    // The comparison includes textLength so that an empty component after a final backslash is
    // still visited and the corrected text keeps its backslashes. With a limit of 3, "ABCDE\FG"
    // returns true and is corrected to "ABC\FG".
    while (start <= textLength) {
        uint32_t end = start;
        while (end < textLength && text[end] != '\\') ++end;
        uint32_t count = end - start;
        if (count > maxComponentLength) tooLong = true;
        if (corrected) {
            corrected->append(text + start, count > maxComponentLength ? maxComponentLength : count);
            if (end < textLength) corrected->push_back('\\');
        }
        start = end + 1;
    }
    return tooLong;
}

std::string printText(std::string_view text, bool showFullData) {
    std::string info;
    info.reserve(text.size() + 3);
    info.push_back('[');
    // A shortened text ends in dots without the closing bracket, which distinguishes it from a
    // complete one.
    if (!showFullData && text.size() > 65) {
        info.append(text.substr(0, 70));
        info.append("...");
    } else {
        info.append(text);
        info.push_back(']');
    }
    return info;
}

}  // namespace stringvalue

DcmStringValue::DcmStringValue(const DcmStringValue& other) = default;

// Changes length_ to the padded length, so callers must read it again afterwards. A length of 5
// gives 7 bytes of storage, zeros at index 5 and 6, and a length_ of 6. The limit at the top keeps
// the rounded length below kUndefinedLength, which has a meaning of its own.
DcmValueBuffer DcmStringValue::allocateValueBuffer() {
    // Room for the value, one pad byte when the length is odd, and the NUL
    // that lets the buffer be read as a C string.
    if (length_ >= kUndefinedLength - 1) {
        lastStatus_ = EC_MemoryExhausted;
        return {};
    }
    uint32_t even = length_ + (length_ & 1u);
    DcmValueBuffer buffer = valueStorage(size_t(even) + 1);
    if (!buffer) {
        lastStatus_ = EC_MemoryExhausted;
        return {};
    }
    // The pad byte of an odd length and the NUL.
    buffer[length_] = 0;
    buffer[even] = 0;
    length_ = even;
    return buffer;
}

// Freshly loaded bytes may still carry padding, so the next getCString() has to work out the text
// length again.
void DcmStringValue::afterValueLoaded() { stringMode_ = StringMode::UnknownForm; }

void DcmStringValue::makeMachineForm() {
    lastStatus_ = EC_Normal;
    char* text = reinterpret_cast<char*>(getValue(localByteOrder));
    // The text ends at the first NUL or at length_, whichever comes first, so a buffer without a
    // NUL is not overrun.
    textLength_ = text ? uint32_t(strnlen(text, length_)) : 0;
    // The switch is read under a lock: only when there is padding to remove.
    if (textLength_ > 0 && text[textLength_ - 1] == rules_->padCharacter && inputAutoCorrection.get()) {
        while (textLength_ > 0 && text[textLength_ - 1] == rules_->padCharacter) text[--textLength_] = '\0';
    }
    stringMode_ = StringMode::MachineForm;
    // Buffer and length are noted so that getCString() can tell whether this form still describes
    // the current value.
    formBuffer_ = rawValue();
    formLength_ = length_;
}

Condition DcmStringValue::getCString(char*& value) {
    // A form computed for another buffer (replaced through the element's
    // putValue, or a copy's) is recomputed rather than trusted.
    if (stringMode_ != StringMode::MachineForm || rawValue() != formBuffer_ || length_ != formLength_ ||
        (length_ > 0 && !valueInMemory())) {
        makeMachineForm();
    }
    // An empty value is reported as null, not as an empty string, so callers have to test the
    // pointer.
    value = length_ > 0 ? reinterpret_cast<char*>(rawValue()) : nullptr;
    return lastStatus_;
}

const char* DcmStringValue::machineText() {
    char* text = nullptr;
    (void)getCString(text);  // null when there is none; lastStatus_ says why
    return text;
}

// Makes the length even for the stream. "ABC" in a 4-byte value gets the pad character at index 3
// and keeps length 4; "AB" in a 4-byte value is cut to length 2. Leaving the mode at DicomForm
// makes the next getCString() compute the text length anew.
void DcmStringValue::makeDicomForm() {
    char* text = nullptr;
    (void)getCString(text);  // nothing to convert without a text
    if (text && (textLength_ & 1u) && textLength_ >= length_) {
        // Only a buffer not made by allocateValueBuffer() can lack room for
        // the pad byte; rebuild it with room.
        length_ = textLength_;
        DcmValueBuffer buffer = allocateValueBuffer();
        if (!buffer) return;
        // The new buffer may be the element's own storage the text is in.
        std::memmove(buffer.get(), text, textLength_);
        setValueBuffer(std::move(buffer), length_, valueByteOrder_);
        // The old pointer led into the buffer that was just replaced.
        text = reinterpret_cast<char*>(rawValue());
    }
    if (text) {
        if (textLength_ & 1u) {
            // An allocated buffer keeps the length even, so the pad byte
            // lies inside it.
            length_ = textLength_ + 1;
            text[textLength_] = rules_->padCharacter;
        } else if (textLength_ < length_) {
            length_ = textLength_;
        }
        text[length_] = '\0';
    }
    stringMode_ = StringMode::DicomForm;
}

uint32_t DcmStringValue::valueLength(TransferSyntaxId, LengthEncoding) {
    // The conversion can change length_, so it must come before the length is returned; a size
    // calculated earlier could differ from what is written.
    makeDicomForm();
    return length_;
}

Condition DcmStringValue::writeInDicomForm(bool forSignature, DcmByteStream& stream, TransferSyntaxId xfer,
                                           LengthEncoding lengthEncoding) {
    // After endTransfer() the element write refuses by itself.
    if (transferState_ == TransferState::Init) makeDicomForm();
    return forSignature ? DcmElement::writeForSignature(stream, xfer, lengthEncoding)
                        : DcmElement::write(stream, xfer, lengthEncoding);
}

Condition DcmStringValue::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    return writeInDicomForm(false, stream, xfer, lengthEncoding);
}

Condition DcmStringValue::writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                            LengthEncoding lengthEncoding) {
    return writeInDicomForm(true, stream, xfer, lengthEncoding);
}

Condition DcmStringValue::clear() {
    (void)DcmElement::clear();  // its result stays in lastStatus_
    stringMode_ = StringMode::UnknownForm;
    textLength_ = 0;
    return lastStatus_;
}

uint32_t DcmStringValue::valueMultiplicity() {
    const char* text = machineText();
    // A value made up of padding alone has a length but no text and counts as one empty value;
    // only a length of zero gives 0. "A\B\" counts as 3.
    if (text == nullptr || length_ == 0) return 0;
    if (rules_->singleValued) return 1;
    return 1 + uint32_t(std::count(text, text + textLength_, '\\'));
}

Condition DcmStringValue::putString(const char* value, size_t length) {
    lastStatus_ = EC_Normal;
    const size_t count = value ? length : 0;
    // The same limit as in allocateValueBuffer(), checked before the count is narrowed to 32 bits.
    // A null value counts as length 0 and stores an empty value.
    if (count >= kUndefinedLength - 1) {
        lastStatus_ = EC_MemoryExhausted;
        return lastStatus_;
    }
    Condition stored = EC_Normal;
    const uint8_t* buffer = rawValue();
    if (count > 0 && buffer && value >= reinterpret_cast<const char*>(buffer) &&
        value < reinterpret_cast<const char*>(buffer) + length_) {
        // The text lies in the buffer that storing releases.
        std::string copy(value, count);
        stored = putValue(copy.data(), uint32_t(count));
    } else {
        stored = putValue(value, uint32_t(count));
    }
    // The mode is reset first because the new text may have the same address and length as the old
    // one. makeMachineForm() then sets lastStatus_ to normal, which is why a failed store is put
    // back below.
    stringMode_ = StringMode::UnknownForm;
    makeMachineForm();
    if (stored.bad()) lastStatus_ = stored;
    return lastStatus_;
}

// Position counts from 0. An empty element has multiplicity 0, so even position 0 is an illegal
// call there.
Condition DcmStringValue::getStringAt(std::string& value, uint32_t position, bool normalise) {
    lastStatus_ = EC_Normal;
    if (position >= valueMultiplicity()) {
        lastStatus_ = EC_IllegalCall;
        return lastStatus_;
    }
    const char* text = machineText();
    if (lastStatus_.bad()) return lastStatus_;
    std::string_view found;
    if (text == nullptr) {
        lastStatus_ = EC_IllegalCall;
    } else if (rules_->singleValued) {
        // A backslash is an ordinary character of LT and ST.
        value.assign(text, textLength_);
    } else if (!stringvalue::findValue(std::string_view(text, textLength_), position, found)) {
        lastStatus_ = EC_IllegalCall;
    } else {
        value.assign(found.data(), found.size());
    }
    if (lastStatus_.good() && normalise) {
        // A single value and the full string are trimmed by separate rules, atPosition here and
        // full in getFullString().
        const StringNormalisation& n = rules_->atPosition;
        stringvalue::normalize(value, n.multiValue, n.leading, n.trailing);
    }
    return lastStatus_;
}

// Without a text, value keeps its former content, so a caller should not take it for the element's
// value.
Condition DcmStringValue::getFullString(std::string& value, bool normalise) {
    const char* text = machineText();
    if (text != nullptr) {
        value.assign(text, textLength_);
        if (lastStatus_.good() && normalise) {
            const StringNormalisation& n = rules_->full;
            stringvalue::normalize(value, n.multiValue, n.leading, n.trailing);
        }
    }
    return lastStatus_;
}

// Checks the length of each component and, if asked, stores a shortened text. With a limit of 4,
// "ABCDEF\GH" becomes "ABCD\GH". The result is still corrupted data, since it describes the value
// as it was found; a second call then succeeds.
Condition DcmStringValue::verify(bool autocorrect) {
    char* text = nullptr;
    lastStatus_ = getCString(text);
    if (text == nullptr || textLength_ == 0) return lastStatus_;
    uint32_t limit = rules_->maxComponentLength;
    std::string corrected;
    bool tooLong;
    if (rules_->singleValued) {
        // One value, backslashes included.
        tooLong = textLength_ > limit;
        if (tooLong && autocorrect) corrected.assign(text, limit);
    } else {
        tooLong = stringvalue::exceedsComponentLength(text, textLength_, limit, autocorrect ? &corrected : nullptr);
    }
    if (!tooLong) return lastStatus_;
    if (autocorrect) {
        // The text ends before the first NUL, so passing it on as a C string loses nothing.
        Condition stored = putString(corrected.c_str());
        if (stored.bad()) return lastStatus_;
    }
    // Set after putString(), which overwrites lastStatus_ with its own result.
    lastStatus_ = EC_CorruptedData;
    return lastStatus_;
}

std::string DcmStringValue::printInfo(std::string_view text, bool showFullData) {
    return stringvalue::printText(text, showFullData);
}

void DcmStringValue::print(std::ostream& out, bool showFullData, int level, const char*, uint32_t*) {
    // Tested before machineText(), which would fetch the value through getValue(); printing thus
    // does not pull in a value left out of memory. An empty value passes this test and is reported
    // as not available.
    if (!valueInMemory() && length_ != 0) {
        printLine(out, showFullData, level, "(not loaded)");
        return;
    }
    const char* text = machineText();
    if (text == nullptr) {
        printLine(out, showFullData, level, "(no value available)");
    } else {
        printLine(out, showFullData, level, printInfo(std::string_view(text, textLength_), showFullData));
    }
}
