// DcmReadSelection: lets the reader of a stream leave out elements it will
// never look at, so that a tree read only to be judged costs less.
//
// The decoder asks leavesOut() only for plain values read the short way
// (a text or number VR, even defined length, all bytes at hand; see
// DcmItem::readElementsAtHand): such an element can make the read print or
// fail nothing, so leaving it out changes nothing but the tree, with one
// exception. A later element of the same item whose key is not above a
// left-out one might be its duplicate, which a complete read refuses: the
// decoder then marks the selection unsure, and the caller must read the
// stream again without a selection before trusting what it read.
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
    // sequences below the dataset (0: the dataset itself)?
    virtual bool leavesOut(DcmTagId key, uint32_t level) const = 0;

    bool unsure() const { return unsure_; }
    void markUnsure() { unsure_ = true; }
    // Before each read.
    void reset() { unsure_ = false; }

private:
    bool unsure_ = false;
};
