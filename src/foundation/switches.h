// The process-wide switches: set during start-up from the command line,
// read wherever their behaviour applies.
#pragma once

#include <cstdint>

#include "foundation/sync.h"

// A process-wide flag with its own mutex. Constant-initialised, so it may be
// read from other static initialisers.
class GuardedSwitch {
public:
    constexpr explicit GuardedSwitch(int32_t initial) : flag_(initial) {}
    GuardedSwitch(const GuardedSwitch&) = delete;
    GuardedSwitch& operator=(const GuardedSwitch&) = delete;

    bool get() {
        MutexGuard guard(mutex_);
        return flag_ != 0;
    }
    void set(bool value) {
        MutexGuard guard(mutex_);
        flag_ = value ? 1 : 0;
    }

private:
    int32_t flag_;
    Mutex mutex_;
};

// String values drop trailing padding when loaded. On by default; the
// server switches it off first thing.
extern GuardedSwitch inputAutoCorrection;
// When off, a VR that would be UN is taken as OB.
extern GuardedSwitch unVrGeneration;
// When off, UT is taken as OB.
extern GuardedSwitch utVrGeneration;
// When on, peers are named by their dotted address, not looked up.
extern GuardedSwitch hostLookupDisabled;

// Upper-layer debug output: listen/accept banners, dumps of received
// associate PDUs, and the PDU construction prints. Set before any network
// activity, so read without locking.
extern bool dulDebugTransport;
extern bool dulDebugAssociatePdu;
extern bool dulDebugPduConstruction;
// Message-layer (DIMSE) debug output.
extern bool dimseDebug;

// Sets all three upper-layer debug flags.
void DUL_SetDebug(bool flag);
void setDimseDebug(bool flag);
