/*
 * Turns an argument vector into three linked lists and answers queries on them. Definitions must
 * be added before the parse, which matches each argument against them and flattens names, values
 * and parameters into arguments_; options_ and parameters_ hold only indexes into it. Finding an
 * option sets a cursor that the value getters then advance, so an option has to be found before
 * its values are read. The message functions rely on that same remembered position, so they belong
 * directly after the read that failed. The help text is built from the definitions alone and needs
 * no parse.
 */
#include "foundation/command_line.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

constexpr char kOptionCharacters[] = "+-";
constexpr int kMaxWidth = 0x7fff;  // keeps the encoded widths a positive int

// An empty name passes, because an option may lack a short name; addOption() refuses an empty long
// name separately, since that is what marks a heading.
bool isDefinitionName(const std::string& name) {
    return name.empty() || CommandLine::isOptionName(name);
}

int clampWidth(int columns) {
    return std::clamp(columns, 0, kMaxWidth);
}

// Packs both widths into the one int that a heading keeps in valueCount. Clamping keeps the short
// width inside the low 16 bits and the sign bit clear: 20 and 4 give 20 * 65536 + 4 = 1310724,
// which optionText() splits again with >> 16 and & 0xffff.
int encodeWidths(int longColumns, int shortColumns) {
    return (clampWidth(longColumns) << 16) | clampWidth(shortColumns);
}

// Appends text, putting indent blanks after each newline in it.
void appendIndented(std::string& out, const std::string& text, size_t indent) {
    size_t start = 0;
    // The first line gets no indent, as the caller has already written up to the column where it
    // starts. With an indent of 4, "a\nb" becomes "a", a newline, four blanks and "b".
    for (size_t newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1) {
        out.append(text, start, newline + 1 - start);
        out.append(indent, ' ');
    }
    out.append(text, start, std::string::npos);
}

// Appends text padded with blanks, or cut, to exactly width characters.
void appendPadded(std::string& out, const std::string& text, size_t width, bool cut) {
    if (cut && text.size() > width) {
        out.append(text, 0, width);
        return;
    }
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

// Reads an unsigned number the way "%lu" does on a 32-bit unsigned long:
// blanks skipped, one sign allowed (minus negates modulo 2^32), digits up to
// the first other character; a number beyond 32 bits reads as the largest.
ValueStatus parseUnsigned(const std::string& text, uint32_t& value) {
    // The cast to unsigned char matters: isspace and isdigit are undefined for negative char
    // values, which bytes above 127 can be.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // At least one digit must follow the blanks and the sign, so "", "-" and "abc" are Invalid,
    // while "12abc" reads as 12.
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return ValueStatus::Invalid;
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    uint64_t number = 0;
    bool tooLarge = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Accumulation stops at the first value above 32 bits. Before each step number is
        // therefore at most 4294967295, and times 10 plus 9 can't overflow the 64-bit type,
        // however many digits follow.
        if (!tooLarge) {
            number = number * 10 + static_cast<uint64_t>(text[i] - '0');
            tooLarge = number > kMax;
        }
    }
    // This test comes before the sign is applied, so a number that is too large reads as
    // 4294967295 even with a minus. Otherwise minus wraps: "-1" gives 0 - 1 = 4294967295.
    if (tooLarge)
        value = static_cast<uint32_t>(kMax);
    else
        value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(number)) : static_cast<uint32_t>(number);
    return ValueStatus::Normal;
}

// Both bounds are inclusive. The number has already wrapped when it gets here, so "-1" against
// 0..100 reports Overflow, not Underflow.
ValueStatus checkRange(uint32_t number, uint32_t low, uint32_t high) {
    if (number < low) return ValueStatus::Underflow;
    if (number > high) return ValueStatus::Overflow;
    return ValueStatus::Normal;
}

}  // namespace

bool CommandLine::isOptionName(const std::string& text) {
    if (text.size() < 2) return false;
    // The search length of 2 leaves out the array's terminating NUL, so text that begins with a
    // NUL character does not count as an option.
    if (std::char_traits<char>::find(kOptionCharacters, 2, text[0]) == nullptr) return false;
    return !std::isdigit(static_cast<unsigned char>(text[1]));
}

bool CommandLine::addParam(const std::string& name, const std::string& description, ParamMode mode) {
    parameterDefinitions_.push_back({name, description, mode});
    return true;
}

bool CommandLine::addOption(const std::string& longName, const std::string& shortName, int valueCount,
                            const std::string& valueDescription, const std::string& description) {
    // The long name must not be empty: isHeading() tests exactly that, and an option without one
    // would be laid out as a group and skipped by lookUp().
    if (longName.empty() || !isDefinitionName(longName) || !isDefinitionName(shortName) || valueCount < 0)
        return false;
    optionDefinitions_.push_back({longName, shortName, valueCount, valueDescription, description});
    return true;
}

bool CommandLine::addOption(const std::string& longName, const std::string& shortName,
                            const std::string& description) {
    return addOption(longName, shortName, 0, "", description);
}

bool CommandLine::addOption(const std::string& longName, int valueCount, const std::string& valueDescription,
                            const std::string& description) {
    return addOption(longName, "", valueCount, valueDescription, description);
}

bool CommandLine::addOption(const std::string& longName, const std::string& description) {
    return addOption(longName, "", 0, "", description);
}

bool CommandLine::addGroup(const std::string& title, int longColumns, int shortColumns) {
    // A heading shares the option record: the empty long name marks it, valueCount carries the
    // packed widths, and the title goes in description. A subgroup puts its title in
    // valueDescription instead, which is how isSubGroup() tells the two apart.
    optionDefinitions_.push_back({"", "", encodeWidths(longColumns, shortColumns), "", title});
    return true;
}

bool CommandLine::addSubGroup(const std::string& title, int longColumns, int shortColumns) {
    optionDefinitions_.push_back({"", "", encodeWidths(longColumns, shortColumns), title, ""});
    return true;
}

// These defaults are read when optionText() runs, not when a group is added, so they also apply to
// groups defined earlier.
void CommandLine::setOptionColumnWidths(int longColumns, int shortColumns) {
    longColumns_ = clampWidth(longColumns);
    shortColumns_ = clampWidth(shortColumns);
}

void CommandLine::setParameterColumnWidth(int columns) { parameterColumns_ = clampWidth(columns); }

int CommandLine::lookUp(const std::string& name) const {
    // Two full passes make a long name win over an equal short name, even if the short one was
    // defined first. Among equal names of the same kind the earliest definition wins.
    for (size_t i = 0; i < optionDefinitions_.size(); ++i)
        if (!optionDefinitions_[i].isHeading() && optionDefinitions_[i].longName == name) return static_cast<int>(i);
    for (size_t i = 0; i < optionDefinitions_.size(); ++i)
        if (!optionDefinitions_[i].isHeading() && optionDefinitions_[i].shortName == name) return static_cast<int>(i);
    return -1;
}

