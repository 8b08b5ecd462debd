/*
 * Stores, reads, writes and prints raw values that are either bytes or 16-bit words, as the tag's
 * VR says at the moment of the call. The puts check the VR and hand the data to the base element,
 * and byte values are then padded to even length. Loading, verifying with autocorrect and the
 * first call of a write pad as well, since a buffer can also come from outside. The single-value
 * gets and print() go through the virtual array gets, so a derived class that changes those
 * changes all of them.
 */
#include "data/values/obow.h"

#include <new>
#include <vector>

#include "data/values/numeric.h"

// Only the tag changes. The buffer keeps its bytes, and the next access takes them as bytes or
// words under the new VR.
Condition DcmValueOBOW::setVR(DcmEVR vr) {
    tag_.setVR(vr);
    return lastStatus_ = EC_Normal;
}

bool DcmValueOBOW::canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId) {
    return !(tag_.key() == DcmTagId(0x7fe0, 0x0010) && TransferSyntaxInfo(newXfer).encapsulated());
}

Condition DcmValueOBOW::alignValue() {
    lastStatus_ = EC_Normal;
    if (holdsWords() || length_ == 0) return lastStatus_;
    // Asking for the order the buffer already has fetches the bytes without a swap.
    const uint8_t* bytes = getValue(valueByteOrder_);
    if (bytes == nullptr || (length_ & 1u) == 0) return lastStatus_;
    // Allocation already evens out lengths; only a buffer set from outside
    // can be odd, and it may have no spare byte, so it is rebuilt.
    const uint32_t oddLength = length_;
    // One byte more than the value: a length of 5 gives a 6-byte buffer with index 5 set to zero,
    // and the element's length becomes 6.
    DcmValueBuffer buffer = valueStorage(size_t(oddLength) + 1);
    if (!buffer) return lastStatus_ = EC_MemoryExhausted;
    // The new buffer may be the element's own storage the bytes are in.
    std::memmove(buffer.get(), bytes, oddLength);
    buffer[oddLength] = 0;
    setValueBuffer(std::move(buffer), oddLength + 1, valueByteOrder_);
    return lastStatus_;
}

// A value that cannot be evened out (no memory) stays as loaded; a write
// tries again and fails on it.
void DcmValueOBOW::afterValueLoaded() { (void)alignValue(); }

Condition DcmValueOBOW::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    // After endTransfer() the element write refuses by itself. An odd
    // value that cannot be evened out (no memory) is not written odd.
    if (transferState_ == TransferState::Init && alignValue().bad()) return lastStatus_;
    return DcmElement::write(stream, xfer, lengthEncoding);
}

Condition DcmValueOBOW::writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                          LengthEncoding lengthEncoding) {
    // Padding is tried only before the transfer starts. A later call continues a value whose
    // length may already be in the stream, so the length must not change then.
    if (transferState_ == TransferState::Init && alignValue().bad()) return lastStatus_;
    return DcmElement::writeForSignature(stream, xfer, lengthEncoding);
}

Condition DcmValueOBOW::verify(bool autocorrect) { return autocorrect ? alignValue() : (lastStatus_ = EC_Normal); }

Condition DcmValueOBOW::getUint8Values(uint8_t*& values) {
    // The VR check comes before the value is fetched, so a refused call leaves both the caller's
    // pointer and the buffer as they were.
    if (holdsWords()) return lastStatus_ = EC_IllegalCall;
    lastStatus_ = EC_Normal;
    values = getValue(localByteOrder);
    return lastStatus_;
}

Condition DcmValueOBOW::getUint16Values(uint16_t*& values) {
    if (!holdsWords()) return lastStatus_ = EC_IllegalCall;
    lastStatus_ = EC_Normal;
    values = reinterpret_cast<uint16_t*>(getValue(localByteOrder));
    return lastStatus_;
}

Condition DcmValueOBOW::getUint8At(uint8_t& value, uint32_t position) {
    uint8_t* bytes = nullptr;
    // A value without a buffer is a good result of the array get, so the null test is needed
    // besides the status.
    if (getUint8Values(bytes).good() && bytes != nullptr && position < length_) {
        value = bytes[position];
        return lastStatus_;
    }
    value = 0;
    // A status that is still good here means an empty value or a position past the end; a failure
    // of the get itself is passed on unchanged.
    if (lastStatus_.good()) lastStatus_ = EC_IllegalCall;
    return lastStatus_;
}

