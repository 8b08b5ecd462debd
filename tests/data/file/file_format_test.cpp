// DICOM files: reading files written by pydicom, writing files that pydicom
// reads back, the meta header rules and the refusal of broken files.
#include "data/file/file_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/codec/codec_test_util.h"
#include "data/tree/element_factory.h"
#include "data/dictionary/tag_keys.h"

// Conditions compare by their texts, which also shows them on failure.
#define EXPECT_COND(actual, expected) EXPECT_STREQ((actual).text(), (expected).text())
// Unlike EXPECT_COND, this leaves the current function on a mismatch. It belongs where the
// following lines need the result, such as a load before its elements are read.
#define ASSERT_COND(actual, expected) ASSERT_STREQ((actual).text(), (expected).text())

namespace {

// Loads fixture files, inspects the meta header and dataset they produce, and saves files whose
// bytes are compared directly or handed to a Python checker as an independent reader. Loading goes
// through a path, a block of bytes or a stream fed in fragments, and the results are expected to
// agree. Tests of refused input capture the console, because the message is checked along with the
// condition. Tests that need pydicom skip themselves, or leave out that part, when it is not
// installed.
const std::string kFiles = std::string(TASKFIND_FIXTURES) + "/files/";
const char* const kPython = "/usr/bin/python3";

using codectest::ConsoleCapture;

// A scratch file name unique to this process, removed at the end.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name)
        : path_(std::string(TASKFIND_BINARY_DIR) + "/file_format_test_" + std::to_string(getpid()) + "_" + name) {
        // A run that ended early may have left a file under the same process id; a test must not
        // mistake it for its own output.
        std::remove(path_.c_str());
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// callers check the size or compare the content.
std::string readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last argument of findTag makes the search enter sequence items, which is how Modality is
// found one level down. Failures come back as marker texts, so a comparison shows what went wrong
// instead of ending the test.
std::string textOf(DcmItem& item, DcmTagId key) {
    DcmSearchStack stack;
    if (item.findTag(key, stack, SearchMode::FromHere, true).bad()) return "<missing>";
    char* text = nullptr;
    if (static_cast<DcmElement*>(stack.top())->getCString(text).bad() || text == nullptr) return "<no value>";
    return text;
}

// Searches the top level without entering sequences. A missing element gives 0, which no test here
// expects.
uint16_t rowsOf(DcmItem& item) {
    DcmSearchStack stack;
    uint16_t rows = 0;
    if (item.findTag(DCM_Rows, stack, SearchMode::FromHere, false).good()) {
        EXPECT_TRUE(static_cast<DcmElement*>(stack.top())->getUint16At(rows, 0).good());
    }
    return rows;
}

using codectest::newElement;

// Runs the pydicom checker on a written file; "" when every check passed,
// "skip" when pydicom is not there, else the checker's complaints.
std::string checkWithPydicom(const char* path, const std::vector<std::string>& expectations) {
    // The single quotes keep the shell from acting on characters such as ^ and [ in the
    // expectations. A path or expectation must therefore not contain a single quote itself.
    std::string command = std::string(kPython) + " " + TASKFIND_SOURCE_DIR + "/tools/check_written_file.py '" + path + "'";
    for (const std::string& expectation : expectations) command += " '" + expectation + "'";
    // Sends the error output into the same pipe, since popen hands over standard output alone and
    // the complaints are to appear in the test's failure.
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run " + command;
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // The output has been read to its end before this wait, so the checker cannot block on a full
    // pipe. Its exit code 77 stands for a missing pydicom and 0 for success.
    int status = pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "skip";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    // An empty result means success to the callers, so a failure without output needs a text of
    // its own.
    return output.empty() ? "checker failed without a message" : output;
}

// The access check comes first, so no shell is started when the interpreter is absent. The second
// step is needed because Python may be there without the module.
bool pydicomAvailable() { return access(kPython, X_OK) == 0 && std::system((std::string(kPython) + " -c 'import pydicom' 2>/dev/null").c_str()) == 0; }

// GTEST_SKIP returns from the function it stands in. As a macro this ends the test itself, where a
// helper function would merely end the helper.
#define REQUIRE_PYDICOM()                                                                          \
    if (!pydicomAvailable()) GTEST_SKIP() << "pydicom is not installed for " << kPython           \
                                          << " (Debian package python3-pydicom); skipping the check"

const std::vector<std::string> kWorklistValues = {
    "PatientName=DOE^JOHN", "PatientID=12345", "Rows=512", "SOPClassUID=1.2.840.10008.5.1.4.31",
    "ScheduledProcedureStepSequence[0].Modality=MR",
    "ScheduledProcedureStepSequence[0].ScheduledStationAETitle=STATION1"};

}  // namespace

struct SyntaxCase {
    const char* file;
    TransferSyntaxId syntax;
};
// GoogleTest finds this overload through the namespace of SyntaxCase, so both have to stay in the
// same one. Failures then name the file instead of dumping the bytes of the struct.
static void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.file; }

