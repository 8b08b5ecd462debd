#include "foundation/file_read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

std::vector<const std::string*> pointers(const std::vector<std::string>& names) {
    std::vector<const std::string*> all;
    for (const std::string& name : names) all.push_back(&name);
    return all;
}

std::string asText(const uint8_t* data, uint32_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Many more files than the read-ahead holds, with every kind of file that
// is not read ahead among them: the bytes come in order, each whole, and
// what was not read ahead says so without holding up the rest.
TEST(FileReadAhead, HandsOutEachSmallFileInOrderAndLeavesTheRestToTheCaller) {
    TempDir dir;
    std::vector<std::string> names;
    std::vector<std::string> expected;  // empty: not read ahead
    for (size_t n = 0; n < 5 * FileReadAhead::kSlots; ++n) {
        names.push_back("f" + std::to_string(n) + ".wl");
        std::string content = "file " + std::to_string(n) + std::string(n % 7, 'x');
        switch (n % 50) {
            case 3:  // too large to be known whole from one read
                content.assign(FileReadAhead::kMaxFileBytes, 'L');
                dir.file(names.back(), content);
                content.clear();
                break;
            case 11: content.clear(); break;  // gone since the listing
            case 17:
                ASSERT_EQ(0, mkdir((dir.path() + "/" + names.back()).c_str(), 0700));
                content.clear();
                break;
            case 29:  // a FIFO without a writer: must not hold the reader up
                ASSERT_EQ(0, mkfifo((dir.path() + "/" + names.back()).c_str(), 0600));
                content.clear();
                break;
            case 41:  // an empty file is read ahead as empty
                dir.file(names.back(), "");
                expected.push_back("");
                continue;
            default: dir.file(names.back(), content);
        }
        expected.push_back(content);
    }
    DirectoryHandle directory;
    std::string error;
    ASSERT_TRUE(directory.open(dir.path(), error)) << error;
    FileReadAhead ahead(directory, pointers(names));
    for (size_t n = 0; n < names.size(); ++n) {
        SCOPED_TRACE(names[n]);
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        const bool read = ahead.next(data, size);
        const bool readable = !expected[n].empty() || n % 50 == 41;
        ASSERT_EQ(read, readable);
        if (read) {
            EXPECT_EQ(asText(data, size), expected[n]);
        }
    }
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(ahead.next(data, size)) << "past the last name";
}

// Destroyed after a few files of many, it stops the reader and returns.
TEST(FileReadAhead, StopsWhenTheScanStopsEarly) {
    TempDir dir;
    std::vector<std::string> names;
    for (size_t n = 0; n < 10 * FileReadAhead::kSlots; ++n) names.push_back(dir.file("f" + std::to_string(n), "x"));
    for (std::string& name : names) name = name.substr(dir.path().size() + 1);
    DirectoryHandle directory;
    std::string error;
    ASSERT_TRUE(directory.open(dir.path(), error)) << error;
    for (size_t taken : {size_t(0), size_t(3), FileReadAhead::kSlots + 1}) {
        FileReadAhead ahead(directory, pointers(names));
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        for (size_t n = 0; n < taken; ++n) ASSERT_TRUE(ahead.next(data, size));
    }
}

// The reader's descriptor table is its own and holds nothing of the
// process but the directory: a pipe's write end closed here is closed,
// while the reader lives, as its reader sees at once.
TEST(FileReadAhead, KeepsNoDescriptorOfTheProcessOpen) {
    TempDir dir;
    std::vector<std::string> names;
    for (size_t n = 0; n < 4 * FileReadAhead::kSlots; ++n) names.push_back("f" + std::to_string(n));
    for (const std::string& name : names) dir.file(name, "x");
    int pipeEnds[2];
    ASSERT_EQ(0, pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK));
    DirectoryHandle directory;
    std::string error;
    ASSERT_TRUE(directory.open(dir.path(), error)) << error;
    FileReadAhead ahead(directory, pointers(names));
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // Once one file came, the reader has its table; it then waits with the
    // ring full, alive, until the end of the test.
    ASSERT_TRUE(ahead.next(data, size));
    if (!ahead.ownTable()) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        GTEST_SKIP() << "the kernel gives the thread no table of its own (close_range)";
    }
    ::close(pipeEnds[1]);
    char byte;
    EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 0) << "end of file: no other write end is open";
    ::close(pipeEnds[0]);
    for (size_t n = 1; n < names.size(); ++n) ASSERT_TRUE(ahead.next(data, size)) << n;
}

}  // namespace
