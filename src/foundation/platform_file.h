// The thin POSIX layer for files, processes and time.
//
// Everything here is a plain function or a small move-only handle; nothing
// throws. Failures come back as false (or -1) together with the system's
// error text (strerror of errno at the point of failure), which callers print
// after their own message. All functions may be called from any thread; a
// FileLock object itself must not be shared between threads without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What the listing itself tells of an entry, without asking the file.
enum class EntryKind : unsigned char {
    Unknown,     // a link, or a file system that does not say
    Regular,     // a regular file
    NoFile,      // a directory, FIFO, socket or device
};

// The same, with the kind of each name in `kinds` (one per name added).
bool listDirectory(const std::string& path, std::vector<std::string>& names, std::vector<EntryKind>& kinds,
                   std::string& errorText);

// Why a file could not be opened for reading as a regular file.
enum class OpenFailure {
    None,
    NotRegular,  // a directory, FIFO, socket or device
    Missing,     // no such entry (ENOENT): gone since it was listed, say
    Other,       // any other failure; errno says which
};

// A read-only descriptor (close-on-exec) for a regular file, -1 with errno
// and *failure (may be null) set otherwise. The open itself never blocks:
// it is made non-blocking and without taking a controlling terminal, and
// what is not a regular file is closed again at once (a FIFO without a
// writer would otherwise hold the caller in open()). With keepNonBlocking
// the descriptor keeps the flag (a caller that only reads it saves the two
// calls that take it off). The caller closes it.
int openRegularFileForReading(const std::string& path, OpenFailure* failure = nullptr,
                              bool keepNonBlocking = false);

// Whether the open descriptor is a regular file.
bool isRegularDescriptor(int descriptor);

// What tells one version of a file from another without reading it: the
// same identity means the same content unless the file was rewritten in
// place within its file system's timestamp granularity (see
// currentTimeNanoseconds). Times are nanoseconds since the epoch.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool regular = false;  // a plain file (not a directory, FIFO, device...)

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs && regular == other.regular;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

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
    // The directory's own descriptor (-1 when not open); the handle keeps it.
    int descriptor() const { return descriptor_; }
    // A new read-only descriptor (close-on-exec) for the regular file
    // `name` of the directory, which must be a plain name without "/"; -1
    // with errno and *failure set on failure, as openRegularFileForReading
    // (which it is, relative to the directory). The caller closes it.
    int openEntryForReading(const char* name, OpenFailure* failure = nullptr, bool keepNonBlocking = false) const;
    // The same for an entry this directory's listing showed to be a
    // regular file (EntryKind::Regular), without asking the kernel again:
    // the descriptor stays non-blocking, and what took the entry's place
    // since the listing shows in the caller's first read, which a FIFO or
    // a directory fails (see isRegularDescriptor). One system call less
    // per file of a scan.
    int openListedFileForReading(const char* name, OpenFailure* failure = nullptr) const;
    // The identity of the entry `name` (a plain name), following symbolic
    // links as an open would; false with errno set on failure.
    bool identifyEntry(const char* name, FileIdentity& identity) const;

    // The entry calls below take a plain name too and answer false with the
    // system's text (EINVAL for a name that is empty or holds "/").
    // True when the entry exists (not following a final symbolic link).
    bool hasEntry(const char* name) const;
    // Creates the entry `name`, which must not exist yet (a symbolic link in
    // its place is not followed), writes the bytes and flushes them to disk
    // before closing. On failure nothing of it is left behind.
    bool writeNewEntryDurably(const char* name, const void* data, size_t size, std::string& errorText) const;
    // Renames an entry within the directory; replacing an existing target
    // only when `replace` is set (else "File exists" when it is there).
    bool renameEntry(const char* from, const char* to, bool replace, std::string& errorText) const;
    bool removeEntry(const char* name, std::string& errorText) const;
    // Flushes the directory itself, so renames and removals survive a crash.
    bool sync(std::string& errorText) const;
    // Creates the subdirectory `name` (mode 0755 less the umask); one that
    // is there already is fine.
    bool makeDirectory(const char* name, std::string& errorText) const;

private:
    int descriptor_ = -1;
};

// True when path names an existing directory (symbolic links are followed).
bool isDirectory(const std::string& path);

// True when path exists (following links).
bool pathExists(const std::string& path);

// The directory holding path, read from the text alone: all before its last
// slash, "/" for a name at the root, "." for a name without a slash.
std::string parentDirectory(const std::string& path);

// Reads a whole regular file of at most maxBytes bytes into *content. On
// failure *errorText gets the system's message, or "not a regular file" /
// "larger than N bytes".
bool readWholeFile(const std::string& path, size_t maxBytes, std::string* content, std::string* errorText);

enum class FileAccess { Exists, Readable, Writable, Executable };

// True when the calling process may access path in the given way; for a
// directory, Executable means it may be entered. On refusal errorText, when
// given, receives the system's message.
bool hasAccess(const std::string& path, FileAccess mode, std::string* errorText = nullptr);

// A shared (read) or exclusive (write) lock on a whole file, held through an
// open descriptor.
//
// A shared lock coexists with other readers' shared locks and waits while
// another process holds an exclusive lock; an exclusive lock waits until no
// one else holds any. The locks are open file description locks, so a lock
// belongs to its handle alone: two threads of one process each holding one
// on the same file keep them independently (closing one never drops the
// other, as it would with per-process record locks), and they still
// conflict with other programs' ordinary record locks. The handle owns its
// descriptor: the destructor closes it, which also drops any lock still
// held. Move-only.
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
    // Opens the file for reading and writing, as an exclusive lock needs,
    // creating it (empty, mode 0644 less the umask) when it is missing.
    bool openForWriting(const std::string& path, std::string& errorText);
    // Takes the shared lock on the whole file, blocking until it is granted;
    // an interrupting signal does not end the wait.
    bool lockShared(std::string& errorText);
    // The same, giving up after about timeoutSeconds (> 0) while another
    // holds an exclusive lock: false with *timedOut set then, false with
    // errorText on any other failure.
    bool lockSharedWithin(int timeoutSeconds, bool* timedOut, std::string& errorText);
    // Takes the exclusive lock the same way; needs openForWriting().
    bool lockExclusive(std::string& errorText);
    // Removes the lock; the file stays open.
    bool unlock(std::string& errorText);
    // Closes the file (dropping its lock); harmless when not open.
    void close();
    // The file's content, at most maxBytes of it, read from its start.
    bool readContent(std::string& content, size_t maxBytes, std::string& errorText) const;
    // Makes `content` the file's whole content; needs openForWriting().
    bool replaceContent(const std::string& content, std::string& errorText);

    bool isOpen() const { return descriptor_ >= 0; }
    bool isLocked() const { return locked_; }

private:
    bool openWith(const std::string& path, int flags, std::string& errorText);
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

// The current calendar time in nanoseconds, on the clock file timestamps
// are taken from.
int64_t currentTimeNanoseconds();

// Milliseconds of a clock that never jumps (not the calendar): for
// deadlines and elapsed times.
long long monotonicMilliseconds();
