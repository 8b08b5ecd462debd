// DcmElement: the abstract leaf of a dataset tree, holding one attribute's
// value as a byte buffer.
//
// Value storage. The value is `length()` bytes in a buffer the element owns,
// recorded in a byte order (valueByteOrder()). getValue(order) hands out the
// buffer in the order asked for, swapping it in place once when the order
// differs (in units of the VR's value width), so a value is never copied for
// a change of byte order. An odd length is made even when the buffer is
// allocated: the extra byte is zero and is never read from a stream.
// A value may also be deferred: left in its file (a reopener plus offset)
// until getValue() or loadValues() asks for it.
// Memory follows the bytes that arrived, not a declared length: a file's
// size bounds its values, so file values get their buffer at once, but a
// large value read from a buffer stream (a peer's message) collects its
// bytes as they come and gets its buffer only when it is complete.
//
// For the value classes (one per VR; string_value.h, value_numeric.h,
// value_obow.h):
//  - construct with (tag, length); the value starts absent;
//  - override the typed get/put slots of the type they hold; every one of
//    them answers "Illegal Call, perhaps wrong parameters" here;
//  - override allocateValueBuffer() when the buffer needs more than the
//    value (string classes keep a NUL after it), taking the memory from
//    valueStorage(), afterValueLoaded() to learn that a read completed;
//  - putString has three overloads (std::string, const char*, and a text
//    by pointer and length): a class overriding one should add
//    `using DcmElement::putString;`.
//
// Ownership: the element owns its value buffer and its deferred value.
// Threads: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/dictionary/byte_order.h"
#include "data/tree/object.h"
#include "data/codec/stream_reopener.h"

// The bytes of a value still arriving through a stream that cannot say how
// much more will come: kept in blocks filled one after the other, so memory
// follows what was received (never a doubled buffer, never a copy while it
// grows), and moved into the value buffer once the value is complete.
struct DcmArrivingValue {
    static constexpr size_t kBlockSize = 256 * 1024;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    size_t size = 0;  // bytes held; the last block holds size % kBlockSize of them (or is full)
};

// Where an unloaded value lies: a reopener for its file and the byte offset
// of the value in it.
struct DcmDeferredValue {
    std::unique_ptr<DcmStreamReopener> reopener;
    uint32_t offset = 0;
};

// The memory of one element's value: storage inside the element for small
// values, or a heap block it owns. Move-only; a buffer stays with the
// element that handed it out. Ownership is the low bit of the address
// (both kinds of memory are at least 8-aligned), keeping the handle as
// small as a plain pointer.
class DcmValueBuffer {
public:
    DcmValueBuffer() = default;
    DcmValueBuffer(uint8_t* data, bool owned) : bits_(reinterpret_cast<uintptr_t>(data) | (owned ? 1u : 0u)) {}
    DcmValueBuffer(DcmValueBuffer&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
    DcmValueBuffer& operator=(DcmValueBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            bits_ = other.bits_;
            other.bits_ = 0;
        }
        return *this;
    }
    DcmValueBuffer(const DcmValueBuffer&) = delete;
    DcmValueBuffer& operator=(const DcmValueBuffer&) = delete;
    ~DcmValueBuffer() { reset(); }

    uint8_t* get() const { return reinterpret_cast<uint8_t*>(bits_ & ~uintptr_t(1)); }
    explicit operator bool() const { return get() != nullptr; }
    uint8_t& operator[](size_t n) const { return get()[n]; }
    void reset() {
        if (bits_ & 1u) delete[] get();
        bits_ = 0;
    }

private:
    uintptr_t bits_ = 0;
};

class DcmElement : public DcmObject {
public:
    DcmElement(const DcmTag& tag, uint32_t length);
    // Deep copy: value bytes and byte order, and the deferred value (a new
    // reopener from the source's, same offset). An odd source length gets
    // one zero byte more and an even length; string VRs also get a NUL after
    // the value that length does not count.
    DcmElement(const DcmElement& other);
    ~DcmElement() override;