class ReadPydicomFile : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(ReadPydicomFile, ReadsPreambleMetaHeaderAndDatasetInTheNamedSyntax) {
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + GetParam().file).c_str()), EC_Normal);
    DcmMetaInfo* meta = file.metaInfo();
    DcmDataset* data = file.dataset();
    ASSERT_NE(meta, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(meta->preambleUsed());
    // The stored preamble includes the four characters after its 128 bytes, so the buffer is 132
    // bytes long.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(meta->preamble()) + 128, 4), "DICM");
    // The meta header is in explicit little endian whatever syntax the dataset uses; the two are
    // therefore compared with different values.
    EXPECT_EQ(meta->transferSyntax(), TransferSyntaxId::LittleEndianExplicit);
    EXPECT_EQ(data->originalXfer(), GetParam().syntax);
    EXPECT_EQ(textOf(*meta, DCM_TransferSyntaxUID), TransferSyntaxInfo(GetParam().syntax).uid());
    EXPECT_EQ(textOf(*data, DCM_PatientsName), "DOE^JOHN");
    EXPECT_EQ(textOf(*data, DCM_SOPInstanceUID), "1.2.826.0.1.3680043.2.1143.1");
    EXPECT_EQ(textOf(*data, DCM_Modality), "MR");  // inside the sequence item
    EXPECT_EQ(rowsOf(*data), 512);
}

