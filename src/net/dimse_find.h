// The C-FIND provider: runs the SCP side of one C-FIND once its C-FIND-RQ
// has been received. It receives the query identifier, then asks the
// application's callback for one response after the other and sends each
// as a C-FIND-RSP, polling for a C-CANCEL-RQ before every response (with
// association->batchResponses, before each write of held responses and
// before the final one; a cancel seen then drops the held ones). Also
// the C-FIND status values and texts, and the printed form of a request.
//
// Ownership: the datasets the callback hands out (response identifier,
// status detail) belong to the provider, which deletes them after sending.
// The request identifier is the provider's and is deleted at the end.
//
// Threads: runs on the association's thread; the callback runs on it too.
#pragma once

#include <cstdint>
#include <cstdio>

#include "data/tree/dataset.h"
#include "foundation/condition.h"
#include "net/asc_association.h"
#include "net/dimse_message.h"

// DIMSE status values of a C-FIND.
namespace DimseStatus {
constexpr uint16_t Success = 0x0000;
constexpr uint16_t FindRefusedOutOfResources = 0xA700;
constexpr uint16_t FindRefusedSOPClassNotSupported = 0xA800;
constexpr uint16_t FindFailedIdentifierDoesNotMatchSOPClass = 0xA900;
constexpr uint16_t FindFailedUnableToProcess = 0xC000;  // 0xC000..0xCFFF
constexpr uint16_t FindCancelMatchingTerminatedDueToCancelRequest = 0xFE00;
constexpr uint16_t Pending = 0xFF00;
constexpr uint16_t PendingWarningUnsupportedOptionalKeys = 0xFF01;
// Pending statuses have the high byte 0xFF.
constexpr bool isPending(uint16_t status) { return (status & 0xff00) == 0xff00; }
}  // namespace DimseStatus

// Called once per response: set response->Status (pending for a match, any
// other value for the end); optionally hand out *responseIdentifiers and
// *statusDetail (new datasets, the provider's to delete). cancelled is true
// once a C-CANCEL-RQ for this request has been seen.
using DimseFindCallback = void (*)(void* callbackData, bool cancelled, CFindRQ* request,
                                   DcmDataset* requestIdentifiers, int responseCount, CFindRSP* response,
                                   DcmDataset** responseIdentifiers, DcmDataset** statusDetail);

// The whole C-FIND after its request command arrived on presID; blockMode
// and timeoutSeconds apply to receiving the identifier. *finalStatus (may
// be null) gets the status of the last response made, a cancel's included.
Condition DIMSE_findProvider(Association* association, uint8_t presID, CFindRQ* request, DimseFindCallback callback,
                             void* callbackData, BlockMode blockMode, int timeoutSeconds,
                             uint16_t* finalStatus = nullptr);

// Sends one C-FIND-RSP answering request; of response only Status is used.
Condition sendFindResponse(Association* association, uint8_t presID, const CFindRQ* request, const CFindRSP* response,
                           DcmDataset* responseIdentifiers, DcmDataset* statusDetail);

// Polls (without waiting) for a command: "Normal" when it is a C-CANCEL-RQ
// for messageID; "DIMSE No data available (timout in non-blocking mode)"
// when nothing is waiting; a protocol error for any other command.
Condition checkForCancelRQ(Association* association, uint8_t presID, uint16_t messageID);

// The status text; the unknown-status text lives in a per-thread buffer
// that the next call on that thread overwrites.
const char* findStatusText(uint16_t status);

// The request for verbose output, with the C library's formatted output.
void printFindRequest(FILE* file, const CFindRQ* request);
