/*
 * Checks the process-wide console, the scoped objects that gather, prefix, hold, record or drop
 * what one thread writes to it, and two smaller helpers. Most console tests put a capture behind
 * theConsole(), write through the free functions and compare the complete text, so a lost, doubled
 * or misplaced byte fails. The scoped objects take effect at construction and end with their
 * block, hence the nested braces; second threads show that a prefix, hold or gate stays with its
 * own thread. The log file test uses its own Console objects, leaving the shared one alone. The
 * rest covers a bounded string copy and the global switches.
 */
#include "foundation/console.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/switches.h"
#include "support/console_capture.h"

namespace {

// Each line is composed in many pieces; written through one guard, no other
// thread's piece can land inside it.
TEST(Console, LinesFromTwoThreadsNeverInterleave) {
    ConsoleCapture console;
    constexpr int kLines = 500;
    constexpr int kPieces = 20;
    auto writer = [](char letter) {
        for (int line = 0; line < kLines; ++line) {
            // A new guard for each line: its destructor at the end of the loop body sends 41
            // characters (20 letter-digit pairs and the newline) as one block.
            ConsoleGuard guard(ConsoleChannel::Error);
            for (int piece = 0; piece < kPieces; ++piece) guard << letter << piece % 10;
            guard << '\n';
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    // Both writers must have finished before the captured text is read and counted.
    a.join();
    b.join();

    std::string expectedA, expectedB;
    for (int piece = 0; piece < kPieces; ++piece) {
        // A char plus a std::string joins text and does no arithmetic, so the line grows as a0a1a2
        // up to a9 and then starts at a0 again.
        expectedA += 'a' + std::to_string(piece % 10);
        expectedB += 'b' + std::to_string(piece % 10);
    }
    std::istringstream lines(console.error());
    int countA = 0, countB = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line == expectedA)
            ++countA;
        else if (line == expectedB)
            ++countB;
        else
            ADD_FAILURE() << "interleaved line: " << line;
    }
    // The loop above would also pass if lines were missing; the counts catch that.
    EXPECT_EQ(kLines, countA);
    EXPECT_EQ(kLines, countB);
    EXPECT_EQ("", console.output());
    EXPECT_FALSE(theConsole().joined());
}

TEST(Console, EachHelperWritesItsChannelExactly) {
    ConsoleCapture console;
    outputLine("out");
    errorLine("err");
    outputText("no newline");
    errorText("two\nlines\n");
    // Adds just a newline, which ends the open "no newline" text before the block.
    outputLine("");
    { ConsoleGuard(ConsoleChannel::Output) << "block " << 42 << '\n'; }
    { ConsoleGuard empty(ConsoleChannel::Error); }
    // The guard for "block 42" is a temporary that lives to the end of its statement, so its text
    // is out by now. The empty guard leaves no trace on the error channel, not even a newline.
    EXPECT_EQ("out\nno newline\nblock 42\n", console.output());
    EXPECT_EQ("err\ntwo\nlines\n", console.error());
}

// A guard writes nothing until it ends, so a line written meanwhile (by a
// callee, say) comes first and is not cut into the block.
TEST(Console, GuardWritesItsBlockWholeWhenItEnds) {
    // Joined puts both channels into the one text that output() returns, so their order relative
    // to each other can be compared.
    ConsoleCapture console(ConsoleCapture::Joined);
    {
        ConsoleGuard block(ConsoleChannel::Output);
        block << "first half, ";
        errorLine("meanwhile");
        block << "second half\n";
    }
    EXPECT_EQ("meanwhile\nfirst half, second half\n", console.output());
}

TEST(Console, LinePrefixMarksEveryLineOfItsThreadOnly) {
    ConsoleCapture console;
    {
        ConsoleLinePrefix prefix("[7] ");
        EXPECT_EQ("[7] ", consoleLinePrefix());
        outputLine("one");
        // The prefix belongs to the start of a line, not to a call: "three " leaves its line open,
        // so "continued" follows without a second prefix.
        outputText("two\nthree ");
        outputText("continued\n");
        // The blank line in the middle gets its prefix too, and the unfinished "b" is written
        // without an added newline.
        errorText("a\n\nb");
        {
            // An inner prefix replaces the outer one instead of adding to it, and its end brings
            // "[7] " back.
            ConsoleLinePrefix inner("[8] ");
            outputLine("inner");
        }
        outputLine("outer again");
        // Started while the prefix is in force, yet its line comes out bare: a new thread does not
        // inherit the prefix.
        std::thread other([] { outputLine("other thread"); });
        other.join();
    }
    EXPECT_EQ("", consoleLinePrefix());
    outputLine("after");
    EXPECT_EQ("[7] one\n[7] two\n[7] three continued\n[8] inner\n[7] outer again\nother thread\nafter\n",
              console.output());
    EXPECT_EQ("[7] a\n[7] \n[7] b", console.error());
}

// Counts the writes that reach it, keeping the text.
class CountingBuffer : public std::stringbuf {
public:
    int writes = 0;

protected:
    // A stream buffer's sputn calls this once however long the text is, so the count tells one
    // joined write from several short ones.
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        ++writes;
        return std::stringbuf::xsputn(text, n);
    }
};

