/*
 * Sorts dictionary entries into two stores: single keys go to a hash table, key ranges to one
 * ordered list. A dictionary is filled in layers, first the skeleton, then the built-in table,
 * then external files, and an ordinary entry added later replaces an earlier one with the same
 * key, so the order of the load calls decides which wins. Every slot records whether its entry
 * must be deleted, which lets constant and heap-made entries share a list. The process-wide
 * instance is built on first use and handed out either bare or under a lock.
 */
#include "data/dictionary/dictionary.h"

#include <algorithm>

#include "foundation/sync.h"

namespace {

// Group bands of the hash: each group's entries spread over a share of the
// buckets matching its share of the standard dictionary.
struct Band {
    uint16_t group;
    double lower;
    double upper;
};

// Each band starts at the share where the previous one ends, so the bands leave no gap and do not
// overlap. Keep it that way, and keep the groups ascending, when changing a row.
constexpr Band kBands[] = {
    {0x0000, 0, 0.0346608},        {0x0002, 0.0346608, 0.0420354}, {0x0004, 0.0420354, 0.0560472},
    {0x0008, 0.0560472, 0.129056}, {0x0010, 0.129056, 0.153392},   {0x0018, 0.153392, 0.337021},
    {0x0020, 0.337021, 0.376844},  {0x0028, 0.376844, 0.463127},   {0x0032, 0.463127, 0.482301},
    {0x0038, 0.482301, 0.498525},  {0x0040, 0.498525, 0.567847},   {0x0041, 0.567847, 0.590708},
    {0x0050, 0.590708, 0.596608},  {0x0054, 0.596608, 0.65413},    {0x0088, 0.65413, 0.660029},
    {0x1000, 0.660029, 0.665192},  {0x1010, 0.665192, 0.666667},   {0x2000, 0.666667, 0.672566},
    {0x2010, 0.672566, 0.684366},  {0x2020, 0.684366, 0.690265},   {0x2030, 0.690265, 0.692478},
    {0x2040, 0.692478, 0.699115},  {0x2050, 0.699115, 0.701327},   {0x2100, 0.701327, 0.70944},
    {0x2110, 0.70944, 0.713127},   {0x2120, 0.713127, 0.716077},   {0x2130, 0.716077, 0.722714},
    {0x3002, 0.722714, 0.735251},  {0x3004, 0.735251, 0.751475},   {0x3006, 0.751475, 0.783923},
    {0x300a, 0.783923, 0.949115},  {0x300c, 0.949115, 0.967552},   {0x300e, 0.967552, 0.970501},
    {0x4000, 0.970501, 0.972714},  {0x4008, 0.972714, 0.993363},   {0x7fe0, 0.993363, 0.99705},
    {0xfffc, 0.99705, 0.997788},   {0xfffe, 0.997788, 1},
};
constexpr size_t kBandCount = sizeof(kBands) / sizeof(kBands[0]);

// A band in bucket numbers: low is included, high is not.
struct BucketBand {
    uint16_t group;
    uint32_t low;
    uint32_t high;
};

struct BandTable {
    BucketBand bands[kBandCount];
};

constexpr BandTable makeBandTable() {
    BandTable table{};
    for (size_t i = 0; i < kBandCount; ++i) {
        const double n = DcmDictHashTable::kBuckets;
        // The conversion cuts off the fraction. Group 0010 gets 2047 * 0.129056 = 264.18 and 2047
        // * 0.153392 = 313.99, hence buckets 264 up to but not including 313.
        table.bands[i] = {kBands[i].group, uint32_t(n * kBands[i].lower), uint32_t(n * kBands[i].upper)};
    }
    return table;
}

constexpr BandTable kBucketBands = makeBandTable();

constexpr bool bandsAscending() {
    for (size_t i = 1; i < kBandCount; ++i) {
        // Equal neighbours fail too, so a group can have only one band.
        if (kBands[i - 1].group >= kBands[i].group) return false;
    }
    return true;
}
static_assert(bandsAscending(), "the band lookup is a binary search");
static_assert(kBucketBands.bands[0].low == 0 && kBucketBands.bands[kBandCount - 1].high == 2047,
              "group 0000 starts at bucket 0, group fffe ends at N");

// The skeleton every dictionary has, even without the built-in table.
constexpr DcmDictionaryEntry kSkeleton[] = {
    {0x0000, 0x0000, 0xffff, 0x0000, EVR_UL, "GenericGroupLength", 1, 1, "GENERIC"},
    {0x0000, 0x0001, 0xffff, 0x0001, EVR_UL, "GenericGroupLengthToEnd", 1, 1, "GENERIC"},
    {0xfffe, 0xe000, 0xfffe, 0xe000, EVR_na, "Item", 1, 1, "DICOM3"},
    {0xfffe, 0xe00d, 0xfffe, 0xe00d, EVR_na, "ItemDelimitationItem", 1, 1, "DICOM3"},
    {0xfffe, 0xe0dd, 0xfffe, 0xe0dd, EVR_na, "SequenceDelimitationItem", 1, 1, "DICOM3"},
};

}  // namespace

