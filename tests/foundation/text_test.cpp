/*
 * Compares two ways of trimming text over one table: one cuts only spaces, the other also NULs at
 * the end.
 */
#include "foundation/text.h"

#include <string_view>

#include <gtest/gtest.h>

using namespace std::string_view_literals;

TEST(Text, SpacesAndValuePaddingAreCutAtTheEndsOnly) {
    struct Case {
        std::string_view text, spaces, padding;
    };
    // The sv suffix keeps the literal's full length, so a NUL inside it does not end the text.
    const Case cases[] = {
        {" ISO_IR 100 "sv, "ISO_IR 100"sv, "ISO_IR 100"sv},
        {"A B"sv, "A B"sv, "A B"sv},
        {"   "sv, ""sv, ""sv},
        {""sv, ""sv, ""sv},
        // A NUL pads only at the end, after or among the spaces.
        {" 12 \0"sv, "12 \0"sv, "12"sv},
        {"\0 12"sv, "\0 12"sv, "\0 12"sv},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withoutOuterSpaces(c.text), c.spaces) << c.text;
        EXPECT_EQ(withoutValuePadding(c.text), c.padding) << c.text;
    }
}
