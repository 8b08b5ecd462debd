/*
 * Sets up the PostgreSQL store, changes its served titles, and copies worklists between it and a
 * directory store. A copy takes one worklist at a time: it is read whole into memory in one
 * transaction, its title or folder is made at the destination, and it is written in a second
 * transaction. Output lines, audit records and totals follow the commit, so they describe changes
 * that stand. Both directions share the same reading and writing code through the WorklistStore
 * interface.
 */
#include "worklist_tool/worklist_database_commands.h"

#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "worklist/postgres_client.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_directory_store.h"
#include "worklist/worklist_postgres_store.h"
#include "worklist_tool/entry_audit.h"

namespace {

// Returns the exit code, so a command can report and leave in one statement.
int fail(const Condition& condition) {
    errorLine(std::string("error: ") + condition.text());
    return 1;
}

// One worklist as read from the store copied from, in one transaction.
struct WorklistCopy {
    std::vector<StoredEntry> entries;
    std::vector<StoredEntry> steps;  // name: the SOP Instance UID
};

// The first failed list or read ends the transaction with its own answer. The copy may then be
// partly filled, so the caller must not write it.
Condition readWorklist(WorklistStore& from, const std::string& aeTitle, WorklistCopy& copy) {
    return from.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        std::vector<std::string> names;
        Condition listed = transaction.listEntries(names);
        if (listed.bad()) return listed;
        for (const std::string& name : names) {
            // The item is appended first so that its bytes are read straight into it, with no
            // second copy of the data.
            copy.entries.push_back(StoredEntry{name, {}});
            Condition read = transaction.readEntry(name, copy.entries.back().bytes);
            if (read.bad()) return read;
        }
        listed = transaction.listPerformedSteps(names);
        if (listed.bad()) return listed;
        for (const std::string& uid : names) {
            copy.steps.push_back(StoredEntry{uid, {}});
            Condition read = transaction.readPerformedStep(uid, copy.steps.back().bytes);
            if (read.bad()) return read;
        }
        return Condition(EC_Normal);
    });
}

// Serves both as the tally of one transaction and as the running total of the whole copy.
struct CopyCounts {
    size_t added = 0, replaced = 0, unchanged = 0, differing = 0;
};

// Writes one worklist into the store copied to, in one transaction; the
// lines of what it did are written once it has committed.
Condition writeWorklist(WorklistStore& to, const std::string& aeTitle, const WorklistCopy& copy, bool replace,
                        CopyCounts& counts) {
    std::vector<std::string> done, left;
    // What was written, for the audit records: the item, replaced, a step.
    struct Written {
        // Points into the caller's WorklistCopy, which has to stay alive and unchanged until the
        // audit records are made.
        const StoredEntry* item;
        bool replaced;
        bool step;
    };
    std::vector<Written> written;
    CopyCounts these;
    Condition committed = to.transact(aeTitle, [&](WorklistStoreTransaction& transaction) {
        // Everything the callback collects starts afresh here, so if a store runs it again, the
        // lines, records and counts of the abandoned run do not linger.
        done.clear();
        left.clear();
        written.clear();
        these = CopyCounts();
        // Decides the fate of one item by what the destination holds: identical bytes are
        // unchanged, a missing item is added, and a different one is replaced or left. Leaving one
        // is no failure, so the transaction goes on.
        auto copyOne = [&](const StoredEntry& item, bool step) {
            std::vector<uint8_t> present;
            Condition read = step ? transaction.readPerformedStep(item.name, present)
                                  : transaction.readEntry(item.name, present);
            const std::string what = (step ? "performed procedure step " : "worklist entry ") + aeTitle + "/" + item.name;
            // The comparison is of raw bytes, so the same attributes encoded differently count as
            // differing.
            if (read.good() && present == item.bytes) {
                ++these.unchanged;
                return Condition(EC_Normal);
            }
            // NotFound is the one failure that means the item may be added. Any other leaves it
            // unknown what is there, and ends the transaction rather than risk an overwrite.
            if (read.bad() && !isStoreCode(read, StoreCode::NotFound)) return read;
            const bool there = read.good();
            if (there && !replace) {
                ++these.differing;
                left.push_back("warning: " + what + " differs; left as it is (--replace overwrites it)");
                return Condition(EC_Normal);
            }
            Condition put = step ? transaction.putPerformedStep(item.name, item.bytes, there)
                                 : transaction.putEntry(item.name, item.bytes, there);
            if (put.bad()) return put;
            // The conditional yields one of the two counters itself, so the increment lands in it.
            ++(there ? these.replaced : these.added);
            done.push_back((there ? "replaced " : "added ") + what);
            written.push_back({&item, there, step});
            return Condition(EC_Normal);
        };
        for (const StoredEntry& entry : copy.entries) {
            Condition one = copyOne(entry, false);
            if (one.bad()) return one;
        }
        for (const StoredEntry& step : copy.steps) {
            Condition one = copyOne(step, true);
            if (one.bad()) return one;
        }
        return Condition(EC_Normal);
    });
    // A failed transaction prints no lines, makes no audit records and leaves the caller's totals
    // as they were.
    if (committed.bad()) return committed;
    for (const std::string& line : done) outputLine(line);
    for (const std::string& line : left) errorLine(line);
    for (const Written& each : written)
        auditStoredItem(each.replaced ? 'U' : 'C', to.description() + " " + aeTitle, each.item->name, each.item->bytes,
                        each.step);
    counts.added += these.added;
    counts.replaced += these.replaced;
    counts.unchanged += these.unchanged;
    counts.differing += these.differing;
    return EC_Normal;
}

