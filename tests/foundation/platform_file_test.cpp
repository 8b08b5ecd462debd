/*
 * Runs the directory, file-opening, path, lock and clock helpers against the real system and
 * compares their results and error texts. The directory tests fill a temporary directory with
 * files, subdirectories, FIFOs, links and a socket, then check how each kind of entry is reported
 * or opened. The lock tests need several actors: a forked child takes the exclusive lock and
 * reports through a pipe, while the parent or two of its threads ask for shared locks. The
 * children leave through _exit, so they run neither the parent's destructors nor the rest of the
 * test program.
 */
#include "foundation/platform_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(PlatformFile, ListingHasEveryEntryButDotAndDotDot) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    dir.file("a.wl");
    dir.file("lockfile");
    ASSERT_EQ(0, mkdir((dir.path() + "/sub").c_str(), 0700));

    // The vector starts with an entry because listDirectory appends to what the caller passes
    // instead of replacing it.
    std::vector<std::string> names{"kept"};
    std::string error;
    ASSERT_TRUE(listDirectory(dir.path(), names, error)) << error;
    // Directory order is unspecified, so the new names are sorted. "kept" stays out of the sort,
    // since "a.wl" would otherwise move ahead of it.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ((std::vector<std::string>{"kept", "a.wl", "lockfile", "sub"}), names);
}

TEST(PlatformFile, ListingTellsRegularFilesFromWhatIsNoFile) {
    TempDir dir;
    dir.file("a.wl");
    ASSERT_EQ(0, mkdir((dir.path() + "/sub").c_str(), 0700));
    ASSERT_EQ(0, mkfifo((dir.path() + "/fifo").c_str(), 0600));
    // The link points to a regular file, so a listing that followed links would report Regular
    // here instead of the expected Unknown.
    ASSERT_EQ(0, symlink("a.wl", (dir.path() + "/link").c_str()));
    std::vector<std::string> names;
    std::vector<EntryKind> kinds;
    std::string error;
    ASSERT_TRUE(listDirectory(dir.path(), names, kinds, error)) << error;
    // The two vectors run in parallel: kinds[n] describes names[n], which the loop below relies
    // on.
    ASSERT_EQ(names.size(), kinds.size());
    std::map<std::string, EntryKind> found;
    for (size_t n = 0; n < names.size(); ++n) found[names[n]] = kinds[n];
    // A file system that does not say leaves every kind Unknown; one that
    // says must not call a directory or a FIFO a file, nor a link one.
    for (const char* name : {"sub", "fifo"}) EXPECT_NE(found[name], EntryKind::Regular) << name;
    EXPECT_NE(found["a.wl"], EntryKind::NoFile);
    EXPECT_EQ(found["link"], EntryKind::Unknown);
}

TEST(PlatformFile, ListingAMissingDirectoryFailsWithTheSystemText) {
    std::vector<std::string> names;
    std::string error;
    EXPECT_FALSE(listDirectory("/nonexistent/taskfind", names, error));
    EXPECT_EQ(std::strerror(ENOENT), error);
    // A failed listing adds nothing to the caller's vector.
    EXPECT_TRUE(names.empty());
}

