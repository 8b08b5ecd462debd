// Attribute tags.
//
// DcmTagId is the bare key: group and element, ordered as the 32-bit value
// group * 65536 + element. The default key (ffff,ffff) stands for "no tag".
//
// DcmTag adds a VR and the dictionary name, looked up once. Building one
// from a bare key asks the process-wide data dictionary for the VR (under its
// read lock); building one with an explicit VR does not touch the dictionary.
// A DcmTag is a plain value: copies are independent, and it is not meant to
// be shared between threads without external locking.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "data/dictionary/vr.h"
#include "foundation/condition.h"

class DcmTagId {
public:
    constexpr DcmTagId() = default;
    constexpr DcmTagId(uint16_t group, uint16_t element) : group_(group), element_(element) {}

    constexpr uint16_t group() const { return group_; }
    constexpr uint16_t element() const { return element_; }
    // group * 65536 + element: the ordering key.
    constexpr uint32_t value() const { return (uint32_t(group_) << 16) | element_; }
    void set(uint16_t group, uint16_t element) {
        group_ = group;
        element_ = element;
    }
    void setGroup(uint16_t group) { group_ = group; }
    void setElement(uint16_t element) { element_ = element; }

    constexpr bool isGroupLength() const { return element_ == 0; }
    // Whether the attribute takes part in digital signatures: not group
    // lengths, command and meta groups, padding or delimiters.
    bool isSignable() const;

    // "(gggg,eeee)" in lower-case hex; "(????,????)" for (ffff,ffff).
    std::string toString() const;
    // The same into a caller's buffer of at least 12 characters.
    char* toString(char* buffer) const;

    friend constexpr bool operator==(DcmTagId a, DcmTagId b) { return a.value() == b.value(); }
    friend constexpr bool operator!=(DcmTagId a, DcmTagId b) { return a.value() != b.value(); }
    friend constexpr bool operator<(DcmTagId a, DcmTagId b) { return a.value() < b.value(); }
    friend constexpr bool operator<=(DcmTagId a, DcmTagId b) { return a.value() <= b.value(); }
    friend constexpr bool operator>(DcmTagId a, DcmTagId b) { return a.value() > b.value(); }
    friend constexpr bool operator>=(DcmTagId a, DcmTagId b) { return a.value() >= b.value(); }

private:
    uint16_t group_ = 0xffff;
    uint16_t element_ = 0xffff;
};

std::ostream& operator<<(std::ostream& stream, DcmTagId key);

template <>
struct std::hash<DcmTagId> {
    size_t operator()(DcmTagId key) const noexcept { return key.value(); }
};

class DcmTag : public DcmTagId {
public:
    // Key (ffff,ffff), VR EVR_unknownLong, condition "Invalid Tag".
    DcmTag();
    // VR from the dictionary (repeating ranges included); an unknown key
    // keeps EVR_unknownLong and the condition "Invalid Tag".
    explicit DcmTag(DcmTagId key);
    DcmTag(uint16_t group, uint16_t element);
    // The given VR, condition "Normal"; no dictionary access.
    DcmTag(DcmTagId key, DcmVrType vr) : DcmTagId(key), vr_(vr), state_(State::Normal) {}
    DcmTag(uint16_t group, uint16_t element, DcmVrType vr);

    // A plain value of a few words: every element copies its tag, so a copy
    // must cost no more than the words themselves.
    DcmTag(const DcmTag& other) = default;
    DcmTag& operator=(const DcmTag& other) = default;

    DcmTagId key() const { return *this; }
    DcmVrType vr() const { return vr_; }
    DcmEVR evr() const { return vr_.evr(); }
    // "Normal", "Invalid Tag" or "Invalid VR".
    Condition condition() const;

    // Stores the VR; the condition becomes "Invalid VR" for EVR_unknownLong,
    // "Normal" otherwise.
    DcmVrType setVR(DcmVrType vr) {
        vr_ = vr;
        state_ = vr_.evr() == EVR_unknownLong ? State::InvalidVR : State::Normal;
        return vr_;
    }

    // The dictionary name, or "Unknown Tag & Data". Looked up once, then
    // served from the tag.
    const char* tagName() const;

    // validEVR() of the VR is unknownLong, UN or unknownShort.
    bool isUnknownVR() const;
    bool isSignable() const { return DcmTagId::isSignable() && !isUnknownVR(); }

private:
    enum class State : uint8_t { Normal, InvalidTag, InvalidVR };

    void lookupVR();

    DcmVrType vr_;
    State state_;
    // Null until tagName() is first called; then the dictionary's name,
    // whose storage lives as long as the process (dictionary_entry.h).
    mutable const char* name_ = nullptr;
};
