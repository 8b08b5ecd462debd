#include "foundation/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <utility>

#include "foundation/platform_file.h"

namespace {

thread_local std::string threadLinePrefix;
// Where the thread's console text goes instead, while recorded.
thread_local ConsoleTranscript* threadTranscript = nullptr;
// The thread's error gate, while one is alive.
thread_local ConsoleErrorGate* threadGate = nullptr;

}  // namespace

// Collects a console write and hands it to the file in one write() when
// flushed. The descriptor is swapped by a reopen under the console's locks.
class Console::LogFileBuffer : public std::streambuf {
public:
    explicit LogFileBuffer(int descriptor) : descriptor_(descriptor) {}
    ~LogFileBuffer() override { ::close(descriptor_); }
    LogFileBuffer(const LogFileBuffer&) = delete;
    LogFileBuffer& operator=(const LogFileBuffer&) = delete;

    // Takes the new descriptor and closes the old one.
    void replace(int descriptor) {
        ::close(std::exchange(descriptor_, descriptor));
    }

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        pending_.append(text, size_t(size));
        return size;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) pending_.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    int sync() override {
        size_t done = 0;
        while (done < pending_.size()) {
            const ssize_t written = ::write(descriptor_, pending_.data() + done, pending_.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // A full disk or a lost file must not lose the text as well:
                // it goes to standard error instead.
                writeAll(STDERR_FILENO, pending_.data() + done, pending_.size() - done);
                break;
            }
            done += size_t(written);
        }
        pending_.clear();
        return 0;
    }

private:
    static void writeAll(int descriptor, const char* text, size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(descriptor, text, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            text += written;
            size -= size_t(written);
        }
    }

    int descriptor_;
    std::string pending_;
};

namespace {

int openLogDescriptor(const std::string& path, std::string& problem) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) problem = "cannot open log file " + path + ": " + systemErrorText(errno);
    return descriptor;
}

}  // namespace

Console::Console() : output_{&std::cout}, error_{&std::cerr} {}

Console::~Console() = default;

bool Console::openLogFile(const std::string& path, std::string& problem) {
    const int descriptor = openLogDescriptor(path, problem);
    if (descriptor < 0) return false;
    auto buffer = std::make_unique<LogFileBuffer>(descriptor);
    auto stream = std::make_unique<std::ostream>(buffer.get());
    MutexGuard errorGuard(errorMutex_);
    MutexGuard outputGuard(outputMutex_);
    logPath_ = path;
    logBuffer_ = std::move(buffer);
    logStream_ = std::move(stream);
    output_ = Stream{logStream_.get()};
    joined_ = true;
    return true;
}

bool Console::reopenLogFile(std::string& problem) {
    std::string path;
    {
        MutexGuard errorGuard(errorMutex_);
        MutexGuard outputGuard(outputMutex_);
        if (!logBuffer_) return true;
        path = logPath_;
    }
    // Opened outside the locks: a slow file system holds no writer.
    const int descriptor = openLogDescriptor(path, problem);
    if (descriptor < 0) return false;
    MutexGuard errorGuard(errorMutex_);
    MutexGuard outputGuard(outputMutex_);
    logBuffer_->replace(descriptor);
    return true;
}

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
    if (threadGate != nullptr && !threadGate->passes(channel)) return;
    writeLocked(channel, text, {});
}

void Console::writeLine(ConsoleChannel channel, std::string_view text) {
    if (threadTranscript != nullptr) {
        threadTranscript->append(channel, text);
        threadTranscript->append(channel, "\n");
        return;
    }
    if (threadGate != nullptr && !threadGate->passes(channel)) return;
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

ConsoleErrorGate::ConsoleErrorGate(std::function<bool()> admit)
    : admit_(std::move(admit)), active_(threadGate == nullptr) {
    if (active_) threadGate = this;
}

ConsoleErrorGate::~ConsoleErrorGate() {
    if (active_) threadGate = nullptr;
}

bool ConsoleErrorGate::passes(ConsoleChannel channel) {
    if (state_ == State::Open && channel == ConsoleChannel::Error) {
        state_ = State::Deciding;  // a text written by admit() itself passes
        state_ = admit_() ? State::Passing : State::Dropping;
    }
    return state_ != State::Dropping;
}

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