TEST(ConsoleHold, WritesWhatItHeldInOrderOneCallPerRunOfAChannel) {
    CountingBuffer buffer;
    std::ostream joined(&buffer);
    // One stream for both channels makes the order between output and error text visible in a
    // single buffer.
    theConsole().setStreams(&joined, &joined);
    std::string other;
    int otherWrites = 0;
    {
        ConsoleHold hold;
        outputLine("one");
        outputLine("two");
        errorLine("three");
        // Another thread is not held.
        std::thread([] { outputLine("elsewhere"); }).join();
        // Taken while the hold is active and after the other thread was joined, so it contains
        // that thread's line and none of the three held ones.
        other = buffer.str();
        otherWrites = buffer.writes;
        outputText("fo");
        outputText("ur\n");
        // The held size is the bytes of both channels together: 4 + 4 + 6 + 5 = 19.
        EXPECT_EQ(hold.size(), std::strlen("one\ntwo\nthree\nfour\n"));
        EXPECT_EQ(buffer.writes, otherWrites);
    }
    // The shared console must let go of the local streams before they are destroyed at the end of
    // the test.
    theConsole().setStreams(nullptr, nullptr);
    EXPECT_EQ(other, "elsewhere\n");
    EXPECT_EQ(buffer.str(), "elsewhere\none\ntwo\nthree\nfour\n");
    // Three runs: "one" and "two" on output, "three" on error, then "four", whose two pieces are
    // joined into one write.
    EXPECT_EQ(buffer.writes, otherWrites + 3);
}

TEST(ConsoleHold, RecordedTextIsWrittenAgainWithTheWritersPrefix) {
    ConsoleCapture console(ConsoleCapture::Joined);
    ConsoleTranscript transcript;
    {
        // While the recorder lives, this thread's text goes into the transcript and not to the
        // console; its end does not print it either.
        ConsoleRecorder recorder(transcript);
        errorLine("kept warning");
        outputLine("kept line");
    }
    EXPECT_EQ(console.output(), "");
    {
        ConsoleLinePrefix prefix("A1: ");
        ConsoleHold hold;
        outputLine("before");
        // Recorded without a prefix, the text takes the one in force now, and it queues behind
        // "before" in the hold.
        transcript.write();
        hold.release();
        EXPECT_EQ(console.output(), "A1: before\nA1: kept warning\nA1: kept line\n");
        // Writing does not use the transcript up, so the same two lines appear a second time.
        transcript.write();
    }
    EXPECT_EQ(console.output(), "A1: before\nA1: kept warning\nA1: kept line\nA1: kept warning\nA1: kept line\n");
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A scratch directory in the build tree, removed with the object.
struct ScratchDirectory {
    ScratchDirectory() {
        std::string pattern = std::string(TASKFIND_BINARY_DIR) + "/scratch-console-XXXXXX";
        // mkdtemp replaces the X characters in place and so needs a writable buffer. If it fails,
        // path stays empty and the destructor removes nothing.
        if (mkdtemp(&pattern[0]) != nullptr) path = pattern;
    }
    ~ScratchDirectory() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
};

// Both channels land in the file, in order, each text whole; after a
// rotation (rename) the reopen sends later texts to a new file at the path,
// and a reopen that fails leaves the old file in use.
TEST(ConsoleLogFile, AppendsBothChannelsAndReopensAfterRotation) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string log = scratch.path + "/server.log";
    { std::ofstream(log) << "kept from before\n"; }
    Console console;
    std::string problem;
    ASSERT_TRUE(console.openLogFile(log, problem)) << problem;
    EXPECT_TRUE(console.joined());
    console.writeLine(ConsoleChannel::Output, "first");
    console.write(ConsoleChannel::Error, "error block\nof two lines\n");

    // A rename does not disturb an open file, so the console goes on writing to what is now
    // server.log.1 until it reopens.
    ASSERT_EQ(0, std::rename(log.c_str(), (log + ".1").c_str()));
    console.writeLine(ConsoleChannel::Output, "still the old file");
    ASSERT_TRUE(console.reopenLogFile(problem)) << problem;
    console.writeLine(ConsoleChannel::Error, "in the new file");

    EXPECT_EQ("kept from before\nfirst\nerror block\nof two lines\nstill the old file\n", fileText(log + ".1"));
    EXPECT_EQ("in the new file\n", fileText(log));
    struct stat status{};
    ASSERT_EQ(0, stat(log.c_str(), &status));
    // The mask 0007 picks the read, write and execute bits of others, here on the file that the
    // reopen created.
    EXPECT_EQ(0u, status.st_mode & 0007) << "the log may hold patient data: no access for others";

    // The directory goes: the reopen fails and names the path; the open
    // file stays in use.
    ASSERT_EQ(0, std::rename(log.c_str(), (log + ".2").c_str()));
    // With its parent directory moved, the log path can be neither opened nor created.
    ASSERT_EQ(0, std::rename(scratch.path.c_str(), (scratch.path + "-moved").c_str()));
    // Keeps the destructor pointed at the directory under its new name; otherwise it would stay
    // behind in the build tree.
    scratch.path += "-moved";
    EXPECT_FALSE(console.reopenLogFile(problem));
    EXPECT_NE(std::string::npos, problem.find(log)) << problem;
    console.writeLine(ConsoleChannel::Output, "after the failed reopen");
    EXPECT_EQ("in the new file\nafter the failed reopen\n", fileText(scratch.path + "/server.log.2"));

    Console other;
    EXPECT_FALSE(other.openLogFile(scratch.path + "/no/such/dir/x.log", problem));
    EXPECT_FALSE(other.joined());
    EXPECT_TRUE(other.reopenLogFile(problem)) << "without a log file there is nothing to reopen";
}

