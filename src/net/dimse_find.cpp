// The C-FIND provider loop: identifier in, one response per callback call
// out, a cancel poll before each response or, batched, each write.
#include <memory>

#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"

namespace {

// A write of held responses that failed, as sending the message would say.
Condition sendFailed(const Condition& written) {
    return makeSubCondition(kModuleNet, NetCode::DIMSE_SendFailed, ConditionStatus::Error, "DIMSE Failed to send message",
                            written);
}

}  // namespace

// Runs the answering side of a C-FIND as a loop driven by the response status. DIMSE_findProvider
// receives the identifier, then on each pass polls with checkForCancelRQ, lets the callback fill
// in a response and passes it to sendFindResponse. A pending status brings another pass; any other
// status, a cancel or an error ends the loop. The poll consumes the command it reads, so any
// command other than the matching cancel ends the exchange with an error.
Condition checkForCancelRQ(Association* association, uint8_t presID, uint16_t messageID) {
    uint8_t cmdPresID = 0;
    DimseMessage msg;
    Condition cond = receiveCommand(association, BlockMode::NonBlocking, 0, &cmdPresID, &msg);
    if (cond.bad()) return cond;
    if (cmdPresID != presID)
        return makeCondition(kModuleNet, NetCode::DIMSE_InvalidPresentationContextId, ConditionStatus::Error,
                             "DIMSE: Checking for C-CANCEL-RQ, bad presId");
    if (msg.CommandField != DIMSE_C_CANCEL_RQ)
        return makeConditionF(kModuleNet, NetCode::DIMSE_UnexpectedRequest, ConditionStatus::Error,
                              "DIMSE: Checking for C-CANCEL-RQ, Protocol Error: Cmd=0x%x", unsigned(msg.CommandField));
    if (msg.msg.CCancelRQ.MessageIDBeingRespondedTo != messageID)
        return makeConditionF(kModuleNet, NetCode::DIMSE_UnexpectedRequest, ConditionStatus::Error,
                              "DIMSE: Checking for C-CANCEL-RQ, Protocol Error: msgId=%d",
                              int(msg.msg.CCancelRQ.MessageIDBeingRespondedTo));
    return EC_Normal;
}

Condition sendFindResponse(Association* association, uint8_t presID, const CFindRQ* request, const CFindRSP* response,
                           DcmDataset* responseIdentifiers, DcmDataset* statusDetail) {
    if (request == nullptr || response == nullptr) return DIMSE_NullKey;
    DimseMessage message;
    message.CommandField = DIMSE_C_FIND_RSP;
    CFindRSP& rsp = message.msg.CFindRSP;
    // Copies the whole record, then overwrites every field but Status, so the caller's IDs and
    // flags have no effect.
    rsp = *response;
    rsp.MessageIDBeingRespondedTo = request->MessageID;
    boundedTextCopy(rsp.AffectedSOPClassUID, request->AffectedSOPClassUID, sizeof rsp.AffectedSOPClassUID);
    rsp.opts = DimseOpt::AffectedSOPClassUID;
    // The data set type follows the pointer, which keeps the announcement in step with what
    // sendMessage is given to send.
    rsp.DataSetType = responseIdentifiers != nullptr ? DataSetPresent : DataSetNull;
    return sendMessage(association, presID, &message, statusDetail, responseIdentifiers);
}

Condition DIMSE_findProvider(Association* association, uint8_t presID, CFindRQ* request, DimseFindCallback callback,
                             void* callbackData, BlockMode blockMode, int timeoutSeconds, uint16_t* finalStatus) {
    if (request == nullptr) return DIMSE_NullKey;
    uint8_t dataPresID = 0;
    DcmDataset* received = nullptr;
    Condition cond = DIMSE_receiveDataSetInMemory(association, blockMode, timeoutSeconds, &dataPresID, &received);
    if (cond.bad()) return cond;
    std::unique_ptr<DcmDataset> requestIdentifiers(received);
    if (dataPresID != presID)
        return makeCondition(kModuleNet, NetCode::DIMSE_InvalidPresentationContextId, ConditionStatus::Error,
                             "DIMSE: Presentation Contexts of Command and Data Differ");

    DimseMessage zeroed;  // all zeros
    CFindRSP response = zeroed.msg.CFindRSP;
    response.Status = DimseStatus::Pending;
    int responseCount = 0;
    bool cancelled = false;
    bool normal = true;
    // Pending responses are held and leave together; the final one goes
    // out with them at once, when batching ends below. Held, they are
    // looked at for a cancel only when they are about to be written and
    // before the final response: a cancel seen then drops the held ones
    // (none has reached the peer), so the peer sees what a look before
    // each response would have shown had the cancel come before the
    // first of them.
    const bool batch = association->batchResponses;
    if (batch) {
        cond = DUL_BatchSends(association->dulAssociation, true);
        if (cond.bad()) return cond;
    }
    // Looks for a cancel: true when one came (held responses dropped);
    // false with cond bad on any other command.
    auto cancelCame = [&]() {
        cond = checkForCancelRQ(association, presID, request->MessageID);
        if (cond.good()) {
            if (batch) DUL_DropHeldSends(association->dulAssociation);
            return true;
        }
        if (cond == DIMSE_NoDataAvailable) cond = EC_Normal;
        else normal = false;
        return false;
    };
    while (DimseStatus::isPending(response.Status) && normal) {
        ++responseCount;
        if (!batch && cancelCame()) {
            response.Status = DimseStatus::FindCancelMatchingTerminatedDueToCancelRequest;
            cancelled = true;
        }
        if (normal) {
            if (callback == nullptr) {
                if (batch) (void)DUL_BatchSends(association->dulAssociation, false);  // nothing is held yet
                return makeCondition(kModuleNet, NetCode::DIMSE_NullKey, ConditionStatus::Error,
                                     "DIMSE_findProvider: no callback function");
            }
            DcmDataset* identifiers = nullptr;
            DcmDataset* detail = nullptr;
            callback(callbackData, cancelled, request, requestIdentifiers.get(), responseCount, &response, &identifiers,
                     &detail);
            std::unique_ptr<DcmDataset> responseIdentifiers(identifiers);
            std::unique_ptr<DcmDataset> statusDetail(detail);
            if (batch && !cancelled && !DimseStatus::isPending(response.Status) && cancelCame()) cancelled = true;
            if (!normal) break;
            if (cancelled) {
                // A cancel makes this the final response, whatever the callback said.
                response.Status = DimseStatus::FindCancelMatchingTerminatedDueToCancelRequest;
                responseIdentifiers.reset();
            }
            cond = sendFindResponse(association, presID, request, &response, responseIdentifiers.get(),
                                    statusDetail.get());
            if (batch && cond.good() && DimseStatus::isPending(response.Status) &&
                DUL_HeldSendBytes(association->dulAssociation) >= kDulBatchBytes) {
                // The next callback call makes the final response.
                if (cancelCame()) {
                    cancelled = true;
                } else if (normal) {
                    Condition flushed = DUL_FlushSends(association->dulAssociation);
                    if (flushed.bad()) cond = sendFailed(flushed);
                }
            }
        }
        if (cond.bad()) break;
    }
    if (finalStatus != nullptr) *finalStatus = response.Status;
    if (batch) {
        Condition flushed = DUL_BatchSends(association->dulAssociation, false);
        if (cond.good() && flushed.bad()) cond = sendFailed(flushed);
    }
    return cond;
}
