// Console: the process-wide pair of output and error streams, and the one
// way to write to them.
//
// Every byte written to the console goes through Console::write(), which
// takes the channel's lock, writes the text and flushes. A text written in
// one call is therefore whole: no other thread's text lands inside it.
// - outputLine()/errorLine() write one line (the newline is added);
// - outputText()/errorText() write a text as it is (several lines, or a
//   piece of a line);
// - ConsoleGuard composes a block (a dataset dump, a multi-line report) in
//   its own buffer and writes it in one call when it ends.
// Nobody locks a console stream by hand.
//
// Recording (per thread): while a ConsoleRecorder or ConsoleHold is alive
// on a thread, what that thread writes is appended to a transcript instead
// and written (with the prefix of the thread that writes it then) when the
// transcript is written.
//
// Line prefix (per thread): ConsoleLinePrefix sets a text that write() puts
// at the start of every line the calling thread writes, until the prefix
// goes out of scope. It defaults to empty, which writes every text byte for
// byte as given. This is the one place to mark which association a line
// belongs to. write() remembers per stream whether the last text ended a
// line, so a line written in pieces gets the prefix once, at its start.
//
// Locks: one mutex per channel. When the streams are joined, the error
// channel takes the error mutex, then the output mutex, in that order, so
// the pair can never deadlock. Writing from inside a ConsoleGuard block is
// allowed (the guard holds no lock while it composes).
//
// The streams default to std::cout and std::cerr; tests may point them at
// string streams with setStreams().
//
// Log file: openLogFile() sends both channels, joined, to a file instead
// (appended, each console write in one write to the file, so that lines
// stay whole for readers like tail); reopenLogFile() opens its path anew
// after log rotation, under both channel locks, so that every text lands
// whole in one file or the other.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sync.h"

enum class ConsoleChannel { Output, Error };

class Console {
public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Writes text as it is on the channel, whole, and flushes.
    void write(ConsoleChannel channel, std::string_view text);
    // Writes text and a newline as one whole line, and flushes.
    void writeLine(ConsoleChannel channel, std::string_view text);

    bool joined() const { return joined_; }

    // Redirects both streams (for tests); pass nullptr to restore the
    // standard streams.
    void setStreams(std::ostream* output, std::ostream* error);

    // Appends everything written on either channel to the file at path
    // (created with mode 0640) from now on, and joins the channels. False
    // with the reason when it cannot be opened; nothing changes then.
    bool openLogFile(const std::string& path, std::string& problem);
    // Opens the log file's path anew (after log rotation): later texts go
    // to the new file. False with the reason when it cannot be opened; the
    // old file stays in use then. True without a log file.
    bool reopenLogFile(std::string& problem);

private:
    class LogFileBuffer;

    // A destination and whether its last text ended a line.
    struct Stream {
        std::ostream* stream;
        bool atLineStart = true;
    };
    void writeTo(Stream& target, std::string_view text, std::string_view end);
    void writeLocked(ConsoleChannel channel, std::string_view text, std::string_view end);

    Stream output_;
    Stream error_;
    bool joined_ = false;  // set by openLogFile
    Mutex outputMutex_;
    Mutex errorMutex_;
    // The log file, when one was opened: the output stream writes into it.
    std::string logPath_;
    std::unique_ptr<LogFileBuffer> logBuffer_;
    std::unique_ptr<std::ostream> logStream_;
};

// The one console of the process.
Console& theConsole();

// One whole line (the newline is added) on the console's output or error
// stream.
void outputLine(std::string_view line);
void errorLine(std::string_view line);
// A text as it is on the console's output or error stream.
void outputText(std::string_view text);
void errorText(std::string_view text);

// Collects what is written to stream() (or with <<) and writes it to the
// channel in one call when the guard ends; nothing when nothing was written.
class ConsoleGuard {
public:
    explicit ConsoleGuard(ConsoleChannel channel, Console& console = theConsole())
        : console_(console), channel_(channel) {}
    ~ConsoleGuard() {
        const std::string text = buffer_.str();
        if (!text.empty()) console_.write(channel_, text);
    }
    ConsoleGuard(const ConsoleGuard&) = delete;
    ConsoleGuard& operator=(const ConsoleGuard&) = delete;

