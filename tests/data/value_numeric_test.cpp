/*
 * Pins down how value text is turned into integers, floats and tag keys. The scan functions return
 * whether a value was found and write it through a reference; trailing text is tolerated, and the
 * checks after failed scans show the target unchanged.
 */
#include "data/value_numeric.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ValueScan, IntegersFollowTheScanFormats) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    const Case unsigned32[] = {
        {"42", true, 42},         {" \t7 ", true, 7},          {"12x", true, 12},
        {"x", false, 0},          {"", false, 0},              {"\\3", false, 0},
        {"-1", true, 0xffffffff}, {"4294967295", true, 0xffffffff}, {"99999999999", true, 0xffffffff},
        {"+5\\6", true, 5},
    };
    // Out-of-range text still succeeds: -1 wraps to 0xffffffff and 99999999999 is held at the
    // 32-bit maximum.
    for (const Case& c : unsigned32) {
        uint32_t value = 0;
        EXPECT_EQ(valuescan::scanValue(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    uint16_t u16 = 9;
    // A 16-bit target keeps the low 16 bits instead: 65537 = 0x10001 becomes 1.
    EXPECT_TRUE(valuescan::scanValue("65537", u16));
    EXPECT_EQ(u16, 1);
    EXPECT_FALSE(valuescan::scanValue("--1", u16));
    EXPECT_EQ(u16, 1);
    int16_t s16 = 0;
    EXPECT_TRUE(valuescan::scanValue("-32768", s16));
    EXPECT_EQ(s16, -32768);
    int32_t s32 = 0;
    EXPECT_TRUE(valuescan::scanValue("-99999999999", s32));
    EXPECT_EQ(s32, INT32_MIN);
    EXPECT_TRUE(valuescan::scanValue(" 42 ", s32));
    EXPECT_EQ(s32, 42);
    EXPECT_TRUE(valuescan::scanValue("4x", s32));
    EXPECT_EQ(s32, 4);
    uint16_t hex = 0;
    EXPECT_TRUE(valuescan::scanHex("fF", hex));
    EXPECT_EQ(hex, 0xff);
    EXPECT_TRUE(valuescan::scanHex("0x41", hex));
    EXPECT_EQ(hex, 0x41);
    EXPECT_FALSE(valuescan::scanHex("g", hex));
}

TEST(ValueScan, FloatsAndTagKeys) {
    double d = 1;
    EXPECT_TRUE(valuescan::scanValue(" -2.5e3\\", d));
    EXPECT_EQ(d, -2500.0);
    // An exponent without digits before it is not a number.
    EXPECT_FALSE(valuescan::scanValue("e3", d));
    float f = 0;
    EXPECT_TRUE(valuescan::scanValue("0.1", f));
    EXPECT_EQ(f, 0.1f);

    uint16_t group = 1, element = 2;
    EXPECT_TRUE(valuescan::scanTagKey("(0010,0020)", group, element));
    EXPECT_EQ(group, 0x0010);
    EXPECT_EQ(element, 0x0020);
    EXPECT_TRUE(valuescan::scanTagKey("(7fe0, 10\\(1,2)", group, element));
    EXPECT_EQ(group, 0x7fe0);
    EXPECT_EQ(element, 0x0010);
    // Blanks are refused before the parenthesis and before the comma, though one after the comma
    // was accepted above.
    for (const char* bad : {" (0010,0010)", "(0010)", "(0010 ,0010)", "0010,0010", "(,1)", "(1,)"}) {
        EXPECT_FALSE(valuescan::scanTagKey(bad, group, element)) << bad;
    }
    // Even "(0010)", with its readable group, leaves the earlier group in place.
    EXPECT_EQ(group, 0x7fe0);
}

}  // namespace
