/*
 * Runs the worklist's matching, normalising and key-lookup functions directly on text and tag
 * numbers, with no directory, database or query involved. Most checks are table driven: each row
 * becomes a test of its own, whose fixture is an empty class that carries only the row type. The
 * wildcard and date tables come from the shared header, so a row changed there also changes the
 * other tests that use it; the remaining tables stand here. The last tests look up keys per level
 * and check the characters a value representation allows.
 */
#include "worklist/worklist_match.h"

#include <gtest/gtest.h>

#include "worklist/worklist_keys.h"
#include "worklist_match_cases.h"

namespace {


class Wildcard : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Wildcard, MatchesWholeValueCaseSensitively) {
    const MatchCase& c = GetParam();
    // The value goes first and the pattern second. Both are plain text, so swapped arguments would
    // still compile. Comparing with the row's flag makes a wrong match fail as well as a missed
    // one.
    EXPECT_EQ(matchWildcard(c.value, c.pattern), c.matches);
}

// The last row of this table is also a test of running time: a long run of "a" against many "*a"
// groups and a final "c" that is not there. A matcher that tried every way of sharing the letters
// among the stars would practically not finish.
INSTANTIATE_TEST_SUITE_P(Cases, Wildcard, ::testing::ValuesIn(kWildcardCases));

// One input and its expected normal form, used by both the date and the time suite.
struct NormaliseCase {
    const char* text;
    const char* normalised;  // null: invalid
};

// GoogleTest finds this overload through the namespace of NormaliseCase, so the two must stay
// together. Without it a failing row would be shown as raw bytes.
void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DateNormalisation : public ::testing::TestWithParam<NormaliseCase> {};

// Judges a normaliser's result for both suites. It returns void because ASSERT_TRUE needs that,
// and the assertion leaves only this helper, not the test that called it.
void expectNormalised(const std::optional<std::string>& got, const NormaliseCase& c) {
    if (c.normalised == nullptr) {
        // The message is evaluated only when the check fails, which is when there is a value to
        // read.
        EXPECT_FALSE(got) << *got;
    } else {
        // Must be fatal: the next line reads the value, which an empty optional does not have.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.normalised);
    }
}

TEST_P(DateNormalisation, GivesEightDigitsOrNone) { expectNormalised(normaliseDate(GetParam().text), GetParam()); }

// Eight digits alone are not enough, the place of the dots counts too: "2001.12.21" loses its dots
// and gives "20011221", while "20.011221" also has eight digits and is refused.
INSTANTIATE_TEST_SUITE_P(Cases, DateNormalisation,
                         ::testing::Values(NormaliseCase{"20011221", "20011221"},    //
                                           NormaliseCase{"2001.12.21", "20011221"},  //
                                           NormaliseCase{" 20011221 ", "20011221"},  //
                                           NormaliseCase{"2001 12 21", "20011221"},  //
                                           NormaliseCase{"2001122", nullptr},        // seven characters
                                           NormaliseCase{"2001122 ", nullptr},       // seven digits
                                           NormaliseCase{"200112211", nullptr},      // nine digits
                                           NormaliseCase{"2001/12/21", nullptr},     //
                                           NormaliseCase{"20.011221", nullptr},      // dot after two digits
                                           NormaliseCase{"2001122.1", nullptr},      // dot after seven
                                           NormaliseCase{"2001-1221", nullptr},      //
                                           NormaliseCase{"", nullptr}));

class TimeNormalisation : public ::testing::TestWithParam<NormaliseCase> {};

// Thirteen characters are six digits, a dot and six more digits. With this fixed width, plain text
// order is also time order.
TEST_P(TimeNormalisation, GivesThirteenCharactersOrNone) {
    expectNormalised(normaliseTime(GetParam().text), GetParam());
}