    std::ostream& stream() { return buffer_; }
    template <typename T>
    ConsoleGuard& operator<<(const T& value) {
        buffer_ << value;
        return *this;
    }

private:
    Console& console_;
    ConsoleChannel channel_;
    std::ostringstream buffer_;
};

// Sets the calling thread's line prefix for its lifetime and restores the
// previous one when it ends.
class ConsoleLinePrefix {
public:
    explicit ConsoleLinePrefix(std::string prefix);
    ~ConsoleLinePrefix();
    ConsoleLinePrefix(const ConsoleLinePrefix&) = delete;
    ConsoleLinePrefix& operator=(const ConsoleLinePrefix&) = delete;

private:
    std::string previous_;
};

// The calling thread's line prefix (empty unless a ConsoleLinePrefix is
// alive on this thread).
const std::string& consoleLinePrefix();

// Console text held back to be written later: the texts of both channels
// in the order they were written.
class ConsoleTranscript {
public:
    void append(ConsoleChannel channel, std::string_view text);
    // Writes it through the console (so into the calling thread's recorder
    // when one is active), each run of texts of one channel in one call.
    void write() const;
    // The bytes held.
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    void clear();

private:
    struct Run {
        ConsoleChannel channel;
        size_t end;  // in text_
    };
    std::string text_;
    std::vector<Run> runs_;
};

// While alive, what the calling thread writes on the console goes into the
// transcript instead of out (scopes nest: the innermost one records).
// Other threads write as before.
class ConsoleRecorder {
public:
    explicit ConsoleRecorder(ConsoleTranscript& transcript);
    ~ConsoleRecorder();
    ConsoleRecorder(const ConsoleRecorder&) = delete;
    ConsoleRecorder& operator=(const ConsoleRecorder&) = delete;

private:
    friend class ConsoleHold;
    ConsoleTranscript* previous_;
};

// Holds back what the calling thread writes on the console until release()
// or its end, then writes it with one call per run of a channel: many
// short lines cost one write instead of one each, in the same order.
class ConsoleHold {
public:
    ConsoleHold() : recorder_(held_) {}
    ~ConsoleHold() { release(); }
    ConsoleHold(const ConsoleHold&) = delete;
    ConsoleHold& operator=(const ConsoleHold&) = delete;

    // Writes what is held now (to where it would have gone without the
    // hold) and goes on holding.
    void release();
    size_t size() const { return held_.size(); }

private:
    ConsoleTranscript held_;
    ConsoleRecorder recorder_;
};

// While alive, the first text the calling thread writes on the error
// channel asks admit() whether the thread's error block may be written.
// When it says no, that text and everything else the thread writes until
// the gate ends (on either channel) is dropped; what it wrote before stays
// written. So a block of error lines is written or dropped whole. The
// decision is taken when the text really goes out (a recording thread's
// texts when its transcript is written). admit() must not write to the
// console. Gates do not nest: an inner one is ignored.
class ConsoleErrorGate {
public:
    explicit ConsoleErrorGate(std::function<bool()> admit);
    ~ConsoleErrorGate();
    ConsoleErrorGate(const ConsoleErrorGate&) = delete;
    ConsoleErrorGate& operator=(const ConsoleErrorGate&) = delete;

    // Whether the text may go out now (takes the decision when due).
    bool passes(ConsoleChannel channel);
    // True once admit() said no.
    bool dropping() const { return state_ == State::Dropping; }

private:
    enum class State { Open, Deciding, Passing, Dropping };
    std::function<bool()> admit_;
    State state_ = State::Open;
    bool active_;  // false for an inner gate
};

// Copies at most size - 1 characters of source and a terminating zero into
// target (nothing when size is 0); returns the length of the whole source.
size_t boundedTextCopy(char* target, const char* source, size_t size);