// A worklist folder below the base directory for export, made when missing.
Condition serveFolder(const std::string& basePath, const std::string& aeTitle) {
    std::string directory, reason;
    // The title becomes a folder name, so one that gives no valid path is turned down before the
    // file system is touched.
    if (!worklistDirectoryPath(basePath, aeTitle, directory))
        return storeCondition(StoreCode::Invalid, "the AE title " + aeTitle + " cannot name a folder");
    if (isDirectory(directory)) return EC_Normal;
    DirectoryHandle base;
    // The folder is made through the opened base handle. If opening fails, making is not tried,
    // and the reason is that of the step that failed.
    if (!base.open(basePath, reason) || !base.makeDirectory(aeTitle.c_str(), reason))
        return storeCondition(StoreCode::Failed, "cannot make worklist directory " + directory + ": " + reason);
    outputLine("made worklist directory " + directory);
    return EC_Normal;
}

}  // namespace

int runDatabaseInit(const std::string& url) {
    std::string report;
    Condition done = postgresSchemaInit(url, report);
    if (done.bad()) return fail(done);
    outputLine("postgresql " + connectionDescription(url) + ": " + report);
    return 0;
}

int runServedTitles(const std::string& action, const std::vector<std::string>& titles, const std::string& url) {
    Condition opened = EC_Normal;
    std::unique_ptr<WorklistPostgresStore> store = WorklistPostgresStore::open(url, opened);
    if (!store) return fail(opened);
    // Listing changes nothing and returns here, so any action that gets past this point is an add
    // or a remove.
    if (action == "list") {
        std::vector<std::string> served;
        Condition listed = store->listWorklists(served);
        if (listed.bad()) return fail(listed);
        for (const std::string& title : served) outputLine(title);
        return 0;
    }
    // Each title on its own: one that cannot be changed leaves the others.
    int status = 0;
    for (const std::string& title : titles) {
        bool changed = false;
        // A good answer with changed still false means the title was already as asked; that is
        // reported but leaves the exit code at 0.
        Condition done = action == "add" ? store->addWorklist(title, changed) : store->removeWorklist(title, changed);
        if (done.bad()) {
            // The failure sticks: with three titles of which the second fails, the third is still
            // tried and the exit code is 1.
            status = fail(done);
            continue;
        }
        if (action == "add")
            outputLine(changed ? "added " + title : title + " is served already");
        else
            outputLine(changed ? "removed " + title : title + " is not served");
    }
    return status;
}

int runStoreCopy(bool import, const std::string& basePath, const std::string& url, bool replace) {
    // Checked for an export too: the base directory has to exist, and just the folders below it
    // are made.
    if (!isDirectory(basePath))
        return fail(storeCondition(StoreCode::Invalid,
                                   "worklist base directory " + basePath + " does not exist or is no directory"));
    Condition opened = EC_Normal;
    std::unique_ptr<WorklistPostgresStore> database = WorklistPostgresStore::open(url, opened);
    if (!database) return fail(opened);
    WorklistDirectoryStore directory(basePath);
    // The cast gives both arms of the conditional a common type, so the reference binds to the
    // store itself. The second line is the mirror image, which keeps source and destination
    // different.
    WorklistStore& from = import ? static_cast<WorklistStore&>(directory) : *database;
    WorklistStore& to = import ? static_cast<WorklistStore&>(*database) : directory;

    std::vector<std::string> titles;
    Condition listed = from.listWorklists(titles);
    if (listed.bad()) return fail(listed);
    CopyCounts counts;
    for (const std::string& title : titles) {
        WorklistCopy copy;
        Condition read = readWorklist(from, title, copy);
        // A failure stops the copy at this worklist, while those before it stay committed. A later
        // run counts their items as unchanged where the bytes still match.
        if (read.bad()) return fail(read);
        Condition served = EC_Normal;
        // The title or folder comes before the entries, so a worklist with no entries is carried
        // over as well.
        if (import) {
            bool added = false;
            served = database->addWorklist(title, added);
            if (served.good() && added) outputLine("added AE title " + title);
        } else {
            served = serveFolder(basePath, title);
        }
        if (served.bad()) return fail(served);
        Condition written = writeWorklist(to, title, copy, replace, counts);
        if (written.bad()) return fail(written);
    }
    outputLine(std::string(import ? "imported " : "exported ") + std::to_string(titles.size()) + " worklists " +
               (import ? "into " : "from ") + database->description() + ": " + std::to_string(counts.added) +
               " added, " + std::to_string(counts.replaced) + " replaced, " + std::to_string(counts.unchanged) +
               " unchanged, " + std::to_string(counts.differing) + " differing left as they are");
    // With one item added, one unchanged and one differing, the result is 1. Under replace the
    // differing one is overwritten and counted as replaced, so the result is 0.
    return counts.differing == 0 ? 0 : 1;
}
