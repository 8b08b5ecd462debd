/*
 * Checks the command line parser: definitions are added first, then a list of arguments is parsed,
 * and after that options and parameters are looked up and converted. Reading an option takes two
 * steps, since findOption selects an occurrence and each getValue call then takes the next of its
 * values. The message functions depend on the same state, as they describe the latest parse or the
 * latest value read. Most tests share a fixture with one small set of definitions, while those on
 * definitions, parameter modes and help layout build their own parser.
 */
#include "foundation/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A small program: one mandatory parameter and options with and without
// values, plus three options meant to be tested as an exclusive block.
class CommandLineParse : public ::testing::Test {
protected:
    // The set covers the cases the tests need: "--max-pdu" takes one value and has a short name,
    // "--pair" takes two and has none, and the three Greek letters are alternatives to each other.
    CommandLineParse() {
        cmd.addParam("port", "the port");
        cmd.addOption("--help", "-h", "help");
        cmd.addOption("--verbose", "-v", "verbose");
        cmd.addOption("--max-pdu", "-pdu", 1, "[n]umber", "pdu size");
        cmd.addOption("--pair", "", 2, "[a] [b]", "two values");
        cmd.addOption("--alpha", "+a", "A");
        cmd.addOption("--beta", "+b", "B");
        cmd.addOption("--gamma", "+c", "C");
    }

    // Puts a program name in front, as a real argv has one, and passes the list to the parser. The
    // insert has to come before the pointers are collected, because it moves the strings and would
    // leave earlier pointers dangling.
    ParseStatus parse(std::vector<std::string> arguments) {
        arguments_ = std::move(arguments);
        arguments_.insert(arguments_.begin(), "program");
        argv_.clear();
        for (const std::string& a : arguments_) argv_.push_back(a.c_str());
        return cmd.parseArguments(static_cast<int>(argv_.size()), argv_.data(), 0, 1);
    }

    // Tests the block the way a program does: each hit overwrites the choice.
    std::string exclusiveChoice() {
        std::string choice = "none";
        // Inside the block an option is only found if it was given after the last one that hit.
        // For "+c +a" alpha hits first and gamma, given earlier, does not, so the choice stays A.
        // Without the block gamma would overwrite it.
        cmd.startExclusiveBlock();
        if (cmd.findOption("--alpha")) choice = "A";
        if (cmd.findOption("--beta")) choice = "B";
        if (cmd.findOption("--gamma")) choice = "C";
        // Ends the special search, so that later findOption calls see every option again.
        cmd.finishExclusiveBlock();
        return choice;
    }

    CommandLine cmd;
    // Owns the characters that argv_ points to. Both are members so that the pointers stay valid
    // after parse returns, until the next parse.
    std::vector<std::string> arguments_;
    std::vector<const char*> argv_;
};

// A name is a plus or minus sign followed by something other than a digit. That keeps "-5" and
// "+3" usable as parameters, while "-a5" is still an option because only the character after the
// sign decides.
TEST(CommandLineNames, OptionNameTest) {
    const struct {
        const char* text;
        bool option;
    } cases[] = {{"--help", true}, {"-h", true}, {"+x=", true}, {"-", false},   {"+", false},
                 {"", false},      {"-5", false}, {"+3", false}, {"-1", false}, {"104", false},
                 {"x-", false},    {"--", true},  {"-a5", true}};
    for (const auto& c : cases) EXPECT_EQ(c.option, CommandLine::isOptionName(c.text)) << '"' << c.text << '"';
}

// A refused definition returns false and adds nothing, so "--ok" can still be defined after three
// attempts that failed.
TEST(CommandLineNames, DefinitionsWithBadNamesAreRefused) {
    CommandLine cmd;
    EXPECT_FALSE(cmd.addOption("help", "print help"));
    EXPECT_FALSE(cmd.addOption("--ok", "h", "short name without sign"));
    EXPECT_FALSE(cmd.addOption("--ok", "-5", "short name that is a number"));
    EXPECT_FALSE(cmd.addOption("", "-x", "no long name"));
    EXPECT_FALSE(cmd.addOption("--ok", "-o", -1, "", "negative value count"));
    EXPECT_TRUE(cmd.addOption("--ok", "-o", "fine"));
    EXPECT_TRUE(cmd.addOption("--plain", "no short name"));
    // Refused definitions leave no trace in the help text.
    EXPECT_EQ("-o  --ok     fine\n    --plain  no short name\n", cmd.optionText());
}

