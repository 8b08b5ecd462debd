// The performed procedure step service (--mpps): N-CREATE and N-SET of the
// MPPS SOP class on an association, answered through the worklist layer's
// rules (worklist/performed_step.h) in the called AE title's worklist.
//
// Each request: its data set is received, the step created or set in one
// store transaction, the response sent with the status detail of a
// refusal. A link to an entry that does not exist is one error line at
// creation; --verbose traces the request, its data set, the status and the
// entries changed, in the form of the find trace.
//
// The store is opened once per process, on the first request (see
// performedStepStore()); it serves every association and thread.
#pragma once

#include <cstdint>

#include "foundation/condition.h"
#include "net/dimse_message.h"

class WorklistStore;
struct Association;

// The process's store for performed steps, null when it cannot be opened
// (the reason is printed once).
WorklistStore* performedStepStore();

// The whole N-CREATE (N-SET) after its request command arrived on presID.
// Bad only when the association cannot go on (the data set or the
// response could not be exchanged).
Condition nCreateSCP(Association* association, DimseMessage* request, uint8_t presID);
Condition nSetSCP(Association* association, DimseMessage* request, uint8_t presID);
