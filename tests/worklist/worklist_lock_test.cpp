// The read lock on "lockfile" is a real fcntl lock: a writer process holding
// it exclusively makes the scan wait, another reader does not. The writer
// side waits for readers in turn and puts whole entries in place.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>

#include "worklist/worklist_directory_writer.h"
#include "worklist_test_support.h"

namespace {

using namespace wltest;
using namespace std::chrono_literals;

// A child process that takes a whole-file lock on the lock file, reports
// that it holds it, and on "go" optionally renames a file into the
// directory before it exits (which drops the lock). The destructor always
// kills and reaps it.
class LockHolder {
public:
    LockHolder(const std::string& lockFile, short type, const std::string& renameFrom = "",
               const std::string& renameTo = "") {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            close(ready[0]);
            close(go[1]);
            int fd = open(lockFile.c_str(), O_RDWR);
            struct flock range = {};
            range.l_type = type;
            range.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLKW, &range) != 0) _exit(2);
            char byte = 'L';
            if (write(ready[1], &byte, 1) != 1) _exit(3);
            if (read(go[0], &byte, 1) < 0) _exit(4);
            if (!renameFrom.empty() && rename(renameFrom.c_str(), renameTo.c_str()) != 0) _exit(5);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        readyFd_ = ready[0];
        goFd_ = go[1];
    }
    ~LockHolder() {
        if (readyFd_ >= 0) close(readyFd_);
        if (goFd_ >= 0) close(goFd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // True once the child holds the lock (waits at most five seconds).
    bool waitUntilLocked() {
        if (pid_ <= 0) return false;
        struct pollfd entry = {readyFd_, POLLIN, 0};
        char byte = 0;
        return poll(&entry, 1, 5000) == 1 && read(readyFd_, &byte, 1) == 1 && byte == 'L';
    }
    // Lets the child finish and waits for its exit status.
    int release() {
        char byte = 'G';
        if (write(goFd_, &byte, 1) != 1) return -1;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int readyFd_ = -1;
    int goFd_ = -1;
};

DcmDataset allPatients() {
    DcmDataset query;
    addText(query, DCM_PatientID, "");
    return query;
}

TEST(ReadLock, ScanWaitsForAWriterHoldingTheLockExclusively) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "first.wl");
    db.addFixture("smith_anna_ct_steps.wl", "second.tmp");  // the writer's file in progress
    LockHolder writer(db.path("lockfile"), F_WRLCK, db.path("second.tmp"), db.path("second.wl"));
    ASSERT_TRUE(writer.waitUntilLocked());

    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    const DcmDataset query = allPatients();
    std::future<FindResult> find = std::async(std::launch::async, [&] { return runFind(database, query); });
    EXPECT_EQ(find.wait_for(500ms), std::future_status::timeout) << "the scan must wait for the writer";

    ASSERT_EQ(writer.release(), 0);
    ASSERT_EQ(find.wait_for(20s), std::future_status::ready);
    FindResult found = find.get();
    // Waiting means the scan sees the directory as the writer left it.
    EXPECT_EQ(found.sortedPatientIds(), (std::vector<std::string>{"1001", "1002"}));
    EXPECT_EQ(console.error(), "");
}

TEST(ReadLock, TwoReadersDoNotBlockEachOther) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl");
    LockHolder reader(db.path("lockfile"), F_RDLCK);
    ASSERT_TRUE(reader.waitUntilLocked());

    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    const DcmDataset query = allPatients();
    std::future<FindResult> find = std::async(std::launch::async, [&] { return runFind(database, query); });
    ASSERT_EQ(find.wait_for(20s), std::future_status::ready) << "a shared lock must not wait for another";
    EXPECT_EQ(find.get().patientIds(), std::vector<std::string>{"1001"});
    EXPECT_EQ(reader.release(), 0);
}

// Finds of several associations at once, each with its own database over
// the same directory: the dictionary, the node caches, the switches and the
// per-handle read locks are shared or per thread as they must be (the
// ThreadSanitizer run checks the how), and every find sees every file.
// Half of them have the files read ahead, each on a thread of its own.
TEST(ConcurrentFinds, ThreadsScanningOneDirectoryAllGetTheWholeAnswer) {
    ScratchDatabase db;
    db.addFixture("doe_john_mr.wl", "first.wl");
    db.addFixture("smith_anna_ct_steps.wl", "second.wl");
    ConsoleCapture console;
    const DcmDataset query = allPatients();
    std::vector<std::future<std::vector<std::vector<std::string>>>> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            WorklistDatabase database(db.directory());
            if (t % 2 == 1) database.setReadAheadFrom(1);
            std::vector<std::vector<std::string>> answers;
            for (int n = 0; n < 20; ++n) answers.push_back(runFind(database, query).sortedPatientIds());
            return answers;
        }));
    }
    for (auto& thread : threads)
        for (const std::vector<std::string>& answer : thread.get())
            EXPECT_EQ(answer, (std::vector<std::string>{"1001", "1002"}));
    EXPECT_EQ(console.error(), "");
}

