// ConsoleApplication: a command line program's identity (name, description,
// revision line), the parse of its command line, and the help text and error
// messages in their fixed layout.
//
// Output goes to the console's error stream (errorText()), each text whole
// in one write. printUsage() and printError() end
// the process with std::exit and never return; the *Text() functions build
// the same texts without printing, for callers and tests.
//
// The application keeps a pointer to the CommandLine it parsed (owned by the
// caller, which must keep it alive) to word later value messages. One thread.
#pragma once

#include <string>

#include "foundation/command_line.h"
#include "foundation/condition.h"

class ConsoleApplication {
public:
    ConsoleApplication(std::string name, std::string description, std::string revision);

    // Parses; true when the program may go on. No arguments (or only
    // --help) prints the usage and ends with 0 unless the program needs no
    // parameters; every other parse problem prints the error and ends with 1.
    bool parseCommandLine(CommandLine& commandLine, int argc, const char* const* argv, unsigned flags,
                          int startPosition = 1);

    void printHeader();
    [[noreturn]] void printUsage();
    [[noreturn]] void printError(const std::string& message, int exitCode = 1);
    // When status is not Normal: printError of the option value message
    // (checkValue) or the parameter value message (checkParam), code 1.
    void checkValue(ValueStatus status);
    // As checkValue, but an empty text is a bad value too, with the message
    // of any other ("... ()"). For the options added to the original set;
    // those keep their bare "error: " for an empty text.
    void checkText(ValueStatus status);
    void checkParam(ValueStatus status);
    // When the condition is bad: printError of its text, code 1.
    void checkCondition(const Condition& condition);

    // The revision line and two newlines (when there is one), then the name,
    // ": " and the description (when there is one), and a newline.
    std::string headerText() const;
    // The header, the usage line, the parameter and option strings, each
    // after an empty line, and a final empty line.
    std::string usageText() const;
    // The header and "error: " with the message.
    std::string errorText(const std::string& message) const;

    const std::string& name() const { return name_; }

private:
    void write(const std::string& text);

    std::string name_;
    std::string description_;
    std::string revision_;
    bool quiet_ = false;  // no setter: errors are always shown
    CommandLine* commandLine_ = nullptr;
};
