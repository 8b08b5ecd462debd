// The thin POSIX layer for files, processes and time.
//
// Everything here is a plain function or a small move-only handle; nothing
// throws. Failures come back as false (or -1) together with the system's
// error text (strerror of errno at the point of failure), which callers print
// after their own message. All functions may be called from any thread; a
// FileLock object itself must not be shared between threads without a lock.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// The system's message for an errno value ("No such file or directory").
std::string systemErrorText(int errorNumber);

// Appends the names of the entries of a directory to names, in the order the
// platform lists them, leaving out "." and "..". On failure names is left as
// it was and errorText holds the system's message.
bool listDirectory(const std::string& path, std::vector<std::string>& names,
                   std::string& errorText);

// An open directory, so that its files are opened by their entry names
// without walking the directory's path again for each one. Move-only; the
// destructor closes it.
class DirectoryHandle {
public:
    DirectoryHandle() = default;
    ~DirectoryHandle() { close(); }
    DirectoryHandle(DirectoryHandle&& other) noexcept;
    DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    // Fails when the handle is already open or path is no directory.
    bool open(const std::string& path, std::string& errorText);
    void close();
    bool isOpen() const { return descriptor_ >= 0; }
    // A new read-only descriptor (close-on-exec) for the entry `name` of
    // the directory, which must be a plain name without "/"; -1 with errno
    // set on failure. The caller closes it.
    int openEntryForReading(const char* name) const;

private:
    int descriptor_ = -1;
};

// True when path names an existing directory (symbolic links are followed).
bool isDirectory(const std::string& path);

// True when path exists (following links).
bool pathExists(const std::string& path);

enum class FileAccess { Exists, Readable, Writable, Executable };

// True when the calling process may access path in the given way; for a
// directory, Executable means it may be entered. On refusal errorText, when
// given, receives the system's message.
bool hasAccess(const std::string& path, FileAccess mode, std::string* errorText = nullptr);

// A shared (read) lock on a whole file, held through an open descriptor.
//
// The lock coexists with other readers' shared locks and waits while another
// process holds an exclusive lock. The handle owns its descriptor: the
// destructor closes it, which also drops any lock still held. Move-only.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { close(); }
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens an existing file for reading (never creates it). Fails when the
    // handle is already open.
    bool open(const std::string& path, std::string& errorText);
    // Takes the shared lock on the whole file, blocking until it is granted;
    // an interrupting signal does not end the wait.
    bool lockShared(std::string& errorText);
    // Removes the lock; the file stays open.
    bool unlock(std::string& errorText);
    // Closes the file (dropping its lock); harmless when not open.
    void close();

    bool isOpen() const { return descriptor_ >= 0; }
    bool isLocked() const { return locked_; }

private:
    bool setLock(short type, std::string& errorText);

    int descriptor_ = -1;
    bool locked_ = false;
};

// Sleeps for whole seconds, resuming after interrupting signals.
void sleepSeconds(unsigned seconds);

// The process identifier.
long processId();

// The current calendar time in seconds.
std::time_t currentTimeSeconds();
