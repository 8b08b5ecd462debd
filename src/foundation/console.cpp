/*
 * Carries console text from any thread to one of two shared streams, or into a transcript when the
 * calling thread is recording. The public write calls check the thread's transcript first; only
 * unrecorded text goes on to take the channel's lock, receive the line prefix and be flushed.
 * Transcript and prefix are thread-local and need no lock, while the streams and their line-start
 * flags are shared and are touched under the mutexes. Replaying a transcript passes through the
 * same entry point, so nested recordings hand their text outward one level at a time.
 */
#include "foundation/console.h"

#include <cstring>
#include <iostream>
#include <utility>

namespace {

// Read at the moment of the real write, so recorded text gets the prefix in force when it is
// replayed, not when it was recorded.
thread_local std::string threadLinePrefix;
// Where the thread's console text goes instead, while recorded.
thread_local ConsoleTranscript* threadTranscript = nullptr;

}  // namespace

Console::Console() : output_{&std::cout}, error_{&std::cerr} {}

// The caller must hold the mutex guarding target. With prefix "A: ", text "x\ny" and end "\n" at a
// line start, this writes "A: x\n", then "A: y", then "\n" with no prefix because that line is
// already begun.
void Console::writeTo(Stream& target, std::string_view text, std::string_view end) {
    std::ostream& out = *target.stream;
    const std::string& prefix = threadLinePrefix;
    for (std::string_view piece : {text, end}) {
        if (piece.empty()) continue;
        if (prefix.empty()) {
            out.write(piece.data(), std::streamsize(piece.size()));
        } else {
            size_t start = 0;
            while (start < piece.size()) {
                if (target.atLineStart) out.write(prefix.data(), std::streamsize(prefix.size()));
                size_t stop = piece.find('\n', start);
                // Steps one past the newline, so the newline goes out with its line and an
                // unfinished last line runs to the end of the piece.
                stop = stop == std::string_view::npos ? piece.size() : stop + 1;
                out.write(piece.data() + start, std::streamsize(stop - start));
                target.atLineStart = piece[stop - 1] == '\n';
                start = stop;
            }
        }
        // Also kept up to date when there is no prefix, so that one set in the middle of a line
        // waits for the next line.
        target.atLineStart = piece.back() == '\n';
    }
    out.flush();
}

void Console::writeLocked(ConsoleChannel channel, std::string_view text, std::string_view end) {
    if (channel == ConsoleChannel::Output) {
        MutexGuard guard(outputMutex_);
        writeTo(output_, text, end);
        return;
    }
    // Taken even when the text ends up on the output stream: error before output is the order
    // setStreams() uses too, and reversing it in one place could deadlock.
    MutexGuard errorGuard(errorMutex_);
    if (joined_) {
        MutexGuard outputGuard(outputMutex_);
        writeTo(output_, text, end);
        return;
    }
    writeTo(error_, text, end);
}

void Console::write(ConsoleChannel channel, std::string_view text) {
    if (threadTranscript != nullptr) {
        threadTranscript->append(channel, text);
        return;
    }
    writeLocked(channel, text, {});
}

void Console::writeLine(ConsoleChannel channel, std::string_view text) {
    if (threadTranscript != nullptr) {
        // Both appends fall into the same run, so the line and its newline are replayed in one
        // call.
        threadTranscript->append(channel, text);
        threadTranscript->append(channel, "\n");
        return;
    }
    writeLocked(channel, text, "\n");
}

// Each run stores only its end offset; its start is the end of the run before. Output "ab", Output
// "c", Error "d" gives the runs (Output, 3) and (Error, 4).
void ConsoleTranscript::append(ConsoleChannel channel, std::string_view text) {
    if (text.empty()) return;
    text_.append(text);
    if (!runs_.empty() && runs_.back().channel == channel) {
        runs_.back().end = text_.size();
    } else {
        runs_.push_back(Run{channel, text_.size()});
    }
}

void ConsoleTranscript::write() const {
    size_t start = 0;
    for (const Run& run : runs_) {
        theConsole().write(run.channel, std::string_view(text_).substr(start, run.end - start));
        start = run.end;
    }
}

void ConsoleTranscript::clear() {
    text_.clear();
    runs_.clear();
}

ConsoleRecorder::ConsoleRecorder(ConsoleTranscript& transcript)
    : previous_(std::exchange(threadTranscript, &transcript)) {}

ConsoleRecorder::~ConsoleRecorder() { threadTranscript = previous_; }

// Steps outside its own recorder for the replay; otherwise write() would append to the transcript
// it is reading. Text goes to an outer recorder if there is one, else to the streams.
void ConsoleHold::release() {
    if (held_.empty()) return;
    // Out to where the text would have gone without this hold.
    ConsoleTranscript* const self = std::exchange(threadTranscript, recorder_.previous_);
    held_.write();
    threadTranscript = self;
    held_.clear();
}

// Holds both locks so that no write sees one stream changed and the other not. The new Stream
// values also start at a line start. The caller keeps ownership of the streams, which must outlive
// their use here.
void Console::setStreams(std::ostream* output, std::ostream* error) {
    MutexGuard errorGuard(errorMutex_);
    MutexGuard outputGuard(outputMutex_);
    output_ = Stream{output ? output : &std::cout};
    error_ = Stream{error ? error : &std::cerr};
}

Console& theConsole() {
    // Function-local so that any static initialiser may print.
    static Console console;
    return console;
}

void outputLine(std::string_view line) { theConsole().writeLine(ConsoleChannel::Output, line); }
void errorLine(std::string_view line) { theConsole().writeLine(ConsoleChannel::Error, line); }
void outputText(std::string_view text) { theConsole().write(ConsoleChannel::Output, text); }
void errorText(std::string_view text) { theConsole().write(ConsoleChannel::Error, text); }

ConsoleLinePrefix::ConsoleLinePrefix(std::string prefix) : previous_(std::exchange(threadLinePrefix, std::move(prefix))) {}

// Restores what the constructor saved, so nested prefixes must end in reverse order and on the
// thread that set them.
ConsoleLinePrefix::~ConsoleLinePrefix() { threadLinePrefix = std::move(previous_); }

const std::string& consoleLinePrefix() { return threadLinePrefix; }

// Size 4 and source "hello" store "hel" and return 5, so a result of size or more means the copy
// was cut short. Source must be zero-terminated and must not overlap target.
size_t boundedTextCopy(char* target, const char* source, size_t size) {
    const size_t length = std::strlen(source);
    if (size > 0) {
        const size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(target, source, n);
        target[n] = '\0';
    }
    return length;
}
