// DcmValueOBOW: raw values of VR OB or OW and of every VR the decoder does
// not know (UN, the unknown VRs, ox outside pixel and overlay data).
//
// With VR OW the buffer is an array of Uint16 swapped in units of two
// bytes; with any other VR it is bytes that are never swapped. The class
// answers ident() with the tag's current VR, and setVR() may change that VR
// later: every access looks at the VR at the time of the call. Byte values
// are kept at even length (a zero pad byte); word values never need it.
// The pixel and overlay data classes derive from this one.
//
// Ownership: the element owns its buffer; the array gets hand out pointers
// into it, valid until the value changes. Threads: one at a time.
#pragma once

#include "data/tree/element.h"

class DcmValueOBOW : public DcmElement {
public:
    DcmValueOBOW(const DcmTag& tag, uint32_t length) : DcmElement(tag, length) {}

    DcmEVR ident() const override { return tag_.evr(); }
    // Replaces the tag's VR; always "Normal".
    Condition setVR(DcmEVR vr) override;
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
    uint32_t valueMultiplicity() override { return 1; }
    // False only for pixel data (7fe0,0010) in an encapsulated syntax; an
    // Unknown syntax is fine.
    bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) override;
    // Both align the value at the first call of a transfer.
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                LengthEncoding lengthEncoding) override;
    // "Normal"; with autocorrect the alignment's condition.
    Condition verify(bool autocorrect) override;
    void afterValueLoaded() override;

    // Bytes: any VR but OW. Words: only OW. The wrong view answers
    // "Illegal Call, perhaps wrong parameters" and leaves the output alone.
    Condition getUint8Values(uint8_t*& values) override;
    Condition getUint16Values(uint16_t*& values) override;
    // Position beyond the bytes / words: 0 and "Illegal Call, perhaps wrong
    // parameters".
    Condition getUint8At(uint8_t& value, uint32_t position) override;
    Condition getUint16At(uint16_t& value, uint32_t position) override;
    // count 0 empties the value; null values or the wrong VR give "Corrupted
    // Data" and keep the old value.
    Condition putUint8Values(const uint8_t* values, uint32_t count) override;
    Condition putUint16Values(const uint16_t* values, uint32_t count) override;
    using DcmElement::putString;
    Condition putString(const std::string& text) override { return putString(text.c_str()); }
    // Backslash-separated hex numbers: words for OW, else bytes (low 8 bits).
    Condition putString(const char* text) override;

protected:
    bool holdsWords() const { return tag_.evr() == EVR_OW; }
    // Pads a byte value of odd length with a zero byte.
    Condition alignValue();
};