// A lone "--help" counts as no arguments, which lets a program show its help without complaining
// about the missing port. With another argument beside it the normal checks apply, so "-v --help"
// misses the parameter. In "-v yes 104" the word "yes" becomes a parameter, because "-v" takes no
// value, and 104 is then one too many.
TEST_F(CommandLineParse, ParseStatusesAndTheirMessages) {
    const struct {
        std::vector<std::string> arguments;
        ParseStatus status;
        const char* message;
    } cases[] = {
        {{}, ParseStatus::NoArguments, ""},
        {{"--help"}, ParseStatus::NoArguments, ""},
        {{"-h"}, ParseStatus::NoArguments, ""},
        {{"--help", "104"}, ParseStatus::Normal, ""},
        {{"-v", "104"}, ParseStatus::Normal, ""},
        {{"-1"}, ParseStatus::Normal, ""},
        {{"-v"}, ParseStatus::MissingParameter, "Missing parameter port"},
        {{"-v", "--help"}, ParseStatus::MissingParameter, "Missing parameter port"},
        {{"104", "105"}, ParseStatus::TooManyParameters, "Too many parameters"},
        {{"-v", "yes", "104"}, ParseStatus::TooManyParameters, "Too many parameters"},
        {{"104", "--nope", "-v"}, ParseStatus::UnknownOption, "Unknown option --nope"},
        {{"-x"}, ParseStatus::UnknownOption, "Unknown option -x"},
        {{"104", "-pdu"}, ParseStatus::MissingValue, "Missing value for option --max-pdu"},
        {{"--pair", "1"}, ParseStatus::MissingValue, "Missing value for option --pair"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& a : c.arguments) label += a + " ";
        EXPECT_EQ(c.status, parse(c.arguments)) << label;
        // The message is asked for right after the parse because it names the option or parameter
        // that this parse stopped at. An option given by its short name is reported by the long
        // one.
        EXPECT_EQ(c.message, cmd.statusMessage(c.status)) << label;
    }
}

// An option that needs a value takes the next argument even if that looks like an option. Here
// "--verbose" becomes the value of "--max-pdu" and is not found as an option of its own.
TEST_F(CommandLineParse, ValuesAreTakenWhateverTheyLookLike) {
    ASSERT_EQ(ParseStatus::Normal, parse({"--max-pdu", "--verbose", "104"}));
    EXPECT_FALSE(cmd.findOption("--verbose"));
    ASSERT_TRUE(cmd.findOption("--max-pdu"));
    uint32_t value = 7;
    EXPECT_EQ(ValueStatus::Invalid, cmd.getValue(value));
    // A value that cannot be read leaves the caller's variable as it was.
    EXPECT_EQ(7u, value);
    EXPECT_EQ("Invalid value for option --max-pdu (--verbose)", cmd.optionValueMessage(ValueStatus::Invalid));
}

TEST_F(CommandLineParse, ShortNameIsFoundAndReportedByTheLongName) {
    ASSERT_EQ(ParseStatus::Normal, parse({"-pdu", "4095", "104"}));
    ASSERT_TRUE(cmd.findOption("--max-pdu"));
    // Lookups go by the long name only, whichever spelling the user typed. The search is then
    // repeated with the long name, so that the value is read from an option that was found.
    EXPECT_FALSE(cmd.findOption("-pdu"));
    ASSERT_TRUE(cmd.findOption("--max-pdu"));
    uint32_t value = 0;
    // 4095 lies one below the lower limit. The message quotes the text of the argument together
    // with the reason.
    EXPECT_EQ(ValueStatus::Underflow, cmd.getValueInRange(value, 4096, 131072));
    EXPECT_EQ("Invalid value for option --max-pdu (underflow: 4095)", cmd.optionValueMessage(ValueStatus::Underflow));
}

// The second "--pair" wins, so c and d are read and not a and b. Each getValue moves on by one,
// and the third finds nothing and leaves its string untouched.
TEST_F(CommandLineParse, LastOccurrenceAndItsValuesCount) {
    ASSERT_EQ(ParseStatus::Normal, parse({"--pair", "a", "b", "104", "--pair", "c", "d"}));
    ASSERT_TRUE(cmd.findOption("--pair"));
    std::string first, second, third = "untouched";
    EXPECT_EQ(ValueStatus::Normal, cmd.getValue(first));
    EXPECT_EQ(ValueStatus::Normal, cmd.getValue(second));
    // Reading past the option's own values never takes the next argument.
    EXPECT_EQ(ValueStatus::CantFind, cmd.getValue(third));
    EXPECT_EQ("c", first);
    EXPECT_EQ("d", second);
    EXPECT_EQ("untouched", third);
    EXPECT_EQ("", cmd.optionValueMessage(ValueStatus::CantFind));
    std::string parameter;
    // Parameters are counted from 1 and without the options and their values, so 104 is the first
    // although it stands in the middle of the line.
    EXPECT_TRUE(cmd.getParam(1, parameter));
    EXPECT_EQ("104", parameter);
}

