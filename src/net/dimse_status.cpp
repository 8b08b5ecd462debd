// C-FIND status texts and the printed form of a C-FIND request.
#include <cstdio>

#include "data/dictionary/uid.h"
#include "net/dimse_find.h"

const char* findStatusText(uint16_t status) {
    switch (status) {
    case DimseStatus::Success: return "Success";
    case DimseStatus::FindRefusedOutOfResources: return "Refused: OutOfResources";
    case DimseStatus::FindRefusedSOPClassNotSupported: return "Refused: SOPClassNotSupported";
    case DimseStatus::FindFailedIdentifierDoesNotMatchSOPClass: return "Failed: IdentifierDoesNotMatchSOPClass";
    case DimseStatus::FindCancelMatchingTerminatedDueToCancelRequest:
        return "Cancel: MatchingTerminatedDueToCancelRequest";
    case DimseStatus::Pending: return "Pending";
    case DimseStatus::PendingWarningUnsupportedOptionalKeys: return "Pending: WarningUnsupportedOptionalKeys";
    default: break;
    }
    if ((status & 0xf000) == 0xc000) return "Failed: UnableToProcess";
    // Per thread, so that associations served by different threads do not
    // overwrite each other's text.
    thread_local char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Unknown Status: 0x%x", unsigned(status));
    return unknown;
}

void printFindRequest(FILE* file, const CFindRQ* request) {
    if (file == nullptr || request == nullptr) return;
    std::fprintf(file, "C-Find RQ: MsgID: %d\n", int(request->MessageID));
    const char* name = uidToName(request->AffectedSOPClassUID);
    // A UID without a name is shown as it is.
    if (name != nullptr)
        std::fprintf(file, "  AffectedSOPClassUID: =%s\n", name);
    else
        std::fprintf(file, "  AffectedSOPClassUID: %s\n", request->AffectedSOPClassUID);
    std::fprintf(file, "  Priority: %d\n", int(request->Priority));
    std::fprintf(file, "  Data Set: %s\n", request->DataSetType == DataSetNull ? "Not Present" : "Present");
}