// Missing parts are filled with zeros: "12:30:15.5" loses its colons, becomes "123015.5" and ends
// as "123015.500000". Surplus digits are cut and not rounded: "123015.1234567" gives
// "123015.123456", where rounding would end in 7.
INSTANTIATE_TEST_SUITE_P(Cases, TimeNormalisation,
                         ::testing::Values(NormaliseCase{"1230", "123000.000000"},                //
                                           NormaliseCase{"12:30:15.5", "123015.500000"},          //
                                           NormaliseCase{"12", "120000.000000"},                  //
                                           NormaliseCase{"123015", "123015.000000"},              //
                                           NormaliseCase{"123015.", "123015.000000"},             //
                                           NormaliseCase{"123015.123456", "123015.123456"},       //
                                           NormaliseCase{"123015.1234567", "123015.123456"},      // 13 kept
                                           NormaliseCase{"12 30", "123000.000000"},               //
                                           NormaliseCase{"12:30", "123000.000000"},               //
                                           NormaliseCase{"1", nullptr},                           // too short
                                           NormaliseCase{"123", nullptr},                         // odd below six
                                           NormaliseCase{"12345", nullptr},                       //
                                           NormaliseCase{"1:230", nullptr},                       // colon after one
                                           NormaliseCase{"1230.5", nullptr},                      // dot after four
                                           NormaliseCase{"12h30", nullptr},                       //
                                           NormaliseCase{"  ", nullptr}));

class DateMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(DateMatching, SingleValuesAndRanges) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(matchDate(c.value, c.pattern), c.matches);
}

// In the row "2001122-20011231" the lower bound has seven digits. The whole range then matches
// nothing, although the upper bound alone would admit 20011221.
INSTANTIATE_TEST_SUITE_P(Cases, DateMatching, ::testing::ValuesIn(kDateCases));

class TimeMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(TimeMatching, SingleValuesAndRanges) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(matchTime(c.value, c.pattern), c.matches);
}

// Bounds are inclusive and compared after normalising: "13:00:00" and the bound "1300" both become
// "130000.000000", so that row matches, while "130001" is one second too late. The value "1" is no
// valid time, yet the empty pattern accepts it.
INSTANTIATE_TEST_SUITE_P(Cases, TimeMatching,
                         ::testing::Values(MatchCase{"1230", "1200-1300", true},      //
                                           MatchCase{"13:00:00", "1200-1300", true},  //
                                           MatchCase{"130001", "1200-1300", false},   //
                                           MatchCase{"115959", "1200-1300", false},   //
                                           MatchCase{"1230", "12:30", true},          //
                                           MatchCase{"1230", "1231", false},          //
                                           MatchCase{"0800", "-0900", true},          //
                                           MatchCase{"0800", "0900-", false},         //
                                           MatchCase{"1", "", true},                  // universal
                                           MatchCase{"1", "-2359", false}));          // invalid value

TEST(WorklistKeys, TablesAreKeptApartByLevel) {
    // Level 0: matching keys are return keys as well.
    EXPECT_TRUE(isSupportedMatchingKey(0x0010, 0x0010, 0));
    EXPECT_TRUE(isSupportedReturnKey(0x0010, 0x0010, 0));
    // This is the step sequence itself, a level 0 key. The keys inside its items are the level 1
    // keys.
    EXPECT_TRUE(isSupportedMatchingKey(0x0040, 0x0100, 0));
    // Return-only keys do not match.
    EXPECT_FALSE(isSupportedMatchingKey(0x0008, 0x0050, 0));
    EXPECT_TRUE(isSupportedReturnKey(0x0008, 0x0050, 0));
    EXPECT_TRUE(isSupportedReturnKey(0x0010, 0x21C0, 0));
    // A key of one level is not one of the other.
    EXPECT_FALSE(isSupportedReturnKey(0x0040, 0x0007, 0));
    EXPECT_TRUE(isSupportedReturnKey(0x0040, 0x0007, 1));
    EXPECT_FALSE(isSupportedReturnKey(0x0008, 0x0050, 1));
    EXPECT_TRUE(isSupportedMatchingKey(0x0008, 0x0060, 1));
    EXPECT_FALSE(isSupportedMatchingKey(0x0008, 0x0060, 0));
    // Unknown keys and levels support nothing.
    EXPECT_FALSE(isSupportedReturnKey(0x0010, 0x1010, 0));
    // The key is known at level 0, so only the level can be the reason for the refusal. The next
    // check does the same with a negative level.
    EXPECT_FALSE(isSupportedReturnKey(0x0010, 0x0010, 2));
    EXPECT_FALSE(isSupportedMatchingKey(0x0040, 0x0001, -1));
    EXPECT_FALSE(isSupportedReturnKey(0xffff, 0xffff, 0));
    EXPECT_FALSE(isSupportedReturnKey(0xffff, 0xffff, 1));
}

