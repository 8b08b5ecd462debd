/*
 * Lets one buffer serve as bytes or as words by tracking two things next to the tag's VR: the view
 * last used and the byte order of the stored words. The gets bring the buffer into the form asked
 * for and borrow the matching VR just long enough to pass the base class's check. A write may
 * change the VR for its whole duration, over several calls, and the change is undone when the
 * write completes or when a transfer begins or ends.
 */
#include "data/values/ox.h"

namespace {

// Applied before the base constructor runs, so the element itself never carries the VR ox.
DcmTag oxTag(const DcmTag& tag) {
    DcmTag result(tag);
    if (result.evr() == EVR_ox) result.setVR(EVR_OW);
    return result;
}

}  // namespace

DcmValueOX::DcmValueOX(const DcmTag& tag, uint32_t length) : DcmValueOBOW(oxTag(tag), length) {}

DcmValueOX::~DcmValueOX() = default;

Condition DcmValueOX::getUint8Values(uint8_t*& values) {
    if (currentVR_ == EVR_OW && valueByteOrder_ == ByteOrder::BigEndian) {
        // Words stored big endian: as bytes they must read little endian.
        uint8_t* words = getValue(ByteOrder::BigEndian);
        if (words != nullptr) {
            // Fails only for an unknown order; both are known here.
            (void)swapBytes(words, length_, 2, ByteOrder::BigEndian, ByteOrder::LittleEndian);
            valueByteOrder_ = ByteOrder::LittleEndian;
        }
    }
    currentVR_ = EVR_OB;
    DcmEVR tagVR = tag_.evr();
    // The base get refuses a tag with VR OW, so the tag says OB for the call and gets its own VR
    // back afterwards, whatever the result.
    tag_.setVR(EVR_OB);
    Condition cond = DcmValueOBOW::getUint8Values(values);
    tag_.setVR(tagVR);
    return cond;
}

Condition DcmValueOX::getUint16Values(uint16_t*& values) {
    if (currentVR_ == EVR_OB) {
        // Nothing is swapped here. Declaring the order lets the base get convert to the machine's
        // order: the bytes 34 12 read as the word 0x1234 on either kind of machine.
        valueByteOrder_ = ByteOrder::LittleEndian;
        currentVR_ = EVR_OW;
    }
    DcmEVR tagVR = tag_.evr();
    tag_.setVR(EVR_OW);
    Condition cond = DcmValueOBOW::getUint16Values(values);
    tag_.setVR(tagVR);
    return cond;
}

Condition DcmValueOX::storeValues(const void* values, uint32_t count, uint32_t width) {
    Condition cond = EC_Normal;
    if (count == 0) {
        cond = putValue(nullptr, 0);
    } else if (values == nullptr) {
        return lastStatus_ = EC_CorruptedData;
    } else if (count > (kUndefinedLength - 1) / width) {
        return lastStatus_ = EC_MemoryExhausted;
    } else {
        cond = putValue(values, count * width);
    }
    // The view recorded follows the tag's VR, not the width of the values passed in.
    currentVR_ = tag_.evr();
    return lastStatus_ = cond;
}

Condition DcmValueOX::putUint8Values(const uint8_t* values, uint32_t count) { return storeValues(values, count, 1); }

Condition DcmValueOX::putUint16Values(const uint16_t* values, uint32_t count) {
    return storeValues(values, count, 2);
}

Condition DcmValueOX::newUint16Value(uint32_t wordCount, uint16_t*& words) {
    words = nullptr;
    // The VR becomes OW before the size is checked, so it stays OW even when the call fails.
    tag_.setVR(EVR_OW);
    currentVR_ = EVR_OW;
    if (wordCount > (kUndefinedLength - 1) / 2) return lastStatus_ = EC_MemoryExhausted;
    Condition cond = createEmptyValue(wordCount * 2);
    if (cond.good()) words = reinterpret_cast<uint16_t*>(rawValue());
    return lastStatus_ = cond;
}

Condition DcmValueOX::read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                           uint32_t maxReadLength) {
    Condition cond = DcmValueOBOW::read(stream, xfer, groupLengthMode, maxReadLength);
    // A read may take several calls; the view is set once the whole value has arrived.
    if (transferState_ == TransferState::Ready) currentVR_ = tag_.evr();
    return cond;
}

Condition DcmValueOX::write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) {
    // The VR and byte order are settled at the first call only, as later calls continue the same
    // value.
    if (transferState_ == TransferState::Init) {
        TransferSyntaxInfo info(xfer);
        if (tag_.evr() == EVR_OB && !info.explicitVR() && info.byteOrder() == ByteOrder::BigEndian) {
            // Implicit VR readers take an ox value as words: write it so.
            tag_.setVR(EVR_OW);
            changedVR_ = true;
            if (currentVR_ == EVR_OB) valueByteOrder_ = ByteOrder::LittleEndian;
        } else if (tag_.evr() == EVR_OW && currentVR_ == EVR_OB) {
            valueByteOrder_ = ByteOrder::LittleEndian;
            currentVR_ = EVR_OW;
        }
    }
    Condition cond = DcmValueOBOW::write(stream, xfer, lengthEncoding);
    // An unfinished write keeps the OW tag, because the next call must go on writing words.
    if (transferState_ == TransferState::Ready) restoreByteView();
    return cond;
}

// After a write as words: the words go back to little endian while the VR
// still says OW, so the buffer reads as the same bytes again under OB.
void DcmValueOX::restoreByteView() {
    if (!changedVR_) return;
    if (valueInMemory()) getValue(ByteOrder::LittleEndian);
    tag_.setVR(EVR_OB);
    currentVR_ = EVR_OB;
    changedVR_ = false;
}

void DcmValueOX::beginTransfer() {
    restoreByteView();  // a write that never completed
    DcmValueOBOW::beginTransfer();
}

void DcmValueOX::endTransfer() {
    restoreByteView();
    DcmValueOBOW::endTransfer();
}
