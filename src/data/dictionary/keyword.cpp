/*
 * Translates between attribute names and tags in both directions. Each direction binary-searches
 * the generated constant table first and asks the process dictionary only when the table has no
 * match, so a standard keyword wins over a dictionary entry of the same name.
 */
#include "data/dictionary/keyword.h"

#include <algorithm>
#include <cstring>

#include "data/dictionary/dictionary.h"

namespace {

const DcmKeywordEntry* findStandard(std::string_view keyword) {
    const DcmKeywordEntry* end = dcmKeywordTable + dcmKeywordTableCount;
    // For an absent keyword, lower_bound stops at the next greater row or at the end, so the row
    // counts only after the equality test below.
    const DcmKeywordEntry* found = std::lower_bound(
        dcmKeywordTable, end, keyword,
        [](const DcmKeywordEntry& entry, std::string_view key) { return std::string_view(entry.keyword) < key; });
    return found != end && std::string_view(found->keyword) == keyword ? found : nullptr;
}

}  // namespace

bool lookupKeyword(std::string_view keyword, DcmTagId& tag) {
    if (keyword.empty()) return false;
    if (const DcmKeywordEntry* entry = findStandard(keyword)) {
        tag = DcmTagId(entry->group, entry->element);
        return true;
    }
    const DcmDictionaryEntry* entry = dataDictionary.get().findByName(keyword);
    if (entry != nullptr) tag = entry->key();
    return entry != nullptr;
}

const char* keywordOf(DcmTagId tag) {
    const uint16_t* end = dcmKeywordTagOrder + dcmKeywordTableCount;
    // The table is sorted by keyword, so this searches row indexes kept in tag order and compares
    // the tag behind each index.
    const uint16_t* found = std::lower_bound(dcmKeywordTagOrder, end, tag, [](uint16_t index, DcmTagId key) {
        return DcmTagId(dcmKeywordTable[index].group, dcmKeywordTable[index].element) < key;
    });
    if (found != end) {
        const DcmKeywordEntry& entry = dcmKeywordTable[*found];
        if (DcmTagId(entry.group, entry.element) == tag) return entry.keyword;
    }
    const DcmDictionaryEntry* entry = dataDictionary.get().lookup(tag);
    // Range entries name a family, not this tag.
    return entry != nullptr && !entry->isRepeating() ? entry->name() : nullptr;
}
