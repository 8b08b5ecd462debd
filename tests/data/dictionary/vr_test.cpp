/*
 * Checks the table of value representations and DcmVrType, which picks a row by enumerator or by
 * name and answers from it. Input that fits no row ends in one of two unknown rows instead of an
 * error. validEVR() turns internal rows into codes fit for a data set, and its answer also depends
 * on two global switches, so tests of it use a fixture that turns both on again.
 */
#include <gtest/gtest.h>

#include "data/dictionary/vr.h"
#include "foundation/switches.h"

namespace {

// Restores both VR switches whatever the test did.
class VrSwitches : public ::testing::Test {
protected:
    // The switches outlive a test: ValidVrMapsNonStandardRows expects UN and UT and would get OB
    // if an earlier test left them off.
    void TearDown() override {
        unVrGeneration.set(true);
        utVrGeneration.set(true);
    }
};

TEST(VrTable, RowsAreIndexedByTheirEnumerator) {
    for (int i = 0; i < kVrCount; ++i) EXPECT_EQ(vrTable[i].vr, DcmEVR(i)) << vrTable[i].name;
    EXPECT_STREQ(vrTable[EVR_UT].name, "UT");
    EXPECT_STREQ(vrTable[EVR_unknownShort].name, "??");
}

TEST(VrTable, FlagsAndLengthsOfTellingRows) {
    EXPECT_TRUE(DcmVrType(EVR_OB).usesExtendedLength());
    EXPECT_FALSE(DcmVrType(EVR_OB).isString());
    EXPECT_TRUE(DcmVrType(EVR_UT).usesExtendedLength());
    EXPECT_TRUE(DcmVrType(EVR_UT).isString());
    EXPECT_TRUE(DcmVrType(EVR_UT).isStandard());
    EXPECT_FALSE(DcmVrType(EVR_ox).isStandard());
    EXPECT_TRUE(DcmVrType(EVR_ox).usesExtendedLength());
    // This row counts as standard, which is why validEVR() returns it unchanged further down,
    // while ox becomes OB.
    EXPECT_TRUE(DcmVrType(EVR_PixelData).isStandard());
    EXPECT_FALSE(DcmVrType(EVR_US).usesExtendedLength());
    EXPECT_EQ(DcmVrType(EVR_OW).valueWidth(), 2u);
    EXPECT_EQ(DcmVrType(EVR_FD).valueWidth(), 8u);
    EXPECT_EQ(DcmVrType(EVR_LT).maxValueLength(), 10240u);
    EXPECT_EQ(DcmVrType(EVR_SQ).maxValueLength(), kUnboundedLength);
    // A date is written as YYYYMMDD, so eight characters are the least it can have.
    EXPECT_EQ(DcmVrType(EVR_DA).minValueLength(), 8u);
}

TEST(VrName, LookupFollowsTheTwoCharacterRules) {
    struct Case {
        const char* name;
        DcmEVR expected;
    };
    // The first two characters decide, so "OBX" is OB, and case matters, so "Pi" and "pi" are
    // different rows. Two capitals without a row, as in "QQ", give the long unknown VR. Other
    // texts without a row, such as "zz", "A1" or the single letter "Q", give the short one.
    const Case cases[] = {
        {"OB", EVR_OB},          {"ox", EVR_ox},          {"it", EVR_item},      {"mi", EVR_metainfo},
        {"Pi", EVR_PixelData},   {"Ov", EVR_OverlayData}, {"pi", EVR_pi},        {"UT", EVR_UT},
        {"UN", EVR_UN},          {"OBX", EVR_OB},         {"QQ", EVR_unknownLong}, {"??", EVR_unknownShort},
        {"zz", EVR_unknownShort}, {"", EVR_unknownShort}, {"Q", EVR_unknownShort}, {"A1", EVR_unknownShort},
    };
    for (const Case& c : cases) EXPECT_EQ(DcmVrType(c.name).evr(), c.expected) << '"' << c.name << '"';
    // A null name is not treated like an unusable text: it gives the long unknown VR.
    EXPECT_EQ(DcmVrType(static_cast<const char*>(nullptr)).evr(), EVR_unknownLong);
}

TEST(VrName, NamesOfStandardAndInternalRows) {
    EXPECT_STREQ(DcmVrType(EVR_PN).vrName(), "PN");
    // An internal name can be longer than the two characters a VR field holds; validVRName() gives
    // the code to use there.
    EXPECT_STREQ(DcmVrType(EVR_item).vrName(), "it_EVR_item");
    EXPECT_STREQ(DcmVrType(EVR_xs).validVRName(), "US");
}

TEST(VrNumber, OutOfRangeValuesBecomeUnknownLong) {
    EXPECT_EQ(DcmVrType(DcmEVR(99)).evr(), EVR_unknownLong);
    EXPECT_EQ(DcmVrType(DcmEVR(-1)).evr(), EVR_unknownLong);
    // 41 is the number of EVR_unknownShort itself, so it is in range and stays as it is, unlike 99
    // and -1.
    EXPECT_EQ(DcmVrType(DcmEVR(41)).evr(), EVR_unknownShort);
}

TEST_F(VrSwitches, ValidVrMapsNonStandardRows) {
    struct Case {
        DcmEVR vr;
        DcmEVR expected;
    };
    const Case cases[] = {
        {EVR_PN, EVR_PN},        {EVR_ox, EVR_OB},           {EVR_pixelSQ, EVR_OB},     {EVR_xs, EVR_US},
        {EVR_up, EVR_UL},        {EVR_na, EVR_UN},           {EVR_item, EVR_UN},        {EVR_pi, EVR_UN},
        {EVR_unknownLong, EVR_UN}, {EVR_unknownShort, EVR_UN}, {EVR_PixelData, EVR_PixelData},
        {EVR_UT, EVR_UT},
    };
    for (const Case& c : cases) EXPECT_EQ(DcmVrType(c.vr).validEVR(), c.expected) << vrTable[c.vr].name;
}

TEST_F(VrSwitches, UnAndUtFallBackToObWhenSwitchedOff) {
    // Each switch acts alone: with UN off, UN and the unknown rows become OB while UT stays UT
    // until its own switch goes off.
    unVrGeneration.set(false);
    EXPECT_EQ(DcmVrType(EVR_unknownShort).validEVR(), EVR_OB);
    EXPECT_EQ(DcmVrType(EVR_UN).validEVR(), EVR_OB);
    EXPECT_EQ(DcmVrType(EVR_UT).validEVR(), EVR_UT);
    utVrGeneration.set(false);
    EXPECT_EQ(DcmVrType(EVR_UT).validEVR(), EVR_OB);
    utVrGeneration.set(true);
    EXPECT_EQ(DcmVrType(EVR_UT).validEVR(), EVR_UT);
    unVrGeneration.set(true);
    EXPECT_EQ(DcmVrType(EVR_unknownShort).validEVR(), EVR_UN);
}

}  // namespace
