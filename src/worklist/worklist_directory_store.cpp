/*
 * Serves worklists kept as directories, one per AE title, for reading and for changes made in
 * transactions. A read resolves the title with directoryOf, takes the shared lock on "lockfile"
 * where there is one and opens the directory (lockForReading); names are then listed and files
 * read through that handle while the lock is held. A change goes through transact: the caller's
 * work stages puts and removals in a DirectoryTransaction, which answers its own reads from them
 * first, and commit applies them under the writer's lock. Each commit with changes also raises the
 * counter that tokenOf puts into the change token, from which readers tell that a worklist has
 * changed.
 */
#include "worklist/worklist_directory_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_directory_writer.h"
#include "worklist/worklist_file_check.h"

namespace {

// Four characters long: listPerformedSteps cuts that many off a file name to get the UID back, so
// the two must change together.
constexpr const char* kStepSuffix = ".dcm";

Condition failed(std::string text) { return storeCondition(StoreCode::Failed, std::move(text)); }

// Reads the regular file `name` of the open directory whole, at most
// kMaxFileBytes. `missing` (may be null) tells a file that is not there,
// `notRegular` (may be null) one that is no regular file, from one that
// cannot be read.
Condition readFileBytes(const DirectoryHandle& directory, const std::string& path, const std::string& name,
                        std::vector<uint8_t>& bytes, bool* missing = nullptr, bool* notRegular = nullptr) {
    if (missing != nullptr) *missing = false;
    if (notRegular != nullptr) *notRegular = false;
    // A failed open returns before `bytes` is touched, so a caller that reuses one buffer still
    // finds the previous content in it; readEveryEntry clears its buffer for that reason.
    OpenFailure failure = OpenFailure::None;
    const int descriptor = directory.openEntryForReading(name.c_str(), &failure);
    if (descriptor < 0) {
        if (failure == OpenFailure::Missing && missing != nullptr) *missing = true;
        if (failure == OpenFailure::NotRegular && notRegular != nullptr) *notRegular = true;
        // The reason is taken from errno as the open left it, so no call that may change errno
        // belongs between the open and this line.
        const std::string reason = failure == OpenFailure::NotRegular ? "not a regular file" : systemErrorText(errno);
        return storeCondition(failure == OpenFailure::Missing ? StoreCode::NotFound : StoreCode::Failed,
                              "cannot read " + path + "/" + name + ": " + reason);
    }
    bytes.clear();
    uint8_t buffer[65536];
    Condition result = EC_Normal;
    // One read may deliver less than the buffer holds, so the loop runs until read answers 0. It
    // is left by break alone, so that the descriptor is closed below; a return from inside would
    // leak it.
    for (;;) {
        const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        // A signal came before any data did; nothing was consumed, so the same read is simply
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = failed("cannot read " + path + "/" + name + ": " + systemErrorText(errno));
            break;
        }
        if (n == 0) break;
        // Tested before appending, so `bytes` never grows past the limit: a file of exactly
        // kMaxFileBytes passes, one more byte fails. Counting what was read, rather than asking
        // for the size first, also holds for a file that grows meanwhile.
        if (bytes.size() + size_t(n) > WorklistDirectoryStore::kMaxFileBytes) {
            result = failed("cannot read " + path + "/" + name + ": larger than " +
                            std::to_string(WorklistDirectoryStore::kMaxFileBytes) + " bytes");
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(descriptor);
    // After a failed read `bytes` may hold the part that came before the error, so the condition
    // has to be looked at first.
    return result;
}

// The counter of committed changes kept in the lock file (0 without one:
// the directory's identity in the token still moves).
uint64_t readCounter(const FileLock* lock) {
    std::string content, ignored;
    // A worklist without a lock file arrives here with a lock that was never opened. It counts as
    // 0 rather than as an error, so a token can still be made.
    if (lock == nullptr || !lock->isOpen() || !lock->readContent(content, 24, ignored)) return 0;
    uint64_t value = 0;
    // Stops at the first character that is no digit: "17" and a newline give 1, then 1 * 10 + 7 =
    // 17, and the newline ends it. Empty content gives 0.
    for (char c : content) {
        if (c < '0' || c > '9') break;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

// To be called while the read lock is still held, so that the token describes the same state as
// the names or bytes read along with it.
Condition tokenOf(const DirectoryHandle& directory, const FileLock* lock, const std::string& path,
                  ChangeToken& token) {
    FileIdentity identity;
    // "." asks for the directory behind the open handle, the one the entries are read from, rather
    // than looking the path up again.
    if (!directory.identifyEntry(".", identity))
        return failed("cannot read the state of worklist directory " + path + ": " + systemErrorText(errno));
    // With counter 17, inode 512, modification time 900 and change time 950 the token is
    // "17:512:900:950". Adding, removing or renaming a file moves the directory's times, so the
    // token changes even when the program doing it does not raise the counter.
    token = std::to_string(readCounter(lock)) + ":" + std::to_string(identity.inode) + ":" +
            std::to_string(identity.modifiedNs) + ":" + std::to_string(identity.changedNs);
    return EC_Normal;
}

// The names of `path` ending in `suffix` (".wl": worklist files exactly as
// the scan tells them), sorted, with their kinds when asked.
Condition listNames(const std::string& path, const char* suffix, std::vector<std::string>& names,
                    std::vector<EntryKind>* kinds = nullptr) {
    std::vector<std::string> all;
    std::vector<EntryKind> allKinds;
    std::string reason;
    if (!listDirectory(path, all, allKinds, reason))
        return failed("cannot list worklist directory " + path + ": " + reason);
    names.clear();
    if (kinds != nullptr) kinds->clear();
    const size_t suffixLength = std::char_traits<char>::length(suffix);
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& name = all[i];
        // The comparison is by content, so any ".wl" passed in takes the scan's own test. Another
        // suffix needs at least one character before it: "1.2.dcm" is listed, a file named just
        // ".dcm" is not.
        const bool matches = std::string_view(suffix) == ".wl" ? isWorklistFileName(name)
                             : name.size() > suffixLength &&
                                   name.compare(name.size() - suffixLength, suffixLength, suffix) == 0;
        if (!matches) continue;
        names.push_back(name);
        if (kinds != nullptr) kinds->push_back(allKinds[i]);
    }
    if (kinds == nullptr) {
        std::sort(names.begin(), names.end());
    } else {
        // Names and kinds are parallel lists, so sorting the names alone would pair them with the
        // wrong kinds. The positions are sorted instead and both lists rebuilt from them: "b.wl",
        // "a.wl" give the order 1, 0, and kind 1 moves to the front together with "a.wl".
        std::vector<size_t> order(names.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
        std::vector<std::string> sortedNames;
        std::vector<EntryKind> sortedKinds;
        // Names can be moved out here because the sort that compares them is over and each
        // position occurs once in `order`.
        for (size_t i : order) {
            sortedNames.push_back(std::move(names[i]));
            sortedKinds.push_back((*kinds)[i]);
        }
        names = std::move(sortedNames);
        *kinds = std::move(sortedKinds);
    }
    return EC_Normal;
}

// The changes of one transaction, staged until it commits. A staged
// nullopt is a removal.
class DirectoryTransaction final : public WorklistStoreTransaction {
public:
    // The writer is held by reference: it has to outlive the transaction and to be locked already,
    // as transact sees to. Otherwise what the staged changes were checked against could differ by
    // the time they are committed.
    DirectoryTransaction(WorklistDirectoryWriter& writer, std::string aeTitle)
        : writer_(writer), aeTitle_(std::move(aeTitle)) {}

    Condition listEntries(std::vector<std::string>& names) override {
        return listStaged(writer_.directoryPath(), ".wl", entries_, names);
    }
    Condition readEntry(const std::string& name, std::vector<uint8_t>& bytes) override {
        return readStaged(entries_, "", name, "worklist entry", bytes);
    }
    bool hasEntry(const std::string& name) override { return hasStaged(entries_, "", name); }
    Condition putEntry(const std::string& name, std::vector<uint8_t> bytes, bool replace) override {
        // The name becomes a file name in the worklist directory at commit, so it is checked
        // before anything is staged.
        if (!isStorableEntryName(name)) return refused("not a worklist file name: " + name);
        return putStaged(entries_, "", name, "worklist entry", std::move(bytes), replace);
    }
    Condition removeEntry(const std::string& name) override {
        return removeStaged(entries_, "", name, "worklist entry");
    }

    Condition readPerformedStep(const std::string& uid, std::vector<uint8_t>& bytes) override {
        // The UID becomes part of a file name, so the check comes before any path is built from
        // it.
        if (!isStorableStepUid(uid)) return refused("not a SOP Instance UID: " + uid);
        return readStaged(steps_, WorklistDirectoryStore::kPerformedStepFolder, uid + kStepSuffix,
                          "performed procedure step", bytes);
    }
    Condition putPerformedStep(const std::string& uid, std::vector<uint8_t> bytes, bool replace) override {
        if (!isStorableStepUid(uid)) return refused("not a SOP Instance UID: " + uid);
        return putStaged(steps_, WorklistDirectoryStore::kPerformedStepFolder, uid + kStepSuffix,
                         "performed procedure step", std::move(bytes), replace);
    }
    Condition removePerformedStep(const std::string& uid) override {
        if (!isStorableStepUid(uid)) return refused("not a SOP Instance UID: " + uid);
        return removeStaged(steps_, WorklistDirectoryStore::kPerformedStepFolder, uid + kStepSuffix,
                            "performed procedure step");
    }
    Condition listPerformedSteps(std::vector<std::string>& uids) override {
        const std::string folder = writer_.directoryPath() + "/" + WorklistDirectoryStore::kPerformedStepFolder;
        std::vector<std::string> names;
        // The folder of performed steps may not exist yet. Then the staged steps that are not
        // removals are the whole answer, and they come out sorted because the map is ordered by
        // name, as the listing of an existing folder is.
        if (isDirectory(folder)) {
            Condition listed = listStaged(folder, kStepSuffix, steps_, names);
            if (listed.bad()) return listed;
        } else {
            for (const auto& staged : steps_)
                if (staged.second) names.push_back(staged.first);
        }
        uids.clear();
        // Takes ".dcm" off again: "1.2.840.dcm" becomes "1.2.840". The listing lets through only
        // names longer than the suffix, so the UID is not empty.
        for (const std::string& name : names) uids.push_back(name.substr(0, name.size() - 4));
        return EC_Normal;
    }

    // Applies the staged changes (see the header for the order).
    Condition commit() {
        // A transaction that only read writes nothing and leaves the counter alone, so tokens
        // handed out before stay valid.
        if (entries_.empty() && steps_.empty()) return EC_Normal;
        // `name` points at a key of entries_ or steps_, which holds because commit does not change
        // these maps while the list is in use.
        struct Write {
            std::string temporary;
            const std::string* name;
            const char* folder;
        };
        std::vector<Write> writes;
        std::string problem;
        Condition result = EC_Normal;
        // Writes the new contents under temporary names and skips removals. All contents of both
        // maps are on disk before the first rename, so a full disk, for example, shows while the
        // old files are still in place.
        auto stage = [&](const Staged& staged, const char* folder) {
            for (const auto& each : staged) {
                if (!each.second) continue;
                Write write{std::string(), &each.first, folder};
                if (!writer_.stageFile(each.second->data(), each.second->size(), write.temporary, problem, folder))
                    return false;
                writes.push_back(std::move(write));
            }
            return true;
        };
        // Staging failed, so the temporary files written so far are removed again. Their own
        // errors go to `ignored`, which keeps in `problem` the message that explains the failure.
        if (!stage(entries_, "") || !stage(steps_, WorklistDirectoryStore::kPerformedStepFolder)) {
            std::string ignored;
            for (const Write& write : writes) (void)writer_.unlinkFile(write.temporary, ignored, write.folder);
            return failed(problem);
        }
        // Validated under this lock: a rename that replaces is right for both.
        for (const Write& write : writes)
            if (!writer_.publishFile(write.temporary, *write.name, true, problem, write.folder)) return failed(problem);
        // Removals come after the new files are in place. A name that was removed and then put
        // again holds bytes in the map, so it was published above and is not unlinked here.
        auto unlink = [&](const Staged& staged, const char* folder) {
            for (const auto& each : staged)
                if (!each.second && !writer_.unlinkFile(each.first, problem, folder)) return false;
            return true;
        };
        if (!unlink(entries_, "") || !unlink(steps_, WorklistDirectoryStore::kPerformedStepFolder))
            return failed(problem);
        // The counter is raised after the files have changed, and the directory is synced last.
        // Without the count, a change that leaves the directory's times alone would give the same
        // token as before.
        if (!writer_.countChange(problem) || !writer_.syncDirectory(problem)) return failed(problem);
        return EC_Normal;
    }

private:
    using Staged = std::map<std::string, std::optional<std::vector<uint8_t>>>;

    static Condition refused(std::string text) { return storeCondition(StoreCode::Invalid, std::move(text)); }
    std::string nameOf(const std::string& name) const { return aeTitle_ + "/" + name; }

    // A staged change decides before the disk does: a name staged for removal is absent although
    // its file is still there, and a staged put is present although no file is.
    bool hasStaged(const Staged& staged, const char* folder, const std::string& name) {
        const auto found = staged.find(name);
        if (found != staged.end()) return found->second.has_value();
        return writer_.hasFile(name, folder);
    }
    Condition readStaged(const Staged& staged, const char* folder, const std::string& name, const char* what,
                         std::vector<uint8_t>& bytes) {
        const auto found = staged.find(name);
        if (found != staged.end()) {
            if (!found->second) return storeCondition(StoreCode::NotFound, std::string("no ") + what + " " + nameOf(name));
            bytes = *found->second;
            return EC_Normal;
        }
        // An empty `folder` means the worklist directory itself; otherwise it is a folder below
        // it.
        const std::string path = writer_.directoryPath() + (folder[0] ? std::string("/") + folder : std::string());
        DirectoryHandle directory;
        std::string reason;
        if (!directory.open(path, reason)) {
            // A folder that does not exist holds no such file, which is NotFound; one that exists
            // but cannot be opened is a failure.
            if (!pathExists(path)) return storeCondition(StoreCode::NotFound, std::string("no ") + what + " " + nameOf(name));
            return failed("cannot open directory " + path + ": " + reason);
        }
        bool missing = false;
        Condition read = readFileBytes(directory, path, name, bytes, &missing);
        if (missing) return storeCondition(StoreCode::NotFound, std::string("no ") + what + " " + nameOf(name));
        return read;
    }
    Condition putStaged(Staged& staged, const char* folder, const std::string& name, const char* what,
                        std::vector<uint8_t> bytes, bool replace) {
        // Refusing here what readFileBytes would later refuse as too large keeps a commit from
        // storing a file this store cannot read back.
        if (bytes.empty() || bytes.size() > WorklistDirectoryStore::kMaxFileBytes)
            return refused(std::string("the ") + what + " " + nameOf(name) + " is empty or larger than " +
                           std::to_string(WorklistDirectoryStore::kMaxFileBytes) + " bytes");
        // After a staged removal hasStaged answers false, so the same name can be put again in
        // this transaction without `replace`.
        if (!replace && hasStaged(staged, folder, name))
            return storeCondition(StoreCode::Exists, std::string(what) + " " + nameOf(name) + " exists");
        // The last change of a name wins: a second put, or a put after a removal, takes the place
        // of the one staged before.
        staged[name] = std::move(bytes);
        return EC_Normal;
    }
    Condition removeStaged(Staged& staged, const char* folder, const std::string& name, const char* what) {
        if (!hasStaged(staged, folder, name))
            return storeCondition(StoreCode::NotFound, std::string("no ") + what + " " + nameOf(name));
        // The entry stays in the map as nullopt instead of being erased; erasing it would let the
        // file on disk show through again.
        staged[name] = std::nullopt;
        return EC_Normal;
    }
    Condition listStaged(const std::string& path, const char* suffix, const Staged& staged,
                         std::vector<std::string>& names) {
        Condition listed = listNames(path, suffix, names);
        if (listed.bad()) return listed;
        // Lays the staged changes over the sorted listing. With "a.wl" and "c.wl" on disk, "b.wl"
        // put and "c.wl" removed, the result is "a.wl", "b.wl". Inserting at the lower bound keeps
        // the list sorted, which the next search relies on.
        for (const auto& each : staged) {
            const auto at = std::lower_bound(names.begin(), names.end(), each.first);
            const bool present = at != names.end() && *at == each.first;
            if (each.second && !present) names.insert(at, each.first);
            if (!each.second && present) names.erase(at);
        }
        return EC_Normal;
    }

    WorklistDirectoryWriter& writer_;
    std::string aeTitle_;
    Staged entries_;
    Staged steps_;
};

}  // namespace

bool isStorableEntryName(const std::string& name) {
    // "x/a.wl" would name a file in another directory, and ".a.wl" starts with a dot; both are
    // refused. front() is reached only after the suffix test, so the name is not empty there.
    return isWorklistFileName(name) && name.find('/') == std::string::npos && name.front() != '.';
}

bool isStorableStepUid(const std::string& uid) {
    // 64 characters is the longest UID that DICOM allows. Without a leading dot and with nothing
    // but digits and dots after it, the UID cannot hold a slash or be "..", so the file stays in
    // its folder.
    if (uid.empty() || uid.size() > 64 || uid.front() == '.') return false;
    return std::all_of(uid.begin(), uid.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The shared lock of a worklist's lock file, for one read.
class WorklistDirectoryStore::ReadLock {
public:
    // Callers keep a ReadLock as a local for the whole read. Members are destroyed in reverse
    // order, so the directory handle goes before the lock.
    FileLock lock;
    DirectoryHandle directory;
};

WorklistDirectoryStore::WorklistDirectoryStore(std::string databasePath) : databasePath_(std::move(databasePath)) {}

std::string WorklistDirectoryStore::description() const { return "directory " + databasePath_; }

std::unique_ptr<WorklistDirectoryStore> WorklistDirectoryStore::ofDirectory(const std::string& directory,
                                                                         std::string& aeTitle) {
    // "/data/wl/CT1//" is cut to "/data/wl/CT1", which gives the title "CT1" and the base
    // "/data/wl". "CT1" alone gets the base ".", and "/CT1" gets "/". A lone "/" is left as it is.
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    aeTitle = slash == std::string::npos ? path : path.substr(slash + 1);
    auto store = std::make_unique<WorklistDirectoryStore>(
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash));
    store->onlyAeTitle_ = aeTitle;
    // As given, trailing slashes and all: messages name it so.
    store->onlyDirectory_ = directory;
    return store;
}

Condition WorklistDirectoryStore::directoryOf(const std::string& aeTitle, std::string& directory) const {
    // A store made by ofDirectory serves its one title and refuses its neighbours in the same base
    // directory, although they exist.
    if (!onlyDirectory_.empty()) {
        if (aeTitle != onlyAeTitle_ || !isDirectory(onlyDirectory_))
            return storeCondition(StoreCode::NotServed, "the worklist " + aeTitle + " is not served");
        directory = onlyDirectory_;
        return EC_Normal;
    }
    // worklistDirectoryPath refuses titles such as ".." or "a/b" that could lead out of the base
    // directory. A title without a directory gets the same answer as a refused one.
    if (!worklistDirectoryPath(databasePath_, aeTitle, directory) || !isDirectory(directory))
        return storeCondition(StoreCode::NotServed, "the worklist " + aeTitle + " is not served");
    return EC_Normal;
}

Condition WorklistDirectoryStore::isServed(const std::string& aeTitle) {
    std::string directory;
    return directoryOf(aeTitle, directory);
}

Condition WorklistDirectoryStore::listWorklists(std::vector<std::string>& aeTitles) {
    std::vector<std::string> names;
    std::string reason;
    if (!listDirectory(databasePath_, names, reason))
        return failed("cannot list the worklist base directory " + databasePath_ + ": " + reason);
    aeTitles.clear();
    for (const std::string& name : names) {
        std::string directory;
        // Passing each name through directoryOf leaves out plain files in the base directory and,
        // in a store made by ofDirectory, all titles but its own.
        if (directoryOf(name, directory).good()) aeTitles.push_back(name);
    }
    std::sort(aeTitles.begin(), aeTitles.end());
    return EC_Normal;
}

Condition WorklistDirectoryStore::ping() {
    if (!isDirectory(databasePath_))
        return storeCondition(StoreCode::Unavailable, "the worklist base directory " + databasePath_ + " is missing");
    std::string reason;
    if (!hasAccess(databasePath_, FileAccess::Readable, &reason))
        return storeCondition(StoreCode::Unavailable,
                              "the worklist base directory " + databasePath_ + " cannot be read: " + reason);
    return EC_Normal;
}

Condition WorklistDirectoryStore::lockForReading(const std::string& aeTitle, std::string& directory,
                                                 ReadLock& lock) const {
    Condition served = directoryOf(aeTitle, directory);
    if (served.bad()) return served;
    std::string reason;
    const std::string lockPath = directory + "/lockfile";
    // Without a lock file no writer of ours has been here: read as the scan does.
    if (lock.lock.open(lockPath, reason)) {
        // With a time-out of 0 the lock is waited for without limit, otherwise for at most that
        // many seconds.
        bool timedOut = false;
        const bool locked = lockTimeout_ == 0 ? lock.lock.lockShared(reason)
                                              : lock.lock.lockSharedWithin(int(lockTimeout_), &timedOut, reason);
        // Tested before `locked`, which is false after a time-out as well: the caller is to see
        // Busy, which may pass, and not Failed.
        if (timedOut)
            return storeCondition(StoreCode::Busy, "no read lock on " + lockPath + " within " +
                                                       std::to_string(lockTimeout_) + " s");
        if (!locked) return failed("cannot lock " + lockPath + ": " + reason);
    }
    // Opened after the lock is held, so what is read through the handle was not opened in the
    // middle of a locked writer's change.
    if (!lock.directory.open(directory, reason))
        return failed("cannot open worklist directory " + directory + ": " + reason);
    return EC_Normal;
}

Condition WorklistDirectoryStore::listEntries(const std::string& aeTitle, std::vector<std::string>& names,
                                              ChangeToken* token) {
    std::string directory;
    ReadLock lock;
    Condition locked = lockForReading(aeTitle, directory, lock);
    if (locked.bad()) return locked;
    Condition listed = listNames(directory, ".wl", names);
    if (listed.bad() || token == nullptr) return listed;
    // The token is taken under the same lock as the names, so a locked writer cannot change the
    // directory between the two.
    return tokenOf(lock.directory, &lock.lock, directory, *token);
}

Condition WorklistDirectoryStore::readEntry(const std::string& aeTitle, const std::string& name,
                                            std::vector<uint8_t>& bytes) {
    if (!isStorableEntryName(name)) return storeCondition(StoreCode::Invalid, "not a worklist file name: " + name);
    std::string directory;
    ReadLock lock;
    Condition locked = lockForReading(aeTitle, directory, lock);
    if (locked.bad()) return locked;
    bool missing = false;
    Condition read = readFileBytes(lock.directory, directory, name, bytes, &missing);
    // Replaces the message of readFileBytes, which names the path on disk, by one with the title
    // and the entry name.
    if (missing) return storeCondition(StoreCode::NotFound, "no worklist entry " + aeTitle + "/" + name);
    return read;
}

Condition WorklistDirectoryStore::readPerformedStep(const std::string& aeTitle, const std::string& uid,
                                                    std::vector<uint8_t>& bytes) {
    if (!isStorableStepUid(uid)) return storeCondition(StoreCode::Invalid, "not a SOP Instance UID: " + uid);
    std::string directory;
    ReadLock lock;
    Condition locked = lockForReading(aeTitle, directory, lock);
    if (locked.bad()) return locked;
    const std::string folder = directory + "/" + kPerformedStepFolder;
    const Condition notFound = storeCondition(StoreCode::NotFound, "no performed procedure step " + aeTitle + "/" + uid);
    DirectoryHandle steps;
    std::string reason;
    // A worklist without the folder has no performed steps yet, so that is NotFound; a folder that
    // exists but does not open is reported as a failure. The lock of the worklist directory covers
    // this folder too.
    if (!steps.open(folder, reason)) return pathExists(folder) ? failed("cannot open directory " + folder + ": " + reason) : notFound;
    bool missing = false;
    Condition read = readFileBytes(steps, folder, uid + kStepSuffix, bytes, &missing);
    return missing ? notFound : read;
}

Condition WorklistDirectoryStore::findCandidates(const std::string& aeTitle, const EntryFilter&,
                                                 std::vector<StoredEntry>& entries, ChangeToken* token) {
    // Every entry is a candidate: the directory has no index to narrow by.
    std::string directory;
    ReadLock lock;
    Condition locked = lockForReading(aeTitle, directory, lock);
    if (locked.bad()) return locked;
    std::vector<std::string> names;
    std::vector<EntryKind> kinds;
    Condition listed = listNames(directory, ".wl", names, &kinds);
    if (listed.bad()) return listed;
    entries.clear();
    entries.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (kinds[i] == EntryKind::NoFile) continue;  // the scan passes over these too
        StoredEntry entry;
        bool missing = false;
        bool notRegular = false;
        // The listing's kind alone does not settle it: a file can vanish, and a link may turn out
        // to lead to no regular file. Both are passed over, as they are no entries.
        Condition read = readFileBytes(lock.directory, directory, names[i], entry.bytes, &missing, &notRegular);
        if (missing || notRegular) continue;  // gone since the listing, or a link to no file
        // Any other failure ends the call, with `entries` holding those read so far; a shortened
        // list must not pass for the full set of candidates.
        if (read.bad()) return read;
        // Moved only now, as the read above still needs the name.
        entry.name = std::move(names[i]);
        entries.push_back(std::move(entry));
    }
    return token == nullptr ? EC_Normal : tokenOf(lock.directory, &lock.lock, directory, *token);
}

Condition WorklistDirectoryStore::readEveryEntry(const std::string& aeTitle, const EntryVisitor& visit) {
    std::string directory;
    ReadLock lock;
    Condition locked = lockForReading(aeTitle, directory, lock);
    if (locked.bad()) return locked;
    std::vector<std::string> names;
    Condition listed = listNames(directory, ".wl", names);
    if (listed.bad()) return listed;
    std::vector<uint8_t> bytes;  // one entry's at a time, its capacity kept
    for (const std::string& name : names) {
        // Unlike findCandidates, a file that cannot be read does not end the walk: its condition
        // goes to the visitor, and the next one follows. The visitor runs with the read lock held,
        // so a slow one keeps writers waiting.
        const Condition read = readFileBytes(lock.directory, directory, name, bytes);
        // A failed open leaves the previous entry's bytes in the buffer, and a failed read leaves
        // a part of this one's. Clearing makes sure the visitor gets neither under this name.
        if (read.bad()) bytes.clear();
        visit(name, read, bytes);
    }
    return EC_Normal;
}

Condition WorklistDirectoryStore::changeToken(const std::string& aeTitle, ChangeToken& token) {
    std::string directory;
    ReadLock lock;
    Condition locked = lockForReading(aeTitle, directory, lock);
    if (locked.bad()) return locked;
    return tokenOf(lock.directory, &lock.lock, directory, token);
}

Condition WorklistDirectoryStore::transact(const std::string& aeTitle, const Work& work) {
    std::string directory;
    Condition served = directoryOf(aeTitle, directory);
    if (served.bad()) return served;
    WorklistDirectoryWriter writer(directory);
    std::string problem;
    // Locked before the work runs, so that its checks, such as whether a name exists, still hold
    // when commit applies the changes.
    if (!writer.lock(problem)) return failed(problem);
    DirectoryTransaction transaction(writer, aeTitle);
    Condition result = work(transaction);
    // When the work fails, nothing has been written yet: the staged changes are dropped with the
    // transaction.
    if (result.good()) result = transaction.commit();
    // unlock stands first in the condition so that it runs whatever the result is; its own failure
    // is reported only when there is no earlier error to hide.
    if (!writer.unlock(problem) && result.good()) result = failed(problem);
    return result;
}
