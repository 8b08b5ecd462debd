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
#include "foundation/condition_codes.h"
#include "worklist/worklist_directory_store.h"
#include "worklist/worklist_file_check.h"
#include "worklist/worklist_test_support.h"

namespace {

using wltest::addStepItem;
using wltest::addText;
using wltest::ScratchDatabase;
using wltest::text;

// A complete entry as a RIS would send it.
void fillEntry(DcmDataset& dataset) {
    // Values the tests lean on: P1 and A1 are there for a test to overwrite. No Study Instance UID
    // and no character set are given, so completion still has both to add.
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
    // The two bytes C3 BC are one character in UTF-8, and the entry names no character set.
    // Completion has to declare ISO_IR 192 for the check at the end to accept this name.
    addText(dataset, DCM_PatientsName, "M\xC3\xBCLLER^J");
    // The step is left empty on purpose: its missing start date must be warned of by its full
    // path, with the item index [0].
    addStepItem(dataset);
    const EntryCompletion completion = completeEntry(dataset);
    EXPECT_FALSE(completion.generatedStudyUid.empty());
    EXPECT_EQ(text(dataset, DCM_StudyInstanceUID), completion.generatedStudyUid);
    EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
    // The count is exact and the order matters, since the warnings are read by index: top-level
    // attributes first, then those of the step. The empty step has no Modality either, yet that
    // brings no fourth warning.
    ASSERT_EQ(completion.warnings.size(), 3u);
    EXPECT_NE(completion.warnings[0].find("PatientID"), std::string::npos) << completion.warnings[0];
    EXPECT_NE(completion.warnings[1].find("AccessionNumber"), std::string::npos) << completion.warnings[1];
    EXPECT_NE(completion.warnings[2].find("ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate"),
              std::string::npos)
        << completion.warnings[2];
    std::string problem;
    // Warnings do not block an entry: without patient ID, accession number and start date it still
    // passes the check, once completion has filled in the rest.
    EXPECT_TRUE(checkEntry(dataset, problem)) << problem;
}

TEST(EntryCompletion, KeepsWhatTheEntryGives) {
    DcmDataset dataset;
    fillEntry(dataset);
    addText(dataset, DCM_StudyInstanceUID, "1.2.3");
    addText(dataset, DCM_SpecificCharacterSet, "ISO_IR 100");
    // The lone byte FC is a letter in Latin-1 but is not valid UTF-8. It passes only if the check
    // goes by the character set the entry declares instead of assuming ISO_IR 192.
    addText(dataset, DCM_ReferringPhysiciansName, "M\xFCLLER");
    const EntryCompletion completion = completeEntry(dataset);
    // An empty string is how completion says that it generated no UID because the entry had its
    // own.
    EXPECT_EQ(completion.generatedStudyUid, "");
    EXPECT_EQ(text(dataset, DCM_StudyInstanceUID), "1.2.3");
    EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), "ISO_IR 100");
    EXPECT_TRUE(completion.warnings.empty());
    std::string problem;
    EXPECT_TRUE(checkEntry(dataset, problem)) << "Latin-1 bytes are fine in a Latin-1 entry: " << problem;
}

