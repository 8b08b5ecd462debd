/*
 * Cuts a byte stream into frames with a state machine that keeps its place between calls, so a
 * frame may be split at any byte. feed() just stores bytes; next() runs advance(), which moves
 * inputAt_ through them and stops once one event is ready. That event waits in readyEvent_ and
 * ready_ until next() hands it out, and later input stays unread until then.
 */
#include "hl7_tool/mllp_framer.h"

#include <cstring>

namespace {

// The head of an oversize message kept for the answer: its MSH segment.
constexpr size_t kOversizeHeadBytes = 4096;

}  // namespace

void MllpFramer::feed(const char* data, size_t size) {
    // Bytes already consumed are dropped before new ones are added, so input_ does not grow with
    // the stream.
    if (inputAt_ > 0) {
        input_.erase(0, inputAt_);
        inputAt_ = 0;
    }
    input_.append(data, size);
}

size_t MllpFramer::takeDiscarded() {
    const size_t count = discarded_;
    discarded_ = 0;
    return count;
}

MllpFramer::Event MllpFramer::next(std::string& message) {
    if (readyEvent_ == Event::None) advance();
    const Event event = readyEvent_;
    if (event != Event::None) {
        message.swap(ready_);
        ready_.clear();
        readyEvent_ = Event::None;
    }
    return event;
}

void MllpFramer::advance() {
    while (inputAt_ < input_.size() && readyEvent_ == Event::None) {
        const char* begin = input_.data() + inputAt_;
        const size_t left = input_.size() - inputAt_;
        switch (state_) {
            case State::Outside: {
                const void* start = std::memchr(begin, kStartBlock, left);
                const size_t skipped = start ? size_t(static_cast<const char*>(start) - begin) : left;
                discarded_ += skipped;
                inputAt_ += skipped;
                if (start) {
                    ++inputAt_;
                    current_.clear();
                    state_ = State::Inside;
                }
                break;
            }
            case State::Inside:
            case State::Skipping: {
                // The frame runs to the end block; a start block inside it
                // means the sender began anew.
                size_t n = 0;
                while (n < left && begin[n] != kEndBlock && begin[n] != kStartBlock) ++n;
                if (state_ == State::Inside) {
                    // current_ never exceeds the cap, so this cannot wrap. With a cap of 10 and 8
                    // bytes held, 2 more fit; a third gives Oversize at once, without waiting for
                    // the end block.
                    const size_t room = maxMessageBytes_ - current_.size();
                    if (n > room) {
                        current_.append(begin, room);
                        ready_ = firstSegmentOf(current_, kOversizeHeadBytes);
                        current_.clear();
                        state_ = State::Skipping;
                        inputAt_ += room;
                        readyEvent_ = Event::Oversize;
                        break;
                    }
                    current_.append(begin, n);
                }
                inputAt_ += n;
                // The piece ran out inside the frame; the state stays and the next feed continues
                // here.
                if (n == left) break;
                ++inputAt_;
                // This also ends Skipping, so a sender that starts over after an oversize message
                // is heard again.
                if (begin[n] == kStartBlock) {
                    discarded_ += current_.size();
                    current_.clear();
                    state_ = State::Inside;
                    break;
                }
                // A skipped frame ends without an event, as its Oversize was already reported.
                if (state_ == State::Inside) {
                    ready_.swap(current_);
                    current_.clear();
                    readyEvent_ = Event::Message;
                }
                state_ = State::AfterEnd;
                break;
            }
            case State::AfterEnd:
                // Another byte is left unconsumed, so a start block directly after 0x1C still
                // opens the next frame.
                if (*begin == kCarriageReturn) ++inputAt_;
                state_ = State::Outside;
                break;
        }
    }
    if (inputAt_ == input_.size()) {
        input_.clear();
        inputAt_ = 0;
    }
}

std::string MllpFramer::frame(const std::string& message) {
    std::string out;
    out.reserve(message.size() + 3);
    out += kStartBlock;
    out += message;
    out += kEndBlock;
    out += kCarriageReturn;
    return out;
}

std::string firstSegmentOf(const std::string& text, size_t bound) {
    // Without a line end the whole text counts as the segment; "MSH|a\rPID" gives "MSH|a".
    size_t end = text.find_first_of("\r\n");
    if (end == std::string::npos) end = text.size();
    return text.substr(0, end < bound ? end : bound);
}
