// MllpFramer: the frames of an MLLP byte stream, start block 0x0B, the
// message, end block 0x1C 0x0D.
//
// Bytes arrive in whatever pieces the connection gives (feed()); next()
// hands out each whole frame's message in order. Bounds:
//  - a frame's message may hold at most maxMessageBytes; a longer one is
//    reported once as Oversize with its first segment (for the answer's
//    control ID), and its remaining bytes up to the end block are dropped;
//  - bytes outside a frame (before a start block) are dropped and counted,
//    so the caller can warn once per connection (takeDiscarded());
//  - a start block inside a frame ends the frame cut short: its bytes are
//    dropped and counted and a new frame begins.
// An end block 0x1C not followed by 0x0D still ends the frame; the byte
// after it then counts as outside. Memory stays within the cap plus one
// piece fed. One connection, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class MllpFramer {
public:
    static constexpr char kStartBlock = 0x0B;
    static constexpr char kEndBlock = 0x1C;
    static constexpr char kCarriageReturn = 0x0D;

    explicit MllpFramer(size_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}

    enum class Event { None, Message, Oversize };

    // Takes the bytes; call next() until it answers None.
    void feed(const char* data, size_t size);
    // The next frame: Message with its text, Oversize with the text up to
    // its first segment end (bounded), or None when no frame is complete.
    Event next(std::string& message);

    // Bytes dropped outside frames since the last call.
    size_t takeDiscarded();
    // True while a frame has begun and not ended.
    bool inFrame() const { return state_ != State::Outside; }

    // The frame of a message, for senders.
    static std::string frame(const std::string& message);

private:
    enum class State { Outside, Inside, Skipping, AfterEnd };

    void advance();

    size_t maxMessageBytes_;
    State state_ = State::Outside;
    std::string input_;    // fed bytes not yet looked at
    size_t inputAt_ = 0;
    std::string current_;  // the message of the frame in hand
    std::string ready_;    // one complete frame waiting for next()
    Event readyEvent_ = Event::None;
    size_t discarded_ = 0;
};

// The text of the first segment of a message start, at most `bound` bytes.
std::string firstSegmentOf(const std::string& text, size_t bound);