Condition DcmValueOBOW::getUint16At(uint16_t& value, uint32_t position) {
    uint16_t* words = nullptr;
    // Positions count words, not bytes: a length of 6 allows positions 0 to 2.
    if (getUint16Values(words).good() && words != nullptr && position < length_ / 2) {
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(words) + size_t(position) * 2, 2);
        return lastStatus_;
    }
    value = 0;
    if (lastStatus_.good()) lastStatus_ = EC_IllegalCall;
    return lastStatus_;
}

Condition DcmValueOBOW::putUint8Values(const uint8_t* values, uint32_t count) {
    // Count 0 is handled before the checks, so emptying works with a null pointer and under any
    // VR.
    if (count == 0) return putValue(nullptr, 0);
    if (values == nullptr || holdsWords()) return lastStatus_ = EC_CorruptedData;
    if (putValue(values, count).bad()) return lastStatus_;
    return alignValue();
}

Condition DcmValueOBOW::putUint16Values(const uint16_t* values, uint32_t count) {
    if (count == 0) return putValue(nullptr, 0);
    if (values == nullptr || !holdsWords()) return lastStatus_ = EC_CorruptedData;
    // Keeps count * 2 below kUndefinedLength, which also rules out a wrap of the 32-bit product.
    if (count > (kUndefinedLength - 1) / 2) return lastStatus_ = EC_IllegalCall;
    return putValue(values, count * 2);
}

Condition DcmValueOBOW::putString(const char* text) {
    lastStatus_ = EC_Normal;
    if (text == nullptr || *text == '\0') return putValue(nullptr, 0);
    // All numbers are scanned into words first, so one bad number leaves the old value in place.
    // The vector needs its full size up front because scanOne writes by index.
    std::vector<uint16_t> words(valuescan::countValues(text));
    auto scanOne = [&words](const char* one, uint32_t index) { return valuescan::scanHex(one, words[index]); };
    if (!valuescan::scanEachValue(text, scanOne)) return lastStatus_ = EC_CorruptedData;
    if (holdsWords()) return putUint16Values(words.data(), uint32_t(words.size()));
    // For a byte VR "12\1ff" becomes the bytes 12 and ff; under OW the same text is stored as the
    // words 0012 and 01ff.
    std::vector<uint8_t> bytes(words.begin(), words.end());  // keeps the low 8 bits
    return putUint8Values(bytes.data(), uint32_t(bytes.size()));
}

void DcmValueOBOW::print(std::ostream& out, bool showFullData, int level, const char*, uint32_t*) {
    if (valueprint::printNotLoaded(*this, out, showFullData, level)) return;
    // Words in local order, or bytes as they are.
    const uint8_t* bytes = nullptr;
    // The array gets may reorder the buffer in place, so printing can change the stored byte
    // order, though not the value.
    if (holdsWords()) {
        uint16_t* words = nullptr;
        (void)getUint16Values(words);  // no value prints as no value
        bytes = reinterpret_cast<const uint8_t*>(words);
    } else {
        uint8_t* raw = nullptr;
        (void)getUint8Values(raw);  // likewise
        bytes = raw;
    }
    if (bytes == nullptr) {
        printLine(out, showFullData, level, valueprint::kNoValue);
        return;
    }
    std::string info;
    if (holdsWords()) {
        info = valueprint::joinValues(length_ / 2, 14, showFullData, [bytes](uint32_t index, std::string& text) {
            uint16_t word;
            // Copying the two bytes avoids reading a word through a byte pointer.
            std::memcpy(&word, bytes + size_t(index) * 2, 2);
            valueprint::appendFormatted(text, "%4.4hx", word);
        });
    } else {
        info = valueprint::joinValues(length_, 23, showFullData, [bytes](uint32_t index, std::string& text) {
            valueprint::appendFormatted(text, "%2.2x", unsigned(bytes[index]));
        });
    }
    printLine(out, showFullData, level, info);
}
