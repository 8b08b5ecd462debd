/*
 * Changes the files of one worklist directory under the exclusive lock of its lock file. A change
 * runs through stageFile, then publishFile (or just unlinkFile for a removal), then countChange
 * and syncDirectory; writeEntry and removeEntry run that chain for a single entry. lock() has to
 * come first, because it opens the directory handle that the later steps work through. The steps
 * share one cached subdirectory handle, so work on one subdirectory should be finished and flushed
 * before another is used.
 */
#include "worklist/worklist_directory_writer.h"

#include <cerrno>
#include <utility>

#include "worklist/worklist_file_check.h"

// Trailing slashes go so that pathOf can join with a single one: "/data/WL//" becomes "/data/WL",
// while "/" alone stays as it is.
WorklistDirectoryWriter::WorklistDirectoryWriter(std::string directoryPath)
    : directoryPath_(std::move(directoryPath)) {
    while (directoryPath_.size() > 1 && directoryPath_.back() == '/') directoryPath_.pop_back();
}

// A failed release cannot be reported from here; a caller that needs to know calls unlock()
// itself.
WorklistDirectoryWriter::~WorklistDirectoryWriter() {
    std::string ignored;
    if (lock_.isLocked()) (void)unlock(ignored);  // closing drops the lock anyway
}

bool WorklistDirectoryWriter::lock(std::string& errorText) {
    // The lock is not counted: a second lock() is refused and the one already held stays in force.
    if (lock_.isLocked()) {
        errorText = "the worklist directory " + directoryPath_ + " is already locked";
        return false;
    }
    std::string reason;
    if (!directory_.isOpen() && !directory_.open(directoryPath_, reason)) {
        errorText = "cannot open worklist directory " + directoryPath_ + ": " + reason;
        return false;
    }
    const std::string lockPath = pathOf("lockfile");
    if (!lock_.isOpen() && !lock_.openForWriting(lockPath, reason)) {
        errorText = "cannot open lock file " + lockPath + ": " + reason;
        return false;
    }
    if (!lock_.lockExclusive(reason)) {
        errorText = "cannot lock " + lockPath + ": " + reason;
        // Closed so that a later lock() opens the lock file anew.
        lock_.close();
        return false;
    }
    // Only after the exclusive lock is held: before that, a temporary file could belong to a live
    // writer.
    removeStaleTemporaryFiles(directoryPath_, directory_);
    return true;
}

// The handle is closed even when the release fails; false then only passes on the reason.
bool WorklistDirectoryWriter::unlock(std::string& errorText) {
    std::string reason;
    const bool released = lock_.unlock(reason);
    if (!released) errorText = "cannot release the lock of " + pathOf("lockfile") + ": " + reason;
    lock_.close();
    return released;
}

void WorklistDirectoryWriter::removeStaleTemporaryFiles(const std::string& path, const DirectoryHandle& directory) {
    // Every writer removes its temporary file before it lets the lock go,
    // so one seen under the lock belongs to a writer that died.
    std::vector<std::string> names;
    std::string ignored;
    if (!listDirectory(path, names, ignored)) return;
    for (const std::string& name : names) {
        // A name shorter than the prefix simply compares unequal. ".wl-writing-4711-3.tmp"
        // matches, "a.wl" does not.
        if (name.compare(0, std::char_traits<char>::length(kTemporaryPrefix), kTemporaryPrefix) == 0)
            (void)directory.removeEntry(name.c_str(), ignored);  // the next write tries again
    }
}

bool WorklistDirectoryWriter::hasEntry(const std::string& name) const { return directory_.hasEntry(name.c_str()); }

// The pointer is to a member and is good until a call names another subdirectory. Without
// `create`, a missing subdirectory gives null and leaves errorText untouched.
const DirectoryHandle* WorklistDirectoryWriter::directoryOf(const std::string& subdirectory, bool create,
                                                            std::string& errorText) {
    if (subdirectory.empty()) return &directory_;
    if (subdirectory_.isOpen() && subdirectory == subdirectoryName_) return &subdirectory_;
    subdirectory_.close();
    subdirectoryName_.clear();
    std::string reason;
    const std::string path = directoryPath_ + "/" + subdirectory;
    if (create && !isDirectory(path)) {
        if (!directory_.makeDirectory(subdirectory.c_str(), reason)) {
            errorText = "cannot create directory " + path + ": " + reason;
            return nullptr;
        }
    }
    if (!subdirectory_.open(path, reason)) {
        if (!create && !pathExists(path)) return nullptr;  // nothing in it, then
        errorText = "cannot open directory " + path + ": " + reason;
        return nullptr;
    }
    subdirectoryName_ = subdirectory;
    // lock() sweeps the main directory only, so a subdirectory is swept when it is opened.
    // Returning to one after using another sweeps it again, so files staged there must be
    // published before switching.
    removeStaleTemporaryFiles(path, subdirectory_);
    return &subdirectory_;
}

// Asking never creates the subdirectory; one that cannot be opened counts as not having the file.
bool WorklistDirectoryWriter::hasFile(const std::string& name, const std::string& subdirectory) {
    std::string ignored;
    const DirectoryHandle* directory = directoryOf(subdirectory, false, ignored);
    return directory != nullptr && directory->hasEntry(name.c_str());
}

