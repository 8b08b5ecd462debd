/*
 * Wraps the Linux file, directory, lock and clock calls, with failures told as a return value plus
 * an error text or errno. DirectoryHandle works on entry names relative to one open descriptor, so
 * its calls keep to the same directory even if its path is renamed. To replace a file so that it
 * survives a crash, call writeNewEntryDurably() under a new name, then renameEntry(), then sync().
 * FileLock owns one descriptor, through which it both locks and reads or writes; in both classes
 * -1 means closed.
 */
#include "foundation/platform_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

std::string systemErrorText(int errorNumber) {
    // strerror may share one buffer between threads; the GNU strerror_r
    // answers either its own static text or the buffer given.
    char buffer[256];
    return strerror_r(errorNumber, buffer, sizeof buffer);
}

// Appends to both vectors, which stay parallel: the kind at an index belongs to the name added
// with it. Entries are collected in local vectors first, so a failure halfway leaves the caller's
// untouched. An empty directory is a success that adds nothing.
bool listDirectory(const std::string& path, std::vector<std::string>& names, std::vector<EntryKind>& kinds,
                   std::string& errorText) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        errorText = systemErrorText(errno);
        return false;
    }
    std::vector<std::string> found;
    std::vector<EntryKind> foundKinds;
    // readdir leaves errno alone at the end of the directory, so it must be zero before every
    // call; otherwise a value left by an earlier call would look like a read error.
    errno = 0;
    while (dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            errno = 0;
            continue;
        }
        found.emplace_back(name);
        switch (entry->d_type) {
            case DT_REG: foundKinds.push_back(EntryKind::Regular); break;
            case DT_DIR:
            case DT_FIFO:
            case DT_SOCK:
            case DT_CHR:
            case DT_BLK: foundKinds.push_back(EntryKind::NoFile); break;
            // Symbolic links land here too, as do entries of file systems that report no type:
            // what they lead to takes a further look.
            default: foundKinds.push_back(EntryKind::Unknown); break;
        }
        errno = 0;
    }
    // readdir answers nullptr both at the end and on error; only errno tells.
    const int readError = errno;
    // errno was saved above because closedir may change it.
    closedir(directory);
    if (readError != 0) {
        errorText = systemErrorText(readError);
        return false;
    }
    names.insert(names.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    kinds.insert(kinds.end(), foundKinds.begin(), foundKinds.end());
    return true;
}

bool listDirectory(const std::string& path, std::vector<std::string>& names, std::string& errorText) {
    std::vector<EntryKind> kinds;
    return listDirectory(path, names, kinds, errorText);
}

// Leaves -1 behind in other, so that the descriptor has one owner and is closed once.
DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

bool DirectoryHandle::open(const std::string& path, std::string& errorText) {
    // An open handle is refused rather than replaced; call close() first to use it for another
    // directory.
    if (descriptor_ >= 0) {
        errorText = systemErrorText(EBUSY);
        return false;
    }
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor_ < 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    return true;
}

void DirectoryHandle::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

