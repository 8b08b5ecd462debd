// Big-endian byte access for the PDU code: an unchecked writer for buffers
// whose size was computed beforehand, and a bounds-checked reader for
// received bytes. Internal to the pdu_*.cpp files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pduwire {

// Writes into a buffer the caller has already sized; never checks.
class Writer {
public:
    explicit Writer(uint8_t* out) : out_(out) {}
    void u8(uint8_t v) { *out_++ = v; }
    void u16(uint16_t v) {
        out_[0] = uint8_t(v >> 8);
        out_[1] = uint8_t(v);
        out_ += 2;
    }
    void u32(uint32_t v) {
        out_[0] = uint8_t(v >> 24);
        out_[1] = uint8_t(v >> 16);
        out_[2] = uint8_t(v >> 8);
        out_[3] = uint8_t(v);
        out_ += 4;
    }
    void bytes(const void* data, size_t n) {
        if (n) std::memcpy(out_, data, n);
        out_ += n;
    }
    void fill(uint8_t v, size_t n) {
        std::memset(out_, v, n);
        out_ += n;
    }
    uint8_t* position() const { return out_; }

private:
    uint8_t* out_;
};

// A window on received bytes. Every read checks what is left and fails
// (returns false, consuming nothing) instead of running past the end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    size_t left() const { return left_; }
    bool empty() const { return left_ == 0; }
    const uint8_t* position() const { return data_; }

    bool u8(uint8_t* v) {
        if (left_ < 1) return false;
        *v = data_[0];
        advance(1);
        return true;
    }
    bool u16(uint16_t* v) {
        if (left_ < 2) return false;
        *v = uint16_t((data_[0] << 8) | data_[1]);
        advance(2);
        return true;
    }
    bool u32(uint32_t* v) {
        if (left_ < 4) return false;
        *v = (uint32_t(data_[0]) << 24) | (uint32_t(data_[1]) << 16) | (uint32_t(data_[2]) << 8) | data_[3];
        advance(4);
        return true;
    }
    bool bytes(void* target, size_t n) {
        if (left_ < n) return false;
        if (n) std::memcpy(target, data_, n);
        advance(n);
        return true;
    }
    bool skip(size_t n) {
        if (left_ < n) return false;
        advance(n);
        return true;
    }
    // Splits off the next n bytes as their own window.
    bool take(size_t n, Reader* part) {
        if (left_ < n) return false;
        *part = Reader(data_, n);
        advance(n);
        return true;
    }

private:
    void advance(size_t n) {
        data_ += n;
        left_ -= n;
    }
    const uint8_t* data_;
    size_t left_;
};

inline uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace pduwire