// Entries open by their plain names; a name that could leave the
// directory, a missing entry, a file instead of a directory and a closed
// handle all refuse.
TEST(PlatformFile, DirectoryHandleOpensEntriesByPlainNameOnly) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    dir.file("a.wl", "abc");
    ASSERT_EQ(0, mkdir((dir.path() + "/sub").c_str(), 0700));
    std::ofstream(dir.path() + "/sub/b.wl") << "b";

    DirectoryHandle directory;
    std::string error;
    // The refused open leaves the handle closed and usable, which is why the same object can open
    // the real directory next.
    EXPECT_FALSE(directory.open(dir.path() + "/a.wl", error));
    EXPECT_EQ(std::strerror(ENOTDIR), error);
    ASSERT_TRUE(directory.open(dir.path(), error)) << error;
    EXPECT_FALSE(directory.open(dir.path(), error)) << "already open";

    const int fd = directory.openEntryForReading("a.wl");
    ASSERT_GE(fd, 0);
    // The read asks for four bytes of a three-byte file, so the fourth stays zero and ends the
    // string for the comparison below.
    char bytes[4] = {};
    EXPECT_EQ(3, read(fd, bytes, sizeof bytes));
    EXPECT_STREQ("abc", bytes);
    close(fd);
    // "sub/b.wl" does exist, so its refusal comes from the slash in the name and not from a
    // missing file.
    for (const char* refused : {"sub/b.wl", "../a.wl", "", "missing.wl"}) {
        // Cleared first, so that an errno left by an earlier call cannot pass for the reason of
        // this refusal.
        errno = 0;
        EXPECT_EQ(-1, directory.openEntryForReading(refused)) << refused;
        EXPECT_NE(0, errno) << refused;
    }
    // A move hands the open descriptor over: the source counts as closed and refuses entries,
    // while the target keeps opening them.
    DirectoryHandle moved(std::move(directory));
    EXPECT_FALSE(directory.isOpen());
    EXPECT_EQ(-1, directory.openEntryForReading("a.wl"));
    const int again = moved.openEntryForReading("a.wl");
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
}

TEST(PlatformFile, OnlyRegularFilesOpenAndNothingElseBlocksOrOpens) {
    TempDir dir;
    dir.file("a.wl", "abc");
    ASSERT_EQ(0, mkdir((dir.path() + "/y.wl").c_str(), 0700));
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever and hang
    // the test.
    ASSERT_EQ(0, mkfifo((dir.path() + "/x.wl").c_str(), 0600));
    // Links are followed when opening: this one leads nowhere and counts as Missing, while link.wl
    // reaches a.wl and opens.
    ASSERT_EQ(0, symlink("nowhere.wl", (dir.path() + "/gone.wl").c_str()));
    ASSERT_EQ(0, symlink("a.wl", (dir.path() + "/link.wl").c_str()));
    // A listening socket cannot be opened at all, yet is no file either.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.path() + "/s.wl";
    // Strictly less, because strcpy also writes the terminating NUL into the fixed-size sun_path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the s.wl entry in the directory.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));

    DirectoryHandle directory;
    std::string error;
    ASSERT_TRUE(directory.open(dir.path(), error)) << error;
    const struct {
        const char* name;
        OpenFailure failure;
    } cases[] = {
        {"a.wl", OpenFailure::None},         {"link.wl", OpenFailure::None},     {"y.wl", OpenFailure::NotRegular},
        {"x.wl", OpenFailure::NotRegular},   {"s.wl", OpenFailure::NotRegular},  {"gone.wl", OpenFailure::Missing},
        {"missing.wl", OpenFailure::Missing},
    };
    for (const auto& c : cases) {
        // Opening by full path and opening through the directory handle must give the same verdict
        // for each entry.
        for (bool byPath : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byPath ? " by path" : " in the directory"));
            // Starts as Other, which no case expects, so a call that fails to set the result is
            // noticed even when None is due.
            OpenFailure failure = OpenFailure::Other;
            const int fd = byPath ? openRegularFileForReading(dir.path() + "/" + c.name, &failure)
                                  : directory.openEntryForReading(c.name, &failure);
            EXPECT_EQ(failure, c.failure);
            EXPECT_EQ(fd >= 0, c.failure == OpenFailure::None);
            if (fd >= 0) {
                // A plain descriptor again: the open's non-blocking flag is gone.
                EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
                close(fd);
            }
            // A reader that keeps the flag is refused the same entries.
            OpenFailure kept = OpenFailure::Other;
            const int reader = byPath ? openRegularFileForReading(dir.path() + "/" + c.name, &kept, true)
                                      : directory.openEntryForReading(c.name, &kept, true);
            EXPECT_EQ(kept, c.failure);
            if (reader >= 0) {
                EXPECT_NE(0, fcntl(reader, F_GETFL) & O_NONBLOCK);
                close(reader);
            }
        }
    }
    OpenFailure failure = OpenFailure::None;
    // /dev/null can be opened for reading, but it is a character device, so the refusal rests on
    // the file type alone.
    EXPECT_EQ(-1, openRegularFileForReading("/dev/null", &failure));
    EXPECT_EQ(failure, OpenFailure::NotRegular);
    close(listener);
}

