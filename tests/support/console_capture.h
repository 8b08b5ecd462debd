// Points the process console at string streams for the lifetime of the
// object and gives the standard streams back at its end. With Joined, both
// streams land in one text in the order written, as on the terminal where
// standard error is joined to standard output.
#pragma once

#include <sstream>
#include <string>

#include "foundation/console.h"

class ConsoleCapture {
public:
    enum Mode { Separate, Joined };

    explicit ConsoleCapture(Mode mode = Separate) {
        theConsole().setStreams(&output_, mode == Joined ? &output_ : &error_);
    }
    ~ConsoleCapture() { theConsole().setStreams(nullptr, nullptr); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Everything written to the output stream (both streams when joined).
    std::string output() const { return output_.str(); }
    std::string error() const { return error_.str(); }
    // Forgets what was captured so far.
    void clear() {
        output_.str({});
        error_.str({});
    }

private:
    std::ostringstream output_;
    std::ostringstream error_;
};