// ---- DcmDictionaryEntryList

DcmDictionaryEntryList::DcmDictionaryEntryList(DcmDictionaryEntryList&& other) noexcept
    : slots_(std::move(other.slots_)) {
    other.slots_.clear();
}

// Frees this list's own entries before taking over the others. The self check matters because
// clear() would otherwise delete the very entries being moved.
DcmDictionaryEntryList& DcmDictionaryEntryList::operator=(DcmDictionaryEntryList&& other) noexcept {
    if (this != &other) {
        clear();
        slots_ = std::move(other.slots_);
        other.slots_.clear();
    }
    return *this;
}

void DcmDictionaryEntryList::clear() {
    for (Slot& slot : slots_) {
        if (slot.owned) DcmDictionaryEntryDeleter()(slot.entry);
    }
    slots_.clear();
    slots_.shrink_to_fit();
}

// Deletes an owned old entry at once, so pointers to it obtained from earlier lookups become
// invalid, and the new entry must not be the one the slot already owns.
void DcmDictionaryEntryList::replace(Slot& slot, const DcmDictionaryEntry* entry, bool owned) {
    if (slot.owned) DcmDictionaryEntryDeleter()(slot.entry);
    slot.entry = entry;
    slot.owned = owned;
}

// Keeps the slots ascending by key, which findKey() relies on to stop at the first key not below
// the one it seeks.
bool DcmDictionaryEntryList::insertOrdered(const DcmDictionaryEntry* entry, bool owned) {
    const uint32_t key = entry->key().value();
    auto position = std::lower_bound(slots_.begin(), slots_.end(), key,
                                     [](const Slot& slot, uint32_t value) { return slot.key < value; });
    if (position != slots_.end() && position->key == key) {
        replace(*position, entry, owned);
        return false;
    }
    slots_.insert(position, Slot{key, entry, owned});
    return true;
}

void DcmDictionaryEntryList::insertRange(const DcmDictionaryEntry* entry, bool owned) {
    const uint32_t key = entry->key().value();
    for (auto position = slots_.begin(); position != slots_.end(); ++position) {
        // Tested before containsRange(), because an identical range also encloses itself and would
        // be inserted a second time instead of replaced.
        if (position->entry->sameRange(*entry)) {
            replace(*position, entry, owned);
            return;
        }
        // Going in front of the enclosing range lets the narrower one be found first. Restrictions
        // are not compared here, so a range with equal bounds but another odd/even rule also goes
        // in front.
        if (position->entry->containsRange(*entry)) {
            slots_.insert(position, Slot{key, entry, owned});
            return;
        }
    }
    slots_.push_back(Slot{key, entry, owned});
}

// The first hit wins, so the result depends on the order insertRange() keeps.
const DcmDictionaryEntry* DcmDictionaryEntryList::findCovering(DcmTagId key) const {
    for (const Slot& slot : slots_) {
        if (slot.entry->contains(key)) return slot.entry;
    }
    return nullptr;
}

// ---- DcmDictHashTable

DcmDictHashTable::DcmDictHashTable() : buckets_(kBuckets) {}

// Maps a key into its group's band; a group without a band is spread over nearly the whole table.
// For (0010,0010) the band is 264 to 313 and the value 1048592; 1048592 % 49 = 41, so the bucket
// is 305.
uint32_t DcmDictHashTable::hash(DcmTagId key) {
    const uint16_t group = key.group();
    uint32_t low = 0;
    uint32_t high = kBuckets - 1;
    const BucketBand* begin = kBucketBands.bands;
    const BucketBand* end = begin + kBandCount;
    const BucketBand* band =
        std::lower_bound(begin, end, group, [](const BucketBand& b, uint16_t g) { return b.group < g; });
    if (band != end && band->group == group) {
        low = band->low;
        high = band->high;
    }
    // An empty band would make the modulo below divide by zero.
    if (high <= low) return low;
    // Dropping the group's top bit can only make keys share a bucket; findKey() still compares the
    // full key.
    const uint32_t value = (uint32_t(group & 0x7fff) << 16) | key.element();
    return low + value % (high - low);
}

