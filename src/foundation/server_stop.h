// The server's stop: SIGTERM and SIGINT (or requestServerStop) ask the
// accept loop to stop accepting, the open associations to end and the
// program to exit with 0. Every server program of the system (taskfind,
// taskfind-hl7) stops this way.
//
// Threads: everything here may be used from any thread, and the signal
// handlers only set an atomic flag and write one byte to a pipe. The pipe
// stays readable once a stop was asked for, so any number of threads can
// wait on it (the accept loop, sleeping associations).
#pragma once

#include <signal.h>

// Installs the handlers (once; later calls do nothing). False when the pipe
// or a handler cannot be set up; the server then runs without a clean stop.
bool installStopHandlers();

// True once a stop was asked for.
bool serverStopping();

// Asks for the stop as a signal does.
void requestServerStop();

// A descriptor that becomes readable when the stop is asked for; -1 before
// installStopHandlers.
int serverStopDescriptor();

// Sleeps whole seconds, or less when the server stops meanwhile.
void sleepUnlessStopping(unsigned seconds);

// While one lives, the calling thread blocks SIGTERM and SIGINT, so the
// threads it starts meanwhile inherit a mask that leaves the stop signals
// to the accept loop's thread; the previous mask comes back at its end.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};