// The dataset alone, read from where the whole file's read began it and in
// the syntax it found, holds what the whole read gave it.
TEST_P(ReadPydicomFile, TellsWhereItsDatasetBeganForADatasetAloneRead) {
    std::ifstream in(kFiles + GetParam().file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DcmFileFormat file;
    ASSERT_COND(file.loadBytes(bytes.data(), bytes.size()), EC_Normal);
    const uint32_t offset = file.datasetOffset();
    // The preamble and its prefix take 132 bytes and the meta header follows, so a dataset cannot
    // begin at 132 or before.
    ASSERT_GT(offset, 132u);
    ASSERT_LT(offset, bytes.size());
    DcmBufferByteStream stream;
    stream.setBuffer(bytes.data() + offset, uint32_t(bytes.size() - offset));
    // The stream holds everything there is. Without this mark, reaching the end of the data would
    // look like a wait for the next buffer.
    stream.setEndOfStream();
    DcmDataset alone;
    alone.beginTransfer();
    // A bare dataset has no meta header to name its syntax, so the one found by the whole read is
    // passed in.
    ASSERT_COND(alone.read(stream, file.dataset()->originalXfer(), GroupLengthMode::NoChange, kDefaultMaxReadLength),
                EC_Normal);
    alone.endTransfer();
    EXPECT_EQ(alone.elementCount(), file.dataset()->elementCount());
    EXPECT_EQ(textOf(alone, DCM_PatientsName), "DOE^JOHN");
    EXPECT_EQ(textOf(alone, DCM_Modality), "MR");
    EXPECT_EQ(rowsOf(alone), 512);
}

INSTANTIATE_TEST_SUITE_P(EveryUncompressedSyntax, ReadPydicomFile,
                         ::testing::Values(SyntaxCase{"meta_implicit_le.dcm", TransferSyntaxId::LittleEndianImplicit},
                                           SyntaxCase{"meta_explicit_le.dcm", TransferSyntaxId::LittleEndianExplicit},
                                           SyntaxCase{"meta_explicit_be.dcm", TransferSyntaxId::BigEndianExplicit}));

// Without a preamble the meta header stays empty and its syntax Unknown, while the dataset records
// the syntax recognised from its own bytes. The two files cover an explicit and an implicit one.
TEST(FileFormatRead, FileWithoutHeaderReadsAsPlainDatasetInTheDetectedSyntax) {
    struct Case {
        const char* file;
        TransferSyntaxId syntax;
        const char* patientName;
    };
    for (const Case& c : {Case{"bare_explicit_le.dcm", TransferSyntaxId::LittleEndianExplicit, "DOE^JOHN"},
                          Case{"short_implicit_le.dcm", TransferSyntaxId::LittleEndianImplicit, "DOE^JANE"}}) {
        SCOPED_TRACE(c.file);
        DcmFileFormat file;
        ASSERT_COND(file.loadFile((kFiles + c.file).c_str()), EC_Normal);
        EXPECT_FALSE(file.metaInfo()->preambleUsed());
        EXPECT_EQ(file.metaInfo()->elementCount(), 0u);
        EXPECT_EQ(file.metaInfo()->transferSyntax(), TransferSyntaxId::Unknown);
        EXPECT_EQ(file.dataset()->originalXfer(), c.syntax);
        EXPECT_EQ(textOf(*file.dataset(), DCM_PatientsName), c.patientName);
    }
}

TEST(FileFormatRead, ValuesBeyondTheReadLimitStayInTheFileUntilUsed) {
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "big_values_explicit_le.dcm").c_str(), GroupLengthMode::WithoutGroupLength),
              EC_Normal);
    DcmSearchStack stack;
    ASSERT_COND(file.dataset()->findTag(DCM_RequestedProcedureComments, stack, SearchMode::FromHere, false), EC_Normal);
    // The dataset owns the element and the stack just points to it, so the stack can be used again
    // for the next search while this pointer stays good.
    auto* comments = static_cast<DcmElement*>(stack.top());
    ASSERT_COND(file.dataset()->findTag(DCM_PixelData, stack, SearchMode::FromHere, false), EC_Normal);
    auto* pixels = static_cast<DcmElement*>(stack.top());
    EXPECT_TRUE(comments->hasDeferredValue());
    EXPECT_FALSE(comments->valueInMemory());
    EXPECT_TRUE(pixels->hasDeferredValue());
    EXPECT_EQ(textOf(*file.dataset(), DCM_PatientsName), "DOE^JOHN");  // small values are loaded

    char* text = nullptr;
    // Asking for the value is what fetches it from the file. The fixture has to be still in place
    // at this point, not just during the load.
    ASSERT_COND(comments->getCString(text), EC_Normal);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 5000u);
    EXPECT_EQ(std::string(text, 28), "deferred text deferred text ");

    uint16_t* words = nullptr;
    ASSERT_COND(pixels->getUint16Values(words), EC_Normal);
    ASSERT_EQ(pixels->length(), 8192u);
    for (uint32_t i = 0; i < 4096; ++i) {
        // Byte n of the pixel data is the low byte of 7n, and a word takes its low half from the
        // even byte. Word 1 is made of bytes 2 and 3, that is 14 and 21, giving 0x150e.
        uint16_t expected = uint16_t(((2 * i) * 7) & 0xff) | uint16_t((((2 * i + 1) * 7) & 0xff) << 8);
        ASSERT_EQ(words[i], expected) << "word " << i;
    }
    // The group lengths of the file are dropped when asked to.
    EXPECT_COND(file.dataset()->findTag(DcmTagId(0x0008, 0x0000), stack, SearchMode::FromHere, false), EC_TagNotFound);
}

