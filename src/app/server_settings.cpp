#include "app/server_settings.h"

#include <cstdarg>
#include <cstdio>
#include <ostream>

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
