#include "data/dictionary/dictionary_entry.h"

#include <mutex>
#include <string>
#include <unordered_set>

namespace {

// The texts of entries read from dictionary files, kept for the life of the
// process: tags hold on to the names they looked up, so a name must outlive
// its entry (a cleared or reloaded dictionary). Equal texts are stored once,
// so reloading a file adds nothing.
const char* permanentText(const char* text) {
    static std::mutex* const mutex = new std::mutex;
    static std::unordered_set<std::string>* const texts = new std::unordered_set<std::string>;
    std::lock_guard<std::mutex> lock(*mutex);
    // Set elements stay where they are when the set grows.
    return texts->emplace(text).first->c_str();
}

}  // namespace

void DcmDictionaryEntryDeleter::operator()(const DcmDictionaryEntry* entry) const { delete entry; }

DcmDictionaryEntryPtr DcmDictionaryEntry::makeOwning(
    uint16_t group, uint16_t element, uint16_t upperGroup, uint16_t upperElement, DcmVrType vr, const char* name,
    int32_t vmMin, int32_t vmMax, const char* standardVersion, RangeRestriction groupRestriction,
    RangeRestriction elementRestriction) {
    DcmDictionaryEntryPtr entry(new DcmDictionaryEntry(
        group, element, upperGroup, upperElement, vr.evr(), permanentText(name != nullptr ? name : ""), vmMin, vmMax,
        permanentText(standardVersion != nullptr ? standardVersion : ""), groupRestriction, elementRestriction));
    entry->stringsAreCopies_ = true;
    return entry;
}

bool DcmDictionaryEntry::containsRange(const DcmDictionaryEntry& other) const {
    return group_ <= other.group_ && upperGroup_ >= other.upperGroup_ && element_ <= other.element_ &&
           upperElement_ >= other.upperElement_;
}

bool DcmDictionaryEntry::sameRange(const DcmDictionaryEntry& other) const {
    return group_ == other.group_ && element_ == other.element_ && upperGroup_ == other.upperGroup_ &&
           upperElement_ == other.upperElement_ && groupRestriction_ == other.groupRestriction_ &&
           elementRestriction_ == other.elementRestriction_;
}