bool WorklistDirectoryWriter::stageFile(const void* data, size_t size, std::string& temporary,
                                        std::string& errorText, const std::string& subdirectory) {
    if (!lock_.isLocked()) {
        errorText = "the worklist directory " + directoryPath_ + " is not locked";
        return false;
    }
    const DirectoryHandle* directory = directoryOf(subdirectory, true, errorText);
    if (directory == nullptr) return false;
    // The counter keeps names apart within this writer, the process id between processes: the
    // second file of process 4711 is ".wl-writing-4711-2.tmp".
    temporary = kTemporaryPrefix + std::to_string(processId()) + "-" + std::to_string(++temporaryCounter_) + ".tmp";
    std::string reason;
    if (!directory->writeNewEntryDurably(temporary.c_str(), data, size, reason)) {
        errorText = "cannot write " + pathOf(temporary, subdirectory) + ": " + reason;
        return false;
    }
    return true;
}

// Takes the name stageFile gave back, with the same `subdirectory`. After a failed rename the
// temporary file is removed as well, so a retry has to stage the bytes again.
bool WorklistDirectoryWriter::publishFile(const std::string& temporary, const std::string& name, bool replace,
                                          std::string& errorText, const std::string& subdirectory) {
    const DirectoryHandle* directory = directoryOf(subdirectory, true, errorText);
    if (directory == nullptr) return false;
    std::string reason;
    if (!directory->renameEntry(temporary.c_str(), name.c_str(), replace, reason)) {
        std::string ignored;
        (void)directory->removeEntry(temporary.c_str(), ignored);  // a leftover would go at the next lock
        errorText = "cannot rename " + pathOf(temporary, subdirectory) + " to " + name + ": " + reason;
        return false;
    }
    return true;
}

bool WorklistDirectoryWriter::unlinkFile(const std::string& name, std::string& errorText,
                                         const std::string& subdirectory) {
    if (!lock_.isLocked()) {
        errorText = "the worklist directory " + directoryPath_ + " is not locked";
        return false;
    }
    const DirectoryHandle* directory = directoryOf(subdirectory, false, errorText);
    // Preset for a missing subdirectory: directoryOf then gives null, removeEntry is not called,
    // and the message still needs a reason.
    std::string reason = systemErrorText(ENOENT);
    if (directory == nullptr || !directory->removeEntry(name.c_str(), reason)) {
        errorText = "cannot remove " + pathOf(name, subdirectory) + ": " + reason;
        return false;
    }
    return true;
}

bool WorklistDirectoryWriter::countChange(std::string& errorText) {
    std::string content, reason;
    uint64_t count = 0;
    if (lock_.readContent(content, 24, reason)) {
        // Reading stops at the first character that is not a digit: "41\n" gives 41 and "42\n" is
        // written back. An empty lock file counts as 0, so the first change writes "1\n".
        for (char c : content) {
            if (c < '0' || c > '9') break;
            count = count * 10 + uint64_t(c - '0');
        }
    }
    if (!lock_.isLocked() || !lock_.replaceContent(std::to_string(count + 1) + "\n", reason)) {
        errorText = "cannot count the change in " + pathOf("lockfile") + ": " + (lock_.isLocked() ? reason : "not locked");
        return false;
    }
    return true;
}

// Covers the main directory and the subdirectory open at the moment, not one that directoryOf has
// closed since.
bool WorklistDirectoryWriter::syncDirectory(std::string& errorText) {
    std::string reason;
    if (subdirectory_.isOpen() && !subdirectory_.sync(reason)) {
        errorText = "cannot flush directory " + directoryPath_ + "/" + subdirectoryName_ + ": " + reason;
        return false;
    }
    // The main directory holds the new subdirectory's own entry.
    if (!directory_.sync(reason)) {
        errorText = "cannot flush worklist directory " + directoryPath_ + ": " + reason;
        return false;
    }
    return true;
}

bool WorklistDirectoryWriter::writeEntry(const std::string& name, const void* data, size_t size, bool replace,
                                         std::string& errorText) {
    if (!lock_.isLocked()) {
        errorText = "the worklist directory " + directoryPath_ + " is not locked";
        return false;
    }
    if (!isWorklistFileName(name) || name.find('/') != std::string::npos || name.front() == '.') {
        errorText = "not a worklist file name: " + name;
        return false;
    }
    // Checked before staging, so a refused write leaves no temporary file behind.
    if (!replace && directory_.hasEntry(name.c_str())) {
        errorText = "worklist entry " + pathOf(name) + " exists (give --replace to overwrite it)";
        return false;
    }
    std::string temporary;
    // Each step runs only if the one before succeeded. The count follows the rename, so it never
    // announces an entry that was not put in place; but when counting or flushing fails, the
    // answer is false although the new entry is already there.
    return stageFile(data, size, temporary, errorText) && publishFile(temporary, name, replace, errorText) &&
           countChange(errorText) && syncDirectory(errorText);
}

// unlinkFile checks the lock; if it fails, the counter does not move.
bool WorklistDirectoryWriter::removeEntry(const std::string& name, std::string& errorText) {
    return unlinkFile(name, errorText) && countChange(errorText) && syncDirectory(errorText);
}
