/*
 * Builds the store's common writes on transact(), which each implementation supplies, and picks
 * the implementation at start-up. Each write hands transact() a function that returns the first
 * bad condition it meets, and that return is what discards the changes made before it. The
 * functions capture the caller's arguments by reference, so they rely on transact() running them
 * before it returns.
 */
#include "worklist/worklist_store.h"

#include "foundation/condition_codes.h"
#include "worklist/worklist_directory_store.h"
#include "worklist/worklist_postgres_store.h"

Condition storeCondition(StoreCode code, std::string text) {
    return makeCondition(kModuleWorklistStore, uint16_t(code), ConditionStatus::Error, text);
}

Condition WorklistStore::add(const std::string& aeTitle, const std::vector<StoredEntry>& entries) {
    return transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        for (const StoredEntry& entry : entries) {
            // With false a taken name is an error: adding a.wl and b.wl when b.wl exists leaves
            // a.wl out too.
            Condition put = transaction.putEntry(entry.name, entry.bytes, false);
            if (put.bad()) return put;
        }
        return EC_Normal;
    });
}

Condition WorklistStore::replace(const std::string& aeTitle, const std::vector<StoredEntry>& entries) {
    return transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        for (const StoredEntry& entry : entries) {
            Condition put = transaction.putEntry(entry.name, entry.bytes, true);
            if (put.bad()) return put;
        }
        return EC_Normal;
    });
}

Condition WorklistStore::remove(const std::string& aeTitle, const std::vector<std::string>& names) {
    return transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        // All or nothing: a name that is not there changes nothing.
        for (const std::string& name : names) {
            if (!transaction.hasEntry(name)) return storeCondition(StoreCode::NotFound, "no worklist entry " + aeTitle + "/" + name);
        }
        for (const std::string& name : names) {
            // For {a, a} the first round removes a and hasEntry() then sees it gone; without the
            // skip, removeEntry() would answer NotFound and undo the whole removal.
            if (!transaction.hasEntry(name)) continue;  // named twice
            Condition removed = transaction.removeEntry(name);
            if (removed.bad()) return removed;
        }
        return EC_Normal;
    });
}

Condition WorklistStore::update(const std::string& aeTitle, const std::string& name, const Change& change) {
    return transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        std::vector<uint8_t> bytes;
        Condition read = transaction.readEntry(name, bytes);
        if (read.bad()) return read;
        // Runs inside the open transaction, so a store write called from `change` would start a
        // second transact() within this one.
        Condition changed = change(bytes);
        if (changed.bad()) return changed;
        return transaction.putEntry(name, std::move(bytes), true);
    });
}

std::unique_ptr<WorklistStore> openWorklistStore(const std::string& databasePath, const std::string& databaseUrl,
                                                 Condition& condition) {
    // The directory branch never sets the condition, so an earlier failure left in it would
    // otherwise look like this call's.
    condition = EC_Normal;
    if (databaseUrl.empty()) return std::make_unique<WorklistDirectoryStore>(databasePath);
    return WorklistPostgresStore::open(databaseUrl, condition);
}