namespace {

// openat() of a regular file that cannot block; *failure says why not.
// With `listed` the caller knows the entry to be a regular file and the
// type is not asked again.
int openRegularAt(int directory, const char* name, OpenFailure* failure, bool keepNonBlocking, bool listed) {
    OpenFailure ignored;
    // A caller that passes null gets a local target, so the code below can store the reason
    // without asking.
    if (failure == nullptr) failure = &ignored;
    *failure = OpenFailure::None;
    int fd = -1;
    do {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. Both matter because the type is known only
        // after the open.
        fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    struct stat status;
    if (fd < 0) {
        const int error = errno;
        // A socket cannot be opened at all (ENXIO); what it is still tells
        // the caller that it is no file to read.
        if (error == ENOENT) {
            *failure = OpenFailure::Missing;
        } else if (::fstatat(directory, name, &status, 0) == 0 && !S_ISREG(status.st_mode)) {
            *failure = OpenFailure::NotRegular;
        } else {
            *failure = OpenFailure::Other;
        }
        // The fstatat above may have overwritten errno; the caller is to see the error of the open
        // itself.
        errno = error;
        return -1;
    }
    // Skips the fstat and both fcntl calls for each file, so the descriptor is still non-blocking
    // here, whatever keepNonBlocking says.
    if (listed) return fd;
    // The type is asked of the open descriptor, not of the name, so no exchange of the entry in
    // between can change the answer.
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        *failure = OpenFailure::Other;
        errno = error;
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        *failure = OpenFailure::NotRegular;
        // No system call has failed here, so errno gets a value of its own.
        errno = EINVAL;
        return -1;
    }
    // Reads of a regular file never wait anyway; the flag goes so that the
    // descriptor behaves as a plain one.
    if (keepNonBlocking) return fd;
    // Only O_NONBLOCK is taken out and the other flags are written back as read. If they cannot be
    // read, the descriptor is still returned, with the flag in place.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Refuses null, the empty name and a name with a slash. An absolute path would make the *at()
// calls ignore the directory descriptor altogether.
bool isPlainEntryName(const char* name) {
    return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr;
}

// openRegularAt() of a plain entry name of an open directory.
int openPlainEntry(int directory, const char* name, OpenFailure* failure, bool keepNonBlocking, bool listed) {
    const bool plainName = isPlainEntryName(name);
    if (!plainName || directory < 0) {
        if (failure != nullptr) *failure = OpenFailure::Other;
        // A bad name is reported as EINVAL even when the handle is closed as well; EBADF means
        // that only the handle is at fault.
        errno = plainName ? EBADF : EINVAL;
        return -1;
    }
    return openRegularAt(directory, name, failure, keepNonBlocking, listed);
}

}  // namespace

// False also when fstat fails, for instance on a closed descriptor.
bool isRegularDescriptor(int descriptor) {
    struct stat status;
    return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

int openRegularFileForReading(const std::string& path, OpenFailure* failure, bool keepNonBlocking) {
    // AT_FDCWD resolves a relative path from the current directory, as a plain open() would.
    return openRegularAt(AT_FDCWD, path.c_str(), failure, keepNonBlocking, false);
}

int DirectoryHandle::openEntryForReading(const char* name, OpenFailure* failure, bool keepNonBlocking) const {
    return openPlainEntry(descriptor_, name, failure, keepNonBlocking, false);
}

int DirectoryHandle::openListedFileForReading(const char* name, OpenFailure* failure) const {
    return openPlainEntry(descriptor_, name, failure, true, true);
}

namespace {

// The cast comes before the multiplication, so it is done in 64 bits: 2 s and 5 ns give
// 2000000005.
int64_t nanoseconds(const timespec& time) { return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec; }

}  // namespace

bool DirectoryHandle::hasEntry(const char* name) const {
    struct stat info;
    // The link itself is looked at, not its target, so a dangling symbolic link counts as an
    // entry. False stands for every failure too, not just for a missing name.
    return descriptor_ >= 0 && isPlainEntryName(name) && fstatat(descriptor_, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Makes the content durable, but not the new name in the directory: that takes a sync() of the
// handle afterwards. An existing entry is never touched.
bool DirectoryHandle::writeNewEntryDurably(const char* name, const void* data, size_t size,
                                           std::string& errorText) const {
    if (!isPlainEntryName(name) || descriptor_ < 0) {
        errorText = systemErrorText(descriptor_ < 0 ? EBADF : EINVAL);
        return false;
    }
    int descriptor;
    do {
        // O_EXCL fails with EEXIST when the name is taken. The removal after a failure below
        // relies on it: the entry removed there is one this call created.
        descriptor = ::openat(descriptor_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t written = 0;
    int failure = 0;
    while (written < size) {
        const ssize_t n = ::write(descriptor, bytes + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        // A write may take less than asked: if 4096 of 10000 bytes went out, the next round starts
        // at byte 4096 with 5904 left.
        written += static_cast<size_t>(n);
    }
    // The fsync is skipped after a failed write, so failure keeps the first error.
    if (failure == 0 && ::fsync(descriptor) != 0) failure = errno;
    // A failed close may be the first report of a failed write-back.
    if (::close(descriptor) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) {
        ::unlinkat(descriptor_, name, 0);
        errorText = systemErrorText(failure);
        return false;
    }
    return true;
}

// With replace, an existing target is exchanged in one step, and others see either the old or the
// new file. Without it, an existing target makes the call fail with EEXIST.
bool DirectoryHandle::renameEntry(const char* from, const char* to, bool replace, std::string& errorText) const {
    if (!isPlainEntryName(from) || !isPlainEntryName(to) || descriptor_ < 0) {
        errorText = systemErrorText(descriptor_ < 0 ? EBADF : EINVAL);
        return false;
    }
    if (replace) {
        if (::renameat(descriptor_, from, descriptor_, to) == 0) return true;
        errorText = systemErrorText(errno);
        return false;
    }
    if (::renameat2(descriptor_, from, descriptor_, to, RENAME_NOREPLACE) == 0) return true;
    // EINVAL is the answer of a file system that does not know the flag, ENOSYS that of a kernel
    // without the call. Other errors, EEXIST among them, are final.
    if (errno != EINVAL && errno != ENOSYS) {
        errorText = systemErrorText(errno);
        return false;
    }
    // A file system without the no-replace rename: a hard link fails just
    // as atomically when the target exists.
    if (::linkat(descriptor_, from, descriptor_, to, 0) != 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    ::unlinkat(descriptor_, from, 0);
    return true;
}

bool DirectoryHandle::removeEntry(const char* name, std::string& errorText) const {
    if (!isPlainEntryName(name) || descriptor_ < 0) {
        errorText = systemErrorText(descriptor_ < 0 ? EBADF : EINVAL);
        return false;
    }
    // Flags of 0 remove files and links but no directories, which would need AT_REMOVEDIR.
    if (::unlinkat(descriptor_, name, 0) == 0) return true;
    errorText = systemErrorText(errno);
    return false;
}

// Makes entries that were created, renamed or removed last through a crash; an fsync of the files
// alone does not cover their names.
bool DirectoryHandle::sync(std::string& errorText) const {
    if (descriptor_ < 0) {
        errorText = systemErrorText(EBADF);
        return false;
    }
    if (::fsync(descriptor_) == 0) return true;
    errorText = systemErrorText(errno);
    return false;
}

bool DirectoryHandle::makeDirectory(const char* name, std::string& errorText) const {
    if (!isPlainEntryName(name) || descriptor_ < 0) {
        errorText = systemErrorText(descriptor_ < 0 ? EBADF : EINVAL);
        return false;
    }
    if (::mkdirat(descriptor_, name, 0755) == 0) return true;
    // Saved because the fstatat below may overwrite errno, and the text must name the reason
    // mkdirat gave.
    const int failure = errno;
    struct stat info;
    // A directory already there is a success, also one made by another process at the same moment
    // or reached through a symbolic link. A file of that name still fails with EEXIST.
    if (failure == EEXIST && fstatat(descriptor_, name, &info, 0) == 0 && S_ISDIR(info.st_mode)) return true;
    errorText = systemErrorText(failure);
    return false;
}

// Describes the target of a symbolic link, not the link. There is no error text: on failure errno
// holds the reason and identity is left as it was.
bool DirectoryHandle::identifyEntry(const char* name, FileIdentity& identity) const {
    if (!isPlainEntryName(name)) {
        errno = EINVAL;
        return false;
    }
    if (descriptor_ < 0) {
        errno = EBADF;
        return false;
    }
    struct stat info;
    if (fstatat(descriptor_, name, &info, 0) != 0) return false;
    identity.device = uint64_t(info.st_dev);
    identity.inode = uint64_t(info.st_ino);
    identity.size = int64_t(info.st_size);
    identity.modifiedNs = nanoseconds(info.st_mtim);
    identity.changedNs = nanoseconds(info.st_ctim);
    identity.regular = S_ISREG(info.st_mode);
    return true;
}

bool isDirectory(const std::string& path) {
    // stat follows symbolic links, and any failure, such as a parent that may not be searched,
    // counts as no.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool pathExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string parentDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a" gives "/" since the root has no name before its slash, "a/b" gives "a", and "a" alone
    // gives "." above.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// content and errorText must not be null. After a failure content is empty, never a part of the
// file.
bool readWholeFile(const std::string& path, size_t maxBytes, std::string* content, std::string* errorText) {
    content->clear();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        *errorText = systemErrorText(errno);
        return false;
    }
    struct stat status;
    bool good = false;
    if (fstat(descriptor, &status) != 0) {
        *errorText = systemErrorText(errno);
    } else if (!S_ISREG(status.st_mode)) {
        *errorText = "not a regular file";
    } else {
        // Read to the end rather than trusting the size: the file may grow.
        char chunk[8192];
        good = true;
        for (;;) {
            const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                *errorText = systemErrorText(errno);
                good = false;
                break;
            }
            if (got == 0) break;
            // Checked before the append, so content never exceeds maxBytes. With a limit of 10000,
            // a first chunk of 8192 and a second of 1808 bytes fit exactly; one byte more fails.
            if (content->size() + size_t(got) > maxBytes) {
                *errorText = "larger than " + std::to_string(maxBytes) + " bytes";
                good = false;
                break;
            }
            content->append(chunk, size_t(got));
        }
    }
    ::close(descriptor);
    if (!good) content->clear();
    return good;
}

bool hasAccess(const std::string& path, FileAccess mode, std::string* errorText) {
    int flags = F_OK;
    switch (mode) {
        case FileAccess::Exists: flags = F_OK; break;
        case FileAccess::Readable: flags = R_OK; break;
        case FileAccess::Writable: flags = W_OK; break;
        case FileAccess::Executable: flags = X_OK; break;
    }
    // access() decides by the real user and group ids, not the effective ones. errorText may be
    // null for callers that want only the answer.
    if (access(path.c_str(), flags) == 0) return true;
    if (errorText) *errorText = systemErrorText(errno);
    return false;
}

FileLock::FileLock(FileLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Closing first gives up the lock this object held before it takes over the other's
        // descriptor and lock state.
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

bool FileLock::openWith(const std::string& path, int flags, std::string& errorText) {
    if (isOpen()) {
        errorText = systemErrorText(EBUSY);
        return false;
    }
    int descriptor;
    do {
        // The mode 0644 counts only when flags hold O_CREAT, and the umask narrows it.
        descriptor = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    descriptor_ = descriptor;
    return true;
}

// Read-only is enough for lockShared() and readContent(). The kernel refuses a write lock on such
// a descriptor with EBADF, so lockExclusive() needs openForWriting().
bool FileLock::open(const std::string& path, std::string& errorText) { return openWith(path, O_RDONLY, errorText); }

bool FileLock::openForWriting(const std::string& path, std::string& errorText) {
    // There is no O_TRUNC: the lock is not held yet, and emptying the file here would take the
    // content from under another holder.
    return openWith(path, O_RDWR | O_CREAT, errorText);
}

namespace {

// Sets or removes a lock covering the whole file, however long it grows;
// without `wait` a conflicting lock fails at once (EAGAIN or EACCES).
// Open file description locks: per open file, not per process (see the
// header), and they conflict with classic record locks of other processes.
int wholeFileLock(int descriptor, short type, bool wait = true) {
    struct flock range;
    // Open file description locks require l_pid to be 0; otherwise fcntl fails with EINVAL.
    std::memset(&range, 0, sizeof range);
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    // A length of 0 means up to the end of the file, wherever that comes to be.
    range.l_len = 0;
    int result;
    do {
        result = fcntl(descriptor, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

bool FileLock::setLock(short type, std::string& errorText) {
    if (!isOpen()) {
        errorText = systemErrorText(EBADF);
        return false;
    }
    if (wholeFileLock(descriptor_, type) < 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    // Reached only on success, so after a failed call locked_ still tells the earlier state. A new
    // type replaces the lock already held through this descriptor instead of adding a second one.
    locked_ = type != F_UNLCK;
    return true;
}

bool FileLock::lockShared(std::string& errorText) {
    return setLock(F_RDLCK, errorText);
}

// The lock is tried before the clock is looked at, so a timeout of 0 still makes one attempt. When
// time runs out, timedOut is true and errorText stays as it was; other failures leave timedOut
// false and set the text.
bool FileLock::lockSharedWithin(int timeoutSeconds, bool* timedOut, std::string& errorText) {
    *timedOut = false;
    if (!isOpen()) {
        errorText = systemErrorText(EBADF);
        return false;
    }
    // A blocking lock cannot be given a time-out of its own; looking again
    // every few milliseconds costs nothing next to a writer's hold.
    constexpr long kPollMilliseconds = 10;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (wholeFileLock(descriptor_, F_RDLCK, false) == 0) {
            locked_ = true;
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            errorText = systemErrorText(errno);
            return false;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 5.9 s to 6.1 s is 1000 - 800
        // = 200 ms.
        const long long waited = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= timeoutSeconds * 1000LL) {
            *timedOut = true;
            return false;
        }
        const timespec pause{0, kPollMilliseconds * 1000000};
        // A signal may cut the pause short; that only brings the next attempt forward, since the
        // limit is measured by the clock and not by counting rounds.
        nanosleep(&pause, nullptr);
    }
}

bool FileLock::lockExclusive(std::string& errorText) {
    return setLock(F_WRLCK, errorText);
}

bool FileLock::unlock(std::string& errorText) {
    return setLock(F_UNLCK, errorText);
}

// Reads from offset 0 whatever was read before, as pread neither uses nor moves the file position.
// At most maxBytes are read, and that much memory is taken at once, so a result of exactly
// maxBytes may be just the start of a longer file.
bool FileLock::readContent(std::string& content, size_t maxBytes, std::string& errorText) const {
    content.assign(maxBytes, '\0');
    size_t got = 0;
    while (got < maxBytes) {
        const ssize_t n = ::pread(descriptor_, &content[got], maxBytes - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errorText = systemErrorText(errno);
            content.clear();
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    // Cuts off the zero bytes that filled the part of the buffer not read.
    content.resize(got);
    return true;
}

// Needs a descriptor from openForWriting(). The file is overwritten in place, so readers are kept
// from a half-written state only by taking the lock, and a failure can leave old and new bytes
// mixed.
bool FileLock::replaceContent(const std::string& content, std::string& errorText) {
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::pwrite(descriptor_, content.data() + written, content.size() - written, off_t(written));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errorText = systemErrorText(errno);
            return false;
        }
        written += size_t(n);
    }
    // Drops the rest of a longer old content: 4 new bytes over 10 old ones leave bytes 4 to 9 to
    // cut. Empty content skips the loop and empties the file here.
    if (::ftruncate(descriptor_, off_t(content.size())) != 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    return true;
}

void FileLock::close() {
    if (descriptor_ >= 0) {
        // Retrying close after EINTR could close a descriptor reused by
        // another thread; on Linux the descriptor is gone either way.
        ::close(descriptor_);
        descriptor_ = -1;
    }
    // The kernel drops the lock with the last descriptor of the open file, so no unlock is needed
    // before.
    locked_ = false;
}

void sleepSeconds(unsigned seconds) {
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(seconds);
    remaining.tv_nsec = 0;
    // nanosleep stores the time left in remaining when a signal interrupts it, so the next round
    // sleeps only the rest.
    while (nanosleep(&remaining, &remaining) < 0 && errno == EINTR) {
    }
}

long processId() {
    return static_cast<long>(getpid());
}

std::time_t currentTimeSeconds() {
    return std::time(nullptr);
}

int64_t currentTimeNanoseconds() {
    timespec now{};
    // The wall clock can be set back or forward; use monotonicMilliseconds() to measure a span of
    // time.
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

long long monotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds down: 12 s and 345678901 ns give 12345. The starting point is arbitrary, so only
    // differences between two results mean something.
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