ParseStatus CommandLine::parseArguments(int argc, const char* const* argv, unsigned /*flags*/,
                                        int startPosition) {
    // The results and the read position are reset together, since the cursor and the indexes would
    // otherwise point into the previous argument list.
    arguments_.clear();
    parameters_.clear();
    options_.clear();
    valueCursor_ = valueEnd_ = 0;
    lastFound_ = -1;
    blockBoundary_ = -1;
    blockActive_ = false;
    lastParameterRead_ = -1;

    minParameters_ = 0;
    maxParameters_ = 0;
    for (const ParameterDefinition& parameter : parameterDefinitions_) {
        const bool multiple = parameter.mode == ParamMode::MandatoryMultiple ||
                              parameter.mode == ParamMode::OptionalMultiple;
        if (parameter.mode == ParamMode::Mandatory || parameter.mode == ParamMode::MandatoryMultiple)
            ++minParameters_;
        // Once a multiple parameter sets the maximum to -1 it stays there, because later
        // parameters count only while it is not negative. One Mandatory followed by one
        // OptionalMultiple gives a minimum of 1 and a maximum of -1, meaning unlimited.
        if (multiple)
            maxParameters_ = -1;
        else if (maxParameters_ >= 0)
            ++maxParameters_;
    }

    int directOptions = 0;
    for (int i = std::max(startPosition, 0); i < argc; ++i) {
        const std::string text = argv[i] ? argv[i] : "";
        if (!isOptionName(text)) {
            // The index is taken before the text is appended, so it names the slot the next line
            // fills. The option before is the last entry of options_, or -1 when none has been
            // given yet.
            parameters_.push_back({arguments_.size(), static_cast<int>(options_.size()) - 1, directOptions});
            arguments_.push_back(text);
            directOptions = 0;
            continue;
        }
        const int found = lookUp(text);
        if (found < 0) {
            // The unknown text is stored last so that statusMessage() can quote it from the end of
            // arguments_.
            arguments_.push_back(text);
            return ParseStatus::UnknownOption;
        }
        const OptionDefinition& definition = optionDefinitions_[static_cast<size_t>(found)];
        // The definition is kept as an index rather than a pointer, so it stays valid if further
        // definitions make the vector reallocate.
        options_.push_back({arguments_.size(), static_cast<size_t>(found)});
        // The long name is stored even when the short one was typed, so queries and messages deal
        // with a single spelling.
        arguments_.push_back(definition.longName);
        ++directOptions;
        // argc - 1 - i is the number of arguments left after the option. With argc 4 and the
        // option at 3 none are left, so an option that needs one value stops the parse. Its name
        // is already the last argument, where statusMessage() looks for it.
        if (argc - 1 - i < definition.valueCount) return ParseStatus::MissingValue;
        // Values are taken as they come, without an isOptionName() test, so a value may itself
        // begin with "-" or "+".
        for (int v = 0; v < definition.valueCount; ++v) {
            ++i;
            arguments_.emplace_back(argv[i] ? argv[i] : "");
        }
    }

    // This comes before the parameter counts, so that an empty command line or a lone help option
    // is not reported as a missing parameter. The comparison uses the stored long name, so a short
    // name defined for "--help" counts too.
    if (arguments_.empty() || (arguments_.size() == 1 && options_.size() == 1 && arguments_[0] == "--help"))
        return ParseStatus::NoArguments;
    const int given = parameterCount();
    if (given < minParameters_) return ParseStatus::MissingParameter;
    if (maxParameters_ >= 0 && given > maxParameters_) return ParseStatus::TooManyParameters;
    return ParseStatus::Normal;
}

bool CommandLine::findOption(const std::string& longName) {
    // The search runs from the last occurrence to the first. In a block it stops at the previous
    // hit: for "--b --a", testing --a hits index 1, and testing --b then fails. For "--a --b" both
    // tests succeed, and the later option is the one found last. A failed search leaves the
    // previously found option and its cursor in place.
    for (int i = static_cast<int>(options_.size()) - 1; i >= 0; --i) {
        if (blockActive_ && i <= blockBoundary_) break;
        const OptionDefinition& definition = definitionAt(static_cast<size_t>(i));
        if (definition.longName != longName) continue;
        lastFound_ = i;
        blockBoundary_ = i;
        // The cursor starts on the option's name, one before its first value, because nextValue()
        // steps forward before reading. For a name at index 3 with two values, valueEnd_ is 6 and
        // the values are at 4 and 5.
        valueCursor_ = options_[static_cast<size_t>(i)].argument;
        valueEnd_ = valueCursor_ + 1 + static_cast<size_t>(definition.valueCount);
        return true;
    }
    return false;
}

bool CommandLine::findEarlierOption(const std::string& longName) {
    // The search starts just below the last hit, whichever option that was, so findOption() must
    // have succeeded for the same name first. The block boundary is neither checked nor moved.
    // With nothing found yet the loop starts at -2 and ends at once.
    for (int i = lastFound_ - 1; i >= 0; --i) {
        const OptionDefinition& definition = definitionAt(static_cast<size_t>(i));
        if (definition.longName != longName) continue;
        lastFound_ = i;
        valueCursor_ = options_[static_cast<size_t>(i)].argument;
        valueEnd_ = valueCursor_ + 1 + static_cast<size_t>(definition.valueCount);
        return true;
    }
    return false;
}

// Leaves the cursor and the last found option untouched, so it can be called between reading the
// values of another option.
bool CommandLine::wasGiven(const std::string& longName) const {
    for (size_t i = 0; i < options_.size(); ++i)
        if (definitionAt(i).longName == longName) return true;
    return false;
}

std::vector<std::string> CommandLine::valuesOfEvery(const std::string& longName) const {
    std::vector<std::string> values;
    for (size_t i = 0; i < options_.size(); ++i) {
        const OptionDefinition& definition = definitionAt(i);
        if (definition.longName != longName || definition.valueCount < 1) continue;
        const size_t at = options_[i].argument + 1;
        // After a parse that ended with MissingValue the last option is recorded without its
        // values; this bound keeps the read inside arguments_.
        if (at < arguments_.size()) values.push_back(arguments_[at]);
    }
    return values;
}

void CommandLine::startExclusiveBlock() {
    // findOption() moves the boundary outside blocks as well, so it has to be cleared here, or an
    // earlier hit would hide options from the new block.
    blockBoundary_ = -1;
    blockActive_ = true;
}

void CommandLine::finishExclusiveBlock() { blockActive_ = false; }

ValueStatus CommandLine::nextValue() {
    // Values are bounded by the option's own value count, so a stray read
    // never takes the next option or parameter as a value.
    if (lastFound_ < 0 || valueCursor_ + 1 >= valueEnd_ || valueCursor_ + 1 >= arguments_.size())
        return ValueStatus::CantFind;
    // The cursor moves only when a value exists. After CantFind it still rests on the value last
    // read, and further calls go on answering CantFind.
    ++valueCursor_;
    return ValueStatus::Normal;
}

ValueStatus CommandLine::getValue(std::string& value) {
    const ValueStatus status = nextValue();
    if (status != ValueStatus::Normal) return status;
    // The text is written before the test for emptiness, so an empty argument clears the caller's
    // string and answers Empty.
    value = arguments_[valueCursor_];
    return value.empty() ? ValueStatus::Empty : ValueStatus::Normal;
}

ValueStatus CommandLine::getValue(uint32_t& value) {
    return getValueInRange(value, 0, std::numeric_limits<uint32_t>::max());
}

ValueStatus CommandLine::getValueAtLeast(uint32_t& value, uint32_t low, bool inclusive) {
    ValueStatus status = nextValue();
    uint32_t number = 0;
    // The cursor has already advanced, so a value that is refused here is still consumed: the next
    // read takes the following value, and optionValueMessage() quotes the refused one.
    if (status == ValueStatus::Normal) status = parseUnsigned(arguments_[valueCursor_], number);
    if (status != ValueStatus::Normal) return status;
    // With inclusive false the bound itself is refused: for a low of 0, the number 0 gives
    // Underflow and 1 is accepted.
    if (number < low || (!inclusive && number == low)) return ValueStatus::Underflow;
    value = number;
    return ValueStatus::Normal;
}

ValueStatus CommandLine::getValueInRange(uint32_t& value, uint32_t low, uint32_t high) {
    ValueStatus status = nextValue();
    uint32_t number = 0;
    if (status == ValueStatus::Normal) status = parseUnsigned(arguments_[valueCursor_], number);
    if (status == ValueStatus::Normal) status = checkRange(number, low, high);
    if (status == ValueStatus::Normal) value = number;
    return status;
}

// Hands out a pointer into arguments_, valid only until the next parse. It also remembers the
// position for parameterValueMessage(); a position out of range changes neither.
ValueStatus CommandLine::paramText(int position, const std::string*& text) {
    if (position < 1 || position > parameterCount()) return ValueStatus::CantFind;
    lastParameterRead_ = position - 1;
    text = &arguments_[parameters_[static_cast<size_t>(lastParameterRead_)].argument];
    return ValueStatus::Normal;
}

ValueStatus CommandLine::getParam(int position, uint32_t& value) {
    return getParamInRange(position, value, 0, std::numeric_limits<uint32_t>::max());
}

ValueStatus CommandLine::getParamInRange(int position, uint32_t& value, uint32_t low, uint32_t high) {
    const std::string* text = nullptr;
    ValueStatus status = paramText(position, text);
    uint32_t number = 0;
    if (status == ValueStatus::Normal) status = parseUnsigned(*text, number);
    if (status == ValueStatus::Normal) status = checkRange(number, low, high);
    if (status == ValueStatus::Normal) value = number;
    return status;
}

// Being const, this text read does not set lastParameterRead_, so parameterValueMessage() goes on
// describing the last numeric read.
bool CommandLine::getParam(int position, std::string& value) const {
    if (position < 1 || position > parameterCount()) return false;
    value = arguments_[parameters_[static_cast<size_t>(position - 1)].argument];
    return true;
}

std::string CommandLine::syntaxText() const {
    std::string out;
    const bool anyOption = std::any_of(optionDefinitions_.begin(), optionDefinitions_.end(),
                                       [](const OptionDefinition& d) { return !d.isHeading(); });
    // Each piece begins with a blank, so the result can directly follow a program name, as in "
    // [options] in [out...]". Headings alone do not bring in the options part.
    if (anyOption) out += " [options]";
    for (const ParameterDefinition& parameter : parameterDefinitions_) {
        switch (parameter.mode) {
            case ParamMode::Mandatory: out += " " + parameter.name; break;
            case ParamMode::Optional: out += " [" + parameter.name + "]"; break;
            case ParamMode::MandatoryMultiple: out += " " + parameter.name + "..."; break;
            case ParamMode::OptionalMultiple: out += " [" + parameter.name + "...]"; break;
        }
    }
    return out;
}

std::string CommandLine::parameterText() const {
    std::string out;
    size_t column = static_cast<size_t>(parameterColumns_);
    // Names of parameters without a description widen the column too, although the loop below
    // leaves those parameters out.
    for (const ParameterDefinition& parameter : parameterDefinitions_) column = std::max(column, parameter.name.size());
    bool first = true;
    for (const ParameterDefinition& parameter : parameterDefinitions_) {
        if (parameter.description.empty()) continue;
        // The title is written with the first described parameter, so the result is empty when
        // there is none.
        if (first) out += "parameters:\n";
        first = false;
        out += "  ";
        appendPadded(out, parameter.name, column, false);
        out += "  ";
        // Continuation lines start under the description: 2 blanks in front, the column, and 2
        // blanks between. A column of 8 gives 12.
        appendIndented(out, parameter.description, column + 4);
        out += '\n';
    }
    return out;
}