// Each row makes one change to a complete entry and gives the text the refusal must contain. Paths
// carry the item index, so the row that appends a second step expects [1], while rows that touch
// the step from fillEntry expect [0] where a path is given.
TEST(EntryCheck, RefusesWhatTheServerWouldRefuseAndNamesTheAttribute) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; one
        // with a capture would not convert.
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
             // The byte FF occurs nowhere in valid UTF-8, so the declared character set and the
             // value contradict each other.
             addText(d, DCM_PatientsName, "\xFF");
         },
         "PatientName (0010,0010): value is not valid UTF-8"},
        {"a VR other than the dictionary's",
         [](DcmDataset& d) {
             DcmElement* element = nullptr;
             // The tag is built with an explicit VR of SH, which overrides the LO the dictionary
             // would give. An element made by addText would not show the mismatch.
             EXPECT_TRUE(newElementForTag(element, DcmTag(DCM_PatientID, EVR_SH), 0).good());
             // The entry already holds a patient ID from fillEntry; the true argument lets this
             // element take its place.
             EXPECT_TRUE(d.insert(element, true).good());
         },
         "PatientID (0010,0020) has VR SH, but LO is its VR"},
    };
    for (const auto& c : cases) {
        // A fresh dataset for each row keeps one row's damage from causing the refusal the next
        // row expects.
        DcmDataset dataset;
        fillEntry(dataset);
        c.change(dataset);
        std::string problem;
        EXPECT_FALSE(checkEntry(dataset, problem)) << c.name;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    }
    // A dataset without the sequence is told apart from one whose sequence has no items: this one
    // "is missing", the table's "has no item".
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
    // Blanks around the value go first, then each unsuitable byte becomes one underscore, so "  A
    // 1  " gives "A_1" and the two UTF-8 bytes after M give two underscores. A dot is replaced
    // only in front: "../../etc/passwd" keeps its later dots but loses its slashes. Nothing but
    // blanks gives an empty part, which a caller must expect.
    for (const auto& c : cases) EXPECT_EQ(safeFileNamePart(c.accession), c.name) << c.accession;
    // Long values are cut to 64 characters, so two long accession numbers can share the same safe
    // form.
    EXPECT_EQ(safeFileNamePart(std::string(300, 'x')).size(), 64u);

    // Stored names must not change between builds: the hash is pinned.
    EXPECT_EQ(entryHashedName("2024 0001"), "2024_0001-76cfb4b8.wl");
    // Both keys have the safe form "2024_0001"; only the hash, taken from the key before it is
    // made safe, keeps their names apart.
    EXPECT_NE(entryHashedName("2024 0001"), entryHashedName("2024_0001"));
    // The second argument yields a further name for the same key, needed when the first hashed
    // name is already taken by another entry.
    EXPECT_NE(entryHashedName("2024 0001", 1), entryHashedName("2024 0001"));
}

// An entry for the accession number, prepared as every writer prepares it;
// the patient ID tells the orders apart.
PreparedEntry preparedFor(const char* accession, const char* patientId) {
    DcmFileFormat file;
    fillEntry(*file.dataset());
    addText(*file.dataset(), DCM_AccessionNumber, accession);
    addText(*file.dataset(), DCM_PatientID, patientId);
    PreparedEntry entry;
    std::string problem;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns an entry.
    EXPECT_TRUE(prepareEntry(file, false, entry, problem)) << problem;
    return entry;
}

// The patient ID of the stored entry; empty when there is none.
std::string patientOf(WorklistStore& store, const std::string& name) {
    std::vector<uint8_t> bytes;
    DcmFileFormat file;
    // A failed read, a file that does not load and an entry without a patient ID all come back as
    // "", so callers compare with a non-empty ID.
    if (store.readEntry("WLTEST", name, bytes).bad() || file.loadBytes(bytes.data(), bytes.size()).bad()) return "";
    return text(*file.dataset(), DCM_PatientID);
}

// Stores the entry by its key; the condition, the name and whether it replaced.
struct Stored {
    Condition condition;
    std::string name;
    bool replaced = false;
};
// Runs the lookup, the choice of name and the write inside one transaction. The outcome arrives in
// three ways: the condition is returned, the replaced flag is set through the reference, and the
// name is left in the entry.
Stored storeByKey(WorklistStore& store, const char* accession, const char* patientId, bool replace) {
    PreparedEntry entry = preparedFor(accession, patientId);
    Stored stored{EC_Normal, "", false};
    stored.condition = store.transact("WLTEST", [&](WorklistStoreTransaction& transaction) {
        return storeKeyedEntry(transaction, entry, replace, stored.replaced);
    });
    // Read only after the transaction, since the name depends on what the store already holds:
    // plain, hashed, or the one an existing entry has.
    stored.name = entry.name;
    return stored;
}

