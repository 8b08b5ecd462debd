// DcmValueOX: an OB/OW value that can be handed out either as bytes or as
// words from the same buffer. The view last used is remembered (currentVR)
// so that a byte view of a big endian word buffer is first brought to
// little endian, and a word view of bytes declares them little endian. It
// is the base of pixel data (pixel_data.h) and overlay data
// (overlay_data.h).
// Ownership and threads as DcmElement.
#pragma once

#include <cstdint>

#include "data/values/obow.h"

class DcmValueOX : public DcmValueOBOW {
public:
    // A tag with the internal VR ox becomes OW.
    DcmValueOX(const DcmTag& tag, uint32_t length);
    DcmValueOX(const DcmValueOX& other) = default;
    ~DcmValueOX() override;

    // The buffer as bytes; big endian words are swapped to little endian
    // in place first.
    Condition getUint8Values(uint8_t*& values) override;
    // The buffer as words in the machine's order; bytes count as little
    // endian words.
    Condition getUint16Values(uint16_t*& values) override;
    // Store bytes or words whatever the tag's VR; count 0 empties, null
    // values with a count give "Corrupted Data".
    Condition putUint8Values(const uint8_t* values, uint32_t count) override;
    Condition putUint16Values(const uint16_t* values, uint32_t count) override;
    // 62: a zero-filled word value of wordCount words (tag VR OW) whose
    // address goes to `words` (null on failure).
    virtual Condition newUint16Value(uint32_t wordCount, uint16_t*& words);

    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    // OB in big endian implicit VR is written as OW for that write.
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    void beginTransfer() override;
    void endTransfer() override;

    DcmEVR currentVR() const { return currentVR_; }

protected:
    // Stores count values of `width` bytes and records the view.
    Condition storeValues(const void* values, uint32_t count, uint32_t width);
    // Ends a write that took an OB value as words (big endian implicit VR).
    void restoreByteView();

    DcmEVR currentVR_ = EVR_OW;
    bool changedVR_ = false;
};