// Layout: each group or subgroup starts a block whose columns are its own
// widths (or the defaults), widened to the longest names of the block's
// options. Options are indented by 2 under a group and by 4 under a subgroup.
std::string CommandLine::optionText() const {
    std::string out;
    size_t longWidth = static_cast<size_t>(longColumns_);
    size_t shortWidth = static_cast<size_t>(shortColumns_);
    size_t indent = 0;
    auto widen = [&](size_t from) {
        // Stops at the next heading, so names in one block don't affect the columns of another.
        for (size_t i = from; i < optionDefinitions_.size() && !optionDefinitions_[i].isHeading(); ++i) {
            longWidth = std::max(longWidth, optionDefinitions_[i].longName.size());
            shortWidth = std::max(shortWidth, optionDefinitions_[i].shortName.size());
        }
    };
    // Covers options defined before the first heading, which use the default widths and no indent;
    // it does nothing when the first definition is a heading.
    widen(0);
    for (size_t i = 0; i < optionDefinitions_.size(); ++i) {
        const OptionDefinition& definition = optionDefinitions_[i];
        if (definition.isHeading()) {
            if (definition.isSubGroup()) {
                out += "  " + definition.valueDescription + "\n";
                indent = 4;
            } else {
                out += definition.description + "\n";
                indent = 2;
            }
            const int widths = definition.valueCount;
            // The widths are set afresh before widening, so those of the previous block don't
            // carry over. The defaults apply when the packed value is 0, which means that both
            // widths were given as 0.
            longWidth = static_cast<size_t>(widths == 0 ? longColumns_ : widths >> 16);
            shortWidth = static_cast<size_t>(widths == 0 ? shortColumns_ : widths & 0xffff);
            widen(i + 1);
            continue;
        }
        out.append(indent, ' ');
        // With a short width of 0 the block has no short names, and the column is left out
        // together with its gap.
        if (shortWidth != 0) {
            appendPadded(out, definition.shortName, shortWidth, true);
            out += "  ";
        }
        appendPadded(out, definition.longName, longWidth, false);
        out += "  ";
        if (!definition.valueDescription.empty()) {
            out += definition.valueDescription;
            out += '\n';
            // A value description takes the rest of its line, so the description goes below it in
            // the same column. With indent 2, short width 2 and long width 10 that is 2 + 10 + 2 +
            // 2 + 2 = 18 blanks.
            out.append(indent + longWidth + shortWidth + 2 + (shortWidth != 0 ? 2 : 0), ' ');
        }
        appendIndented(out, definition.description, indent + longWidth + shortWidth + 4);
        out += '\n';
    }
    return out;
}

std::string CommandLine::statusMessage(ParseStatus status) const {
    switch (status) {
        case ParseStatus::UnknownOption:
            return "Unknown option " + (arguments_.empty() ? std::string() : arguments_.back());
        case ParseStatus::MissingValue:
            return "Missing value for option " + (arguments_.empty() ? std::string() : arguments_.back());
        case ParseStatus::MissingParameter: {
            // The number of parameters given is also the index of the first definition left
            // unfilled: with one given, the message names the second.
            const size_t missing = parameters_.size();
            return "Missing parameter " +
                   (missing < parameterDefinitions_.size() ? parameterDefinitions_[missing].name : std::string());
        }
        case ParseStatus::TooManyParameters: return "Too many parameters";
        case ParseStatus::Normal:
        case ParseStatus::NoArguments: break;
    }
    return std::string();
}

std::string CommandLine::parameterValueMessage(ValueStatus status) const {
    const std::string value =
        lastParameterRead_ >= 0 ? arguments_[parameters_[static_cast<size_t>(lastParameterRead_)].argument] : "";
    switch (status) {
        case ValueStatus::Invalid: return "Invalid parameter value " + value;
        case ValueStatus::CantFind: return "Can't find parameter";
        case ValueStatus::Underflow: return "Invalid parameter value " + value + " (underflow)";
        case ValueStatus::Overflow: return "Invalid parameter value " + value + " (overflow)";
        case ValueStatus::Normal:
        case ValueStatus::Empty: break;
    }
    return std::string();
}

std::string CommandLine::invalidValueMessage(const std::string& longName, const std::string& shown) {
    return "Invalid value for option " + longName + " (" + shown + ")";
}

std::string CommandLine::optionValueMessage(ValueStatus status) const {
    // Without a found option there is no definition to name and the cursor means nothing, so the
    // message is empty.
    if (lastFound_ < 0) return std::string();
    const std::string& longName = definitionAt(static_cast<size_t>(lastFound_)).longName;
    const std::string prefix = "Invalid value for option " + longName;
    // This is the value last read, as failed conversions leave the cursor on it. If nothing has
    // been read since the option was found, it is the option's own name.
    const std::string& value = arguments_[valueCursor_];
    switch (status) {
        case ValueStatus::Invalid: return invalidValueMessage(longName, value);
        case ValueStatus::Underflow: return prefix + " (underflow: " + value + ")";
        case ValueStatus::Overflow: return prefix + " (overflow: " + value + ")";
        case ValueStatus::Normal:
        case ValueStatus::CantFind:
        case ValueStatus::Empty: break;
    }
    return std::string();
}
