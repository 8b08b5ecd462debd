/*
 * Answers one N-CREATE or N-SET request per call, on the calling thread. Both handlers take the
 * same path: receive the data set, check the SOP class, run the operation on the store, then
 * report, audit and count the result before the response is sent. A refused class or an
 * unavailable store also becomes a PerformedStepResult, so the later steps handle it like an
 * answer from the store. A bad Condition therefore means a failed exchange, while a refused
 * request still returns a good one once its response is sent.
 */
#include "app/performed_step_service.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "app/server_settings.h"
#include "app/server_store.h"
#include "app/service.h"
#include "data/tree/dataset.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "metrics/metrics.h"
#include "net/asc_association.h"
#include "net/audit_trail.h"
#include "net/dimse_exchange.h"
#include "net/dimse_nservice.h"
#include "worklist/performed_step.h"
#include "worklist/worklist_store.h"

namespace {

// The request printed into memory first, so it reaches the console in one
// piece.
template <class Print>
void traceRequest(const char* title, Print print) {
    // open_memstream allocates the buffer and sets text and size reliably only after a flush or
    // close, so fclose comes before the output. The buffer is ours to free; if the stream could
    // not be opened, text is still null and free does nothing.
    char* text = nullptr;
    size_t size = 0;
    if (FILE* memory = open_memstream(&text, &size)) {
        print(memory);
        std::fclose(memory);
        serverOutput("%s: %s", title, text);
    }
    std::free(text);
}

// detail may be null, which means the response carries no status detail; the step line is left out
// when the result names no instance.
void traceResult(const char* service, const PerformedStepResult& result, DcmDataset* detail) {
    serverOutput("Performed Procedure Step %s Response [status: %s]\n", service, nServiceStatusText(result.status));
    if (!result.instanceUid.empty())
        serverOutput("  Performed Procedure Step: %s%s%s%s\n", result.instanceUid.c_str(),
                     result.stepStatus.empty() ? "" : " (", result.stepStatus.c_str(),
                     result.stepStatus.empty() ? "" : ")");
    const std::string entryStatus = worklistStepStatus(result.stepStatus);
    for (const std::string& name : result.changedEntries)
        serverOutput("  Worklist Entry Changed: %s (%s)\n", name.c_str(), entryStatus.c_str());
    if (detail != nullptr) {
        serverOutput("Status Detail:\n");
        printServerDataset(*detail);
    }
}

// The called AE title names the worklist the step belongs to.
std::string calledTitleOf(Association* association) {
    std::string calling, called;
    (void)ASC_readAPTitles(association->params.get(), &calling, &called, nullptr);  // empty without parameters
    return called;
}

// Receives the data set announced by the request; an empty one when none
// was announced. Null when it cannot be received.
Condition receiveAttributes(Association* association, uint8_t presID, bool announced,
                            std::unique_ptr<DcmDataset>& dataset) {
    // An empty data set rather than null lets the handlers dereference the pointer after any good
    // return.
    if (!announced) {
        dataset = std::make_unique<DcmDataset>();
        return EC_Normal;
    }
    uint8_t dataPresID = 0;
    DcmDataset* received = nullptr;
    Condition cond = DIMSE_receiveDataSetInMemory(association, BlockMode::Blocking, 0, &dataPresID, &received);
    if (cond.bad()) return cond;
    // Ownership passes to the caller's pointer before the context check, so a data set that came
    // on the wrong context is freed as well.
    dataset.reset(received);
    if (dataPresID != presID)
        return makeCondition(kModuleNet, NetCode::DIMSE_InvalidPresentationContextId, ConditionStatus::Error,
                             "DIMSE: Presentation Contexts of Command and Data Differ");
    return EC_Normal;
}

// The request's SOP class and context must both be the MPPS class; the
// status that refuses it otherwise (0: they are).
uint16_t classRefusal(Association* association, uint8_t presID, const char* sopClass) {
    // The context is checked first: a request on a context accepted for another class gets 0x0122
    // even if its command names the MPPS class. 0x0118 is left for the right context with a
    // different class in the command.
    PresentationContext context;
    if (ASC_findAcceptedPresentationContext(association->params.get(), presID, &context).bad() ||
        context.abstractSyntax != kMppsSopClassUid)
        return 0x0122;  // SOP class not supported
    if (std::string(sopClass) != kMppsSopClassUid) return 0x0118;  // no such SOP class
    return 0;
}

// storeError goes to the console only; the response's status detail is built from errorComment,
// errorId and the offending attributes.
void reportStoreError(const char* service, const PerformedStepResult& result) {
    if (!result.storeError.empty())
        errorMessage("%s of performed procedure step %s failed: %s", service, result.instanceUid.c_str(),
                     result.storeError.c_str());
}

void reportMissingLinks(const PerformedStepResult& result) {
    for (const std::string& link : result.missingLinks)
        errorMessage("performed procedure step %s: no worklist entry for %s", result.instanceUid.c_str(),
                     link.c_str());
}

// The Procedure Record of one request, refused ones included.
void auditRequest(Association* association, char action, const PerformedStepResult& result) {
    // action is 'C' from nCreateSCP() and 'U' from nSetSCP(). Nothing is gathered when auditing is
    // off.
    if (!auditing()) return;
    AuditRecord record = procedureRecordOf(action, result.subject);
    record.mppsUid = result.instanceUid;
    std::string called;
    (void)ASC_readAPTitles(association->params.get(), &record.byAeTitle, &called, nullptr);  // empty without parameters
    // The connection's IP address, whatever a host lookup made of the
    // presentation address.
    record.byAddress = ASC_peerIpAddress(association);
    // The presentation address is only the fallback for when no IP address is known.
    if (record.byAddress.empty())
        (void)ASC_readPresentationAddresses(association->params.get(), &record.byAddress, nullptr);
    // On success the record keeps the outcome it was made with.
    if (result.status != MppsStatus::Success) {
        record.outcome = AuditOutcome::SeriousFailure;
        record.outcomeDescription = nServiceStatusText(result.status);
    }
    auditProcedureRecord(record);
}

// Stands in for a store result when performedStepStore() gives null. storeError stays empty, so
// reportStoreError() prints nothing for it; the reason was printed when the store was first found
// missing.
PerformedStepResult storeUnavailable() {
    PerformedStepResult result;
    result.status = MppsStatus::ProcessingFailure;
    result.errorComment = "worklist store unavailable";
    return result;
}

}  // namespace