TEST(EntryName, EachAccessionNumberHasItsOwnEntryAndReplaceTakesOnlyIt) {
    // Declared before the store, so that the directory outlives the store that works in it.
    ScratchDatabase db;
    std::string aeTitle;
    std::unique_ptr<WorklistDirectoryStore> store = WorklistDirectoryStore::ofDirectory(db.directory(), aeTitle);

    // A safe accession number is its own name; one that is not gets a hash.
    Stored plain = storeByKey(*store, "2024_0001", "P-PLAIN", false);
    ASSERT_TRUE(plain.condition.good()) << plain.condition.text();
    EXPECT_EQ(plain.name, "2024_0001.wl");
    Stored spaced = storeByKey(*store, "2024 0001", "P-SPACED", false);
    ASSERT_TRUE(spaced.condition.good()) << spaced.condition.text();
    EXPECT_EQ(spaced.name, entryHashedName("2024 0001"));

    // The same key again: the store's Exists, or with replace that entry alone.
    Stored again = storeByKey(*store, "2024 0001", "P-AGAIN", false);
    EXPECT_TRUE(isStoreCode(again.condition, StoreCode::Exists)) << again.condition.text();
    Stored blanks = storeByKey(*store, " 2024_0001", "P-BLANKS", false);  // blanks around are no part of it
    EXPECT_TRUE(isStoreCode(blanks.condition, StoreCode::Exists)) << blanks.condition.text();
    Stored replaced = storeByKey(*store, "2024 0001", "P-NEW", true);
    ASSERT_TRUE(replaced.condition.good()) << replaced.condition.text();
    EXPECT_TRUE(replaced.replaced);
    EXPECT_EQ(replaced.name, spaced.name);
    // The other key shares the safe form "2024_0001", so a replacement that went by safe name
    // would have overwritten this entry.
    EXPECT_EQ(patientOf(*store, "2024_0001.wl"), "P-PLAIN");
    EXPECT_EQ(patientOf(*store, spaced.name), "P-NEW");

    // A new key with replace replaces nothing.
    Stored fresh = storeByKey(*store, "B/2", "P-B", true);
    ASSERT_TRUE(fresh.condition.good()) << fresh.condition.text();
    EXPECT_FALSE(fresh.replaced);
    std::vector<std::string> names;
    ASSERT_TRUE(store->listEntries("WLTEST", names).good());
    // Three keys were stored: "2024_0001", "2024 0001" and "B/2". The two refused attempts and the
    // replacement must not have added a file.
    EXPECT_EQ(names.size(), 3u);
}

TEST(EntryName, EntriesNamedBeforeTheHashKeepTheirNamesAndOthersAreNeverTaken) {
    ScratchDatabase db;
    std::string aeTitle;
    std::unique_ptr<WorklistDirectoryStore> store = WorklistDirectoryStore::ofDirectory(db.directory(), aeTitle);
    // As written before: "2024 0001" under its plain safe form.
    PreparedEntry legacy = preparedFor("2024 0001", "P-LEGACY");
    // Adding directly to the store bypasses the naming by key, which would have given this
    // accession number a hashed name.
    ASSERT_TRUE(store->add("WLTEST", {StoredEntry{"2024_0001.wl", legacy.bytes}}).good());
    // A file that is no entry, and a hashed name taken by another key.
    db.writeFile("JUNK.wl", "not DICOM");
    PreparedEntry squatter = preparedFor("C9", "P-SQUAT");
    // The entry inside belongs to C9, but it sits under the first name that C/9 would get.
    ASSERT_TRUE(store->add("WLTEST", {StoredEntry{entryHashedName("C/9"), squatter.bytes}}).good());

    Stored old = storeByKey(*store, "2024 0001", "P-OLD", true);
    ASSERT_TRUE(old.condition.good()) << old.condition.text();
    EXPECT_TRUE(old.replaced);
    EXPECT_EQ(old.name, "2024_0001.wl") << "found by its accession number where it was";
    EXPECT_EQ(patientOf(*store, "2024_0001.wl"), "P-OLD");

    // The plain name for this key is occupied by the entry of "2024 0001". Even with replace set,
    // the accession number inside the file decides, so the new entry moves to its hashed name and
    // the old one stays.
    Stored other = storeByKey(*store, "2024_0001", "P-OTHER", true);
    ASSERT_TRUE(other.condition.good()) << other.condition.text();
    EXPECT_FALSE(other.replaced) << "the name of another accession number is no replacement";
    EXPECT_EQ(other.name, entryHashedName("2024_0001"));
    EXPECT_EQ(patientOf(*store, "2024_0001.wl"), "P-OLD");

    Stored junk = storeByKey(*store, "JUNK", "P-J", true);
    ASSERT_TRUE(junk.condition.good()) << junk.condition.text();
    EXPECT_EQ(junk.name, entryHashedName("JUNK")) << "a file that is no entry is no entry of the key";

    // Neither the plain form nor the first hashed name is usable here: "C/9" is not its own safe
    // form, and the squatter holds the hash. The next attempt, numbered 1, is free.
    Stored next = storeByKey(*store, "C/9", "P-C", false);
    ASSERT_TRUE(next.condition.good()) << next.condition.text();
    EXPECT_EQ(next.name, entryHashedName("C/9", 1));
    EXPECT_EQ(patientOf(*store, entryHashedName("C/9")), "P-SQUAT");
    // The lookup must not stop at the first hashed name just because another key's entry is there;
    // otherwise the key would be stored a second time.
    Stored found = storeByKey(*store, "C/9", "P-C2", true);
    EXPECT_TRUE(found.replaced);
    EXPECT_EQ(found.name, next.name) << "found behind the taken name";
}

