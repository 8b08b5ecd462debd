// What the worklist tool does to an entry before it writes it: completion,
// the check that keeps out whatever the server would refuse, the file name
// and the encoded file.
#include "worklist/worklist_entry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/file/file_format.h"
#include "worklist/worklist_file_check.h"
#include "worklist/worklist_test_support.h"

namespace {

using wltest::addStepItem;
using wltest::addText;
using wltest::text;

// A complete entry as a RIS would send it.
void fillEntry(DcmDataset& dataset) {
    addText(dataset, DCM_PatientsName, "DOE^JOHN");
    addText(dataset, DCM_PatientID, "P1");
    addText(dataset, DCM_AccessionNumber, "A1");
    DcmItem& step = addStepItem(dataset);
    addText(step, DCM_Modality, "MR");
    addText(step, DCM_ScheduledProcedureStepStartDate, "20300101");
}

TEST(EntryCompletion, AddsWhatModalitiesNeedAndWarnsOfEmpties) {
    DcmFileFormat file;
    DcmDataset& dataset = *file.dataset();
    addText(dataset, DCM_PatientsName, "M\xC3\xBCLLER^J");
    addStepItem(dataset);
    const EntryCompletion completion = completeEntry(dataset);
    EXPECT_FALSE(completion.generatedStudyUid.empty());
    EXPECT_EQ(text(dataset, DCM_StudyInstanceUID), completion.generatedStudyUid);
    EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
    ASSERT_EQ(completion.warnings.size(), 3u);
    EXPECT_NE(completion.warnings[0].find("PatientID"), std::string::npos) << completion.warnings[0];
    EXPECT_NE(completion.warnings[1].find("AccessionNumber"), std::string::npos) << completion.warnings[1];
    EXPECT_NE(completion.warnings[2].find("ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate"),
              std::string::npos)
        << completion.warnings[2];
    std::string problem;
    EXPECT_TRUE(checkEntry(dataset, problem)) << problem;
}

TEST(EntryCompletion, KeepsWhatTheEntryGives) {
    DcmDataset dataset;
    fillEntry(dataset);
    addText(dataset, DCM_StudyInstanceUID, "1.2.3");
    addText(dataset, DCM_SpecificCharacterSet, "ISO_IR 100");
    addText(dataset, DCM_ReferringPhysiciansName, "M\xFCLLER");
    const EntryCompletion completion = completeEntry(dataset);
    EXPECT_EQ(completion.generatedStudyUid, "");
    EXPECT_EQ(text(dataset, DCM_StudyInstanceUID), "1.2.3");
    EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), "ISO_IR 100");
    EXPECT_TRUE(completion.warnings.empty());
    std::string problem;
    EXPECT_TRUE(checkEntry(dataset, problem)) << "Latin-1 bytes are fine in a Latin-1 entry: " << problem;
}

