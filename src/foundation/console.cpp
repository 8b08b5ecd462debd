#include "foundation/console.h"

#include <cstring>
#include <iostream>

Console::Console() : output_(&std::cout), error_(&std::cerr) {}

std::ostream& Console::lockOutput() {
    outputMutex_.lock();
    return *output_;
}

void Console::unlockOutput() { outputMutex_.unlock(); }

std::ostream& Console::lockError() {
    errorMutex_.lock();
    if (joined_) {
        outputMutex_.lock();
        return *output_;
    }
    return *error_;
}

void Console::unlockError() {
    if (joined_) outputMutex_.unlock();
    errorMutex_.unlock();
}

void Console::setStreams(std::ostream* output, std::ostream* error) {
    MutexGuard errorGuard(errorMutex_);
    MutexGuard outputGuard(outputMutex_);
    output_ = output ? output : &std::cout;
    error_ = error ? error : &std::cerr;
}

Console& theConsole() {
    // Function-local so that any static initialiser may print.
    static Console console;
    return console;
}

size_t boundedTextCopy(char* target, const char* source, size_t size) {
    const size_t length = std::strlen(source);
    if (size > 0) {
        const size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(target, source, n);
        target[n] = '\0';
    }
    return length;
}