// Both spellings count as the same option, and an empty value is kept. The "-v" after "--max-pdu"
// is its value, not a switch. For an option with two values only the first of each occurrence is
// returned, so "--pair" gives just "a".
TEST_F(CommandLineParse, EveryOccurrenceOfARepeatedOptionIsKeptInOrder) {
    ASSERT_EQ(ParseStatus::Normal, parse({"-pdu", "1", "104", "--max-pdu", "-v", "-pdu", "", "--pair", "a", "b"}));
    EXPECT_EQ((std::vector<std::string>{"1", "-v", ""}), cmd.valuesOfEvery("--max-pdu"));
    EXPECT_EQ((std::vector<std::string>{"a"}), cmd.valuesOfEvery("--pair"));
    EXPECT_TRUE(cmd.valuesOfEvery("--verbose").empty());
}

// The order on the command line decides, not the order in which the program tests the options. In
// "+b 104 +a" alpha is tested first and still wins, because it was given later.
TEST_F(CommandLineParse, ExclusiveBlockEndsWithTheOptionGivenLast) {
    const struct {
        std::vector<std::string> arguments;
        const char* choice;
    } cases[] = {
        {{"104"}, "none"},
        {{"+c", "+a", "104"}, "A"},
        {{"+a", "+c", "104"}, "C"},
        {{"+b", "104", "+a"}, "A"},
        {{"+c", "+b", "+a", "104"}, "A"},
        {{"+a", "+b", "+a", "+c", "104"}, "C"},
        {{"--gamma", "-v", "--beta", "104"}, "B"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& a : c.arguments) label += a + " ";
        ASSERT_EQ(ParseStatus::Normal, parse(c.arguments)) << label;
        EXPECT_EQ(c.choice, exclusiveChoice()) << label;
        // Outside the block every option given is found again.
        EXPECT_EQ(std::string(c.choice) != "none", cmd.findOption("--alpha") || cmd.findOption("--beta") ||
                                                           cmd.findOption("--gamma"))
            << label;
    }
}

// The conversion follows the rules of scanf with %lu: leading spaces and a sign are accepted and
// reading stops at the first character that is no digit. So "-1" wraps around to 4294967295, and a
// number far too large ends at that same value with a normal status.
TEST_F(CommandLineParse, UnsignedValuesReadLikeLu) {
    const struct {
        const char* text;
        ValueStatus status;
        uint32_t value;
    } cases[] = {
        {"42", ValueStatus::Normal, 42},
        {"  42", ValueStatus::Normal, 42},
        {"42abc", ValueStatus::Normal, 42},
        {"+7", ValueStatus::Normal, 7},
        {"-1", ValueStatus::Normal, 4294967295u},
        {"4294967295", ValueStatus::Normal, 4294967295u},
        {"99999999999999999999999", ValueStatus::Normal, 4294967295u},
        {"abc", ValueStatus::Invalid, 0},
        {"", ValueStatus::Invalid, 0},
        {"-", ValueStatus::Invalid, 0},
        {" +x", ValueStatus::Invalid, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ParseStatus::Normal, parse({"-pdu", c.text, "104"})) << c.text;
        ASSERT_TRUE(cmd.findOption("--max-pdu"));
        uint32_t value = 0;
        EXPECT_EQ(c.status, cmd.getValue(value)) << '"' << c.text << '"';
        EXPECT_EQ(c.value, value) << '"' << c.text << '"';
    }
}

