// WorklistDirectoryStore: the worklist store as a directory of files, the
// embedded default.
//
// Layout below the base directory (the server's --database-path):
//   <base>/<AE title>/           a served worklist (worklistDirectoryPath)
//   <base>/<AE title>/*.wl       its entries, one DICOM file each
//   <base>/<AE title>/lockfile   the lock every reader and writer takes,
//                                holding the change counter (see below)
//   <base>/<AE title>/mpps/<SOP Instance UID>.dcm   performed steps
// Nothing but "*.wl" in the worklist's own directory is an entry, so the
// server's scan never reads the temporary files or the performed steps.
//
// Locks: readers take the lock file shared (when there is none, they read
// without a lock, as the server's scan goes on without one), writers take
// it exclusively through WorklistDirectoryWriter, which creates it.
//
// transact(): under the exclusive lock, the work function's changes are
// staged in memory and checked as they come (names, sizes, exists / not
// found against the worklist as the transaction sees it). Only when the
// function answers good are they applied: first every new file is written
// and flushed as a temporary file (a failure here removes them and changes
// nothing), then each is renamed into place and each removal made, then the
// counter is advanced, then the directories are flushed. Other readers hold
// the shared lock, so none sees a part of it. A crash (of the process or
// the machine) while the renames and removals are being made can leave a
// part of them done and the rest not, and temporary files, which the next
// writer removes when it takes the lock.
//
// Change token: the counter of committed transactions that changed
// something, a decimal number that the writer keeps as the lock file's
// content (the lock file is the one file every writer of ours holds open
// for writing, and no new name appears in the directory), joined with the
// identity of the worklist directory (inode, modification and change
// times), which also moves when another program adds or removes a file
// without going through the store. Read under the shared lock: an open, a
// lock, one small read and a stat.
//
// Threads: no mutable state is shared; one store serves every thread (each
// call takes its own lock handle, and the locks are per handle).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "worklist/worklist_store.h"

class WorklistDirectoryStore final : public WorklistStore {
public:
    explicit WorklistDirectoryStore(std::string databasePath);
    // A store of the one worklist directory `directory`, named as given
    // (a tool's argument: relative, ".", with trailing slashes), served as
    // the AE title of its last part (`aeTitle`). Messages name the
    // directory as given.
    static std::unique_ptr<WorklistDirectoryStore> ofDirectory(const std::string& directory, std::string& aeTitle);

    const std::string& databasePath() const { return databasePath_; }
    // Seconds a reader waits for its shared lock while a writer holds it
    // (0, the default: as long as it takes); past them it answers Busy.
    void setLockTimeout(uint32_t seconds) { lockTimeout_ = seconds; }

    // The largest entry or performed step file read or written.
    static constexpr size_t kMaxFileBytes = size_t(64) << 20;
    static constexpr const char* kPerformedStepFolder = "mpps";

    std::string description() const override;
    Condition isServed(const std::string& aeTitle) override;
    Condition listWorklists(std::vector<std::string>& aeTitles) override;
    Condition ping() override;
    Condition listEntries(const std::string& aeTitle, std::vector<std::string>& names,
                          ChangeToken* token = nullptr) override;
    Condition readEntry(const std::string& aeTitle, const std::string& name, std::vector<uint8_t>& bytes) override;
    Condition readPerformedStep(const std::string& aeTitle, const std::string& uid,
                                std::vector<uint8_t>& bytes) override;
    Condition findCandidates(const std::string& aeTitle, const EntryFilter& filter, std::vector<StoredEntry>& entries,
                             ChangeToken* token) override;
    Condition changeToken(const std::string& aeTitle, ChangeToken& token) override;
    Condition transact(const std::string& aeTitle, const Work& work) override;

    // Every worklist file of the worklist (as listEntries names them) with
    // its bytes, read under one shared lock, so at one point between two
    // committed writes, for the readers that report each entry (the
    // worklist tool's list). Each is handed to `visit` in name order, one
    // at a time, under the lock: `bytes` are valid during the call only,
    // so that the memory is one entry's, however large the worklist. A
    // file that cannot be read has the reason in `read` (NotFound: gone,
    // or a link to no file) and no bytes; the answer is bad only when the
    // worklist cannot be listed.
    using EntryVisitor =
        std::function<void(const std::string& name, const Condition& read, const std::vector<uint8_t>& bytes)>;
    Condition readEveryEntry(const std::string& aeTitle, const EntryVisitor& visit);

private:
    class ReadLock;
    // The worklist's directory, or NotServed.
    Condition directoryOf(const std::string& aeTitle, std::string& directory) const;
    Condition lockForReading(const std::string& aeTitle, std::string& directory, ReadLock& lock) const;

    std::string databasePath_;
    // ofDirectory: the one worklist and its directory.
    std::string onlyAeTitle_;
    std::string onlyDirectory_;
    uint32_t lockTimeout_ = 0;
};

// True for a name an entry may have: ends in ".wl", a plain name (no "/"),
// not starting with ".".
bool isStorableEntryName(const std::string& name);
// True for a SOP Instance UID a performed step may be stored under: digits
// and dots, at most 64 characters.
bool isStorableStepUid(const std::string& uid);
