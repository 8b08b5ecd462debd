#include "foundation/console.h"

#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/switches.h"

namespace {

class ConsoleStreams : public ::testing::Test {
protected:
    void SetUp() override { theConsole().setStreams(&output, &error); }
    void TearDown() override { theConsole().setStreams(nullptr, nullptr); }
    std::ostringstream output;
    std::ostringstream error;
};

// Each line is written in many pieces; under lockError no other thread's
// piece can land inside it.
TEST_F(ConsoleStreams, LinesFromTwoThreadsNeverInterleave) {
    constexpr int kLines = 500;
    constexpr int kPieces = 20;
    auto writer = [](char letter) {
        for (int line = 0; line < kLines; ++line) {
            std::ostream& stream = theConsole().lockError();
            for (int piece = 0; piece < kPieces; ++piece) stream << letter << piece % 10;
            stream << '\n' << std::flush;
            theConsole().unlockError();
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    std::string expectedA, expectedB;
    for (int piece = 0; piece < kPieces; ++piece) {
        expectedA += 'a' + std::to_string(piece % 10);
        expectedB += 'b' + std::to_string(piece % 10);
    }
    std::istringstream lines(error.str());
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
    EXPECT_EQ("", output.str());
    EXPECT_FALSE(theConsole().joined());
}

TEST_F(ConsoleStreams, OutputAndErrorGoWhereTheyWereSent) {
    theConsole().lockOutput() << "out\n";
    theConsole().unlockOutput();
    theConsole().lockError() << "err\n";
    theConsole().unlockError();
    EXPECT_EQ("out\n", output.str());
    EXPECT_EQ("err\n", error.str());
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
        std::memset(target, 'x', sizeof target);
        EXPECT_EQ(std::strlen(c.source), boundedTextCopy(target, c.source, c.size)) << c.source << "/" << c.size;
        EXPECT_STREQ(c.copied, target) << c.source << "/" << c.size;
    }
    char untouched[2] = {'x', 'y'};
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

    EXPECT_TRUE(inputAutoCorrection.get());
    EXPECT_TRUE(unVrGeneration.get());
    EXPECT_TRUE(utVrGeneration.get());
    EXPECT_FALSE(hostLookupDisabled.get());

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