// The third argument of getValueAtLeast is false here, which leaves out the limit itself: 4096 is
// inside the range but an underflow for the second check. "-4096" wraps to a very large number, so
// it overflows the range and passes the lower limit.
TEST_F(CommandLineParse, RangeChecksAndTheirStatuses) {
    const struct {
        const char* text;
        ValueStatus inRange;   // 4096..131072
        ValueStatus atLeast;   // more than 4096
    } cases[] = {
        {"4095", ValueStatus::Underflow, ValueStatus::Underflow},
        {"4096", ValueStatus::Normal, ValueStatus::Underflow},
        {"4097", ValueStatus::Normal, ValueStatus::Normal},
        {"131072", ValueStatus::Normal, ValueStatus::Normal},
        {"131073", ValueStatus::Overflow, ValueStatus::Normal},
        {"-4096", ValueStatus::Overflow, ValueStatus::Normal},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ParseStatus::Normal, parse({"-pdu", c.text, "104"}));
        uint32_t value = 0;
        ASSERT_TRUE(cmd.findOption("--max-pdu"));
        EXPECT_EQ(c.inRange, cmd.getValueInRange(value, 4096, 131072)) << c.text;
        // The range check has already taken the option's only value, so the option must be found
        // again before that value can be read a second time.
        ASSERT_TRUE(cmd.findOption("--max-pdu"));
        EXPECT_EQ(c.atLeast, cmd.getValueAtLeast(value, 4096, false)) << c.text;
    }
    // The loop ended with another argument, and the message quotes the one read last, so the
    // overflow case is parsed and read again.
    ASSERT_EQ(ParseStatus::Normal, parse({"-pdu", "131073", "104"}));
    uint32_t value = 0;
    ASSERT_TRUE(cmd.findOption("--max-pdu"));
    EXPECT_EQ(ValueStatus::Overflow, cmd.getValueInRange(value, 4096, 131072));
    EXPECT_EQ("Invalid value for option --max-pdu (overflow: 131073)", cmd.optionValueMessage(ValueStatus::Overflow));
}

// An empty argument still fills a value's place: the "x" is the second value of "--pair" and 104
// stays the parameter. Unlike a failed number, the read overwrites the caller's string, and the
// Empty status has no message.
TEST_F(CommandLineParse, EmptyTextValue) {
    ASSERT_EQ(ParseStatus::Normal, parse({"--pair", "", "x", "104"}));
    ASSERT_TRUE(cmd.findOption("--pair"));
    std::string value = "before";
    EXPECT_EQ(ValueStatus::Empty, cmd.getValue(value));
    EXPECT_EQ("", value);
    EXPECT_EQ("", cmd.optionValueMessage(ValueStatus::Empty));
}

// The limits 1 and 65535 are both allowed, and 0 and 65536 lie just outside them. The message
// quotes the parameter that was read last.
TEST_F(CommandLineParse, ParametersAndTheirMessages) {
    const struct {
        const char* text;
        ValueStatus status;
        const char* message;
    } cases[] = {
        {"0", ValueStatus::Underflow, "Invalid parameter value 0 (underflow)"},
        {"65536", ValueStatus::Overflow, "Invalid parameter value 65536 (overflow)"},
        {"port", ValueStatus::Invalid, "Invalid parameter value port"},
        {"65535", ValueStatus::Normal, ""},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ParseStatus::Normal, parse({c.text}));
        uint32_t port = 0;
        EXPECT_EQ(c.status, cmd.getParamInRange(1, port, 1, 65535)) << c.text;
        EXPECT_EQ(c.message, cmd.parameterValueMessage(c.status)) << c.text;
    }
    // The last case left 65535 as the only parameter. Positions start at 1, so both 0 and 2 find
    // nothing.
    uint32_t value = 0;
    EXPECT_EQ(ValueStatus::CantFind, cmd.getParam(0, value));
    EXPECT_EQ(ValueStatus::CantFind, cmd.getParam(2, value));
    EXPECT_EQ("Can't find parameter", cmd.parameterValueMessage(ValueStatus::CantFind));
    EXPECT_EQ(ValueStatus::Normal, cmd.getParam(1, value));
    EXPECT_EQ(65535u, value);
}

// The first parse leaves an option selected with its value still unread. After the second parse
// neither the options nor that value may be reachable, and only the new parameter counts.
TEST_F(CommandLineParse, ParsingAgainReplacesEverything) {
    ASSERT_EQ(ParseStatus::Normal, parse({"-v", "-pdu", "9000", "104"}));
    ASSERT_TRUE(cmd.findOption("--max-pdu"));
    ASSERT_EQ(ParseStatus::Normal, parse({"105"}));
    EXPECT_FALSE(cmd.findOption("--verbose"));
    EXPECT_FALSE(cmd.findOption("--max-pdu"));
    std::string value;
    EXPECT_EQ(ValueStatus::CantFind, cmd.getValue(value));
    EXPECT_EQ(1, cmd.parameterCount());
}

