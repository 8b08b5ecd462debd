/*
 * Makes dictionary entries that carry their own copies of their strings, frees them, and compares
 * the tag ranges they cover. makeOwning() marks the entry, and the deleter behind the returned
 * pointer reads that mark to decide whether the strings go with the entry.
 */
#include "data/dictionary_entry.h"

#include <cstring>

void DcmDictionaryEntryDeleter::operator()(const DcmDictionaryEntry* entry) const {
    if (entry == nullptr) return;
    if (entry->stringsAreCopies_) delete[] entry->name_;
    delete entry;
}

DcmDictionaryEntryPtr DcmDictionaryEntry::makeOwning(
    uint16_t group, uint16_t element, uint16_t upperGroup, uint16_t upperElement, DcmVrType vr, const char* name,
    int32_t vmMin, int32_t vmMax, const char* standardVersion, RangeRestriction groupRestriction,
    RangeRestriction elementRestriction) {
    if (name == nullptr) name = "";
    if (standardVersion == nullptr) standardVersion = "";
    size_t nameLength = std::strlen(name);
    size_t versionLength = std::strlen(standardVersion);
    // One block holds both strings with their terminators: name "AB" and version "X" take 2 + 1 +
    // 2 = 5 bytes, and the version starts at offset 3. Freeing name_ therefore frees both.
    std::unique_ptr<char[]> storage(new char[nameLength + versionLength + 2]);
    std::memcpy(storage.get(), name, nameLength + 1);
    std::memcpy(storage.get() + nameLength + 1, standardVersion, versionLength + 1);
    DcmDictionaryEntryPtr entry(new DcmDictionaryEntry(group, element, upperGroup, upperElement, vr.evr(),
                                                       storage.get(), vmMin, vmMax, storage.get() + nameLength + 1,
                                                       groupRestriction, elementRestriction));
    entry->stringsAreCopies_ = true;
    storage.release();  // now owned by the entry, freed by the deleter
    return entry;
}

bool DcmDictionaryEntry::containsRange(const DcmDictionaryEntry& other) const {
    // Bounds are inclusive, so a range contains itself: groups 0x6000 to 0x60ff enclose 0x6002 to
    // 0x6010. The restrictions play no part, unlike in sameRange().
    return group_ <= other.group_ && upperGroup_ >= other.upperGroup_ && element_ <= other.element_ &&
           upperElement_ >= other.upperElement_;
}

bool DcmDictionaryEntry::sameRange(const DcmDictionaryEntry& other) const {
    return group_ == other.group_ && element_ == other.element_ && upperGroup_ == other.upperGroup_ &&
           upperElement_ == other.upperElement_ && groupRestriction_ == other.groupRestriction_ &&
           elementRestriction_ == other.elementRestriction_;
}