TEST(PlatformFile, DirectoryAndAccessTests) {
    TempDir dir;
    const std::string file = dir.file("plain", "x");
    EXPECT_TRUE(isDirectory(dir.path()));
    EXPECT_FALSE(isDirectory(file));
    EXPECT_FALSE(isDirectory(dir.path() + "/missing"));
    EXPECT_TRUE(pathExists(file));
    EXPECT_FALSE(pathExists(dir.path() + "/missing"));
    // For a directory the execute permission means that it may be searched.
    EXPECT_TRUE(hasAccess(dir.path(), FileAccess::Executable));
    EXPECT_TRUE(hasAccess(file, FileAccess::Readable));
    EXPECT_FALSE(hasAccess(file, FileAccess::Executable));
    std::string error;
    EXPECT_FALSE(hasAccess(dir.path() + "/missing", FileAccess::Exists, &error));
    EXPECT_EQ(std::strerror(ENOENT), error);
}

TEST(PlatformFile, ParentDirectoryIsReadFromTheTextAlone) {
    // The parent is the text before the last slash: "WLM/" gives "WLM", where POSIX dirname would
    // give ".". Without a slash the result is ".", and a slash at the very start gives "/" rather
    // than an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"base/WLM/entry.wl", "base/WLM"}, {"/answers", "/"}, {"answers", "."}, {"", "."}, {"WLM/", "WLM"},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(parentDirectory(path), parent) << path;
}

TEST(PlatformFile, LockOnAMissingFileFailsToOpen) {
    FileLock lock;
    std::string error;
    EXPECT_FALSE(lock.open("/nonexistent/taskfind/lockfile", error));
    EXPECT_EQ(std::strerror(ENOENT), error);
    EXPECT_FALSE(lock.isOpen());
    // Without an open file both calls report failure through their return value.
    EXPECT_FALSE(lock.lockShared(error));
    EXPECT_FALSE(lock.unlock(error));
}

TEST(PlatformFile, SharedLockCoexistsWithAnotherReaderAndUnlocks) {
    TempDir dir;
    const std::string name = dir.file("lockfile");
    FileLock first;
    FileLock second;
    std::string error;
    ASSERT_TRUE(first.open(name, error)) << error;
    ASSERT_TRUE(second.open(name, error)) << error;
    ASSERT_TRUE(first.lockShared(error)) << error;
    ASSERT_TRUE(second.lockShared(error)) << error;
    EXPECT_TRUE(first.isLocked());
    EXPECT_TRUE(first.unlock(error)) << error;
    EXPECT_FALSE(first.isLocked());
    // The held lock travels with the descriptor, so the target is locked without asking again.
    FileLock moved(std::move(second));
    EXPECT_FALSE(second.isOpen());
    EXPECT_TRUE(moved.isLocked());
    moved.close();
    EXPECT_FALSE(moved.isOpen());
}

// In a forked writer: the whole-file exclusive record lock another program
// takes, waiting for it; true once held.
bool takeWriterLock(const std::string& name) {
    // The descriptor is left open on success, because closing it would drop the record lock. Write
    // access is needed for F_WRLCK.
    const int fd = ::open(name.c_str(), O_RDWR);
    struct flock range;
    // Zero l_start and l_len with SEEK_SET cover the file from its first byte to its end, however
    // far it grows.
    std::memset(&range, 0, sizeof range);
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fd >= 0 && fcntl(fd, F_SETLKW, &range) == 0;
}

// fcntl locks are per process, so the writer must be another process.
TEST(PlatformFile, SharedLockWaitsForAnotherProcessesExclusiveLock) {
    TempDir dir;
    const std::string name = dir.file("lockfile");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char signal = takeWriterLock(name) ? 'y' : 'n';
        // The byte goes out only after the lock attempt, so the parent starts its own attempt
        // while the lock is held.
        if (write(ready[1], &signal, 1) != 1) _exit(2);
        usleep(600 * 1000);
        _exit(0);  // ending the process drops its lock
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking.
    close(ready[1]);
    char signal = 0;
    ASSERT_EQ(1, read(ready[0], &signal, 1));
    close(ready[0]);
    ASSERT_EQ('y', signal);

    FileLock lock;
    std::string error;
    ASSERT_TRUE(lock.open(name, error)) << error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lock.lockShared(error)) << error;
    const auto waited = std::chrono::steady_clock::now() - start;
    // The child holds on for 600 ms after its byte. Asking for only 300 leaves the parent up to
    // 300 ms of delay before it starts its clock.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// One reader thread that opens and locks the file, then holds the lock until
