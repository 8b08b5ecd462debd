/*
 * Gives the process-wide switches their start-up values: input correction and both VR generations
 * begin on, host lookup stays enabled, and debug output is silent.
 */
#include "foundation/switches.h"

GuardedSwitch inputAutoCorrection{1};
GuardedSwitch unVrGeneration{1};
GuardedSwitch utVrGeneration{1};
GuardedSwitch hostLookupDisabled{0};

bool dulDebugTransport = false;
bool dulDebugAssociatePdu = false;
bool dulDebugPduConstruction = false;
bool dimseDebug = false;

void DUL_SetDebug(bool flag) {
    dulDebugTransport = flag;
    dulDebugAssociatePdu = flag;
    dulDebugPduConstruction = flag;
}

void setDimseDebug(bool flag) { dimseDebug = flag; }
