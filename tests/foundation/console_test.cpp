/*
 * Checks how text reaches the two console channels when it comes from several threads, in pieces,
 * under a line prefix, or held back and recorded. The console tests put a capture or a stream of
 * their own in place, write through helpers and guards, and compare the exact text. Two further
 * tests cover a bounded string copy and process-wide switches. Streams set by hand and debug flags
 * outlive a test, so they are reset before it ends.
 */
#include "foundation/console.h"

#include <cstring>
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
            // One guard per line, made inside the loop: its block is written when the guard dies
            // at the end of each pass.
            ConsoleGuard guard(ConsoleChannel::Error);
            for (int piece = 0; piece < kPieces; ++piece) guard << letter << piece % 10;
            guard << '\n';
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    std::string expectedA, expectedB;
    // A whole line has 20 pieces, so for the first thread it is a0 to a9 twice over, 40
    // characters. Anything else counts as torn.
    for (int piece = 0; piece < kPieces; ++piece) {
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
    // An empty line is still a newline, and here it ends the unfinished "no newline" text before
    // it.
    outputLine("");
    { ConsoleGuard(ConsoleChannel::Output) << "block " << 42 << '\n'; }
    { ConsoleGuard empty(ConsoleChannel::Error); }
    EXPECT_EQ("out\nno newline\nblock 42\n", console.output());
    EXPECT_EQ("err\ntwo\nlines\n", console.error());
}

// A guard writes nothing until it ends, so a line written meanwhile (by a
// callee, say) comes first and is not cut into the block.
TEST(Console, GuardWritesItsBlockWholeWhenItEnds) {
    // Joined sends both channels to output(), which makes the order between them visible.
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
        // Leaves a line open. The next text continues it, so no second prefix may appear before
        // "continued".
        outputText("two\nthree ");
        outputText("continued\n");
        // Three lines: the empty middle one gets its prefix too, and so does the unfinished last
        // one.
        errorText("a\n\nb");
        {
            // An inner prefix replaces the outer one instead of adding to it, and the outer one is
            // back once the inner one ends.
            ConsoleLinePrefix inner("[8] ");
            outputLine("inner");
        }
        outputLine("outer again");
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
    // Bulk writes come through here; characters put singly with sputc do not and stay uncounted.
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        ++writes;
        return std::stringbuf::xsputn(text, n);
    }
};

TEST(ConsoleHold, WritesWhatItHeldInOrderOneCallPerRunOfAChannel) {
    CountingBuffer buffer;
    std::ostream joined(&buffer);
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
        other = buffer.str();
        otherWrites = buffer.writes;
        outputText("fo");
        outputText("ur\n");
        // 4 + 4 + 6 + 5 = 19 characters; the other thread's line is not part of the held text.
        EXPECT_EQ(hold.size(), std::strlen("one\ntwo\nthree\nfour\n"));
        EXPECT_EQ(buffer.writes, otherWrites);
    }
    // The stream and its buffer are locals, so the console must let go of them before they are
    // destroyed.
    theConsole().setStreams(nullptr, nullptr);
    EXPECT_EQ(other, "elsewhere\n");
    EXPECT_EQ(buffer.str(), "elsewhere\none\ntwo\nthree\nfour\n");
    // Three runs: one and two together for output, three for error, four for output. A change of
    // channel starts a new call even though both channels share one stream here.
    EXPECT_EQ(buffer.writes, otherWrites + 3);
}

TEST(ConsoleHold, RecordedTextIsWrittenAgainWithTheWritersPrefix) {
    ConsoleCapture console(ConsoleCapture::Joined);
    ConsoleTranscript transcript;
    {
        ConsoleRecorder recorder(transcript);
        errorLine("kept warning");
        outputLine("kept line");
    }
    EXPECT_EQ(console.output(), "");
    {
        ConsoleLinePrefix prefix("A1: ");
        ConsoleHold hold;
        outputLine("before");
        // Written inside the hold, so the text queues behind "before". It takes the prefix in
        // force now, although none was set while it was recorded.
        transcript.write();
        hold.release();
        EXPECT_EQ(console.output(), "A1: before\nA1: kept warning\nA1: kept line\n");
        // Writing does not use a transcript up. What release() has already written must not come
        // again when the hold ends.
        transcript.write();
    }
    EXPECT_EQ(console.output(), "A1: before\nA1: kept warning\nA1: kept line\nA1: kept warning\nA1: kept line\n");
}

TEST(BoundedTextCopy, CopiesAtMostSizeMinusOneAndReturnsTheWholeLength) {
    const struct {
        const char* source;
        size_t size;
        const char* copied;
    } cases[] = {{"STORESCU", 9, "STORESCU"}, {"STORESCU", 8, "STORESC"}, {"STORESCU", 1, ""},
                 {"", 4, ""},                 {"AE", 100, "AE"}};
    for (const auto& c : cases) {
        char target[16];
        // The x filling means that the end of the copied text can only come from a terminator the
        // call itself writes.
        std::memset(target, 'x', sizeof target);
        // The result is the source length, not the number copied: STORESCU with size 8 copies
        // seven characters and returns 8. A result that is not below the size therefore means the
        // text was cut.
        EXPECT_EQ(std::strlen(c.source), boundedTextCopy(target, c.source, c.size)) << c.source << "/" << c.size;
        EXPECT_STREQ(c.copied, target) << c.source << "/" << c.size;
    }
    char untouched[2] = {'x', 'y'};
    // Size 0 leaves no room even for a terminator, so the target must stay as it was.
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

    // These are start values of process-wide switches, so they hold only while no earlier test in
    // the same run has changed them.
    EXPECT_TRUE(inputAutoCorrection.get());
    EXPECT_TRUE(unVrGeneration.get());
    EXPECT_TRUE(utVrGeneration.get());
    EXPECT_FALSE(hostLookupDisabled.get());

    // Turns three flags on together and must leave dimseDebug alone.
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