// A maximum of -1 means that there is no upper limit, which happens as soon as one parameter may
// be repeated. Three arguments are passed each time: that is too many for a maximum of 2 or 0 and
// fine without a limit.
TEST(CommandLineParameters, CountsFollowTheModes) {
    const struct {
        std::vector<ParamMode> modes;
        int minimum, maximum;
        std::string syntax;
    } cases[] = {
        {{ParamMode::Mandatory, ParamMode::Optional}, 1, 2, " a [b]"},
        {{ParamMode::Mandatory, ParamMode::MandatoryMultiple}, 2, -1, " a b..."},
        {{ParamMode::OptionalMultiple}, 0, -1, " [a...]"},
        {{}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        CommandLine cmd;
        const char* names[] = {"a", "b"};
        for (size_t i = 0; i < c.modes.size(); ++i) cmd.addParam(names[i], "", c.modes[i]);
        const char* argv[] = {"program", "1", "2", "3"};
        const ParseStatus status = cmd.parseArguments(4, argv, 0, 1);
        EXPECT_EQ(c.minimum, cmd.minParameterCount()) << c.syntax;
        EXPECT_EQ(c.maximum, cmd.maxParameterCount()) << c.syntax;
        EXPECT_EQ(c.maximum == -1 ? ParseStatus::Normal : ParseStatus::TooManyParameters, status) << c.syntax;
        EXPECT_EQ(c.syntax, cmd.syntaxText());
    }
    CommandLine two;
    two.addParam("first", "");
    two.addParam("second", "");
    const char* argv[] = {"program", "1"};
    // One argument fills the first of two mandatory parameters, so the message names the second,
    // the first one left without a value.
    EXPECT_EQ(ParseStatus::MissingParameter, two.parseArguments(2, argv, 0, 1));
    EXPECT_EQ("Missing parameter second", two.statusMessage(ParseStatus::MissingParameter));
}

// The layout rules on a small definition set: per-block widths, indents,
// continuation lines of value descriptions and multi-line descriptions.
TEST(CommandLineHelp, LayoutRules) {
    CommandLine cmd;
    cmd.setParameterColumnWidth(6);
    cmd.setOptionColumnWidths(8, 3);
    cmd.addParam("in", "input file\nsecond line");
    // Without a description the parameter has no line in the parameter text, but it still appears
    // in the syntax line. Its 12 characters also widen the name column from 6, so "in" is padded
    // to 12 as well.
    cmd.addParam("undocumented", "");
    cmd.addParam("out", "output", ParamMode::Optional);
    cmd.addOption("--top", "-t", "before any group");
    // The group sets its own widths, 10 for long names and 5 for short ones. The subgroup below
    // gives none and falls back to the parser's defaults of 8 and 3, not to those of its group.
    cmd.addGroup("group one:", 10, 5);
    cmd.addOption("--value", "-val", 1, "[v]alue", "takes a value\nand explains");
    cmd.addSubGroup("sub:");
    // At 20 characters this name is wider than the column of 8. It widens the column for its whole
    // block, so "--b" lines up with it, but the blocks before and after keep their widths.
    cmd.addOption("--a-rather-long-name", "-l", "widens the block");
    cmd.addOption("--b", "", "no short name");
    // A long width of 0 and a negative short width both select the defaults.
    cmd.addGroup("group two:", 0, -3);
    cmd.addOption("--c", "-c", "defaults again");
    // A short width of 0 is different from a negative one: it removes the short name column, so
    // "--d" starts right at the indent.
    cmd.addSubGroup("no short column:", 4, 0);
    cmd.addOption("--d", 1, "[x]", "d\ne");

    EXPECT_EQ(" [options] in undocumented [out]", cmd.syntaxText());
    EXPECT_EQ(
        "parameters:\n"
        "  in            input file\n"
        "                second line\n"
        "  out           output\n",
        cmd.parameterText());
    EXPECT_EQ(
        "-t   --top     before any group\n"
        "group one:\n"
        "  -val   --value     [v]alue\n"
        "                     takes a value\n"
        "                     and explains\n"
        "  sub:\n"
        "    -l   --a-rather-long-name  widens the block\n"
        "         --b                   no short name\n"
        "group two:\n"
        "  -c   --c       defaults again\n"
        "  no short column:\n"
        "    --d   [x]\n"
        "          d\n"
        "            e\n",
        cmd.optionText());
}

}  // namespace
