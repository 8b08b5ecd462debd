/*
 * Turns each worklist operation into one request and its matching answer over a single DICOM
 * association, and turns failures into an exit code with a message. open() must succeed before an
 * exchange, because the exchanges use association_ without testing it; release() then ends it in
 * order. Transport errors pass through receiveFailure() and failed(), whose broken_ flag tells the
 * destructor whether to abort before freeing. A status the server answers with is no failure at
 * this level: it is handed back, and free functions outside the class judge it.
 */
#include "query_tool/query_client.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "data/dictionary/tag_keys.h"
#include "data/tree/dataset.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "net/asc_association.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"
#include "net/dimse_message.h"
#include "net/dimse_nservice.h"
#include "net/tls_channel.h"

namespace {

constexpr char kVerification[] = "1.2.840.10008.1.1";
constexpr char kWorklistFind[] = "1.2.840.10008.5.1.4.31";
// DICOM allows only odd presentation context IDs. The ID given when sending must be the one
// proposed in open(), since it selects the negotiated service and transfer syntax.
constexpr uint8_t kEchoContext = 1;
constexpr uint8_t kFindContext = 3;
constexpr uint8_t kStepContext = 5;

// A condition's text on one line: sub-conditions joined with ": " and
// without their code prefixes.
std::string flatText(const Condition& cond) {
    // The last piece has no newline after it, so end falls back to the text's size and start then
    // moves past it, which ends the loop. "0006:0310 one\n0006:0311 two" becomes "one: two". Empty
    // lines are dropped and so leave no stray separator. The length test on the prefix comes
    // before the two index reads, which a short line could not satisfy.
    std::string text;
    const std::string all = cond.text();
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        // "0006:0310 text" -> "text"
        if (line.size() > 10 && line[4] == ':' && line[9] == ' ') line = line.substr(10);
        if (!line.empty()) text += (text.empty() ? "" : ": ") + line;
        start = end + 1;
    }
    return text;
}

// The number comes from the peer, so a value outside the table must still give printable text for
// the %s in open().
const char* rejectResultName(uint16_t result) {
    switch (result) {
        case 1: return "rejected-permanent";
        case 2: return "rejected-transient";
        default: return "unknown result";
    }
}

const char* rejectSourceName(uint16_t source) {
    switch (source) {
        case 1: return "service-user";
        case 2: return "service-provider (ACSE)";
        case 3: return "service-provider (presentation)";
        default: return "unknown source";
    }
}

// The same reason number means different things by source: 1 is "no-reason-given" from sources 1
// and 2 but "temporary-congestion" from source 3. Unlisted reasons, and any reason from an
// unlisted source, fall through to the last return.
const char* rejectReasonName(uint16_t source, uint16_t reason) {
    if (source == 1) {
        switch (reason) {
            case 1: return "no-reason-given";
            case 2: return "application-context-name-not-supported";
            case 3: return "calling-AE-title-not-recognized";
            case 7: return "called-AE-title-not-recognized";
            default: break;
        }
    } else if (source == 2) {
        if (reason == 1) return "no-reason-given";
        if (reason == 2) return "protocol-version-not-supported";
    } else if (source == 3) {
        if (reason == 1) return "temporary-congestion";
        if (reason == 2) return "local-limit-exceeded";
    }
    return "unknown reason";
}

