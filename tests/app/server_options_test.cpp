// The options' effect on serverSettings and the process-wide switches, read
// in-process through the same definitions and evaluation the program uses.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "app/server_settings.h"
#include "foundation/command_line.h"
#include "foundation/console_application.h"
#include "foundation/switches.h"

namespace {

// Runs argument lists through the program's own parser and checks what they leave behind in the
// global serverSettings and the process-wide switches. The helper evaluate() writes that state and
// the tests then read it directly, so nothing passes through the fixture itself. Because the state
// outlives a test, TearDown() puts the defaults back, and tests that evaluate twice from a fresh
// start call it themselves in between. The caller list tests also write a temporary file first,
// since the options name it by path.
class ServerOptions : public ::testing::Test {
protected:
    // The settings go back in one assignment, but the switches live outside that object and must
    // be reset one by one. A switch left out here would carry over into the next test.
    void TearDown() override {
        serverSettings = ServerSettings{};
        hostLookupDisabled.set(false);
        unVrGeneration.set(true);
        utVrGeneration.set(true);
        DUL_SetDebug(false);
        setDimseDebug(false);
    }

    // Parses and evaluates; the arguments must be valid (errors end the
    // process).
    void evaluate(std::vector<std::string> arguments) {
        // The parser gets a full argument vector, whose first entry is the program name; tests
        // pass just what follows it.
        arguments.insert(arguments.begin(), "taskfind");
        std::vector<const char*> argv;
        // The pointers refer into the strings of `arguments`, so that vector must not change after
        // this loop. This is why the program name is inserted before it.
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        ConsoleApplication app(kProgramName, kProgramDescription, kProgramRevision);
        CommandLine cmd;
        defineServerCommandLine(cmd);
        // A failed ASSERT leaves this helper but not the test that called it, which then goes on
        // to check settings that were not evaluated.
        ASSERT_TRUE(app.parseCommandLine(cmd, static_cast<int>(argv.size()), argv.data(), 0, 1));
        evaluateServerOptions(app, cmd);
    }
};

TEST_F(ServerOptions, DefaultsWithOnlyThePort) {
    evaluate({"104"});
    const ServerSettings& s = serverSettings;
    EXPECT_EQ(104u, s.port);
    EXPECT_EQ("/home/www/wlist", s.databasePath);
    EXPECT_EQ(16384u, s.maxReceivePdu);
    EXPECT_EQ(-1, s.networkTransferSyntax);
    EXPECT_EQ(3, s.groupLengthMode);
    EXPECT_EQ(0, s.sequenceLengthEncoding);
    EXPECT_FALSE(s.refuseAssociations);
    EXPECT_FALSE(s.rejectWithoutImplementationUid);
    EXPECT_TRUE(s.failOnInvalidQuery);
    EXPECT_EQ(0u, s.sleepAfterFind);
    EXPECT_EQ(0u, s.sleepDuringFind);
    EXPECT_FALSE(s.verboseMode);
    EXPECT_FALSE(s.debugMode);
    EXPECT_FALSE(hostLookupDisabled.get());
    EXPECT_TRUE(unVrGeneration.get());
    EXPECT_FALSE(dulDebugTransport);
}

// The port is the positional argument after the options. A single -d sets debugMode and also turns
// on the DUL and DIMSE debug switches.
TEST_F(ServerOptions, FlagsAndValuesReachTheSettings) {
    evaluate({"-v", "-d", "-db", "/data/wl", "--refuse", "--reject", "--no-fail", "--sleep-after", "3",
              "--sleep-during", "4", "-pdu", "131072", "-dhl", "65535"});
    const ServerSettings& s = serverSettings;
    EXPECT_EQ(65535u, s.port);
    EXPECT_TRUE(s.verboseMode);
    EXPECT_TRUE(s.debugMode);
    EXPECT_TRUE(dulDebugTransport && dulDebugAssociatePdu && dulDebugPduConstruction && dimseDebug);
    EXPECT_EQ("/data/wl", s.databasePath);
    EXPECT_TRUE(s.refuseAssociations);
    EXPECT_TRUE(s.rejectWithoutImplementationUid);
    EXPECT_FALSE(s.failOnInvalidQuery);
    EXPECT_EQ(3u, s.sleepAfterFind);
    EXPECT_EQ(4u, s.sleepDuringFind);
    EXPECT_EQ(131072u, s.maxReceivePdu);
    EXPECT_TRUE(hostLookupDisabled.get());
}

// The port stands between the two occurrences, so the repeated option is recognised on both sides
// of a positional argument.
TEST_F(ServerOptions, RepeatedOptionTakesItsLastValue) {
    evaluate({"--max-pdu", "8192", "1", "-pdu", "4096"});
    EXPECT_EQ(4096u, serverSettings.maxReceivePdu);
    EXPECT_EQ(1u, serverSettings.port);
}

TEST_F(ServerOptions, LastOfExclusiveOptionsWins) {
    struct Case {
        std::vector<std::string> arguments;
        int transferSyntax, groupLength, lengthEncoding;
        bool newVr;
    };
    // Order decides within a block: +xb followed by +x= ends at -1, the value without any syntax
    // option, while +x= followed by +xb ends at 3.
    const Case cases[] = {
        {{"--implicit", "--prefer-little"}, 2, 3, 0, true},
        {{"--prefer-little", "--implicit"}, 0, 3, 0, true},
        {{"+xb", "+xe", "+x="}, -1, 3, 0, true},
        {{"+x=", "+xb"}, 3, 3, 0, true},
        {{"-g", "+g"}, -1, 2, 0, true},
        {{"+g", "-g"}, -1, 1, 0, true},
        {{"-g", "+g="}, -1, 3, 0, true},
        {{"-e"}, -1, 3, 1, true},
        {{"-e", "+e"}, -1, 3, 0, true},
        {{"-u"}, -1, 3, 0, false},
        {{"-u", "+u"}, -1, 3, 0, true},
        {{"+u", "-u"}, -1, 3, 0, false},
        // Blocks are independent of each other.
        {{"-u", "+xi", "-e", "+g"}, 0, 2, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("104");
        evaluate(arguments);
        std::string label;
        for (const std::string& a : c.arguments) label += a + " ";
        EXPECT_EQ(c.transferSyntax, serverSettings.networkTransferSyntax) << label;
        EXPECT_EQ(c.groupLength, serverSettings.groupLengthMode) << label;
        EXPECT_EQ(c.lengthEncoding, serverSettings.sequenceLengthEncoding) << label;
        EXPECT_EQ(c.newVr, unVrGeneration.get()) << label;
        EXPECT_EQ(c.newVr, utVrGeneration.get()) << label;
        // Without this reset, a row that names no option of a block could pass or fail on what the
        // row before it had set.
        TearDown();
    }
}

TEST_F(ServerOptions, ModalityOptionsReachTheSettings) {
    evaluate({"104"});
    EXPECT_FALSE(serverSettings.stationFromCaller);
    EXPECT_FALSE(serverSettings.restrictCallers);
    EXPECT_EQ(0u, serverSettings.maxAnswers);
    EXPECT_FALSE(serverSettings.quiet);
    EXPECT_TRUE(isCallerAllowed(serverSettings, "ANYONE"));
    TearDown();

    char list[] = "/tmp/taskfind-callers-XXXXXX";
    // mkstemp creates the file and writes its real name into `list`. Just the name is needed, so
    // the descriptor is closed and the file is written through a stream.
    const int descriptor = mkstemp(list);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    // The lines cover a comment, outer blanks, an empty line, a trailing comment, a tab and a CR
    // LF ending. The titles left are CT1, MR1 and "US 1", whose inner space counts.
    std::ofstream(list) << "# the CT room\n  CT1  \n\nMR1 # and the MR\n\tUS 1\r\n";
    // Unlike the options where the last one wins, both --allow-caller titles and those of the file
    // add up, whichever comes first.
    evaluate({"--station-from-caller", "--allow-caller", "CR1", "--allow-callers", list, "--allow-caller", "DX1",
              "--max-answers", "200", "--quiet", "104"});
    std::remove(list);
    const ServerSettings& s = serverSettings;
    EXPECT_TRUE(s.stationFromCaller);
    EXPECT_TRUE(s.restrictCallers);
    EXPECT_EQ(200u, s.maxAnswers);
    EXPECT_TRUE(s.quiet);
    struct Case {
        const char* title;
        bool allowed;
    } cases[] = {{"CT1", true}, {"MR1", true}, {"US 1", true}, {"CR1", true}, {"DX1", true}, {" CT1", true},
                 {"ct1", false}, {"CT", false}, {"MR1 # and the MR", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(c.allowed, isCallerAllowed(s, c.title)) << c.title;
}

// A SIGHUP re-reads the files: a changed file takes effect with the
// --allow-caller titles kept; a file gone bad keeps the list as it was and
// names the file and the reason.
TEST_F(ServerOptions, ARereadReplacesTheAllowListWholeOrKeepsIt) {
    char list[] = "/tmp/taskfind-callers-XXXXXX";
    const int descriptor = mkstemp(list);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    std::ofstream(list) << "CT1\n";
    evaluate({"--allow-caller", "CR1", "--allow-callers", list, "104"});
    EXPECT_TRUE(isCallerAllowed(serverSettings, "CT1"));

    // Opening the stream again truncates the file, so CT1 is gone from it. The temporary stream
    // closes at the end of the statement, before the reread.
    std::ofstream(list) << "MR1\n";
    std::string problem;
    EXPECT_TRUE(rereadCallerLists(serverSettings, problem)) << problem;
    EXPECT_FALSE(isCallerAllowed(serverSettings, "CT1"));
    EXPECT_TRUE(isCallerAllowed(serverSettings, "MR1"));
    EXPECT_TRUE(isCallerAllowed(serverSettings, "CR1"));

    // The first line is valid and the second is not. US1 must still stay out, as the last check
    // shows: a list is taken over whole or not at all.
    std::ofstream(list) << "US1\nnot\\atitle\n";
    EXPECT_FALSE(rereadCallerLists(serverSettings, problem));
    EXPECT_EQ(std::string(list) + ": line 2: not an AE title: not\\atitle", problem);
    std::remove(list);
    // Now the file is missing altogether. The check asks for the file name at the start of the
    // problem text and leaves the reason after it open.
    EXPECT_FALSE(rereadCallerLists(serverSettings, problem));
    EXPECT_EQ(0u, problem.find(std::string(list) + ": ")) << problem;
    EXPECT_TRUE(isCallerAllowed(serverSettings, "MR1"));
    EXPECT_TRUE(isCallerAllowed(serverSettings, "CR1"));
    EXPECT_FALSE(isCallerAllowed(serverSettings, "US1"));
}

// A file without titles still sets restrictCallers, so an empty list refuses callers instead of
// lifting the restriction.
TEST_F(ServerOptions, AnEmptyCallerListAllowsNobody) {
    char list[] = "/tmp/taskfind-callers-XXXXXX";
    const int descriptor = mkstemp(list);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    std::ofstream(list) << "# nobody yet\n";
    evaluate({"--allow-callers", list, "104"});
    std::remove(list);
    EXPECT_TRUE(serverSettings.restrictCallers);
    EXPECT_FALSE(isCallerAllowed(serverSettings, "CT1"));
}

}  // namespace