// serverStore() is asked on each call; only the message is limited to once, and the once_flag
// holds across threads.
WorklistStore* performedStepStore() {
    std::string problem;
    WorklistStore* store = serverStore(&problem);
    // Said once, at the first performed step that needs it.
    static std::once_flag told;
    if (store == nullptr) std::call_once(told, [&] { errorMessage("cannot open the worklist store: %s", problem.c_str()); });
    return store;
}

Condition nCreateSCP(Association* association, DimseMessage* request, uint8_t presID) {
    NCreateRQ& rq = request->msg.NCreateRQ;
    const bool verbose = serverSettings.verboseMode;
    if (verbose) traceRequest("Received N-Create SCP", [&](FILE* file) { printNCreateRequest(file, rq); });
    std::unique_ptr<DcmDataset> attributes;
    // The data set is received before any check, even for a request that will be refused: left
    // unread, it would still be waiting on the association when the next command is expected.
    Condition cond = receiveAttributes(association, presID, rq.DataSetType != DataSetNull, attributes);
    if (cond.bad()) {
        errorMessage("N-Create SCP Failed:");
        printCondition(cond);
        return cond;
    }
    if (verbose) {
        serverOutput("N-Create SCP Attribute List:\n");
        printServerDataset(*attributes);
        serverOutput("=============================\n");
    }
    // The instance UID counts only when its option bit is set; otherwise an empty string tells
    // createPerformedStep() that the peer asked for none.
    const std::string requestedUid =
        (rq.opts & DimseOpt::AffectedSOPInstanceUID) != 0 ? std::string(rq.AffectedSOPInstanceUID) : std::string();
    PerformedStepResult result;
    // Tested before the store is asked for, so a request for a wrong class does not open it. A
    // zero refusal falls through to the next branch.
    if (uint16_t refusal = classRefusal(association, presID, rq.AffectedSOPClassUID)) {
        result.status = refusal;
    } else if (WorklistStore* store = performedStepStore()) {
        result = createPerformedStep(*store, calledTitleOf(association), requestedUid, *attributes);
    } else {
        result = storeUnavailable();
    }
    reportStoreError("N-CREATE", result);
    reportMissingLinks(result);
    // Audited and counted before the send, so a request whose response fails to go out is still on
    // record.
    auditRequest(association, 'C', result);
    countMppsOperation("create", result.status);
    // A success names the instance made; a refusal repeats the one asked for.
    const std::string affected = result.status == MppsStatus::Success ? result.instanceUid : requestedUid;
    // Kept in a local because both the trace and the response use it; a null pointer is passed on
    // as "no detail".
    std::unique_ptr<DcmDataset> detail =
        makeNServiceStatusDetail(result.offending, result.errorComment, result.errorId);
    if (verbose) traceResult("N-Create", result, detail.get());
    cond = sendNCreateResponse(association, presID, rq, result.status, affected, detail.get());
    if (cond.bad()) {
        errorMessage("N-Create Response Failed:");
        printCondition(cond);
    }
    return cond;
}

// Follows the order of nCreateSCP(), which also explains the shared steps. The differences: the
// step must already be named by the request, and missing links are not reported, as that happens
// at creation.
Condition nSetSCP(Association* association, DimseMessage* request, uint8_t presID) {
    NSetRQ& rq = request->msg.NSetRQ;
    const bool verbose = serverSettings.verboseMode;
    if (verbose) traceRequest("Received N-Set SCP", [&](FILE* file) { printNSetRequest(file, rq); });
    std::unique_ptr<DcmDataset> modifications;
    Condition cond = receiveAttributes(association, presID, rq.DataSetType != DataSetNull, modifications);
    if (cond.bad()) {
        errorMessage("N-Set SCP Failed:");
        printCondition(cond);
        return cond;
    }
    if (verbose) {
        serverOutput("N-Set SCP Modification List:\n");
        printServerDataset(*modifications);
        serverOutput("=============================\n");
    }
    PerformedStepResult result;
    if (uint16_t refusal = classRefusal(association, presID, rq.RequestedSOPClassUID)) {
        result.status = refusal;
    } else if (WorklistStore* store = performedStepStore()) {
        // Unlike in N-CREATE, the instance UID is taken without testing an option bit.
        result = setPerformedStep(*store, calledTitleOf(association), rq.RequestedSOPInstanceUID, *modifications);
    } else {
        result = storeUnavailable();
    }
    reportStoreError("N-SET", result);
    auditRequest(association, 'U', result);
    countMppsOperation("set", result.status);
    std::unique_ptr<DcmDataset> detail =
        makeNServiceStatusDetail(result.offending, result.errorComment, result.errorId);
    if (verbose) traceResult("N-Set", result, detail.get());
    // The store operation is over by now: a failed send ends in a bad Condition, but nothing here
    // takes back the change to the step.
    cond = sendNSetResponse(association, presID, rq, result.status, detail.get());
    if (cond.bad()) {
        errorMessage("N-Set Response Failed:");
        printCondition(cond);
    }
    return cond;
}
