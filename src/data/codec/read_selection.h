// DcmReadSelection: lets the reader of a stream leave out elements it will
// never look at, so that a tree read only to be judged costs less.
//
// The decoder asks leavesOut() only for plain values read the short way
// (a text, number or raw VR, not pixel or overlay data, an even defined
// length, all bytes at hand; see DcmItem::readElementsAtHand): such an
// element can make the read print or fail nothing, so leaving it out
// changes nothing but the tree, with one exception. A later element of the same item whose key is not above a
// left-out one might be its duplicate, which a complete read refuses: the
// decoder then marks the selection unsure, and the caller must read the
// stream again without a selection before trusting what it read.
//
// Elements of the file meta group are asked about only when the
// selection ignores the group (ignoresMetaGroup()), and then all but the
// transfer syntax are left out.
//
// A subclass answers decide(); the answers are kept by key (and level), as
// the files a selection reads share most of their keys, so each key costs
// one table lookup. clearAnswers() forgets them when the rule changes.
//
// Ownership: the caller owns the selection and keeps it alive while a
// stream refers to it. Threads: one read at a time.
#pragma once

#include <cstdint>

#include "data/dictionary/tag.h"

class DcmReadSelection {
public:
    virtual ~DcmReadSelection() = default;

    // May the plain element with `key` be left out of an item `level`
    // sequences below the dataset (0: the dataset itself)? Levels above 1
    // are never left out.
    bool leavesOut(DcmTagId key, uint32_t level) {
        if (level > 1) return false;
        const uint32_t value = key.value() + 1;  // 0 marks an empty slot
        if (value == 0) return decide(key, level);
        const uint8_t known = uint8_t(1u << (2 * level));
        const uint8_t leaves = uint8_t(known << 1);
        // Open addressing in a table never more than half full.
        for (uint32_t at = (value * 2654435761u) >> 24;; at = (at + 1) % kSlots) {
            Slot& slot = slots_[at];
            if (slot.key == value) {
                if ((slot.answers & known) == 0) slot.answers |= uint8_t(known | (decide(key, level) ? leaves : 0));
                return (slot.answers & leaves) != 0;
            }
            if (slot.key != 0) continue;
            if (used_ >= kSlots / 2) return decide(key, level);
            ++used_;
            slot.key = value;
            slot.answers = uint8_t(known | (decide(key, level) ? leaves : 0));
            return (slot.answers & leaves) != 0;
        }
    }

    // Whether the caller never looks at the file meta group: then the
    // decoder keeps of it only the transfer syntax, which it needs itself.
    virtual bool ignoresMetaGroup() const { return false; }

    bool unsure() const { return unsure_; }
    void markUnsure() { unsure_ = true; }
    // Before each read.
    void reset() { unsure_ = false; }

protected:
    // The answer of leavesOut() for a key not asked before (level 0 or 1).
    virtual bool decide(DcmTagId key, uint32_t level) const = 0;
    void clearAnswers() {
        for (Slot& slot : slots_) slot = Slot();
        used_ = 0;
    }

private:
    static constexpr uint32_t kSlots = 256;  // the hash above gives 8 bits
    struct Slot {
        uint32_t key = 0;     // the tag value + 1; 0: empty
        uint8_t answers = 0;  // bit 2 * level: known, bit 2 * level + 1: leaves out
    };
    Slot slots_[kSlots];
    uint32_t used_ = 0;
    bool unsure_ = false;
};
