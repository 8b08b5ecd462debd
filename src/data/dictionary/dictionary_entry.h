// One data dictionary entry: a key (or a range of keys with odd/even
// restrictions), its VR, name, value multiplicity and standard version.
//
// Built-in entries are constant data pointing at constant text; entries read
// from dictionary files point at copies of their strings that live as long
// as the process, so a name handed out stays valid after its entry is gone.
// Entries are immutable once made.
#pragma once

#include <cstdint>
#include <memory>

#include "data/dictionary/tag.h"
#include "data/dictionary/vr.h"

enum class RangeRestriction { Unrestricted = 0, Odd = 1, Even = 2 };

// Value multiplicity maximum meaning "n".
constexpr int32_t kVmUnbounded = -1;

class DcmDictionaryEntry;

// Deletes an entry made by makeOwning() (its strings stay, see above).
struct DcmDictionaryEntryDeleter {
    void operator()(const DcmDictionaryEntry* entry) const;
};
using DcmDictionaryEntryPtr = std::unique_ptr<DcmDictionaryEntry, DcmDictionaryEntryDeleter>;

// Trivially destructible, so that the built-in table is constant data.
class DcmDictionaryEntry {
public:
    // An entry pointing at the caller's constant text (the built-in table).
    constexpr DcmDictionaryEntry(uint16_t group, uint16_t element, uint16_t upperGroup, uint16_t upperElement,
                                 DcmEVR vr, const char* name, int32_t vmMin, int32_t vmMax,
                                 const char* standardVersion,
                                 RangeRestriction groupRestriction = RangeRestriction::Unrestricted,
                                 RangeRestriction elementRestriction = RangeRestriction::Unrestricted)
        : group_(group),
          element_(element),
          upperGroup_(upperGroup),
          upperElement_(upperElement),
          vr_(vr),
          name_(name),
          standardVersion_(standardVersion),
          vmMin_(vmMin),
          vmMax_(vmMax),
          groupRestriction_(groupRestriction),
          elementRestriction_(elementRestriction) {}

    // An entry with permanent copies of name and standardVersion
    // (dictionary files).
    static DcmDictionaryEntryPtr makeOwning(uint16_t group, uint16_t element, uint16_t upperGroup,
                                                          uint16_t upperElement, DcmVrType vr, const char* name,
                                                          int32_t vmMin, int32_t vmMax,
                                                          const char* standardVersion,
                                                          RangeRestriction groupRestriction,
                                                          RangeRestriction elementRestriction);

    DcmDictionaryEntry(const DcmDictionaryEntry&) = delete;
    DcmDictionaryEntry& operator=(const DcmDictionaryEntry&) = delete;

    uint16_t group() const { return group_; }
    uint16_t element() const { return element_; }
    uint16_t upperGroup() const { return upperGroup_; }
    uint16_t upperElement() const { return upperElement_; }
    DcmTagId key() const { return DcmTagId(group_, element_); }
    DcmTagId upperKey() const { return DcmTagId(upperGroup_, upperElement_); }
    DcmVrType vr() const { return vr_; }
    DcmEVR evr() const { return vr_.evr(); }
    const char* name() const { return name_; }
    const char* standardVersion() const { return standardVersion_; }
    int32_t vmMin() const { return vmMin_; }
    int32_t vmMax() const { return vmMax_; }  // kVmUnbounded for "n"
    bool stringsAreCopies() const { return stringsAreCopies_; }
    RangeRestriction groupRestriction() const { return groupRestriction_; }
    RangeRestriction elementRestriction() const { return elementRestriction_; }

    // The key differs from the upper corner.
    bool isRepeating() const { return group_ != upperGroup_ || element_ != upperElement_; }
    // Bounds and odd/even restrictions admit the key. Inline: the range
    // list is walked with it after every hash miss.
    bool contains(DcmTagId key) const {
        const uint16_t g = key.group();
        const uint16_t e = key.element();
        return group_ <= g && g <= upperGroup_ && element_ <= e && e <= upperElement_ &&
               admits(groupRestriction_, g) && admits(elementRestriction_, e);
    }
    // This entry's bounds enclose the other's (restrictions not compared).
    bool containsRange(const DcmDictionaryEntry& other) const;
    // Same corners and the same two restrictions.
    bool sameRange(const DcmDictionaryEntry& other) const;

private:
    static bool admits(RangeRestriction restriction, uint16_t value) {
        return restriction == RangeRestriction::Unrestricted ||
               (restriction == RangeRestriction::Odd) == ((value & 1) != 0);
    }

    uint16_t group_;
    uint16_t element_;
    uint16_t upperGroup_;
    uint16_t upperElement_;
    DcmVrType vr_;
    const char* name_;
    const char* standardVersion_;
    int32_t vmMin_;
    int32_t vmMax_;
    RangeRestriction groupRestriction_;
    RangeRestriction elementRestriction_;
    // Owning entries: name_ starts one block "name\0version\0".
    bool stringsAreCopies_ = false;

    friend struct DcmDictionaryEntryDeleter;
};