struct BrokenCase {
    const char* file;
    Condition expected;
    const char* message;
};
static void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.file; }

class ReadBrokenFile : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(ReadBrokenFile, IsRefusedWithItsConditionAndMessage) {
    // The capture has to exist before the load, or the messages would go to the real console.
    ConsoleCapture errors;
    DcmFileFormat file;
    // An EXPECT and not an ASSERT, so that the message is still compared when the condition
    // differs.
    EXPECT_COND(file.loadFile((kFiles + GetParam().file).c_str()), GetParam().expected);
    EXPECT_NE(errors.error().find(GetParam().message), std::string::npos) << errors.error();
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadBrokenFile,
    ::testing::Values(
        BrokenCase{"meta_without_group_length.dcm", EC_CorruptedData,
                   "Warning: DcmMetaInfo::readGroupLength(): No Group Length available in Meta Information Header\n"},
        BrokenCase{"meta_group_length_past_end.dcm", EC_CorruptedData,
                   "Warning: DcmMetaInfo::read(): Group Length of Meta Information Header has incorrect Value!\n"},
        BrokenCase{"truncated_deferred_value.dcm", EC_InvalidStream,
                   "(7fe0,0010) larger (8192) that remaining bytes in file\n"},
        BrokenCase{"truncated_small_value.dcm", EC_InvalidStream, ""}));

// The warning is the same as for a length past the end of the file, but here enough data follows
// and the load succeeds. The price is an element on the wrong side of the border.
TEST(FileFormatRead, GroupLengthTenBytesTooLargeWarnsAndReadsOn) {
    ConsoleCapture errors;
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "meta_group_length_plus10.dcm").c_str()), EC_Normal);
    EXPECT_EQ(errors.error(),
              "Warning: DcmMetaInfo::read(): Group Length of Meta Information Header has incorrect Value!\n");
    // The first dataset element was counted into group 0002.
    EXPECT_EQ(textOf(*file.metaInfo(), DCM_SpecificCharacterSet), "ISO_IR 100");
    // The element was moved, not copied: it is found in the meta header and is missing from the
    // dataset, whose later elements are unaffected.
    EXPECT_EQ(textOf(*file.dataset(), DCM_SpecificCharacterSet), "<missing>");
    EXPECT_EQ(textOf(*file.dataset(), DCM_PatientsName), "DOE^JOHN");
}

TEST(FileFormatRead, EmptyOrMissingFileIsRefused) {
    ScratchFile empty("empty.dcm");
    // Opening for writing and closing at once leaves a file of zero bytes. It can be opened, so it
    // fails at its end and not, like the missing one, at opening.
    std::fclose(std::fopen(empty.path(), "wb"));
    DcmFileFormat file;
    EXPECT_COND(file.loadFile(empty.path()), EC_EndOfStream);
    EXPECT_COND(file.loadFile((kFiles + "no_such_file.dcm").c_str()), EC_InvalidStream);
}

TEST(FileFormatRead, HeaderSplitAcrossBuffersResumes) {
    // The whole file in 2-byte fragments: every header and the preamble
    // break somewhere.
    std::string bytes = readAll((kFiles + "meta_explicit_le.dcm").c_str());
    DcmBufferByteStream stream(true);
    DcmFileFormat file;
    // Called once before the loop. The object remembers between reads how far it got, and starting
    // the transfer anew for each fragment would lose that.
    file.beginTransfer();
    Condition cond = EC_StreamNotifyClient;
    size_t offset = 0;
    while (cond == EC_StreamNotifyClient && offset < bytes.size()) {
        // The stream takes a new buffer only after the old one is released; bytes not yet used up
        // stay with the stream. Two bytes is the smallest even length that carries data.
        stream.releaseBuffer();
        stream.setBuffer(bytes.data() + offset, 2);
        offset += 2;
        // Tells the reader that the last fragment is in. Otherwise it could go on asking for more
        // and the loop would end without EC_Normal.
        if (offset == bytes.size()) stream.setEndOfStream();
        cond = file.read(stream, TransferSyntaxId::Unknown, GroupLengthMode::NoChange, 4096);
    }
    ASSERT_COND(cond, EC_Normal);
    EXPECT_TRUE(file.metaInfo()->preambleUsed());
    EXPECT_EQ(file.dataset()->originalXfer(), TransferSyntaxId::LittleEndianExplicit);
    EXPECT_EQ(textOf(*file.dataset(), DCM_Modality), "MR");
}

TEST(FileFormatWrite, NewFileGetsACompleteMetaHeader) {
    DcmFileFormat file;
    EXPECT_TRUE(file.dataset()->insert(newElement(DCM_SOPClassUID, "1.2.840.10008.5.1.4.31")).good());
    EXPECT_TRUE(file.dataset()->insert(newElement(DCM_SOPInstanceUID, "1.2.3.4.5")).good());
    ScratchFile out("new.dcm");
    ASSERT_COND(file.saveFile(out.path(), TransferSyntaxId::LittleEndianExplicit), EC_Normal);

    std::string expectedMeta;
    // The header literals contain zero bytes, at which a plain append would stop, so their size is
    // passed along.
    auto element = [&](const char* header, size_t headerSize, const std::string& value) {
        expectedMeta.append(header, headerSize);
        expectedMeta += value;
    };
    std::string version("\x00\x01", 2);
    element("\x02\x00\x00\x00UL\x04\x00", 8, std::string("\x00\x00\x00\x00", 4));  // patched below
    // OB has the long header form, 12 bytes with two reserved ones and a 4-byte length, where the
    // other elements here use 8 bytes with a 2-byte length.
    element("\x02\x00\x01\x00OB\x00\x00\x02\x00\x00\x00", 12, version);
    element("\x02\x00\x02\x00UI\x16\x00", 8, "1.2.840.10008.5.1.4.31");
    // Values have even length. The nine characters of this UID get a zero byte to make ten, the
    // 0x0a in the header; the text in the last element is filled with a space instead.
    element("\x02\x00\x03\x00UI\x0a\x00", 8, std::string("1.2.3.4.5\0", 10));
    element("\x02\x00\x10\x00UI\x14\x00", 8, std::string("1.2.840.10008.1.2.1\0", 20));
    element("\x02\x00\x12\x00UI\x1c\x00", 8, std::string("1.2.999.0.5550123.4.0.3.5.1\0", 28));
    element("\x02\x00\x13\x00SH\x10\x00", 8, "NORVA_ZARIN_351 ");
    // The group length counts what follows its own element, which takes 8 header and 4 value
    // bytes. The rest adds up to 14 + 30 + 18 + 28 + 36 + 24 = 150.
    uint32_t groupLength = uint32_t(expectedMeta.size() - 12);
    std::memcpy(&expectedMeta[8], &groupLength, 4);

    std::string written = readAll(out.path());
    ASSERT_GE(written.size(), 132 + expectedMeta.size());
    EXPECT_EQ(written.substr(0, 128), std::string(128, '\0'));
    EXPECT_EQ(written.substr(128, 4), "DICM");
    EXPECT_EQ(written.substr(132, expectedMeta.size()), expectedMeta);
    // The dataset follows directly, beginning with the SOP class, its lowest tag.
    EXPECT_EQ(written.substr(132 + expectedMeta.size(), 4), std::string("\x08\x00\x16\x00", 4));
    // The meta elements stay in the object.
    EXPECT_EQ(file.metaInfo()->elementCount(), 7u);
}

TEST(FileFormatWrite, MissingSopUidsGetTheDefaultClassAndAGeneratedInstance) {
    DcmFileFormat file;
    EXPECT_TRUE(file.dataset()->insert(newElement(DCM_PatientsName, "DOE^JOHN")).good());
    ASSERT_COND(file.validateMetaInfo(TransferSyntaxId::LittleEndianImplicit), EC_Normal);
    EXPECT_EQ(textOf(*file.metaInfo(), DCM_MediaStorageSOPClassUID), "1.2.999.0.5550123.4.1.0.1");
    // The instance UID is generated, so its full text is not known beforehand. Searching backwards
    // from position 0 tests whether the text starts with the given root.
    EXPECT_EQ(textOf(*file.metaInfo(), DCM_MediaStorageSOPInstanceUID).rfind("1.2.999.0.5550123.4.1.4.", 0), 0u);
    EXPECT_EQ(textOf(*file.metaInfo(), DCM_TransferSyntaxUID), "1.2.840.10008.1.2");
}

class WriteForPydicom : public ::testing::TestWithParam<TransferSyntaxId> {};

TEST_P(WriteForPydicom, FileReadByPydicomWithTheSameValues) {
    // Stands before any other work, so that the test is reported as skipped and not as passed.
    REQUIRE_PYDICOM();
    // A pydicom file read, then written in each syntax: values and header
    // must survive the round trip through an independent reader.
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "meta_explicit_le.dcm").c_str()), EC_Normal);
    ScratchFile out("roundtrip.dcm");
    ASSERT_COND(file.saveFile(out.path(), GetParam()), EC_Normal);
    // Copies the shared list, since the syntax expected differs with the parameter.
    std::vector<std::string> expectations = kWorklistValues;
    expectations.push_back(std::string("TransferSyntaxUID=") + TransferSyntaxInfo(GetParam()).uid());
    expectations.push_back("MediaStorageSOPInstanceUID=1.2.826.0.1.3680043.2.1143.1");
    EXPECT_EQ(checkWithPydicom(out.path(), expectations), "");
}

INSTANTIATE_TEST_SUITE_P(EveryWritableSyntax, WriteForPydicom,
                         ::testing::Values(TransferSyntaxId::LittleEndianImplicit,
                                           TransferSyntaxId::LittleEndianExplicit,
                                           TransferSyntaxId::BigEndianExplicit));

TEST(FileFormatWrite, EncapsulatedPixelDataIsWrittenBackForPydicom) {
    REQUIRE_PYDICOM();
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "encapsulated_jpeg_baseline.dcm").c_str()), EC_Normal);
    ScratchFile out("jpeg.dcm");
    ASSERT_COND(file.saveFile(out.path()), EC_Normal);  // in the syntax it was read in
    // The expected value includes the item headers, so the borders between the fragments are
    // compared too, not just their joined content.
    EXPECT_EQ(checkWithPydicom(out.path(),
                               {"TransferSyntaxUID=1.2.840.10008.1.2.4.50", "PatientName=DOE^JOHN",
                                "PixelData=feff00e000000000feff00e006000000ffd801020304feff00e00600000005060708ffd9"}),
              "");
}

TEST(FileFormatWrite, VersionWithoutBitZeroWarnsAndIsWrittenWithItSet) {
    ConsoleCapture errors;
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "meta_version_0002.dcm").c_str()), EC_Normal);
    ScratchFile out("version.dcm");
    ASSERT_COND(file.saveFile(out.path()), EC_Normal);
    // The two version bytes are read as a little endian number, so 00 02 in the file appears as
    // 0x0200.
    EXPECT_EQ(errors.error(), "Warning: dcfilefo: unknown Version of MetaHeader detected: 0x0200 supported: 0x0100\n");
    std::string written = readAll(out.path());
    // The version element starts after 132 bytes of preamble and prefix and the 12 bytes of the
    // group length. Setting the missing bit keeps the one already there: 02 becomes 03.
    EXPECT_EQ(written.substr(132 + 12, 14), std::string("\x02\x00\x01\x00OB\x00\x00\x02\x00\x00\x00\x00\x03", 14));
}

TEST(FileFormatWrite, BigEndianImplicitAndUnknownSyntaxAreRefused) {
    ConsoleCapture errors;
    DcmFileFormat file;
    EXPECT_TRUE(file.dataset()->insert(newElement(DCM_PatientsName, "DOE^JOHN")).good());
    // A buffer of no size is enough, because the syntax is refused before anything is written.
    DcmBufferByteStream stream(nullptr, 0, false);
    file.beginTransfer();
    EXPECT_COND(file.write(stream, TransferSyntaxId::BigEndianImplicit, LengthEncoding::ExplicitLength), EC_IllegalCall);
    EXPECT_EQ(errors.error(), "Error: DcmFileFormat::write() illegal TransferSyntax(BI) used\n");
    // A dataset built in memory has no syntax of its own to fall back on.
    EXPECT_COND(file.write(stream, TransferSyntaxId::Unknown, LengthEncoding::ExplicitLength), EC_IllegalCall);
}

TEST(FileFormatWrite, ResumesAcrossSmallOutputBuffers) {
    DcmFileFormat source;
    ASSERT_COND(source.loadFile((kFiles + "meta_explicit_be.dcm").c_str()), EC_Normal);
    ScratchFile whole("whole.dcm");
    ASSERT_COND(source.saveFile(whole.path()), EC_Normal);

    // Much smaller than the 128-byte preamble, so the writer has to stop and resume even before
    // the first element.
    uint8_t buffer[16];
    DcmBufferByteStream stream(buffer, sizeof buffer, false);
    std::string collected;
    // The object has already been written once by saveFile, so its progress must be reset before a
    // second pass.
    source.beginTransfer();
    Condition cond = EC_StreamNotifyClient;
    while (cond == EC_StreamNotifyClient) {
        cond = source.write(stream, TransferSyntaxId::Unknown, LengthEncoding::ExplicitLength);
        void* data = nullptr;
        uint32_t length = 0;
        // Empties the buffer for the next round and is called after the final write too, as the
        // last bytes would otherwise be missing. They are copied before writing goes on, because
        // the same memory is filled again.
        stream.takeBuffer(data, length);
        collected.append(static_cast<const char*>(data), length);
    }
    ASSERT_COND(cond, EC_Normal);
    EXPECT_EQ(collected, readAll(whole.path()));
}

TEST(FileFormatItems, ClearRemoveAndInsertWarnAndKeepBothItems) {
    ConsoleCapture errors;
    DcmFileFormat file;
    DcmItem item;
    EXPECT_COND(file.clear(), EC_IllegalCall);
    // The cast selects the overload that takes a number; a bare 0 could also mean a null item
    // pointer.
    EXPECT_EQ(file.remove(uint32_t(0)), nullptr);
    EXPECT_EQ(file.remove(file.metaInfo()), nullptr);
    // The item lives on the test's stack. A refused insert must leave it with the caller, or it
    // would be destroyed twice.
    EXPECT_COND(file.insert(&item, 1), EC_IllegalCall);
    EXPECT_EQ(errors.error(),
              "Warning: illegal call of DcmFileFormat::clear()\n"
              "Warning: illegal call of DcmFileFormat::remove(Uint32)\n"
              "Warning: illegal call of DcmFileFormat::remove(DcmItem*)\n"
              "Warning: illegal call of DcmFileFormat::insert(DcmItem*,Uin32)\n");
    EXPECT_EQ(file.itemCount(), 2u);
    EXPECT_NE(file.metaInfo(), nullptr);
    EXPECT_NE(file.dataset(), nullptr);
}

TEST(FileFormatItems, CopyKeepsPreambleMetaHeaderAndDataset) {
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "meta_implicit_le.dcm").c_str()), EC_Normal);
    DcmFileFormat copy(file);
    ASSERT_NE(copy.metaInfo(), nullptr);
    ASSERT_NE(copy.dataset(), nullptr);
    EXPECT_TRUE(copy.metaInfo()->preambleUsed());
    // The syntax has to come along with the elements, since a write without a named syntax falls
    // back on it.
    EXPECT_EQ(copy.dataset()->originalXfer(), TransferSyntaxId::LittleEndianImplicit);
    EXPECT_EQ(textOf(*copy.metaInfo(), DCM_ImplementationVersionName), "PYDICOM 2.3");
    EXPECT_EQ(textOf(*copy.dataset(), DCM_Modality), "MR");
}

TEST(FileFormatWrite, TrailingPaddingCountsTheMetaHeader) {
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "meta_explicit_le.dcm").c_str()), EC_Normal);
    ScratchFile out("padded.dcm");
    ASSERT_COND(file.saveFile(out.path(), TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength,
                              GroupLengthMode::Recalculate, PaddingMode::WithPadding, 256, 0),
                EC_Normal);
    // The size covers the whole file, preamble and meta header included. Padding worked out from
    // the dataset alone would miss the multiple of 256.
    EXPECT_EQ(readAll(out.path()).size() % 256, 0u);
    // The size check above needs no pydicom, so just this part is left out without it and the test
    // is not skipped as a whole.
    if (pydicomAvailable()) {
        EXPECT_EQ(checkWithPydicom(out.path(), {"PatientName=DOE^JOHN"}), "");
    }
}

TEST(FileFormatRead, DamagedFilesNeverReadOutsideTheirBytes) {
    // Every truncation and a byte forced to ff at every header position
    // (the sanitizer build checks that no load reads outside its bytes). A
    // cut file never passes for one holding its pixel data.
    const std::string original = readAll((kFiles + "big_values_explicit_le.dcm").c_str());
    ScratchFile damaged("damaged.dcm");
    // Sets `complete` when the pixel values could really be fetched. A refused load or a missing
    // element is an accepted outcome and returns with it still false.
    auto load = [&](const std::string& bytes, bool& complete) {
        // The temporary stream closes at the end of this statement, so the load sees the whole
        // damaged file.
        std::ofstream(damaged.path(), std::ios::binary | std::ios::trunc) << bytes;
        DcmFileFormat file;
        complete = false;
        if (file.loadFile(damaged.path()).bad()) return;
        DcmSearchStack stack;
        if (file.dataset()->findTag(DCM_PixelData, stack, SearchMode::FromHere, false).bad()) return;
        uint16_t* words = nullptr;
        complete = static_cast<DcmElement*>(stack.top())->getUint16Values(words).good() && words != nullptr;
    };
    ConsoleCapture quiet;
    bool complete = false;
    std::vector<size_t> sizes;
    // Cuts every 3 bytes through the first 700, where the headers are, and every 7 through the
    // last 1100, which lie in the pixel data. That makes 234 + 158 = 392 loads.
    for (size_t size = 0; size < 700; size += 3) sizes.push_back(size);
    for (size_t size = original.size() - 1100; size < original.size(); size += 7) sizes.push_back(size);
    for (size_t size : sizes) {
        load(original.substr(0, size), complete);
        EXPECT_FALSE(complete) << "cut at " << size;
    }
    // The undamaged file must count as complete. Otherwise the checks above would also pass if the
    // helper failed on every input.
    load(original, complete);
    EXPECT_TRUE(complete);
    for (size_t at = 0; at < 700; ++at) {
        std::string bytes = original;
        bytes[at] = char(0xff);
        // The result is left unchecked, because a changed byte may spoil the structure or merely
        // alter a value. What matters is that the load returns.
        load(bytes, complete);
    }
}
