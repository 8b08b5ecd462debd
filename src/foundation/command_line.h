// CommandLine: a program's parameter and option definitions, the parse of an
// argument vector against them, and the queries a program makes afterwards.
//
// Definitions are made once, in the order the help text shows them; groups
// and subgroups are definitions without names that start a block of the help
// text. parseArguments() may run again and replaces the previous results.
// Option values and parameters are read with a ValueStatus telling whether
// the text was there, was a number and was in range; the matching message
// comes from parameterValueMessage()/optionValueMessage().
//
// Among options tested inside an exclusive block the one given last on the
// command line wins, whatever the order of the tests (see findOption()).
//
// The object copies every text it is given and owns all of it. It is not
// thread-safe; a program builds and reads it on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ParamMode { Mandatory = 0, Optional = 1, MandatoryMultiple = 2, OptionalMultiple = 3 };

enum class ParseStatus {
    Normal = 0,
    NoArguments = 1,
    UnknownOption = 2,
    MissingValue = 3,
    MissingParameter = 4,
    TooManyParameters = 5
};

enum class ValueStatus { Normal = 0, Invalid = 1, CantFind = 2, Empty = 3, Underflow = 4, Overflow = 5 };

class CommandLine {
public:
    // parseArguments() flag: expand wildcards in parameters. Accepted for
    // compatibility and ignored: a POSIX shell has already expanded them.
    static constexpr unsigned kExpandWildcards = 1;

    CommandLine() = default;

    // Each definition answers true when it was added. A non-empty name that
    // is not an option name (see isOptionName) refuses the definition, and so
    // does an option without a long name, which could never be found.
    bool addParam(const std::string& name, const std::string& description,
                  ParamMode mode = ParamMode::Mandatory);
    bool addOption(const std::string& longName, const std::string& shortName, int valueCount,
                   const std::string& valueDescription, const std::string& description);
    bool addOption(const std::string& longName, const std::string& shortName,
                   const std::string& description);
    bool addOption(const std::string& longName, int valueCount, const std::string& valueDescription,
                   const std::string& description);
    bool addOption(const std::string& longName, const std::string& description);
    // A group or subgroup title; widths of 0 mean the defaults set by
    // setOptionColumnWidths, negative widths count as 0.
    bool addGroup(const std::string& title, int longColumns = 0, int shortColumns = 0);
    bool addSubGroup(const std::string& title, int longColumns = 0, int shortColumns = 0);

    void setOptionColumnWidths(int longColumns, int shortColumns);
    void setParameterColumnWidth(int columns);

    // Parses argv[startPosition .. argc-1].
    ParseStatus parseArguments(int argc, const char* const* argv, unsigned flags = 0,
                               int startPosition = 1);

    // True when the option (named by its long name) was given. The last
    // occurrence is the one found; it becomes the option whose values the
    // getValue calls read. Inside an exclusive block only options given after
    // the previous hit of the block can be found.
    bool findOption(const std::string& longName);
    // For options that may be given several times: after findOption, each
    // call finds the occurrence before the one last found (last to first),
    // outside exclusive blocks; false when there is none left.
    bool findEarlierOption(const std::string& longName);
    void startExclusiveBlock();
    void finishExclusiveBlock();

    // Read the next value of the option last found. Numbers are read like the
    // C library's "%lu" into 32 bits: leading blanks skipped, a sign allowed
    // (minus wraps around), trailing characters ignored; too large a number
    // reads as the largest value. The out value is written only on Normal
    // (the text also on Empty).
    ValueStatus getValue(std::string& value);
    ValueStatus getValue(uint32_t& value);
    ValueStatus getValueAtLeast(uint32_t& value, uint32_t low, bool inclusive = true);
    ValueStatus getValueInRange(uint32_t& value, uint32_t low, uint32_t high);

    // Parameter number position (from 1) as a number.
    ValueStatus getParam(int position, uint32_t& value);
    ValueStatus getParamInRange(int position, uint32_t& value, uint32_t low, uint32_t high);
    // Parameter number position (from 1) as text; false when not given.
    bool getParam(int position, std::string& value) const;
    int parameterCount() const { return static_cast<int>(parameters_.size()); }

    // Help text pieces (see the layout rules in the .cpp).
    std::string syntaxText() const;
    std::string parameterText() const;
    std::string optionText() const;

    // The messages for a status; they name the argument, option or value
    // concerned in the last parse or read.
    std::string statusMessage(ParseStatus status) const;
    std::string parameterValueMessage(ValueStatus status) const;
    std::string optionValueMessage(ValueStatus status) const;
    // The one form of a bad option value, also for the values a program
    // checks itself: "Invalid value for option " + long name + " (" + shown
    // + ")". Where the value alone does not say what is wrong, the caller
    // appends ": " and the reason.
    static std::string invalidValueMessage(const std::string& longName, const std::string& shown);

    int minParameterCount() const { return minParameters_; }
    // -1 when unlimited.
    int maxParameterCount() const { return maxParameters_; }
    // True when the option was given anywhere (ignores exclusive blocks).
    bool wasGiven(const std::string& longName) const;
    // The first value of every occurrence of the option, in command line
    // order, for options that may be repeated (ignores exclusive blocks).
    std::vector<std::string> valuesOfEvery(const std::string& longName) const;

    // An option name: at least two characters, beginning with "+" or "-",
    // and not a sign followed by a digit (so "-5" is a parameter).
    static bool isOptionName(const std::string& text);

private:
    struct OptionDefinition {
        std::string longName;  // empty for groups and subgroups
        std::string shortName;
        int valueCount;        // for groups: long width << 16 | short width
        std::string valueDescription;  // a subgroup's title
        std::string description;       // a group's title
        bool isHeading() const { return longName.empty(); }
        bool isSubGroup() const { return isHeading() && !valueDescription.empty(); }
    };
    struct ParameterDefinition {
        std::string name;
        std::string description;
        ParamMode mode;
    };
    struct ParameterPosition {
        size_t argument;        // index into arguments_
        int optionBefore;       // index into options_ of the option before, -1 none
        int directOptions;      // options given directly before this parameter
    };
    struct OptionPosition {
        size_t argument;    // index into arguments_ of the long name
        size_t definition;  // index into optionDefinitions_
    };

    const OptionDefinition& definitionAt(size_t option) const {
        return optionDefinitions_[options_[option].definition];
    }
    // Index of the definition with that long name, else that short name.
    int lookUp(const std::string& name) const;
    // Moves the value cursor to the next value of the option last found.
    ValueStatus nextValue();
    ValueStatus paramText(int position, const std::string*& text);

    std::vector<OptionDefinition> optionDefinitions_;
    std::vector<ParameterDefinition> parameterDefinitions_;

    std::vector<std::string> arguments_;
    std::vector<ParameterPosition> parameters_;
    std::vector<OptionPosition> options_;

    size_t valueCursor_ = 0;  // index into arguments_ of the value last read
    size_t valueEnd_ = 0;     // one past the last value of the option found
    int lastFound_ = -1;      // index into options_
    int blockBoundary_ = -1;  // index into options_; -1 before the first
    bool blockActive_ = false;
    int lastParameterRead_ = -1;  // index into parameters_

    int longColumns_ = 0;
    int shortColumns_ = 0;
    int parameterColumns_ = 0;
    int minParameters_ = 0;
    int maxParameters_ = 0;
};
