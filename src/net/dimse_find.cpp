// The C-FIND provider loop: identifier in, one response per callback call
// out, a cancel poll before each response.
#include <memory>

#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"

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
    rsp = *response;
    rsp.MessageIDBeingRespondedTo = request->MessageID;
    boundedTextCopy(rsp.AffectedSOPClassUID, request->AffectedSOPClassUID, sizeof rsp.AffectedSOPClassUID);
    rsp.opts = DimseOpt::AffectedSOPClassUID;
    rsp.DataSetType = responseIdentifiers != nullptr ? DataSetPresent : DataSetNull;
    return sendMessage(association, presID, &message, statusDetail, responseIdentifiers);
}

Condition DIMSE_findProvider(Association* association, uint8_t presID, CFindRQ* request, DimseFindCallback callback,
                             void* callbackData, BlockMode blockMode, int timeoutSeconds) {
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
    // out with them at once, when batching ends below.
    const bool batch = association->batchResponses;
    if (batch) {
        cond = DUL_BatchSends(association->dulAssociation, true);
        if (cond.bad()) return cond;
    }
    while (DimseStatus::isPending(response.Status) && normal) {
        ++responseCount;
        cond = checkForCancelRQ(association, presID, request->MessageID);
        if (cond.good()) {
            response.Status = DimseStatus::FindCancelMatchingTerminatedDueToCancelRequest;
            cancelled = true;
        } else if (cond == DIMSE_NoDataAvailable) {
            cond = EC_Normal;
        } else {
            normal = false;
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
            if (cancelled) {
                // A cancel makes this the final response, whatever the callback said.
                response.Status = DimseStatus::FindCancelMatchingTerminatedDueToCancelRequest;
                responseIdentifiers.reset();
            }
            cond = sendFindResponse(association, presID, request, &response, responseIdentifiers.get(),
                                    statusDetail.get());
        }
        if (cond.bad()) break;
    }
    if (batch) {
        Condition flushed = DUL_BatchSends(association->dulAssociation, false);
        if (cond.good() && flushed.bad())
            cond = makeSubCondition(kModuleNet, NetCode::DIMSE_SendFailed, ConditionStatus::Error,
                                    "DIMSE Failed to send message", flushed);
    }
    return cond;
}