void DcmDictHashTable::insert(const DcmDictionaryEntry* entry, bool owned) {
    // A replaced entry leaves the count alone, so count_ stays the number of distinct keys.
    if (buckets_[hash(entry->key())].insertOrdered(entry, owned)) ++count_;
}

void DcmDictHashTable::clear() {
    for (DcmDictionaryEntryList& bucket : buckets_) bucket.clear();
    count_ = 0;
}

// ---- DcmDataDictionary

DcmDataDictionary::DcmDataDictionary(bool loadBuiltinTable, bool loadExternal) {
    loadSkeleton();
    if (loadBuiltinTable) {
        loadBuiltin();
        // With the five skeleton entries, the built-in table must bring the total to at least 11
        // to count as loaded.
        loaded_ = (numberOfEntries() - skeletonCount_) > skeletonCount_;
    }
    // External files come last so that their entries replace built-in ones. A failure here does
    // not reset the flag set by the built-in table.
    if (loadExternal && loadFromPath()) loaded_ = true;
}

void DcmDataDictionary::loadSkeleton() {
    for (const DcmDictionaryEntry& entry : kSkeleton) addStatic(&entry);
    skeletonCount_ = numberOfEntries();
}

void DcmDataDictionary::loadBuiltin() {
    for (size_t i = 0; i < dcmBuiltinDictionaryCount; ++i) addStatic(&dcmBuiltinDictionary[i]);
}

void DcmDataDictionary::add(DcmDictionaryEntryPtr entry) {
    if (entry == nullptr) return;
    // From here the raw pointer belongs to the slot that stores it, marked as owned.
    const DcmDictionaryEntry* raw = entry.release();
    if (raw->isRepeating()) {
        repeatingList_.insertRange(raw, true);
    } else {
        hashTable_.insert(raw, true);
    }
}

// The entry is stored by address and not deleted here, so it must outlive its use in the
// dictionary.
void DcmDataDictionary::addStatic(const DcmDictionaryEntry* entry) {
    if (entry == nullptr) return;
    if (entry->isRepeating()) {
        repeatingList_.insertRange(entry, false);
    } else {
        hashTable_.insert(entry, false);
    }
}

// Compares names exactly, including case. If several ordinary entries share a name, the one in the
// lowest bucket is returned, which need not have the lowest tag.
const DcmDictionaryEntry* DcmDataDictionary::findByName(std::string_view name) const {
    auto named = [name](const DcmDictionaryEntryList& list) -> const DcmDictionaryEntry* {
        for (size_t n = 0; n < list.size(); ++n) {
            const char* entryName = list.at(n)->name();
            if (entryName != nullptr && name == entryName) return list.at(n);
        }
        return nullptr;
    };
    for (uint32_t bucket = 0; bucket < DcmDictHashTable::kBuckets; ++bucket) {
        if (const DcmDictionaryEntry* entry = named(hashTable_.bucket(bucket))) return entry;
    }
    return named(repeatingList_);
}

void DcmDataDictionary::clear() {
    hashTable_.clear();
    repeatingList_.clear();
}

// ---- the process-wide dictionary

GlobalDcmDataDictionary dataDictionary;

DcmDataDictionary& GlobalDcmDataDictionary::instance() {
    // Initialisation of a local static runs once even when threads race to it.
    static DcmDataDictionary dictionary(true, true);
    return dictionary;
}

ReadWriteLock& GlobalDcmDataDictionary::lock() {
    static ReadWriteLock readWriteLock;
    return readWriteLock;
}

// The lock is made first so that it outlives the dictionary at exit.
const DcmDataDictionary& GlobalDcmDataDictionary::lockForReading() {
    ReadWriteLock& readWriteLock = lock();
    DcmDataDictionary& dictionary = instance();
    readWriteLock.readLock();
    return dictionary;
}

DcmDataDictionary& GlobalDcmDataDictionary::lockForWriting() {
    ReadWriteLock& readWriteLock = lock();
    DcmDataDictionary& dictionary = instance();
    readWriteLock.writeLock();
    return dictionary;
}

// Ends either kind of lock, so each lockForReading() or lockForWriting() needs one matching call.
void GlobalDcmDataDictionary::unlock() { lock().unlock(); }

// Does not wait for a writer that holds the lock.
const DcmDataDictionary& GlobalDcmDataDictionary::get() { return instance(); }

// The flag is set while the dictionary is built and never changes after.
bool GlobalDcmDataDictionary::isLoaded() { return instance().isLoaded(); }

namespace {
// Builds the dictionary during static initialisation, before main().
[[maybe_unused]] const bool builtBeforeMain = dataDictionary.isLoaded();
}  // namespace