// The first error text asks the gate; a refused block is dropped whole to
// the gate's end (both channels), what came before stays, and a thread
// without a gate is not touched.
TEST(ConsoleErrorGate, DropsTheBlockFromTheFirstErrorLineWholeOrWritesItWhole) {
    ConsoleCapture console(ConsoleCapture::Joined);
    int asked = 0;
    {
        ConsoleErrorGate gate([&] {
            ++asked;
            return false;
        });
        outputLine("before the error");
        EXPECT_EQ(0, asked) << "output text takes no decision";
        // The gate is asked here and refuses. The answer holds for the rest of its scope, so later
        // text is dropped without asking again.
        errorLine("error 1");
        { ConsoleGuard(ConsoleChannel::Error) << "error 2\n" << "error 3\n"; }
        outputLine("after the error");
        EXPECT_TRUE(gate.dropping());
        std::thread([] { errorLine("another thread"); }).join();
        {
            // This gate would admit the text, but the outer one has already refused: the line is
            // dropped and the inner question is not asked, so the count stays at 1.
            ConsoleErrorGate inner([&] {
                ++asked;
                return true;
            });
            errorLine("inside an inner gate");
        }
    }
    EXPECT_EQ(1, asked);
    errorLine("after the gate");
    {
        ConsoleErrorGate gate([&] {
            ++asked;
            return true;
        });
        errorLine("admitted 1");
        // A recording thread's text meets the gate when it goes out.
        ConsoleHold hold;
        // The hold was made after the gate and therefore ends first, so its text goes out while
        // the gate still stands. The gate admitted "admitted 1" already and is not asked again.
        errorLine("admitted 2");
    }
    EXPECT_EQ(2, asked);
    EXPECT_EQ("before the error\nanother thread\nafter the gate\nadmitted 1\nadmitted 2\n", console.output());
}

TEST(BoundedTextCopy, CopiesAtMostSizeMinusOneAndReturnsTheWholeLength) {
    // The size counts the terminator: the 8 characters of "STORESCU" fit in 9, lose the last one
    // in 8, and leave an empty string in 1.
    const struct {
        const char* source;
        size_t size;
        const char* copied;
    } cases[] = {{"STORESCU", 9, "STORESCU"}, {"STORESCU", 8, "STORESC"}, {"STORESCU", 1, ""},
                 {"", 4, ""},                 {"AE", 100, "AE"}};
    for (const auto& c : cases) {
        char target[16];
        std::memset(target, 'x', sizeof target);
        // The result is the source's length even when the copy was cut, so a result not below the
        // size means truncation, as with 8 for size 8.
        EXPECT_EQ(std::strlen(c.source), boundedTextCopy(target, c.source, c.size)) << c.source << "/" << c.size;
        EXPECT_STREQ(c.copied, target) << c.source << "/" << c.size;
    }
    char untouched[2] = {'x', 'y'};
    // With size 0 there is no room even for a terminator, so nothing is written, but the length
    // still comes back.
    EXPECT_EQ(3u, boundedTextCopy(untouched, "abc", 0));
    EXPECT_EQ('x', untouched[0]);
}

TEST(Switches, GuardedSwitchAndDebugFlags) {
    GuardedSwitch flag{0};
    EXPECT_FALSE(flag.get());
    flag.set(true);
    EXPECT_TRUE(flag.get());
    flag.set(false);
    EXPECT_FALSE(flag.get());

    // These are the process-wide defaults, so a test that changes one must restore it or this
    // fails when run after it.
    EXPECT_TRUE(inputAutoCorrection.get());
    EXPECT_TRUE(unVrGeneration.get());
    EXPECT_TRUE(utVrGeneration.get());
    EXPECT_FALSE(hostLookupDisabled.get());

    // One call sets three flags together; dimseDebug has its own setter and must not follow.
    DUL_SetDebug(true);
    EXPECT_TRUE(dulDebugTransport && dulDebugAssociatePdu && dulDebugPduConstruction);
    EXPECT_FALSE(dimseDebug);
    setDimseDebug(true);
    EXPECT_TRUE(dimseDebug);
    DUL_SetDebug(false);
    setDimseDebug(false);
    EXPECT_FALSE(dulDebugTransport || dulDebugAssociatePdu || dulDebugPduConstruction || dimseDebug);
}

}  // namespace
