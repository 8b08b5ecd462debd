// Hand-laying PDU bytes in tests: big-endian integers, texts, padded
// fields, and items wrapped with their type and a length the test states.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class WireBytes {
public:
    WireBytes& u8(unsigned v) {
        bytes_.push_back(uint8_t(v));
        return *this;
    }
    WireBytes& u16(unsigned v) { return u8(v >> 8).u8(v); }
    WireBytes& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    WireBytes& text(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    // A text left-justified in a field of `width` bytes filled with `pad`.
    WireBytes& padded(std::string_view s, size_t width, char pad = ' ') {
        text(s);
        bytes_.insert(bytes_.end(), width - s.size(), uint8_t(pad));
        return *this;
    }
    WireBytes& zeros(size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    WireBytes& raw(const WireBytes& other) {
        bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
        return *this;
    }
    // An item or sub-item with the length stated by the test.
    WireBytes& item(unsigned type, unsigned length, const WireBytes& content) {
        return u8(type).u8(0).u16(length).raw(content);
    }
    // A UID item whose length is the text's.
    WireBytes& uid(unsigned type, std::string_view s) { return u8(type).u8(0).u16(unsigned(s.size())).text(s); }

    size_t size() const { return bytes_.size(); }
    const uint8_t* data() const { return bytes_.data(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};