// told to let go, releasing it as a scan does (unlock, then close).
class ReaderThread {
public:
    // Returns only once the thread has published its result, so locked() has a final answer from
    // then on.
    explicit ReaderThread(const std::string& name) : thread_([this, name] { run(name); }) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return locked_.has_value(); });
    }
    // The release must come before the join, or the thread would keep waiting and the join would
    // never return. It is harmless after an earlier release().
    ~ReaderThread() {
        release();
        thread_.join();
    }
    bool locked() const { return locked_.value_or(false); }
    void release() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    void run(const std::string& name) {
        FileLock lock;
        std::string error;
        // A failure is published as well, since the constructor waits for any result and not just
        // for success.
        const bool ok = lock.open(name, error) && lock.lockShared(error);
        std::unique_lock<std::mutex> hold(mutex_);
        locked_ = ok;
        changed_.notify_all();
        // The predicate is tested before sleeping, so a release() that came first is not missed.
        changed_.wait(hold, [this] { return released_; });
        (void)lock.unlock(error);
        lock.close();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    // Empty means no result yet, which the constructor must tell apart from a failed lock (false).
    std::optional<bool> locked_;
    bool released_ = false;
    // Declared last so that the mutex, the condition variable and the flags exist before the
    // thread starts using them.
    std::thread thread_;
};

// True when the pipe has a byte within milliseconds.
bool pipeSignalled(int descriptor, int milliseconds) {
    // poll also returns 1 when the last write end is closed, so a writer that dies silently counts
    // as a signal too. Its exit status, checked at the end of the test, tells the two apart.
    pollfd entry{descriptor, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1;
}

// The lock a scan holds is its own: another thread of the same process that
// ends its scan (closing its descriptor of the lockfile) must not let a
// waiting writer in while this one still scans.
TEST(PlatformFile, SharedLocksOfTwoThreadsHoldAgainstAWriterIndependently) {
    TempDir dir;
    const std::string name = dir.file("lockfile");
    ReaderThread first(name);
    ReaderThread second(name);
    ASSERT_TRUE(first.locked());
    ASSERT_TRUE(second.locked());

    int acquired[2];
    ASSERT_EQ(0, pipe(acquired));
    // Forked after both readers hold their locks. Only the forking thread continues in the child,
    // so the readers do not run there.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        if (!takeWriterLock(name)) _exit(2);
        const char signal = 'w';
        if (write(acquired[1], &signal, 1) != 1) _exit(3);
        _exit(0);
    }
    close(acquired[1]);

    EXPECT_FALSE(pipeSignalled(acquired[0], 200)) << "the writer got the lock while both threads held theirs";
    first.release();
    // With ordinary per-process record locks, the first thread's close would drop the second's
    // lock too, and the writer's byte would arrive within these 400 ms.
    EXPECT_FALSE(pipeSignalled(acquired[0], 400)) << "the writer got the lock while the second thread held its own";
    second.release();
    // The 5000 ms are only a ceiling; poll returns as soon as the byte arrives.
    EXPECT_TRUE(pipeSignalled(acquired[0], 5000)) << "the writer never got the lock after both threads let go";
    close(acquired[0]);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PlatformFile, ProcessAndTime) {
    EXPECT_EQ(static_cast<long>(getpid()), processId());
    const std::time_t before = std::time(nullptr);
    const std::time_t now = currentTimeSeconds();
    EXPECT_GE(now, before);
    // The second may change between the two clock readings, so a difference of one is accepted.
    EXPECT_LE(now - before, 1);
    const auto start = std::chrono::steady_clock::now();
    sleepSeconds(1);
    // The 10 ms below a full second allow for differences between the sleep's timing and the
    // steady clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    sleepSeconds(0);
}

}  // namespace
