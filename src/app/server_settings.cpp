/*
 * Holds the process's settings object, the error line writer and the check of calling AE titles.
 * rereadCallerLists collects titles in a local list, with readCallerList parsing the files line by
 * line and isAeTitle judging what is left of a line. Only a complete result is swapped into the
 * CallerAllowList, whose mutex lets isCallerAllowed look titles up from other threads meanwhile.
 */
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

// Formats twice: the first pass only measures, the second writes. A va_list is used up by one
// pass, hence the copy.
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
        // The extra byte takes the null that vsnprintf writes and is cut off again below. For
        // "abc" the text grows from 10 to 14 characters and ends at 13.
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

// The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
// count as control characters.
bool isAeTitle(std::string_view title) {
    constexpr size_t kMaximumAeTitleLength = 16;
    return !title.empty() && title.size() <= kMaximumAeTitleLength &&
           std::none_of(title.begin(), title.end(),
                        [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

CallerAllowList& CallerAllowList::operator=(const CallerAllowList& other) {
    // titles() locks and unlocks the other list before replace() locks this one, so the two
    // mutexes are never held together and crosswise assignments cannot deadlock.
    if (this != &other) replace(other.titles());
    return *this;
}

void CallerAllowList::replace(std::vector<std::string> titles) {
    std::lock_guard<std::mutex> lock(mutex_);
    titles_.swap(titles);
    // The old list is freed after the unlock, with titles.
}

bool CallerAllowList::contains(std::string_view title) const {
    // Blanks around a title carry no meaning; the peer's trailing ones are
    // already gone.
    title = withoutBlanks(title);
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(titles_.begin(), titles_.end(), title) != titles_.end();
}

std::vector<std::string> CallerAllowList::titles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return titles_;
}

bool isCallerAllowed(const ServerSettings& settings, const std::string& callingTitle) {
    return !settings.restrictCallers || settings.allowedCallers.contains(callingTitle);
}

bool rereadCallerLists(ServerSettings& settings, std::string& problem) {
    // Starting from the command line's titles, not from the list in force, lets a title deleted
    // from a file disappear.
    std::vector<std::string> titles = settings.allowedCallerTitles;
    for (const std::string& path : settings.allowedCallerFiles) {
        std::string reason;
        if (!readCallerList(path, titles, reason)) {
            problem = path + ": " + reason;
            return false;
        }
    }
    settings.allowedCallers.replace(std::move(titles));
    return true;
}

// Titles are appended, and those before a bad line stay in the vector on failure, so a caller must
// then discard it.
bool readCallerList(const std::string& path, std::vector<std::string>& titles, std::string& errorText) {
    if (isDirectory(path)) {
        errorText = "is a directory";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        errorText = systemErrorText(errno);
        return false;
    }
    // A list of titles is small; a bound keeps a wrong path (a device, a
    // huge file) from eating memory at start-up.
    constexpr size_t kMaximumListBytes = 1 << 20;
    // The byte beyond the limit tells a file of exactly 1048576 bytes, which passes, from a longer
    // one.
    std::string text(kMaximumListBytes + 1, '\0');
    file.read(&text[0], std::streamsize(text.size()));
    // Reaching the end of a short file sets eof and fail but not bad, so it is no error here.
    if (file.bad()) {
        errorText = "read error";
        return false;
    }
    text.resize(size_t(file.gcount()));
    if (text.size() > kMaximumListBytes) {
        errorText = "larger than " + std::to_string(kMaximumListBytes) + " bytes";
        return false;
    }
    std::string_view rest(text);
    for (unsigned number = 1; !rest.empty(); ++number) {
        // Without a newline find gives npos, and min turns that into the rest's size, so an
        // unterminated last line is still read.
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view title = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // "  CT1 # room" becomes "CT1". The blanks include '\r', so files with CRLF line ends work
        // too.
        title = withoutBlanks(title.substr(0, title.find('#')));
        if (title.empty()) continue;
        if (!isAeTitle(title)) {
            errorText = "line " + std::to_string(number) + ": not an AE title: " + std::string(title);
            return false;
        }
        titles.emplace_back(title);
    }
    return true;
}
