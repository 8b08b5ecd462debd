/*
 * Checks the helpers that treat a string as backslash-separated values: trimming spaces, counting
 * values, finding one by position and cutting values to a length. Each test feeds one helper with
 * literals and shares no state with the others. A doubled backslash in a literal is a single one
 * in the value.
 */
#include "data/string_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NormalizeCase {
    const char* input;
    bool multiValue;
    bool leading;
    bool trailing;
    const char* expected;
};

TEST(StringValueText, NormalizeRemovesOnlySpacesWhereAsked) {
    const NormalizeCase cases[] = {
        {" Doe \\ John ", true, true, true, "Doe\\John"},
        {"Doe \\John ", true, false, true, "Doe\\John"},
        {"1010 \\1200 ", false, false, true, "1010 \\1200"},
        {"A\\ \\B", true, true, true, "A\\\\B"},
        {"   ", true, true, true, ""},
        {"   ", false, false, true, ""},
        {"  x", false, false, true, "  x"},
        {"  x  ", false, true, false, "x  "},
        {"A\\ ", true, true, true, "A\\"},
        {"\\ \\", true, false, true, "\\\\"},
        {"a\t ", true, true, true, "a\t"},
        {"", true, true, true, ""},
        {" a \\ b ", false, true, true, "a \\ b"},
    };
    for (const NormalizeCase& c : cases) {
        // normalize changes its argument in place, so it gets a copy.
        std::string text = c.input;
        stringvalue::normalize(text, c.multiValue, c.leading, c.trailing);
        EXPECT_EQ(text, c.expected) << "input '" << c.input << "' multi=" << c.multiValue
                                    << " leading=" << c.leading << " trailing=" << c.trailing;
    }
}

TEST(StringValueText, CountsBackslashSeparatedValues) {
    EXPECT_EQ(stringvalue::countValues(nullptr), 0u);
    EXPECT_EQ(stringvalue::countValues(""), 0u);
    EXPECT_EQ(stringvalue::countValues("A"), 1u);
    // A trailing separator adds an empty value, while an empty text has none at all.
    EXPECT_EQ(stringvalue::countValues("A\\"), 2u);
    EXPECT_EQ(stringvalue::countValues("A\\B\\\\C"), 4u);
}

TEST(StringValueText, FindsValueByPosition) {
    std::string_view value = "untouched";
    ASSERT_TRUE(stringvalue::findValue("A\\B\\\\C", 2, value));
    EXPECT_EQ(value, "");
    ASSERT_TRUE(stringvalue::findValue("A\\B\\\\C", 3, value));
    EXPECT_EQ(value, "C");
    ASSERT_TRUE(stringvalue::findValue("A\\B\\\\C", 0, value));
    EXPECT_EQ(value, "A");
    EXPECT_FALSE(stringvalue::findValue("A\\B", 2, value));
    EXPECT_FALSE(stringvalue::findValue(nullptr, 0, value));
    // Both failed lookups must leave the earlier result untouched.
    EXPECT_EQ(value, "A");
}

TEST(StringValueText, ComponentLengthLimitCutsEveryValue) {
    std::string fixed;
    EXPECT_FALSE(stringvalue::exceedsComponentLength("abcd\\ef", 7, 4, &fixed));
    EXPECT_EQ(fixed, "abcd\\ef");
    EXPECT_TRUE(stringvalue::exceedsComponentLength("abcde\\efghij\\", 13, 4, &fixed));
    // The limit of 4 applies to each value, and the empty last value keeps its separator. A null
    // output only asks for the check.
    EXPECT_EQ(fixed, "abcd\\efgh\\");
    EXPECT_TRUE(stringvalue::exceedsComponentLength("abcde", 5, 4, nullptr));
}

}  // namespace