TEST(EntryLimits, TooManyStepsOrTooManyBytesAreRefused) {
    DcmFileFormat file;
    fillEntry(*file.dataset());
    // Counting starts at 1 because fillEntry has already added one step, so the loop ends with
    // exactly kMaxEntrySteps items.
    for (uint32_t n = 1; n < kMaxEntrySteps; ++n) addText(addStepItem(*file.dataset()), DCM_Modality, "MR");
    PreparedEntry entry;
    std::string problem;
    ASSERT_TRUE(prepareEntry(file, false, entry, problem)) << problem << ": the limit itself is allowed";
    EXPECT_LE(entry.bytes.size(), kDefaultMaxEntryBytes);

    PreparedEntry small;
    // One byte below the size just measured is the tightest limit that must fail. The message is
    // expected to give that same size, so preparing the file again must not change its encoded
    // length.
    small.maxBytes = entry.bytes.size() - 1;
    EXPECT_FALSE(prepareEntry(file, false, small, problem));
    EXPECT_EQ(problem, "the entry is " + std::to_string(entry.bytes.size()) +
                           " bytes encoded, more than the limit of " + std::to_string(small.maxBytes) + " bytes");

    // One step past the limit, the 101st, is refused by checkEntry itself, before any encoding.
    addText(addStepItem(*file.dataset()), DCM_Modality, "MR");
    EXPECT_FALSE(checkEntry(*file.dataset(), problem));
    EXPECT_EQ(problem, "ScheduledProcedureStepSequence (0040,0100) has 101 items, more than the limit of 100");
}

TEST(EntryFile, EncodesAFileTheScanAcceptsAndPydicomReads) {
    DcmFileFormat file;
    fillEntry(*file.dataset());
    (void)completeEntry(*file.dataset());
    std::vector<uint8_t> bytes;
    std::string problem;
    ASSERT_TRUE(encodeEntry(file, bytes, problem)) << problem;
    // A DICOM file opens with a 128-byte preamble and the four letters DICM, 132 bytes in all;
    // this guards the iterator arithmetic of the next check.
    ASSERT_GT(bytes.size(), 132u);
    EXPECT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 132), "DICM");

    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the six
    // X characters.
    char path[] = "/tmp/taskfind-entry-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);

    DcmFileFormat read;
    ASSERT_TRUE(read.loadFile(path).good());
    DcmElement* offending = nullptr;
    // Runs the structure check on what was read back from disk, not on the dataset in memory, so a
    // loss in encoding would show up here.
    EXPECT_EQ(checkWorklistFileStructure(*read.dataset(), offending), WorklistFileFault::None);
    EXPECT_EQ(text(*read.dataset(), DCM_PatientsName), "DOE^JOHN");

    // An independent reader confirms the file, so that an error shared by this library's writer
    // and reader cannot hide. Joining the error stream to the output lets a failure print the
    // script's own message.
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
    // The output has been read to its end by now, so the script cannot be stuck on a full pipe
    // while pclose waits for it.
    const int status = pclose(pipe);
    // Removed before the exit status is judged, because GTEST_SKIP returns from the test and would
    // leave the file behind.
    std::remove(path);
    // The shell answers 127 when it cannot find the interpreter; that and 77 count as a missing
    // tool and not as a bad file.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127))
        GTEST_SKIP() << "pydicom is not installed for /usr/bin/python3 (python3-pydicom)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace
