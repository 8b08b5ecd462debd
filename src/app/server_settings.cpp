#include "app/server_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <ostream>

#include "foundation/platform_file.h"

#include "foundation/console.h"

ServerSettings serverSettings;

void errorMessage(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text = kProgramName;
    text += ": ";
    if (length > 0) {
        const size_t start = text.size();
        text.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[start], static_cast<size_t>(length) + 1, format, arguments);
        text.resize(start + static_cast<size_t>(length));
    }
    va_end(arguments);
    errorLine(text);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view withoutBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

bool isAeTitle(std::string_view title) {
    constexpr size_t kMaximumAeTitleLength = 16;
    return !title.empty() && title.size() <= kMaximumAeTitleLength &&
           std::none_of(title.begin(), title.end(),
                        [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool isCallerAllowed(const ServerSettings& settings, const std::string& callingTitle) {
    if (!settings.restrictCallers) return true;
    // Blanks around a title carry no meaning; the peer's trailing ones are
    // already gone.
    const std::string_view title = withoutBlanks(callingTitle);
    return std::find(settings.allowedCallers.begin(), settings.allowedCallers.end(), title) !=
           settings.allowedCallers.end();
}

bool readCallerList(const std::string& path, std::vector<std::string>& titles, std::string& errorText) {
    if (isDirectory(path)) {
        errorText = path + ": is a directory";
        return false;
    }
    std::ifstream file(path);
    if (!file) {
        errorText = path + ": " + systemErrorText(errno);
        return false;
    }
    std::string line;
    for (unsigned number = 1; std::getline(file, line); ++number) {
        std::string_view title(line);
        title = withoutBlanks(title.substr(0, title.find('#')));
        if (title.empty()) continue;
        if (!isAeTitle(title)) {
            errorText = path + ":" + std::to_string(number) + ": not an AE title: " + std::string(title);
            return false;
        }
        titles.emplace_back(title);
    }
    if (file.bad()) {
        errorText = path + ": read error";
        return false;
    }
    return true;
}
