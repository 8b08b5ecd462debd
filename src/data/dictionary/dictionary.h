// The data dictionary: tag -> VR, name, value multiplicity, version.
//
// Ordinary entries live in a banded hash table of 2047 buckets, each kept
// in ascending key order; range entries (repeating groups, private and
// illegal group lengths) live in one list ordered so that the first range
// covering a key is the most specific one. Exact entries always win over
// ranges.
//
// Ownership: the dictionary owns every entry added with add(); the built-in
// table is constant data the dictionary only points at.
//
// Threads: one process-wide dictionary, dataDictionary, built before main()
// and only read afterwards (see GlobalDcmDataDictionary). A
// DcmDataDictionary made by a test is not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "data/dictionary/dictionary_entry.h"
#include "data/dictionary/tag.h"

class ReadWriteLock;

// One list of entries: a hash bucket or the range list.
class DcmDictionaryEntryList {
public:
    DcmDictionaryEntryList() = default;
    DcmDictionaryEntryList(const DcmDictionaryEntryList&) = delete;
    DcmDictionaryEntryList& operator=(const DcmDictionaryEntryList&) = delete;
    DcmDictionaryEntryList(DcmDictionaryEntryList&& other) noexcept;
    DcmDictionaryEntryList& operator=(DcmDictionaryEntryList&& other) noexcept;
    ~DcmDictionaryEntryList() { clear(); }

    struct Slot {
        uint32_t key;  // group * 65536 + element of the lower corner
        const DcmDictionaryEntry* entry;
        bool owned;
    };

    size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    const DcmDictionaryEntry* at(size_t index) const { return slots_[index].entry; }
    // Deletes the owned entries and empties the list.
    void clear();

    // Ordered insertion by key; an equal key is replaced. True when the
    // list grew.
    bool insertOrdered(const DcmDictionaryEntry* entry, bool owned);
    // Range insertion: replace an entry of the same range and restrictions,
    // else insert before the first enclosing range, else append.
    void insertRange(const DcmDictionaryEntry* entry, bool owned);

    const DcmDictionaryEntry* findKey(uint32_t key) const {
        for (const Slot& slot : slots_) {
            if (slot.key >= key) return slot.key == key ? slot.entry : nullptr;
        }
        return nullptr;
    }
    const DcmDictionaryEntry* findCovering(DcmTagId key) const;

private:
    void replace(Slot& slot, const DcmDictionaryEntry* entry, bool owned);
    std::vector<Slot> slots_;
};

// The banded hash of ordinary entries.
class DcmDictHashTable {
public:
    static constexpr uint32_t kBuckets = 2047;

    DcmDictHashTable();
    // Bucket index of a key (see the band table in dictionary.cpp).
    static uint32_t hash(DcmTagId key);

    // Takes the entry; replaces one with an equal key.
    void insert(const DcmDictionaryEntry* entry, bool owned);
    const DcmDictionaryEntry* find(DcmTagId key) const { return buckets_[hash(key)].findKey(key.value()); }
    size_t count() const { return count_; }
    void clear();
    const DcmDictionaryEntryList& bucket(uint32_t index) const { return buckets_[index]; }

private:
    std::vector<DcmDictionaryEntryList> buckets_;
    size_t count_ = 0;
};

class DcmDataDictionary {
public:
    DcmDataDictionary(bool loadBuiltin, bool loadExternal);
    DcmDataDictionary(const DcmDataDictionary&) = delete;
    DcmDataDictionary& operator=(const DcmDataDictionary&) = delete;
    ~DcmDataDictionary() { clear(); }

    // The five entries every dictionary has (group lengths, item tags).
    void loadSkeleton();
    // Every row of the built-in table, in table order.
    void loadBuiltin();
    // The files named by DCMDICTPATH (':'-separated), or the default list
    // whose missing files are not reported. True when every file loaded
    // without error.
    bool loadFromPath();
    // Parses one dictionary file; true when it opened and no line had an
    // error. Errors go to the console's error stream.
    bool loadFile(const char* fileName, bool errorIfAbsent);

    // Takes ownership of a new entry.
    void add(DcmDictionaryEntryPtr entry);
    // Adds an entry the dictionary does not own (constant data).
    void addStatic(const DcmDictionaryEntry* entry);

    // The exact entry for the key, else the first covering range, else null.
    const DcmDictionaryEntry* lookup(DcmTagId key) const {
        const DcmDictionaryEntry* entry = hashTable_.find(key);
        return entry != nullptr ? entry : repeatingList_.findCovering(key);
    }

    // The entry named `name` (ordinary entries first, then ranges), or
    // null. A walk over every entry: meant for names typed by people.
    const DcmDictionaryEntry* findByName(std::string_view name) const;

    // Deletes every entry; skeletonCount and loaded stay.
    void clear();

    bool isLoaded() const { return loaded_; }
    size_t numberOfEntries() const { return hashTable_.count() + repeatingList_.size(); }
    size_t numberOfNormalEntries() const { return hashTable_.count(); }
    size_t numberOfRepeatingEntries() const { return repeatingList_.size(); }
    size_t skeletonCount() const { return skeletonCount_; }
    const DcmDictionaryEntryList& repeatingList() const { return repeatingList_; }

private:
    DcmDictHashTable hashTable_;
    DcmDictionaryEntryList repeatingList_;
    size_t skeletonCount_ = 0;
    bool loaded_ = false;
};

// The built-in table (generated into dictionary_builtin.cpp).
extern const DcmDictionaryEntry dcmBuiltinDictionary[];
extern const size_t dcmBuiltinDictionaryCount;

// The process-wide dictionary with its read/write lock. Constant-initialised;
// the dictionary itself (the built-in table and the files of DCMDICTPATH) is
// built on first use, and a static initialiser in dictionary.cpp makes that
// first use happen before main(), on the one thread there is then.
//
// Threads: once built the dictionary is not changed while other threads use
// it, so the hot paths read it through get() without a lock and touch no
// shared mutable state (the cold find looks up the VR of every element it
// reads); the function-local static publishes the finished dictionary to
// every thread. No later load remains: lockForWriting() is for start-up
// code and tests that add entries before any other thread uses the
// dictionary; the lock orders such a writer with readers that bracket
// their lookups with lockForReading() and unlock().
class GlobalDcmDataDictionary {
public:
    constexpr GlobalDcmDataDictionary() = default;
    GlobalDcmDataDictionary(const GlobalDcmDataDictionary&) = delete;
    GlobalDcmDataDictionary& operator=(const GlobalDcmDataDictionary&) = delete;

    // The dictionary, without a lock.
    static const DcmDataDictionary& get();
    // Takes the read lock and returns the dictionary.
    const DcmDataDictionary& lockForReading();
    // Takes the write lock; only while no other thread reads through get().
    DcmDataDictionary& lockForWriting();
    void unlock();
    // The loaded flag (fixed once the dictionary is built; no lock).
    bool isLoaded();

private:
    static DcmDataDictionary& instance();
    static ReadWriteLock& lock();
};

extern GlobalDcmDataDictionary dataDictionary;
