/*
 * Adds, replaces and removes worklist entries while holding a directory's exclusive lock, so
 * readers that take the shared lock stay out meanwhile. A caller runs lock(), then any number of
 * writeEntry() and removeEntry() calls, then unlock(); both entry calls refuse to work without the
 * lock. All entry changes go through the directory handle that lock() opens, which stays open
 * across unlock() for the next round.
 */
#include "worklist/worklist_directory_writer.h"

#include <utility>

#include "worklist/worklist_file_check.h"

// Trailing slashes go so that pathOf() joins with one: "/data/wl//" becomes "/data/wl". A lone "/"
// is kept.
WorklistDirectoryWriter::WorklistDirectoryWriter(std::string directoryPath)
    : directoryPath_(std::move(directoryPath)) {
    while (directoryPath_.size() > 1 && directoryPath_.back() == '/') directoryPath_.pop_back();
}

WorklistDirectoryWriter::~WorklistDirectoryWriter() {
    std::string ignored;
    if (lock_.isLocked()) (void)unlock(ignored);  // closing drops the lock anyway
}

bool WorklistDirectoryWriter::lock(std::string& errorText) {
    // A second lock() is refused, not counted, so one unlock() always ends the hold.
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
        // Closed so that a later lock() opens the lock file afresh.
        lock_.close();
        return false;
    }
    removeStaleTemporaryFiles();
    return true;
}

bool WorklistDirectoryWriter::unlock(std::string& errorText) {
    std::string reason;
    const bool released = lock_.unlock(reason);
    if (!released) errorText = "cannot release the lock of " + pathOf("lockfile") + ": " + reason;
    // Closes even when the release failed; errorText still reports that failure.
    lock_.close();
    return released;
}

void WorklistDirectoryWriter::removeStaleTemporaryFiles() {
    // Every writer removes its temporary file before it lets the lock go,
    // so one seen under the lock belongs to a writer that died.
    std::vector<std::string> names;
    std::string ignored;
    // A failed listing only leaves the leftovers in place; lock() still succeeds.
    if (!listDirectory(directoryPath_, names, ignored)) return;
    for (const std::string& name : names) {
        if (name.compare(0, std::char_traits<char>::length(kTemporaryPrefix), kTemporaryPrefix) == 0)
            (void)directory_.removeEntry(name.c_str(), ignored);  // the next write tries again
    }
}

// Needs the directory opened by an earlier lock(), and does not test the lock: without it another
// writer can outdate the answer.
bool WorklistDirectoryWriter::hasEntry(const std::string& name) const { return directory_.hasEntry(name.c_str()); }

bool WorklistDirectoryWriter::writeEntry(const std::string& name, const void* data, size_t size, bool replace,
                                         std::string& errorText) {
    if (!lock_.isLocked()) {
        errorText = "the worklist directory " + directoryPath_ + " is not locked";
        return false;
    }
    // The ending test comes first because front() needs a non-empty name. A leading dot is refused
    // since a name such as ".wl-writing-a.wl" would be deleted as a leftover by the next lock().
    if (!isWorklistFileName(name) || name.find('/') != std::string::npos || name.front() == '.') {
        errorText = "not a worklist file name: " + name;
        return false;
    }
    if (!replace && directory_.hasEntry(name.c_str())) {
        errorText = "worklist entry " + pathOf(name) + " exists (give --replace to overwrite it)";
        return false;
    }
    // The first write of process 812 uses ".wl-writing-812-1.tmp"; failed writes use up a number
    // too.
    const std::string temporary =
        kTemporaryPrefix + std::to_string(processId()) + "-" + std::to_string(++temporaryCounter_) + ".tmp";
    std::string reason;
    if (!directory_.writeNewEntryDurably(temporary.c_str(), data, size, reason)) {
        errorText = "cannot write " + pathOf(temporary) + ": " + reason;
        return false;
    }
    if (!directory_.renameEntry(temporary.c_str(), name.c_str(), replace, reason)) {
        std::string ignored;
        (void)directory_.removeEntry(temporary.c_str(), ignored);  // a leftover would go at the next lock
        errorText = "cannot rename " + pathOf(temporary) + " to " + name + ": " + reason;
        return false;
    }
    // The rename has already happened, so a failure here leaves the new entry visible though its
    // name may not survive a crash.
    if (!directory_.sync(reason)) {
        errorText = "cannot flush worklist directory " + directoryPath_ + ": " + reason;
        return false;
    }
    return true;
}

bool WorklistDirectoryWriter::removeEntry(const std::string& name, std::string& errorText) {
    if (!lock_.isLocked()) {
        errorText = "the worklist directory " + directoryPath_ + " is not locked";
        return false;
    }
    std::string reason;
    if (!directory_.removeEntry(name.c_str(), reason)) {
        errorText = "cannot remove " + pathOf(name) + ": " + reason;
        return false;
    }
    // As in writeEntry(), false here comes after the change: the entry is already gone.
    if (!directory_.sync(reason)) {
        errorText = "cannot flush worklist directory " + directoryPath_ + ": " + reason;
        return false;
    }
    return true;
}
