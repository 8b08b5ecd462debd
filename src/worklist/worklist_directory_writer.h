// WorklistDirectoryWriter: the writer side of the lock protocol of a
// worklist directory (see WorklistDatabase for the reader side).
//
// lock() opens the directory and its "lockfile" (creating the lock file
// when it is missing) and takes the exclusive lock, waiting while a scan or
// another writer holds the lock; then it removes the temporary files that a
// writer which died while holding the lock left behind. While the lock is
// held:
//  - writeEntry() puts a whole entry in place: the bytes go into a
//    temporary file in the same directory whose name does not end in ".wl"
//    (so a scan never reads it), are flushed to disk, and the file is
//    renamed to the final name; then the directory is flushed. A reader
//    sees the old entry or the new one, never a part of one; a crash leaves
//    at most a temporary file.
//  - removeEntry() removes an entry and flushes the directory.
// Both count the change in the lock file (countChange).
// unlock() (or the destructor) releases the lock.
//
// Every failure answers false with a message naming the path and the
// system's reason. One thread; the lock is per process.
#pragma once

#include <string>
#include <vector>

#include "foundation/platform_file.h"

class WorklistDirectoryWriter {
public:
    explicit WorklistDirectoryWriter(std::string directoryPath);
    ~WorklistDirectoryWriter();
    WorklistDirectoryWriter(const WorklistDirectoryWriter&) = delete;
    WorklistDirectoryWriter& operator=(const WorklistDirectoryWriter&) = delete;

    bool lock(std::string& errorText);
    bool unlock(std::string& errorText);
    bool isLocked() const { return lock_.isLocked(); }

    // True when the entry is there.
    bool hasEntry(const std::string& name) const;
    // Writes the entry `name` (a plain name ending in ".wl"). An existing
    // entry of that name is replaced only when `replace` is set; otherwise
    // the write fails with "exists" and changes nothing.
    bool writeEntry(const std::string& name, const void* data, size_t size, bool replace, std::string& errorText);
    bool removeEntry(const std::string& name, std::string& errorText);

    // The steps of writeEntry and removeEntry, for a writer that changes
    // several files and flushes the directory once at the end (the store's
    // transactions). `name` is a plain name not starting with ".", in this
    // directory or, with `subdirectory`, in that subdirectory of it
    // (created when missing).
    // stageFile writes the bytes durably into a new temporary file;
    // publishFile renames it to its name (see writeEntry for `replace`);
    // unlinkFile removes a file; syncDirectory flushes the directory (and
    // the subdirectory) so that all of it survives a crash.
    bool stageFile(const void* data, size_t size, std::string& temporary, std::string& errorText,
                   const std::string& subdirectory = "");
    bool publishFile(const std::string& temporary, const std::string& name, bool replace, std::string& errorText,
                     const std::string& subdirectory = "");
    bool unlinkFile(const std::string& name, std::string& errorText, const std::string& subdirectory = "");
    bool syncDirectory(std::string& errorText);
    // Counts one more committed change in the lock file's content (a
    // decimal number, read by the store's change token).
    bool countChange(std::string& errorText);
    // True when the file is there (in the subdirectory, when given).
    bool hasFile(const std::string& name, const std::string& subdirectory = "");

    const std::string& directoryPath() const { return directoryPath_; }

    // Temporary files are told by this prefix.
    static constexpr const char* kTemporaryPrefix = ".wl-writing-";

private:
    static void removeStaleTemporaryFiles(const std::string& path, const DirectoryHandle& directory);
    std::string pathOf(const std::string& name, const std::string& subdirectory = "") const {
        return subdirectory.empty() ? directoryPath_ + "/" + name : directoryPath_ + "/" + subdirectory + "/" + name;
    }
    // The open subdirectory, opened (and created, with `create`) at the
    // first use under the lock; null with errorText when it cannot be.
    const DirectoryHandle* directoryOf(const std::string& subdirectory, bool create, std::string& errorText);

    std::string directoryPath_;
    DirectoryHandle directory_;
    std::string subdirectoryName_;
    DirectoryHandle subdirectory_;
    FileLock lock_;
    unsigned temporaryCounter_ = 0;
};