    // DcmObject slots for elements.
    bool isLeafNode() const override { return true; }
    // valueLength() + the header size of the tag's VR in `xfer`.
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    uint32_t valueLength(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    bool canEncodeIn(TransferSyntaxId newXfer, TransferSyntaxId oldXfer) override;
    Condition read(DcmByteStream& stream, TransferSyntaxId xfer, GroupLengthMode groupLengthMode,
                   uint32_t maxReadLength) override;
    Condition write(DcmByteStream& stream, TransferSyntaxId xfer, LengthEncoding lengthEncoding) override;
    Condition writeForSignature(DcmByteStream& stream, TransferSyntaxId xfer,
                                LengthEncoding lengthEncoding) override;
    // Releases value and deferred value; length 0.
    Condition clear() override;
    // Loads a deferred value.
    Condition loadValues() override;

    // Further slots, continuing the order.
    // 26: a value has just been completely loaded.
    virtual void afterValueLoaded();
    // 27: a buffer for `length` bytes (length made even, see above); null
    // and "Virtual Memory exhausted" when allocation fails.
    virtual DcmValueBuffer allocateValueBuffer();
    // 28-35: one value at a position.
    virtual Condition getUint8At(uint8_t& value, uint32_t position);
    virtual Condition getSint16At(int16_t& value, uint32_t position);
    virtual Condition getUint16At(uint16_t& value, uint32_t position);
    virtual Condition getSint32At(int32_t& value, uint32_t position);
    virtual Condition getUint32At(uint32_t& value, uint32_t position);
    virtual Condition getFloat32At(float& value, uint32_t position);
    virtual Condition getFloat64At(double& value, uint32_t position);
    virtual Condition getTagKeyAt(DcmTagId& value, uint32_t position);
    // 36: one string value at a position; 37: the whole value as one text.
    virtual Condition getStringAt(std::string& value, uint32_t position, bool normalise);
    virtual Condition getFullString(std::string& value, bool normalise);
    // 38-45: the whole value (pointers into the element's buffer, valid
    // until the value changes).
    virtual Condition getCString(char*& value);
    virtual Condition getUint8Values(uint8_t*& values);
    virtual Condition getSint16Values(int16_t*& values);
    virtual Condition getUint16Values(uint16_t*& values);
    virtual Condition getSint32Values(int32_t*& values);
    virtual Condition getUint32Values(uint32_t*& values);
    virtual Condition getFloat32Values(float*& values);
    virtual Condition getFloat64Values(double*& values);
    // 46, 47: set the value from its text form.
    virtual Condition putString(const std::string& value);
    virtual Condition putString(const char* value);
    // The first `length` characters of `value`, which need no NUL after
    // them. Here: putString(std::string(value, length)).
    virtual Condition putString(const char* value, size_t length);
    // 48-54: put one value at a position (overwrite, or append at the end).
    virtual Condition putSint16At(int16_t value, uint32_t position);
    virtual Condition putUint16At(uint16_t value, uint32_t position);
    virtual Condition putSint32At(int32_t value, uint32_t position);
    virtual Condition putUint32At(uint32_t value, uint32_t position);
    virtual Condition putFloat32At(float value, uint32_t position);
    virtual Condition putFloat64At(double value, uint32_t position);
    virtual Condition putTagKeyAt(const DcmTagId& value, uint32_t position);
    // 55-61: replace the value by an array of `count` values.
    virtual Condition putUint8Values(const uint8_t* values, uint32_t count);
    virtual Condition putSint16Values(const int16_t* values, uint32_t count);
    virtual Condition putUint16Values(const uint16_t* values, uint32_t count);
    virtual Condition putSint32Values(const int32_t* values, uint32_t count);
    virtual Condition putUint32Values(const uint32_t* values, uint32_t count);
    virtual Condition putFloat32Values(const float* values, uint32_t count);
    virtual Condition putFloat64Values(const double* values, uint32_t count);

    // Value storage used by the value classes (non-virtual).
    // The value bytes in `byteOrder` (loading a deferred value, swapping in
    // place when needed); null for an empty value or a failure (see
    // lastCondition()).
    uint8_t* getValue(ByteOrder byteOrder);
    // Replaces the value with a copy of `count` bytes in localByteOrder.
    Condition putValue(const void* bytes, uint32_t count);
    // Overwrites or appends `count` bytes at `position`; both position and
    // length must be multiples of count and position <= length.
    Condition changeValue(const void* bytes, uint32_t position, uint32_t count);
    // A zero-filled value of `count` bytes.
    Condition createEmptyValue(uint32_t count);
    // The loading step of reading: from `stream`, or with null from a new
    // stream on the deferred value's file. Resumable like read().
    Condition loadValue(DcmByteStream* stream);

    // The decoder's shortcut for a value whose `length()` bytes, defined and
    // even, are all at hand in `bytes` and that is not deferred: the same
    // result as read() from the Init state, without the stream. Only for
    // the value classes that read as this class does (not sequences, pixel
    // or overlay data). The caller moves the stream past the bytes.
    Condition readValueAtHand(const uint8_t* bytes, ByteOrder order);

    ByteOrder valueByteOrder() const { return valueByteOrder_; }
    // The buffer as it is: no loading, no swapping. May be null.
    uint8_t* rawValue() const { return value_.get(); }
    bool valueInMemory() const { return value_.get() != nullptr; }
    bool hasDeferredValue() const { return deferredValue_ != nullptr; }

protected:
    // Takes `buffer` as the new value of `length` bytes in `byteOrder`
    // (value classes that rebuild their buffer, e.g. when padding text).
    void setValueBuffer(DcmValueBuffer buffer, uint32_t length, ByteOrder byteOrder);
    // Memory for a value buffer of `size` bytes: the element's own storage
    // when it is small enough, else the heap; null when allocation fails.
    // The storage inside is the same for every call, so a caller holding
    // the old value copies from it with memmove, or not at all.
    DcmValueBuffer valueStorage(size_t size);
    // Drops value and deferred value, leaving length alone.
    void releaseValue();

    std::unique_ptr<DcmDeferredValue> deferredValue_;
    DcmValueBuffer value_;
    ByteOrder valueByteOrder_ = localByteOrder;

private:
    // Leaves the value in the stream's file (random access) and skips it.
    Condition deferValue(DcmByteStream& stream);

    // Appends what the stream holds now to the arriving bytes; moves them
    // into the value buffer when the value is complete.
    Condition loadArriving(DcmByteStream& stream, uint32_t available);

    // The declared length of the value being loaded; length() may already
    // be one more (odd lengths are padded in memory, not read).
    uint32_t loadLength_ = 0;
    // Set while a large value arrives in pieces from a buffer stream.
    std::unique_ptr<DcmArrivingValue> arriving_;

    // Most values of a dataset are a few characters or one number: they
    // live here, saving a heap block per element.
    static constexpr size_t kInlineValueSize = 32;
    alignas(8) uint8_t inlineValue_[kInlineValueSize];
};

// Swaps `length` bytes in place from order `from` to `to` in units of
// `width` bytes: nothing when the orders agree or width <= 1; "Illegal Call,
// perhaps wrong parameters" when either order is Unknown.
Condition swapBytes(void* buffer, uint32_t length, uint32_t width, ByteOrder from, ByteOrder to);