std::string hex4(uint16_t value) {
    // Six characters and the terminator take 7 of the 8 bytes, as a uint16_t has at most four hex
    // digits: 290 gives "0x0122". runEcho() relies on this fixed width when it cuts a status line
    // after six characters.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace

std::string statusLine(uint16_t status) { return hex4(status) + " " + findStatusText(status); }

// A final status other than success maps to kExitStatus, a cancel included, so a run that
// cancelled its own find through cancelAfter also ends with that code once the server confirms the
// cancel.
QueryResult finalStatusResult(const FindSummary& summary) {
    if (summary.finalStatus == DimseStatus::Success) return {};
    QueryResult result{kExitStatus, "find ended with " + statusLine(summary.finalStatus)};
    if (!summary.errorComment.empty()) result.error += ": " + summary.errorComment;
    return result;
}

QueryNetwork::~QueryNetwork() {
    if (endpoint_ != nullptr) (void)ASC_closeNetwork(&endpoint_);  // at exit; nothing left to report to
}

// A null tls means plain connections. If TLS setup fails, endpoint_ stays set and the destructor
// closes it. secure_ turns true only once the transport layer is in place, because
// QueryClient::open() reads it to decide whether to request a secure association.
QueryResult QueryNetwork::open(const QuerySettings& settings, std::shared_ptr<const TlsContext> tls) {
    Condition cond = ASC_openNetwork(NetworkRole::Requestor, 0, int(settings.timeoutSeconds), &endpoint_);
    if (cond.bad()) return {kExitNetwork, "cannot open the network: " + flatText(cond)};
    if (tls) {
        cond = ASC_setTransportLayer(
            endpoint_, std::make_unique<DcmTlsTransportLayer>(std::move(tls), int(settings.timeoutSeconds)));
        if (cond.bad()) return {kExitNetwork, "cannot set up TLS: " + flatText(cond)};
        secure_ = true;
    }
    return {};
}

// Both arguments are kept as references, so the settings as well as the network must outlive the
// client.
QueryClient::QueryClient(const QuerySettings& settings, QueryNetwork& network)
    : settings_(settings), network_(network) {}

QueryClient::~QueryClient() {
    // Null when no association came about or release() has freed it. An association not marked
    // broken is freed without an abort, so after a clean exchange the caller should go through
    // release() and not just let the client end.
    if (association_ != nullptr) {
        // Best effort, and no wait for a peer that may never close: the
        // outcome is already reported and the run ends.
        if (broken_) (void)ASC_sendAbortAndLeave(association_);
        (void)ASC_freeAssociation(&association_);
    }
}

// Only marks the association; the abort itself waits for the destructor, so a caller can report
// the error before the client spends time on the network again.
QueryResult QueryClient::failed(int exitCode, const std::string& message) {
    broken_ = true;
    return {exitCode, message};
}

// The phrase in what completes the message, as in "no answer within 30 seconds while waiting for
// the C-ECHO response". Known causes are tested before the catch-all to get their own wording.
// Only a peer abort counts as an association failure; the rest are network failures.
QueryResult QueryClient::receiveFailure(const char* what, const Condition& cond) {
    if (cond == DUL_PeerAbortedAssociation) {
        // The association is gone: nothing to abort any more.
        broken_ = false;
        return {kExitAssociation, std::string("association aborted by the peer ") + what};
    }
    if (cond == DIMSE_NoDataAvailable)
        return failed(kExitNetwork,
                      std::string("no answer within ") + std::to_string(settings_.timeoutSeconds) + " seconds " + what);
    if (cond == DUL_PeerRequestedRelease) return failed(kExitNetwork, std::string("the peer released the association ") + what);
    return failed(kExitNetwork, std::string("network error ") + what + ": " + flatText(cond));
}

// transferSyntax may be null when only the yes or no matters, and it is left untouched when the
// context was not accepted.
bool QueryClient::contextAccepted(uint8_t id, std::string* transferSyntax) {
    PresentationContext context;
    if (ASC_findAcceptedPresentationContext(association_->params.get(), id, &context).bad()) return false;
    if (transferSyntax != nullptr) *transferSyntax = context.acceptedTransferSyntax;
    return true;
}

// Until the association is requested, params belong to this method and must be freed here on
// error; afterwards they are reached through association_->params. The early returns bypass
// failed() because there is no association yet that could be aborted.
QueryResult QueryClient::open() {
    AssociationParameters* params = nullptr;
    Condition cond = ASC_createAssociationParameters(&params, int32_t(settings_.maxPdu));
    if (cond.bad()) return {kExitNetwork, flatText(cond)};
    (void)ASC_putAPTitles(params, settings_.callingTitle.c_str(), settings_.calledTitle.c_str(), nullptr);
    const std::string address = settings_.host + ":" + std::to_string(settings_.port);
    (void)ASC_putPresentationAddresses(params, "localhost", address.c_str());
    if (network_.secure()) (void)ASC_setSecureLayer(params, true);
    // Holds pointers into the strings of settings_.transferSyntaxes, not copies, so those strings
    // must stay unchanged while the contexts are being added. Every context offers the same list.
    std::vector<const char*> syntaxes;
    for (const std::string& uid : settings_.transferSyntaxes) syntaxes.push_back(uid.c_str());
    const int count = int(syntaxes.size());
    // Each further context is added only while cond is good, so cond keeps the first error. The
    // step context is proposed in MPPS mode only, which is why performedStep() cannot work without
    // that mode.
    cond = ASC_addPresentationContext(params, kEchoContext, kVerification, syntaxes.data(), count);
    if (cond.good()) cond = ASC_addPresentationContext(params, kFindContext, kWorklistFind, syntaxes.data(), count);
    if (cond.good() && settings_.mppsMode)
        cond = ASC_addPresentationContext(params, kStepContext, kMppsSopClass, syntaxes.data(), count);
    if (cond.bad()) {
        (void)ASC_freeAssociationParameters(&params);
        return {kExitNetwork, flatText(cond)};
    }
    if (settings_.verbose) outputLine("Requesting association with " + address + " (" + settings_.callingTitle +
                                      " -> " + settings_.calledTitle + ")");
    cond = ASC_requestAssociation(network_.endpoint(), params, &association_);
    // The rejection details are read from the association's own parameters. An example is "result
    // 1 (rejected-permanent), source 1 (service-user), reason 7 (called-AE-title-not-recognized)".
    // broken_ stays false, since a rejected association was never established and needs freeing
    // but no abort.
    if (cond == DUL_AssociationRejected) {
        const DulServiceParameters& dul = association_->params->dulParams;
        char text[200];
        std::snprintf(text, sizeof text, "association rejected: result %u (%s), source %u (%s), reason %u (%s)",
                      unsigned(dul.rejectResult), rejectResultName(dul.rejectResult), unsigned(dul.rejectSource),
                      rejectSourceName(dul.rejectSource), unsigned(dul.rejectReason),
                      rejectReasonName(dul.rejectSource, dul.rejectReason));
        return {kExitAssociation, text};
    }
    if (cond == DUL_PeerAbortedAssociation) return {kExitAssociation, "association aborted by the peer"};
    if (cond == DUL_ReadTimeout)
        return failed(kExitNetwork, "no answer to the association request within " +
                                        std::to_string(settings_.timeoutSeconds) + " seconds");
    if (cond.bad()) return failed(kExitNetwork, "cannot associate with " + address + ": " + flatText(cond));
    // From here on every PDU and every message must come whole within the
    // time-out, and a response costs at most its bounds plus one fragment:
    // a hostile or broken server can neither hold nor exhaust us.
    ASC_setTimeouts(association_, int(settings_.timeoutSeconds), 0);
    association_->maxDataSetBytes = settings_.maxResponseBytes;
    association_->maxDataSetElements = kMaxResponseElements;
    // A peer accepts or refuses each context separately, so an accepted association may still lack
    // the service needed. Only the context this run will use is required: a refused Verification
    // does not stop a find. echoOnly wins over mppsMode here and in wantedName; both choices must
    // keep the same order or the error names the wrong service.
    const uint8_t wanted = settings_.echoOnly ? kEchoContext : settings_.mppsMode ? kStepContext : kFindContext;
    const char* wantedName = settings_.echoOnly  ? "Verification"
                             : settings_.mppsMode ? "Modality Performed Procedure Step"
                                                  : "Modality Worklist FIND";
    std::string transferSyntax;
    if (!contextAccepted(wanted, &transferSyntax))
        return failed(kExitAssociation, std::string("the peer accepted no presentation context for ") + wantedName);
    if (settings_.verbose)
        outputLine("Association accepted (max send PDU " +
                   std::to_string(association_->params->theirMaxPDUReceiveSize) + ", transfer syntax " +
                   transferSyntax + ")");
    return {};
}

// status is written only after the answer has been matched to the request, so on failure the
// caller's value is unchanged and must not be read as an answer.
QueryResult QueryClient::echo(uint16_t& status) {
    DimseMessage request;
    request.CommandField = DIMSE_C_ECHO_RQ;
    const uint16_t messageId = association_->nextMsgID++;
    request.msg.CEchoRQ.MessageID = messageId;
    std::snprintf(request.msg.CEchoRQ.AffectedSOPClassUID, kDimseUidSize, "%s", kVerification);
    request.msg.CEchoRQ.DataSetType = DataSetNull;
    Condition cond = sendMessage(association_, kEchoContext, &request, nullptr, nullptr);
    if (cond.bad()) return receiveFailure("while sending the C-ECHO", cond);
    DimseMessage response;
    std::unique_ptr<DcmDataset> detail;
    cond = receiveResponse(response, detail);
    if (cond.bad()) return receiveFailure("while waiting for the C-ECHO response", cond);
    // The command type is tested before the C-ECHO record is read, because that record has meaning
    // only for this type. The message ID then ties the answer to this very request.
    if (response.CommandField != DIMSE_C_ECHO_RSP || response.msg.CEchoRSP.MessageIDBeingRespondedTo != messageId)
        return failed(kExitNetwork, "unexpected message in answer to the C-ECHO");
    status = response.msg.CEchoRSP.Status;
    return {};
}

Condition QueryClient::receiveResponse(DimseMessage& response, std::unique_ptr<DcmDataset>& detail) {
    uint8_t presID = 0;
    DcmDataset* received = nullptr;
    Condition cond = receiveCommand(association_, BlockMode::NonBlocking, int(settings_.timeoutSeconds), &presID,
                                    &response, &received);
    // Ownership is taken before the caller looks at the condition, so a status detail that came
    // with a failure is freed as well.
    detail.reset(received);
    return cond;
}

namespace {

// Error comment and offending elements of a final response's status detail.
void readStatusDetail(DcmDataset* detail, FindSummary& summary) {
    // A server may send no detail; the summary then keeps the defaults that find() gave it.
    if (detail == nullptr) return;
    for (uint32_t n = 0; n < detail->childCount(); ++n) {
        DcmElement* element = detail->child(n);
        if (element->tag().key() == DCM_ErrorComment) {
            std::string text;
            if (element->getFullString(text, true).good()) summary.errorComment = text;
        } else if (element->tag().key() == DCM_OffendingElement) {
            // One element can name several tags. Each is converted by itself, so an unreadable one
            // is skipped without losing the others.
            const uint32_t count = element->valueMultiplicity();
            for (uint32_t k = 0; k < count; ++k) {
                DcmTagId tag;
                if (element->getTagKeyAt(tag, k).good()) summary.offendingElements.push_back(tag);
            }
        }
    }
}

}  // namespace

QueryResult QueryClient::find(DcmDataset& identifier, const PendingHandler& handler, FindSummary& summary) {
    // Clears what an earlier find left in a reused summary. When find() fails, pendingResponses
    // holds the count so far but finalStatus is still 0, which reads like success, so callers must
    // check the returned result first.
    summary = FindSummary();
    DimseMessage request;
    request.CommandField = DIMSE_C_FIND_RQ;
    const uint16_t messageId = association_->nextMsgID++;
    request.msg.CFindRQ.MessageID = messageId;
    std::snprintf(request.msg.CFindRQ.AffectedSOPClassUID, kDimseUidSize, "%s", kWorklistFind);
    request.msg.CFindRQ.Priority = DIMSE_PRIORITY_MEDIUM;
    request.msg.CFindRQ.DataSetType = DataSetPresent;
    Condition cond = sendMessage(association_, kFindContext, &request, nullptr, &identifier);
    if (cond.bad()) return receiveFailure("while sending the C-FIND", cond);
    const int timeout = int(settings_.timeoutSeconds);
    // Each pass handles one response and ends the loop on a failure or a status that is not
    // pending. Detail and identifier are local to the pass, so both are freed before the next
    // response is read and a long result list does not pile up in memory.
    for (;;) {
        DimseMessage response;
        std::unique_ptr<DcmDataset> ownedDetail;
        cond = receiveResponse(response, ownedDetail);
        // Only failures need the text; a response must not pay for it.
        auto after = [&summary] {
            return "after " + std::to_string(summary.pendingResponses) +
                   (summary.pendingResponses == 1 ? " response" : " responses");
        };
        if (cond.bad()) return receiveFailure(("while waiting for a C-FIND response, " + after()).c_str(), cond);
        if (response.CommandField != DIMSE_C_FIND_RSP ||
            response.msg.CFindRSP.MessageIDBeingRespondedTo != messageId)
            return failed(kExitNetwork, "unexpected message in answer to the C-FIND, " + after());
        std::unique_ptr<DcmDataset> received;
        // The data set follows its command on the same association, so it is read before the
        // status is judged. Left unread, it would be met where the next command is expected.
        if (isDataSetPresent(&response)) {
            DcmDataset* dataset = nullptr;
            uint8_t presID = 0;
            cond = DIMSE_receiveDataSetInMemory(association_, BlockMode::NonBlocking, timeout, &presID, &dataset);
            if (cond.bad()) return receiveFailure(("while receiving a C-FIND identifier, " + after()).c_str(), cond);
            received.reset(dataset);
        }
        const uint16_t status = response.msg.CFindRSP.Status;
        if (!DimseStatus::isPending(status)) {
            summary.finalStatus = status;
            readStatusDetail(ownedDetail.get(), summary);
            return {};
        }
        // Counted before the handler runs, so numbering starts at 1. The handler is tested first
        // because calling an empty std::function throws.
        ++summary.pendingResponses;
        if (handler) handler(summary.pendingResponses, status, received.get());
        // With cancelAfter at 5, the fifth pending response triggers the one C-CANCEL; 0 turns
        // this off. The request names the C-FIND's message ID, as that is the operation to stop.
        // The loop goes on afterwards: responses already under way are still counted and handed
        // over until the server sends a final status.
        if (settings_.cancelAfter > 0 && !summary.cancelSent && summary.pendingResponses >= settings_.cancelAfter) {
            DimseMessage cancel;
            cancel.CommandField = DIMSE_C_CANCEL_RQ;
            cancel.msg.CCancelRQ.MessageIDBeingRespondedTo = messageId;
            cancel.msg.CCancelRQ.DataSetType = DataSetNull;
            cond = sendMessage(association_, kFindContext, &cancel, nullptr, nullptr);
            if (cond.bad()) return receiveFailure("while sending the C-CANCEL", cond);
            summary.cancelSent = true;
            if (settings_.verbose) outputLine("Sent C-CANCEL after " + std::to_string(summary.pendingResponses) + " responses");
        }
    }
}

namespace {

// Walks the detail as readStatusDetail() does, but picks the elements N-service answers carry.
// Other elements are passed over, and a field whose element is missing keeps its default.
void readStepDetail(DcmDataset* detail, StepSummary& summary) {
    if (detail == nullptr) return;
    for (uint32_t n = 0; n < detail->childCount(); ++n) {
        DcmElement* element = detail->child(n);
        const DcmTagId key = element->tag().key();
        if (key == DCM_ErrorComment) {
            std::string text;
            if (element->getFullString(text, true).good()) summary.errorComment = text;
        } else if (key == DCM_ErrorID) {
            (void)element->getUint16At(summary.errorId, 0);  // stays 0 when unreadable
        } else if (key == DCM_AttributeIdentifierList) {
            for (uint32_t k = 0; k < element->valueMultiplicity(); ++k) {
                DcmTagId tag;
                if (element->getTagKeyAt(tag, k).good()) summary.attributes.push_back(tag);
            }
        }
    }
}

}  // namespace

QueryResult QueryClient::performedStep(DcmDataset& attributes, StepSummary& summary) {
    summary = StepSummary();
    // An empty mppsUid selects N-CREATE; otherwise N-SET updates the step with that UID. The
    // create branch takes the SOP Instance UID out of the caller's data set, so a second call with
    // the same data set would no longer find it there.
    const bool create = settings_.mppsUid.empty();
    const char* name = create ? "N-CREATE" : "N-SET";
    DimseMessage request;
    const uint16_t messageId = association_->nextMsgID++;
    if (create) {
        request.CommandField = DIMSE_N_CREATE_RQ;
        request.msg.NCreateRQ.MessageID = messageId;
        std::snprintf(request.msg.NCreateRQ.AffectedSOPClassUID, kDimseUidSize, "%s", kMppsSopClass);
        request.msg.NCreateRQ.DataSetType = DataSetPresent;
        // A SOP Instance UID in the file is the one the step is created
        // with (and goes into the command, not the attribute list);
        // without one the server makes it.
        if (DcmElement* own = attributes.remove(DCM_SOPInstanceUID)) {
            // remove() detaches the element from the data set, so it has to be deleted here. An
            // unreadable or empty UID is treated like a missing one: the opts bit that marks the
            // optional field as present stays clear.
            std::unique_ptr<DcmElement> owned(own);
            std::string uid;
            if (owned->getFullString(uid, true).good() && !uid.empty()) {
                std::snprintf(request.msg.NCreateRQ.AffectedSOPInstanceUID, kDimseUidSize, "%s", uid.c_str());
                request.msg.NCreateRQ.opts |= DimseOpt::AffectedSOPInstanceUID;
            }
        }
    } else {
        request.CommandField = DIMSE_N_SET_RQ;
        request.msg.NSetRQ.MessageID = messageId;
        // N-SET fills the Requested fields, not the Affected ones, because it addresses an
        // instance that already exists.
        std::snprintf(request.msg.NSetRQ.RequestedSOPClassUID, kDimseUidSize, "%s", kMppsSopClass);
        std::snprintf(request.msg.NSetRQ.RequestedSOPInstanceUID, kDimseUidSize, "%s", settings_.mppsUid.c_str());
        request.msg.NSetRQ.DataSetType = DataSetPresent;
    }
    Condition cond = sendMessage(association_, kStepContext, &request, nullptr, &attributes);
    if (cond.bad()) return receiveFailure((std::string("while sending the ") + name).c_str(), cond);
    DimseMessage response;
    std::unique_ptr<DcmDataset> detail;
    cond = receiveResponse(response, detail);
    if (cond.bad()) return receiveFailure((std::string("while waiting for the ") + name + " response").c_str(), cond);
    const DimseCommand expected = create ? DIMSE_N_CREATE_RSP : DIMSE_N_SET_RSP;
    const NGetRSP& rsp = response.msg.NGetRSP;  // the record of every N-service response
    if (response.CommandField != expected || rsp.MessageIDBeingRespondedTo != messageId)
        return failed(kExitNetwork, std::string("unexpected message in answer to the ") + name);
    // A response data set (an attribute list) is read and dropped.
    if (isDataSetPresent(&response)) {
        // Draining the data set keeps the association in step for the release that follows. The
        // two counters are there only because the call wants them.
        unsigned long bytes = 0;
        int pdvs = 0;
        cond = ignoreDataSet(association_, BlockMode::NonBlocking, int(settings_.timeoutSeconds), &bytes, &pdvs);
        if (cond.bad()) return receiveFailure((std::string("while receiving the ") + name + " data set").c_str(), cond);
    }
    summary.status = rsp.Status;
    // The opts bit tells whether the response carried a UID. Without it instanceUid stays empty,
    // and runPerformedStep() prints no line for it.
    if ((rsp.opts & DimseOpt::AffectedSOPInstanceUID) != 0) summary.instanceUid = rsp.AffectedSOPInstanceUID;
    readStepDetail(detail.get(), summary);
    return {};
}

QueryResult stepStatusResult(const QuerySettings& settings, const StepSummary& summary) {
    // Any nonzero status counts, warnings included: 0x0107 after a create gives "N-CREATE answered
    // with 0x0107" and its text.
    if (summary.status == 0x0000) return {};
    QueryResult result{kExitStatus, std::string(settings.mppsUid.empty() ? "N-CREATE" : "N-SET") +
                                        " answered with " + hex4(summary.status) + " " +
                                        nServiceStatusText(summary.status)};
    if (!summary.errorComment.empty()) result.error += ": " + summary.errorComment;
    return result;
}

QueryResult QueryClient::release() {
    // Makes a call without an association a harmless success. This test and the destructor's both
    // rely on ASC_freeAssociation() clearing the pointer it gets by address.
    if (association_ == nullptr) return {};
    Condition cond = ASC_releaseAssociation(association_);
    if (cond == DUL_PeerAbortedAssociation) {
        (void)ASC_freeAssociation(&association_);
        return {kExitAssociation, "association aborted by the peer while releasing it"};
    }
    // The association is kept here, marked broken, so that the destructor aborts and frees it.
    if (cond.bad()) return failed(kExitNetwork, "release failed: " + flatText(cond));
    (void)ASC_freeAssociation(&association_);
    if (settings_.verbose) outputLine("Association released");
    return {};
}