TEST(ReadLock, ProtocolErrorsAreReported) {
    ScratchDatabase db;
    ConsoleCapture console;
    WorklistDatabase database(db.directory());
    EXPECT_FALSE(WorklistDatabaseTestAccess(database).setReadLock(nullptr));
    EXPECT_FALSE(WorklistDatabaseTestAccess(database).releaseReadLock());
    EXPECT_TRUE(WorklistDatabaseTestAccess(database).setReadLock((db.directory() + "/").c_str()));  // a trailing separator is kept single
    EXPECT_FALSE(WorklistDatabaseTestAccess(database).setReadLock(db.directory().c_str()));
    EXPECT_TRUE(WorklistDatabaseTestAccess(database).releaseReadLock());
    EXPECT_EQ(console.error(), "error: NULL path not allowed\n"
                               "error: no readlock to release\n"
                               "error: nested read locks not allowed!\n");
}

TEST(WriteLock, WriterWaitsWhileAReaderHoldsTheSharedLock) {
    ScratchDatabase db;
    LockHolder reader(db.path("lockfile"), F_RDLCK);
    ASSERT_TRUE(reader.waitUntilLocked());

    WorklistDirectoryWriter writer(db.directory());
    std::future<bool> locked = std::async(std::launch::async, [&] {
        std::string error;
        return writer.lock(error);
    });
    EXPECT_EQ(locked.wait_for(500ms), std::future_status::timeout) << "the writer must wait for the reader";
    ASSERT_EQ(reader.release(), 0);
    ASSERT_EQ(locked.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(locked.get());
    EXPECT_TRUE(writer.isLocked());
}

std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WriteLock, EntriesArriveWholeAndReplaceOnlyWhenAsked) {
    ScratchDatabase db(false);
    // A temporary file of a writer that died under the lock.
    db.writeFile(std::string(WorklistDirectoryWriter::kTemporaryPrefix) + "99-1.tmp", "half");
    WorklistDirectoryWriter writer(db.directory() + "/");
    std::string error;
    ASSERT_TRUE(writer.lock(error)) << error;
    EXPECT_EQ(entriesOf(db.directory()), (std::vector<std::string>{"lockfile"}))
        << "the lock file is created and the stale temporary file removed";

    ASSERT_TRUE(writer.writeEntry("a.wl", "first", 5, false, error)) << error;
    EXPECT_FALSE(writer.writeEntry("a.wl", "second", 6, false, error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    EXPECT_EQ(contentOf(db.path("a.wl")), "first");
    ASSERT_TRUE(writer.writeEntry("a.wl", "second", 6, true, error)) << error;
    EXPECT_EQ(contentOf(db.path("a.wl")), "second");
    for (const char* bad : {"a.tmp", ".wl", "../b.wl", "a/b.wl"}) {
        EXPECT_FALSE(writer.writeEntry(bad, "x", 1, true, error)) << bad;
    }
    EXPECT_EQ(entriesOf(db.directory()), (std::vector<std::string>{"a.wl", "lockfile"}));

    ASSERT_TRUE(writer.removeEntry("a.wl", error)) << error;
    EXPECT_FALSE(writer.removeEntry("a.wl", error));
    EXPECT_TRUE(writer.unlock(error)) << error;
    EXPECT_FALSE(writer.writeEntry("c.wl", "x", 1, false, error)) << "no write without the lock";
    EXPECT_EQ(entriesOf(db.directory()), (std::vector<std::string>{"lockfile"}));
}

TEST(WriteLock, AMissingDirectoryIsReportedWithItsPath) {
    WorklistDirectoryWriter writer("/nonexistent/taskfind/dir");
    std::string error;
    EXPECT_FALSE(writer.lock(error));
    EXPECT_EQ(error, "cannot open worklist directory /nonexistent/taskfind/dir: No such file or directory");
}

TEST(CalledAeTitle, OnlyNamesOneDirectoryBelowTheBase) {
    struct Case {
        const char* title;
        bool accepted;
    } cases[] = {{"WLMSCP1", true}, {" LEADING", true}, {"lower", true}, {"", false},     {".", false},
                 {"..", false},     {"A/B", false},     {"..\\x", false}, {"/etc", false}, {"A\nB", false}};
    for (const Case& c : cases) {
        std::string path = "unchanged";
        EXPECT_EQ(worklistDirectoryPath("/base", c.title, path), c.accepted) << '"' << c.title << '"';
        EXPECT_EQ(path, c.accepted ? std::string("/base/") + c.title : "unchanged") << '"' << c.title << '"';
    }
}

}  // namespace