TEST(EntryCheck, RefusesWhatTheServerWouldRefuseAndNamesTheAttribute) {
    const struct {
        const char* name;
        void (*change)(DcmDataset&);
        const char* problem;
    } cases[] = {
        {"a step key at the top", [](DcmDataset& d) { addText(d, DCM_Modality, "CT"); },
         "Modality (0008,0060) belongs in the ScheduledProcedureStepSequence item, not at the top level"},
        {"a top key in the step",
         [](DcmDataset& d) { addText(*wltest::stepSequence(d).itemAt(0), DCM_PatientID, "X"); },
         "PatientID (0010,0020) belongs at the top level"},
        {"an unsupported key", [](DcmDataset& d) { addText(d, DCM_StudyDate, "20300101"); },
         "StudyDate (0008,0020) is not supported"},
        {"an unsupported key in a later step",
         [](DcmDataset& d) { addText(addStepItem(d), DCM_StudyDate, "20300101"); },
         "ScheduledProcedureStepSequence[1].StudyDate (0008,0020) is not supported in a scheduled step item"},
        {"no step item",
         [](DcmDataset& d) { delete wltest::stepSequence(d).remove(uint32_t(0)); },
         "ScheduledProcedureStepSequence (0040,0100) has no item"},
        {"a bad date in the step",
         [](DcmDataset& d) { addText(*wltest::stepSequence(d).itemAt(0), DCM_ScheduledProcedureStepStartDate, "20301301"); },
         "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate (0040,0002): value \"20301301\" is no date"},
        {"two values in a single-valued key", [](DcmDataset& d) { addText(d, DCM_PatientID, "A\\B"); },
         "PatientID (0010,0020): value holds a backslash, but takes a single value"},
        {"invalid UTF-8 under ISO_IR 192",
         [](DcmDataset& d) {
             addText(d, DCM_SpecificCharacterSet, "ISO_IR 192");
             addText(d, DCM_PatientsName, "\xFF");
         },
         "PatientName (0010,0010): value is not valid UTF-8"},
        {"a VR other than the dictionary's",
         [](DcmDataset& d) {
             DcmElement* element = nullptr;
             EXPECT_TRUE(newElementForTag(element, DcmTag(DCM_PatientID, EVR_SH), 0).good());
             EXPECT_TRUE(d.insert(element, true).good());
         },
         "PatientID (0010,0020) has VR SH, but LO is its VR"},
    };
    for (const auto& c : cases) {
        DcmDataset dataset;
        fillEntry(dataset);
        c.change(dataset);
        std::string problem;
        EXPECT_FALSE(checkEntry(dataset, problem)) << c.name;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    }
    DcmDataset none;
    addText(none, DCM_PatientID, "1");
    std::string problem;
    EXPECT_FALSE(checkEntry(none, problem));
    EXPECT_EQ(problem, "ScheduledProcedureStepSequence (0040,0100) is missing");
}

TEST(EntryName, AccessionNumbersBecomeSafeFileNames) {
    const struct {
        const char* accession;
        const char* name;
    } cases[] = {
        {"A10001", "A10001"},
        {"  A 1  ", "A_1"},
        {"../../etc/passwd", "_._.._etc_passwd"},
        {".hidden", "_hidden"},
        {"a\x01\x7f" "b", "a__b"},
        {"M\xC3\xBC", "M__"},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(safeFileNamePart(c.accession), c.name) << c.accession;
    EXPECT_EQ(safeFileNamePart(std::string(300, 'x')).size(), 64u);

    DcmDataset dataset;
    EXPECT_EQ(entryFileName(dataset, "1.2.3"), "1.2.3.wl");
    addText(dataset, DCM_AccessionNumber, "A/1");
    EXPECT_EQ(entryFileName(dataset, "1.2.3"), "A_1.wl");
}

TEST(EntryFile, EncodesAFileTheScanAcceptsAndPydicomReads) {
    DcmFileFormat file;
    fillEntry(*file.dataset());
    (void)completeEntry(*file.dataset());
    std::vector<uint8_t> bytes;
    std::string problem;
    ASSERT_TRUE(encodeEntry(file, bytes, problem)) << problem;
    ASSERT_GT(bytes.size(), 132u);
    EXPECT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 132), "DICM");

    char path[] = "/tmp/taskfind-entry-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);

    DcmFileFormat read;
    ASSERT_TRUE(read.loadFile(path).good());
    DcmElement* offending = nullptr;
    EXPECT_EQ(checkWorklistFileStructure(*read.dataset(), offending), WorklistFileFault::None);
    EXPECT_EQ(text(*read.dataset(), DCM_PatientsName), "DOE^JOHN");

    const std::string command = std::string("/usr/bin/python3 ") + TASKFIND_SOURCE_DIR +
                                "/tools/check_written_file.py " + path +
                                " TransferSyntaxUID=1.2.840.10008.1.2.1 MediaStorageSOPClassUID=1.2.840.10008.5.1.4.31"
                                " PatientName=DOE^JOHN"
                                " ScheduledProcedureStepSequence[0].Modality=MR 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    std::remove(path);
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127))
        GTEST_SKIP() << "pydicom is not installed for /usr/bin/python3 (python3-pydicom)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace
