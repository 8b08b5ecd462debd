// The dataset dump, compared byte for byte with the golden texts in
// tests/data/fixtures/print: one dataset holding every value class, files
// read from disk (meta header, deferred values, encapsulated pixel data) and
// the small cases of the containers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

#include "data/codec/codec_test_util.h"
#include "data/tree/element_factory.h"
#include "data/file/file_format.h"
#include "data/dictionary/tag_keys.h"

namespace {

const std::string kPrint = std::string(TASKFIND_SOURCE_DIR) + "/tests/data/fixtures/print/";
const std::string kFiles = std::string(TASKFIND_SOURCE_DIR) + "/tests/data/fixtures/files/";

std::string golden(const std::string& name) {
    std::ifstream in(kPrint + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing golden text " << kPrint + name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string dump(DcmObject& object, bool showFullData, int level = 0) {
    std::ostringstream out;
    object.print(out, showFullData, level, nullptr, nullptr);
    return out.str();
}

// An element of the given VR under `key` (the dump shows the VR and the
// dictionary name of the key).
DcmElement* element(DcmTagId key, DcmEVR vr) {
    DcmElement* made = nullptr;
    EXPECT_TRUE(newElementForTag(made, DcmTag(key, vr), 0).good());
    return made;
}

void addText(DcmItem& item, DcmTagId key, DcmEVR vr, const char* text) {
    DcmElement* e = element(key, vr);
    EXPECT_TRUE(e->putString(text).good());
    EXPECT_TRUE(item.insert(e).good());
}

// One element of every value class, with the values that show where the
// dump cuts: eight US values fit, nine do not; a 66-character CS is cut.
void fillEveryValueClass(DcmItem& data) {
    DcmElement* up = element(DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity, EVR_up);
    const uint32_t offset = 1234;
    EXPECT_TRUE(up->putUint32Values(&offset, 1).good());
    EXPECT_TRUE(data.insert(up).good());
    addText(data, DCM_SpecificCharacterSet, EVR_CS, "ISO_IR 100");
    addText(data, DCM_ImageType, EVR_CS, "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJKLMNOP");
    addText(data, DCM_SOPClassUID, EVR_UI, "1.2.840.10008.1.2");
    addText(data, DCM_SOPInstanceUID, EVR_UI, "1.2.3.4");
    addText(data, DCM_StudyDate, EVR_DA, "20260101");
    addText(data, DCM_AcquisitionDateTime, EVR_DT, "20260101080000");
    addText(data, DCM_StudyTime, EVR_TM, "0800");
    addText(data, DCM_RetrieveAETitle, EVR_AE, "STATION1");
    addText(data, DCM_InstitutionAddress, EVR_ST, "Main Street 1");
    DcmElement* ul = element(DCM_PrivateDataElementValueMultiplicity, EVR_UL);
    const uint32_t longs[] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(ul->putUint32Values(longs, 6).good());
    EXPECT_TRUE(data.insert(ul).good());
    EXPECT_TRUE(data.insert(element(DCM_PrivateDataElementNumberOfItems, EVR_UL)).good());  // no value
    addText(data, DCM_LongCodeValue, EVR_UT, "A long code");
    addText(data, DCM_StationName, EVR_SH, "ROOM1");
    addText(data, DCM_PatientsName, EVR_PN, "DOE^JOHN");
    addText(data, DCM_PatientID, EVR_LO, "12345");
    addText(data, DCM_PatientsAge, EVR_AS, "042Y");
    addText(data, DCM_PatientsSize, EVR_DS, "1.75");
    DcmElement* fl = element(DCM_ContrastBolusT1Relaxivity, EVR_FL);
    const float floats[] = {1.5f, 2.25f, 3.0f};
    EXPECT_TRUE(fl->putFloat32Values(floats, 3).good());
    EXPECT_TRUE(data.insert(fl).good());
    DcmElement* fd = element(DCM_CenterOfCircularOutline, EVR_FD);
    const double doubles[] = {0.125, 1e8};
    EXPECT_TRUE(fd->putFloat64Values(doubles, 2).good());
    EXPECT_TRUE(data.insert(fd).good());
    DcmElement* sl = element(DCM_ReferencePixelX0, EVR_SL);
    const int32_t signedLongs[] = {-5, 70000};
    EXPECT_TRUE(sl->putSint32Values(signedLongs, 2).good());
    EXPECT_TRUE(data.insert(sl).good());
    // A UI is never shortened by itself; at 80 characters of info the dump
    // line cuts it.
    addText(data, DCM_StudyInstanceUID, EVR_UI,
            "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25.26.27.28.29.30.3");
    addText(data, DCM_InstanceNumber, EVR_IS, "7");
    addText(data, DCM_FrameIncrementPointer, EVR_AT,
            "(0018,1063)\\(0018,1065)\\(0028,0008)\\(0054,0010)\\(0054,0020)\\(0054,0050)");
    addText(data, DCM_Rows, EVR_US, "1\\2\\3\\4\\5\\6\\7\\8");
    addText(data, DCM_Columns, EVR_US, "1\\2\\3\\4\\5\\6\\7\\8\\9");
    addText(data, DCM_SmallestImagePixelValue, EVR_SS, "-1\\2");
    DcmElement* ow = element(DCM_RedPaletteColorLookupTableData, EVR_OW);
    uint16_t words[16];
    for (uint16_t i = 0; i < 16; ++i) words[i] = uint16_t(0x0100 * i + i);
    EXPECT_TRUE(ow->putUint16Values(words, 16).good());
    EXPECT_TRUE(data.insert(ow).good());

    // A sequence and an item of undefined length end with their
    // delimitation lines.
    auto* sequence = new DcmSequenceOfItems(DcmTag(DCM_ScheduledProcedureStepSequence), kUndefinedLength);
    auto* item = new DcmItem(itemTag(), kUndefinedLength);
    addText(*item, DCM_Modality, EVR_CS, "MR");
    EXPECT_TRUE(sequence->append(item).good());
    EXPECT_TRUE(data.insert(sequence).good());
    addText(data, DCM_RequestedProcedureComments, EVR_LT, "Comment\\with backslash");
    DcmElement* ob = element(DCM_EncapsulatedDocument, EVR_OB);
    uint8_t bytes[30];
    for (uint8_t i = 0; i < 30; ++i) bytes[i] = i;
    EXPECT_TRUE(ob->putUint8Values(bytes, 30).good());
    EXPECT_TRUE(data.insert(ob).good());
}

}  // namespace

TEST(Printing, EveryValueClassShortenedAndInFull) {
    DcmDataset data;
    fillEveryValueClass(data);
    EXPECT_EQ(dump(data, false), golden("every_value_class_short.txt"));
    EXPECT_EQ(dump(data, true), golden("every_value_class_full.txt"));
}

TEST(Printing, FileWithMetaHeaderItemsAndSequences) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile((kFiles + "meta_explicit_le.dcm").c_str()).good());
    EXPECT_EQ(dump(file, false), golden("file_explicit_le.txt"));
}

TEST(Printing, MetaHeaderIndentsItsElementsLikeTheDataset) {
    // At level 1 the elements of both the meta header and the dataset sit
    // one level deeper than their headings.
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile((kFiles + "meta_explicit_le.dcm").c_str()).good());
    std::istringstream lines(dump(file, true, 1));
    int metaLines = 0, dataLines = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t tag = line.find('(');
        if (tag == std::string::npos || line.compare(tag, 6, "(0002,") != 0) {
            if (tag != std::string::npos && line[tag + 1] == '0' && line.find_first_not_of(' ') == tag) {
                ++dataLines;
                EXPECT_GE(tag, 4u) << line;
            }
            continue;
        }
        ++metaLines;
        EXPECT_EQ(tag, 4u) << line;
    }
    EXPECT_GT(metaLines, 0);
    EXPECT_GT(dataLines, 0);
}

TEST(Printing, DeferredValuesShowNotLoaded) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile((kFiles + "big_values_explicit_le.dcm").c_str()).good());
    EXPECT_EQ(dump(*file.dataset(), false), golden("deferred_values.txt"));
}

TEST(Printing, EncapsulatedPixelDataPrintsItsFragments) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile((kFiles + "encapsulated_jpeg_baseline.dcm").c_str()).good());
    EXPECT_EQ(dump(*file.dataset(), false), golden("encapsulated_pixel_data.txt"));
}

TEST(Printing, EmptyContainersAndNesting) {
    // An empty dataset at level 0, an empty meta header and a file format
    // at level 1.
    DcmDataset data;
    DcmFileFormat file;
    EXPECT_EQ(dump(data, false) + dump(file, false, 1), golden("empty_containers.txt"));
}

TEST(Printing, MetaHeaderEdgeCasesWithTheirWarnings) {
    // Group length 10 bytes too large: the first dataset element lands in
    // the meta header.
    {
        codectest::ConsoleCapture console;
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile((kFiles + "meta_group_length_plus10.dcm").c_str()).good());
        EXPECT_EQ(console.error() + dump(file, false), golden("meta_group_length_plus10.txt"));
    }
    // Version 00 02: the warning at the write, and 00 03 in the header.
    {
        const std::string scratch =
            std::string(TASKFIND_BINARY_DIR) + "/printing_test_" + std::to_string(getpid()) + ".dcm";
        codectest::ConsoleCapture console;
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile((kFiles + "meta_version_0002.dcm").c_str()).good());
        ASSERT_TRUE(file.saveFile(scratch.c_str()).good());
        std::remove(scratch.c_str());
        EXPECT_EQ(console.error() + dump(*file.metaInfo(), false), golden("meta_version_0002.txt"));
    }
}
