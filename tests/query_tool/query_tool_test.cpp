// taskfind-query's pieces that need no peer: the help text, the identifier
// it builds, the final status lines and the load mode's percentiles. The
// network behaviour is covered end to end (tests/e2e/query.test.js).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

#include "data/dictionary/tag_keys.h"
#include "foundation/console_application.h"
#include "query_tool/query_identifier.h"
#include "query_tool/query_load.h"
#include "query_tool/query_output.h"
#include "query_tool/query_settings.h"

namespace {

// Tests the parts of taskfind-query that run without a connection, by giving them input built in
// the test and comparing the text or number that comes back. Built identifiers are turned into
// text by squeezedDump, which drops a space when the last character kept is already one, so column
// padding in the dump cannot break a comparison. Searching that text shows that an element is
// there, and childCount shows that nothing else came along at the top level. Query files come from
// temporaryFile, and the test that asks for one removes it.
std::string squeezedDump(DcmDataset& dataset) {
    std::ostringstream out;
    dataset.print(out, true, 0, nullptr, nullptr);
    std::string text;
    for (char c : out.str())
        if (c != ' ' || text.empty() || text.back() != ' ') text += c;
    return text;
}

// mkstemp writes the chosen name over the six X, so the name has to be a writable array. The
// stream is a temporary that closes at the end of its statement, so the content is on file before
// the path is returned.
std::string temporaryFile(const std::string& content) {
    char name[] = "/tmp/taskfind-query-test-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    std::ofstream(name, std::ios::binary) << content;
    return name;
}

TEST(QueryTool, HelpTextIsTheGoldenOne) {
    ConsoleApplication app(kQueryProgramName, kQueryProgramDescription, "");
    CommandLine cmd;
    defineQueryCommandLine(cmd);
    const char* argv[] = {"taskfind-query", "host", "104"};
    ASSERT_TRUE(app.parseCommandLine(cmd, 3, argv, 0, 1));
    // A fixture that cannot be opened reads as empty text, so the comparison fails instead of
    // passing unnoticed.
    std::ifstream golden(std::string(TASKFIND_FIXTURES) + "/help.txt", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
    EXPECT_EQ(app.usageText(), expected);
}

TEST(QueryTool, DefaultQueryAsksForTheWorklistBasics) {
    std::unique_ptr<DcmDataset> identifier;
    ASSERT_TRUE(buildIdentifier("", {}, identifier).good());
    const std::string text = squeezedDump(*identifier);
    for (const char* line : {"(0010,0010) PN (no value available)", "(0008,0050) SH (no value available)",
                             "(0040,1001) SH (no value available)", "(0020,000d) UI (no value available)",
                             "(0040,0100) SQ (Sequence with explicit Length #=1)",
                             "(0008,0060) CS (no value available)", "(0040,0009) SH (no value available)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(identifier->childCount(), 9u);  // eight attributes and the step sequence
}

TEST(QueryTool, KeysGoOnTopOfAQueryFile) {
    const std::string file = temporaryFile(R"({"PatientName": "DOE*", "ScheduledProcedureStepSequence": [{"Modality": "CT"}]})");
    std::unique_ptr<DcmDataset> identifier;
    Condition cond = buildIdentifier(file, {"Modality=MR", "PatientID"}, identifier);
    ASSERT_TRUE(cond.good()) << cond.text();
    const std::string text = squeezedDump(*identifier);
    EXPECT_NE(text.find("(0010,0010) PN [DOE*]"), std::string::npos) << text;
    // Modality=MR has to replace the CT inside the step item. Had it landed at the top level, this
    // search would still succeed, but the count below would be 4 instead of 3: name, step sequence
    // and patient ID.
    EXPECT_NE(text.find("(0008,0060) CS [MR]"), std::string::npos) << text;
    EXPECT_NE(text.find("(0010,0020) LO (no value available)"), std::string::npos) << text;
    EXPECT_EQ(identifier->childCount(), 3u);  // the file's keys replace the default query
    std::remove(file.c_str());
}

TEST(QueryTool, BadKeysAndFilesNameTheProblem) {
    // Columns count from 1: the brace is 1, the quoted name 2 to 14, the colon 15 and the space
    // 16, so the missing value is noticed at the closing brace, column 17.
    const std::string broken = temporaryFile("{\"PatientName\": }");
    const std::string garbage = temporaryFile("not a dataset at all");
    const struct {
        std::string file;
        std::vector<std::string> keys;
        std::string message;
    } cases[] = {
        {"", {"PatientName=A", "Nope=1"}, "unknown keyword 'Nope'"},
        {broken, {}, "query file " + broken + ": invalid JSON at line 1, column 17"},
        {garbage, {}, "query file " + garbage + " is neither DICOM nor DICOM JSON"},
        {"/nonexistent/q.json", {}, "cannot open query file /nonexistent/q.json"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<DcmDataset> identifier;
        Condition cond = buildIdentifier(c.file, c.keys, identifier);
        EXPECT_TRUE(cond.bad()) << c.message;
        EXPECT_NE(std::string(cond.text()).find(c.message), std::string::npos)
            << "expected: " << c.message << "\ngot: " << cond.text();
    }
    std::remove(broken.c_str());
    std::remove(garbage.c_str());
}

TEST(QueryTool, FinalStatusNamesTheStatusCommentAndOffendingElements) {
    FindSummary summary;
    summary.finalStatus = 0xa900;
    summary.errorComment = "Invalid Character Repertoir for CS";
    summary.offendingElements = {DCM_Modality, DCM_PatientsName};
    EXPECT_EQ(finalStatusText(summary),
              "Final status: 0xa900 Failed: IdentifierDoesNotMatchSOPClass, 0 responses\n"
              "Error comment: Invalid Character Repertoir for CS\n"
              "Offending elements: (0008,0060) (0010,0010)\n");
    EXPECT_EQ(finalStatusResult(summary).exitCode, kExitStatus);
    // A fresh summary has no comment and no elements, so both lines disappear, and one response is
    // written in the singular.
    summary = FindSummary();
    summary.pendingResponses = 1;
    EXPECT_EQ(finalStatusText(summary), "Final status: 0x0000 Success, 1 response\n");
    EXPECT_TRUE(finalStatusResult(summary).ok());
}

// The rank is the fraction times the count, rounded up: for three values at 0.50 that is 1.5, so
// the second value, 2, is taken. Nothing is interpolated, which for 1 to 100 would give 50.5. An
// empty list gives 0.
TEST(QueryTool, PercentilesAreNearestRank) {
    std::vector<double> values;
    for (int n = 1; n <= 100; ++n) values.push_back(n);
    EXPECT_EQ(percentile(values, 0.50), 50);
    EXPECT_EQ(percentile(values, 0.90), 90);
    EXPECT_EQ(percentile(values, 0.99), 99);
    EXPECT_EQ(percentile({7}, 0.99), 7);
    EXPECT_EQ(percentile({1, 2, 3}, 0.50), 2);
    EXPECT_EQ(percentile({}, 0.5), 0);
}

}  // namespace
