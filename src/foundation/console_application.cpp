/*
 * Builds a program's help and error texts and ends the process after printing one. The header is
 * the start of both the usage and the error text; the functions that build texts only return
 * strings, while the print functions hand them to the console. parseCommandLine comes before the
 * value checks, since it stores the CommandLine that words their messages; without it a bad value
 * is reported with an empty message.
 */
#include "foundation/console_application.h"

#include <cstdlib>
#include <ostream>
#include <utility>

#include "foundation/console.h"

ConsoleApplication::ConsoleApplication(std::string name, std::string description, std::string revision)
    : name_(std::move(name)), description_(std::move(description)), revision_(std::move(revision)) {}

bool ConsoleApplication::parseCommandLine(CommandLine& commandLine, int argc, const char* const* argv,
                                          unsigned flags, int startPosition) {
    // Stored before the parse, since printUsage below already takes the syntax, parameter and
    // option texts from it.
    commandLine_ = &commandLine;
    const ParseStatus status = commandLine.parseArguments(argc, argv, flags, startPosition);
    switch (status) {
        case ParseStatus::Normal: return true;
        case ParseStatus::NoArguments:
            if (commandLine.minParameterCount() == 0 && !commandLine.wasGiven("--help")) return true;
            // Exits with code 0, so control never falls into the default case.
            printUsage();
        default: printError(commandLine.statusMessage(status), 1);
    }
}

std::string ConsoleApplication::headerText() const {
    std::string out;
    // With the name "tool", the description "copies files" and no revision, the result is "tool:
    // copies files" and a newline.
    if (!revision_.empty()) out += revision_ + "\n\n";
    out += name_;
    if (!description_.empty()) out += ": " + description_;
    out += '\n';
    return out;
}

std::string ConsoleApplication::usageText() const {
    std::string out = headerText();
    out += "usage: " + name_;
    if (commandLine_) out += commandLine_->syntaxText();
    out += '\n';
    if (commandLine_) {
        const std::string parameters = commandLine_->parameterText();
        if (!parameters.empty()) out += "\n" + parameters;
        const std::string options = commandLine_->optionText();
        if (!options.empty()) out += "\n" + options;
    }
    out += '\n';
    return out;
}

std::string ConsoleApplication::errorText(const std::string& message) const {
    return headerText() + "error: " + message + "\n";
}

void ConsoleApplication::write(const std::string& text) {
    ::errorText(text);  // the member of that name only builds a text
}

void ConsoleApplication::printHeader() { write(headerText()); }

void ConsoleApplication::printUsage() {
    write(usageText());
    std::exit(0);
}

void ConsoleApplication::printError(const std::string& message, int exitCode) {
    // quiet_ would hold back only the text; the process ends with exitCode either way.
    if (!quiet_) write(errorText(message));
    std::exit(exitCode);
}

void ConsoleApplication::checkValue(ValueStatus status) {
    if (status != ValueStatus::Normal) printError(commandLine_ ? commandLine_->optionValueMessage(status) : "", 1);
}

void ConsoleApplication::checkText(ValueStatus status) {
    checkValue(status == ValueStatus::Empty ? ValueStatus::Invalid : status);
}

void ConsoleApplication::checkParam(ValueStatus status) {
    if (status != ValueStatus::Normal) printError(commandLine_ ? commandLine_->parameterValueMessage(status) : "", 1);
}

void ConsoleApplication::checkCondition(const Condition& condition) {
    if (condition.bad()) printError(condition.text(), 1);
}
