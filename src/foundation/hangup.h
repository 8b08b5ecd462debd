// The hang-up signal (SIGHUP): the request to reopen log and audit files and
// re-read lists that log rotation and operators send. Once
// startHangupHandling() has run, a hang-up never ends the process.
//
// The handler's only work is one byte written to a non-blocking pipe. A
// thread of its own (the hang-up thread) waits on that pipe and runs the
// registered callbacks, in the order they were registered, one after the
// other; hang-ups that arrive during a pass make one more pass. Only the
// hang-up thread takes the signal: startHangupHandling blocks SIGHUP in the
// calling thread, so that every thread started after it inherits the block
// and no call of theirs is interrupted by it. Call it before the program
// starts its threads.
//
// Threads: the callbacks are guarded by one mutex, held during a pass.
// Callbacks may be added and removed from any thread, but not from inside
// a callback. A removal waits for a pass in progress, so once it returns
// the callback runs no more and what it uses may go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Installs the handler and starts the hang-up thread (once; later calls do
// nothing). False with the reason when the pipe, the handler or the thread
// cannot be set up; SIGHUP then keeps its previous disposition.
bool startHangupHandling(std::string& problem);

// Ends the hang-up thread, for the end of the program: what the callbacks
// used may then go (static objects included). Later hang-ups still do not
// end the process, but nothing answers them.
void stopHangupHandling();

// Calls stopHangupHandling() when it ends, on every way out of main.
struct HangupHandlingStopper {
    HangupHandlingStopper() = default;
    ~HangupHandlingStopper() { stopHangupHandling(); }
    HangupHandlingStopper(const HangupHandlingStopper&) = delete;
    HangupHandlingStopper& operator=(const HangupHandlingStopper&) = delete;
};

// Registers a callback for every hang-up; returns its id for removal.
int addHangupCallback(std::function<void()> callback);
void removeHangupCallback(int id);

// One pass of the callbacks on the calling thread, as a hang-up makes.
void runHangupCallbacks();

// Passes completed so far (by signals and by runHangupCallbacks).
uint64_t hangupPasses();