// Every row of the tables, at its level and not at the other one.
TEST(WorklistKeys, EveryListedKeyIsFoundAtItsLevelOnly) {
    // Both lists are written out instead of being read from the code under test, so a row lost
    // there fails here. A key added there needs a row here to be covered.
    const WorklistKey level0[] = {{0x0010, 0x0010}, {0x0010, 0x0020}, {0x0040, 0x0100}, {0x0008, 0x0005},
                                  {0x0010, 0x2000}, {0x0010, 0x2110}, {0x0040, 0x1001}, {0x0032, 0x1060},
                                  {0x0020, 0x000D}, {0x0040, 0x1003}, {0x0008, 0x0050}, {0x0032, 0x1032},
                                  {0x0010, 0x0030}, {0x0010, 0x0040}, {0x0040, 0x1004}, {0x0008, 0x0090},
                                  {0x0038, 0x0010}, {0x0038, 0x0300}, {0x0010, 0x1030}, {0x0040, 0x3001},
                                  {0x0038, 0x0500}, {0x0010, 0x21C0}, {0x0038, 0x0050}};
    const WorklistKey level1[] = {{0x0040, 0x0001}, {0x0040, 0x0002}, {0x0040, 0x0003}, {0x0008, 0x0060},
                                  {0x0040, 0x0006}, {0x0040, 0x0010}, {0x0040, 0x0011}, {0x0040, 0x0400},
                                  {0x0040, 0x0007}, {0x0040, 0x0012}, {0x0040, 0x0009}, {0x0032, 0x1070}};
    for (const WorklistKey& key : level0) {
        // std::hex stays in force for the rest of the message, so group and element both print in
        // the usual hexadecimal form of a tag.
        EXPECT_TRUE(isSupportedReturnKey(key.group, key.element, 0)) << std::hex << key.group << "," << key.element;
        EXPECT_FALSE(isSupportedReturnKey(key.group, key.element, 1)) << std::hex << key.group << "," << key.element;
    }
    for (const WorklistKey& key : level1) {
        EXPECT_TRUE(isSupportedReturnKey(key.group, key.element, 1)) << std::hex << key.group << "," << key.element;
        EXPECT_FALSE(isSupportedReturnKey(key.group, key.element, 0)) << std::hex << key.group << "," << key.element;
    }
}

TEST(WorklistKeys, RepertoiresAreUsedExactlyAsListed) {
    struct Case {
        const char* vr;
        const char* text;
        bool allowed;
    } cases[] = {
        {"CS", "MR", true},        {"CS", "mr", false},          {"CS", "MR\\CT", false},  // no backslash in CS
        {"CS", "ISO_IR 100", true}, {"CS", "M?", false},          {"DA", "20011221-20011231", true},
        {"DA", "2001/12/21", false}, {"DA", "2001*", false},      {"TM", "12:30-13:00", true},
        {"TM", "12*", false},      {"UI", "1.2.3\\4.5", true},   {"UI", "1.2.3 ", false},  // UI has no blank
        {"AS", "*", true},         {"AS", "045Y", true},         {"AS", "45y", false},
        {"DS", "-1.5E3 ", true},   {"DS", "1,5", false},         {"IS", "+12", true},
        {"IS", "1e3", false},
    };
    for (const Case& c : cases) {
        const CharacterRepertoire* repertoire = characterRepertoireFor(c.vr);
        // Fatal, because the checks below dereference the pointer.
        ASSERT_NE(repertoire, nullptr) << c.vr;
        // Only the characters are judged, not the form of the value: "*" passes for AS without
        // being an age, and a range of two dates passes for DA.
        EXPECT_EQ(isWithinRepertoire(*repertoire, c.text), c.allowed) << c.vr << " \"" << c.text << '"';
        // Compared letter by letter, spelling included, so the message and this test have to
        // change together.
        EXPECT_EQ(std::string(repertoire->errorComment), std::string("Invalid Character Repertoir for ") + c.vr);
    }
    // Null means that the representation has no repertoire to check against, so a caller has to
    // test the pointer before using it.
    EXPECT_EQ(characterRepertoireFor("PN"), nullptr);
    EXPECT_EQ(characterRepertoireFor("LO"), nullptr);
}

}  // namespace
