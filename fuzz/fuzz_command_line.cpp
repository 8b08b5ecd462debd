// libFuzzer target for the command line: the input is split at NUL bytes
// into arguments and parsed with the server's definitions; every option
// named in it is then read the ways the server reads options (texts,
// numbers, bounded numbers, repeated and exclusive options), and the
// messages for the outcome are built. The help text is laid out once.
#include <cstdint>
#include <string>
#include <vector>

#include "app/entry.h"
#include "foundation/command_line.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxArguments = 64;

void readOption(CommandLine& cmd, const std::string& name) {
    if (!cmd.findOption(name)) return;
    std::string text;
    uint32_t number = 0;
    (void)cmd.optionValueMessage(cmd.getValue(text));
    (void)cmd.getValue(number);
    (void)cmd.getValueAtLeast(number, 1);
    (void)cmd.getValueInRange(number, 4096, 131072);
    (void)cmd.optionValueMessage(cmd.getValue(text));
    for (int earlier = 0; earlier < 4 && cmd.findEarlierOption(name); ++earlier) (void)cmd.getValue(text);
    (void)cmd.valuesOfEvery(name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietConsole();
    CommandLine cmd;
    defineServerCommandLine(cmd);
    (void)(cmd.syntaxText() + cmd.parameterText() + cmd.optionText());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::vector<std::string> arguments{"taskfind"};
    std::string current;
    for (size_t i = 0; i < size && arguments.size() < kMaxArguments; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(char(data[i]));
        }
    }
    if (arguments.size() < kMaxArguments) arguments.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());

    CommandLine cmd;
    defineServerCommandLine(cmd);
    const ParseStatus status = cmd.parseArguments(int(argv.size()), argv.data(), CommandLine::kExpandWildcards, 1);
    (void)cmd.statusMessage(status);
    uint32_t port = 0;
    (void)cmd.parameterValueMessage(cmd.getParamInRange(1, port, 1, 65535));
    std::string parameter;
    (void)cmd.getParam(cmd.parameterCount(), parameter);

    cmd.startExclusiveBlock();
    for (const std::string& argument : arguments)
        if (CommandLine::isOptionName(argument)) readOption(cmd, argument);
    cmd.finishExclusiveBlock();
    for (const std::string& argument : arguments) {
        if (!CommandLine::isOptionName(argument)) continue;
        (void)cmd.wasGiven(argument);
        readOption(cmd, argument);
    }
    return 0;
}
