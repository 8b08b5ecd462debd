// The command loop of one accepted association and its two services.
//
// serveAssociation runs processCommands, which receives one DIMSE command
// after the other: C-ECHO-RQ goes to echoSCP, C-FIND-RQ to findSCP, with
// --mpps N-CREATE-RQ and N-SET-RQ to the performed procedure step service
// (app/performed_step_service.h), a late
// C-CANCEL-RQ is ignored, anything else ends the loop. Then the association
// is released (answering the peer's A-RELEASE-RQ), noted as aborted by the
// peer, or aborted by us, and finally closed and freed.
//
// findSCP hands the C-FIND to the provider (net/dimse_find.h), which calls
// findCallback once per response; the callback draws the matches from the
// association's WorklistDatabase and attaches the status detail of a failed
// find. The database lives as long as the command loop.
//
// Everything runs on the association's own thread; the sleeps of
// --sleep-after and --sleep-during hold only that association (and end
// early when the server stops).
#pragma once

#include <cstdint>

#include "foundation/condition.h"
#include "data/dictionary/transfer_syntax.h"
#include "net/audit_message.h"
#include "net/dimse_message.h"

class DcmDataset;
class DcmElement;
class WorklistCache;
class WorklistDatabase;
struct Association;

// One cache for every find of the process (--cache), made when the first
// find asks for it; null without --cache.
WorklistCache* sharedWorklistCache();
// The find settings of the command line that every find shares (whoever
// asks): failing on invalid queries, the lock time-out, names without
// case, the lenient query, hiding finished steps, the cache.
void applyFindSettings(WorklistDatabase& database);

// Serves the association to its end, then closes and frees it
// (*association becomes null); the condition of the free.
Condition serveAssociation(Association** association);

// The command loop; its condition says how the association ended
// ("DUL Peer Requested Release", "Peer aborted Association ...", or a
// failure).
Condition processCommands(Association* association);

Condition echoSCP(Association* association, DimseMessage* request, uint8_t presentationContextId);

Condition findSCP(Association* association, DimseMessage* request, uint8_t presentationContextId,
                  WorklistDatabase* database);

// What findCallback needs between two calls of one C-FIND.
struct FindCallbackData {
    WorklistDatabase* database = nullptr;
    uint16_t status = 0xFF00;
    // With auditing on: the find as the Query event reports it, the
    // identifier filled in by the callback; its transfer syntax.
    AuditFind* audit = nullptr;
    TransferSyntaxId identifierXfer = TransferSyntaxId::Unknown;
};

// The provider's callback (DimseFindCallback); callbackData is a
// FindCallbackData.
void findCallback(void* callbackData, bool cancelled, CFindRQ* request, DcmDataset* requestIdentifier,
                  int responseCount, CFindRSP* response, DcmDataset** responseIdentifier,
                  DcmDataset** statusDetail);

// Adds a copy of element (VR AT or LO only) to *statusDetail, creating the
// dataset when there is none, and prints it on the error stream. No element:
// nothing happens.
void addStatusDetail(DcmDataset** statusDetail, DcmElement* element);

// The dataset printed on the console's output stream, under its lock.
void printServerDataset(DcmDataset& dataset);

// printf-style text on the console's output stream, under its lock.
void serverOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
