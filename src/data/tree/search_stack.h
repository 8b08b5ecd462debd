// DcmSearchStack: the path from a search's starting object down to the
// object found (top), used by findTag() and nextInTree().
//
// The stack holds pointers it does not own. After a successful search the
// top is the object found and the entries below it are its containers, up
// to (not including) the object where the search started.
#pragma once

#include <cstddef>
#include <vector>

class DcmObject;

// How findTag() uses the stack it is given.
enum class SearchMode {
    FromHere = 0,      // new search below this object; the stack is cleared
    FromStackTop = 1,  // continue below the object on the stack's top
    AfterStackTop = 2, // continue after the object on the stack's top
};

class DcmSearchStack {
public:
    void push(DcmObject* object) { entries_.push_back(object); }
    // The top object, removed; null when empty.
    DcmObject* pop() {
        if (entries_.empty()) return nullptr;
        DcmObject* top = entries_.back();
        entries_.pop_back();
        return top;
    }
    DcmObject* top() const { return entries_.empty() ? nullptr : entries_.back(); }
    // The n-th entry from the top (0 = top); null beyond the bottom.
    DcmObject* at(size_t n) const { return n < entries_.size() ? entries_[entries_.size() - 1 - n] : nullptr; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

private:
    std::vector<DcmObject*> entries_;  // bottom first
};
