// Console: the process-wide pair of output and error streams.
//
// Diagnostics are written as whole lines: take the stream with lockError()
// (or lockOutput()), write the line with its newline, flush, then call the
// matching unlock. The two mutexes are always taken error first, then
// output, so the pair can never deadlock.
//
// The streams default to std::cout and std::cerr; tests may point them at
// string streams with setStreams().
#pragma once

#include <ostream>

#include "foundation/sync.h"

class Console {
public:
    Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    std::ostream& lockOutput();
    void unlockOutput();
    // The error stream, or the output stream when joined.
    std::ostream& lockError();
    void unlockError();

    bool joined() const { return joined_; }

    // Redirects both streams (for tests); pass nullptr to restore the
    // standard streams.
    void setStreams(std::ostream* output, std::ostream* error);

private:
    std::ostream* output_;
    std::ostream* error_;
    bool joined_ = false;  // nothing in this system sets it
    Mutex outputMutex_;
    Mutex errorMutex_;
};

// The one console of the process.
Console& theConsole();

// Copies at most size - 1 characters of source and a terminating zero into
// target (nothing when size is 0); returns the length of the whole source.
size_t boundedTextCopy(char* target, const char* source, size_t size);
