/*
 * Serves one association from its first command until it is dropped. serveAssociation runs
 * processCommands, which sets up one WorklistDatabase and hands commands to their handlers until a
 * condition turns bad; a normal release ends the loop that way too. For a C-FIND, findSCP passes
 * findCallback to DIMSE_findProvider, and the callback draws the responses from the database one
 * call at a time. FindCallbackData carries the database, the last status and the audit record
 * between those calls. The remaining functions supply console output, the shared cache and the
 * status details of failures.
 */
#include "app/service.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/performed_step_service.h"
#include "app/server.h"
#include "app/server_settings.h"
#include "app/server_store.h"
#include "data/codec/buffer_stream.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/values/numeric.h"
#include "data/values/string_vrs.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "foundation/server_stop.h"
#include "metrics/metrics.h"
#include "net/asc_association.h"
#include "net/audit_trail.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_status.h"

// The worklist answers with its own status table and the find provider
// sends those values as they are: the two tables must agree value for value.
static_assert(WorklistStatus::Success == DimseStatus::Success);
static_assert(WorklistStatus::Pending == DimseStatus::Pending);
static_assert(WorklistStatus::PendingWarning == DimseStatus::PendingWarningUnsupportedOptionalKeys);
static_assert(WorklistStatus::Cancelled == DimseStatus::FindCancelMatchingTerminatedDueToCancelRequest);
static_assert(WorklistStatus::OutOfResources == DimseStatus::FindRefusedOutOfResources);
static_assert(WorklistStatus::InvalidQuery == DimseStatus::FindFailedIdentifierDoesNotMatchSOPClass);
static_assert(WorklistStatus::UnableToProcess == DimseStatus::FindFailedUnableToProcess);
// findCallback tests the database's statuses with DimseStatus::isPending, so both tests must sort
// these values alike, or a find would end early or run on.
static_assert(WorklistStatus::isPending(WorklistStatus::Pending) && DimseStatus::isPending(WorklistStatus::Pending));
static_assert(WorklistStatus::isPending(WorklistStatus::PendingWarning) &&
              DimseStatus::isPending(WorklistStatus::PendingWarning));
static_assert(!WorklistStatus::isPending(WorklistStatus::Cancelled) &&
              !DimseStatus::isPending(WorklistStatus::Cancelled));

// Short text is formatted once, on the stack; longer text needs a second pass into a string. That
// pass needs its own argument list, copied before the first one is used up.
void serverOutput(const char* format, ...) {
    char small[256];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    std::string large;
    const char* text = small;
    // vsnprintf returns the full length without the null. 255 characters still fit the buffer; 256
    // would lose the last one, hence >= and not >.
    if (length >= int(sizeof small)) {
        large.resize(size_t(length) + 1);
        std::vsnprintf(&large[0], large.size(), format, again);
        text = large.c_str();
    }
    va_end(again);
    // A negative length is a formatting error, and nothing is written. The check waits until both
    // argument lists are ended.
    if (length < 0) return;
    outputText(text);
}

void printServerDataset(DcmDataset& dataset) {
    ConsoleGuard out(ConsoleChannel::Output);
    dataset.print(out.stream(), true, 0, nullptr, nullptr);
}

namespace {

// The identifier encoded again in the transfer syntax it came in, for the
// Query event: what the peer asked, not what the server made of it.
void encodeIdentifier(DcmDataset& identifier, TransferSyntaxId xfer, std::string& bytes) {
    bytes.clear();
    char chunk[16 * 1024];
    DcmBufferByteStream stream(chunk, sizeof chunk, false);
    identifier.beginTransfer();
    // A pass writes as much as the chunk holds, the bytes move to the result, and write is called
    // again as long as it reports EC_StreamNotifyClient. An identifier of 40000 bytes needs at
    // least three passes of 16384.
    for (;;) {
        const Condition written = identifier.write(stream, xfer, LengthEncoding::ExplicitLength,
                                                   GroupLengthMode::WithoutGroupLength, PaddingMode::WithoutPadding,
                                                   0, 0, 0);
        void* data = nullptr;
        uint32_t length = 0;
        stream.takeBuffer(data, length);
        if (length > 0) bytes.append(static_cast<const char*>(data), length);
        if (written.good()) break;
        // An identifier that cannot be encoded again is reported empty.
        if (written != EC_StreamNotifyClient || length == 0) {
            // Clearing also drops parts collected by earlier passes, so no cut-off identifier is
            // reported. A pass that asks for room but yielded no bytes counts as a failure as
            // well, since repeating it might never end.
            bytes.clear();
            break;
        }
    }
    // Reached on success and on failure alike, so beginTransfer always gets its counterpart.
    identifier.endTransfer();
}

// The Query event of one C-FIND, once its identifier has arrived.
void auditFind(FindCallbackData& data, DcmDataset& identifier) {
    // Needs data.audit to be set; findCallback checks that first. identifierXfer was filled in by
    // findSCP along with it.
    encodeIdentifier(identifier, data.identifierXfer, data.audit->identifier);
    audit(queryEvent(*data.audit));
}

}  // namespace

// The cache is built by the first call that finds caching enabled, takes its size from the
// settings at that moment, and is then shared by later callers. C++ makes this first construction
// happen once even when several association threads arrive together.
WorklistCache* sharedWorklistCache() {
    if (!serverSettings.cacheEnabled) return nullptr;
    // Megabytes to bytes: 256 << 20 is 268435456. The cast comes before the shift because 4096
    // megabytes and more would overflow 32 bits.
    static WorklistCache cache(size_t(serverSettings.cacheMegabytes) << 20);
    return &cache;
}

// Passes on the settings that do not depend on the association. processCommands adds the caller's
// station, the answer limit, the file listing and the store itself. With caching off the cache
// pointer is null.
void applyFindSettings(WorklistDatabase& database) {
    database.setFailOnInvalidQuery(serverSettings.failOnInvalidQuery);
    database.setLockTimeout(serverSettings.lockTimeout);
    database.setNamesIgnoreCase(serverSettings.namesIgnoreCase);
    database.setLenientQuery(serverSettings.lenientQuery);
    database.setHideFinished(serverSettings.hideFinished);
    database.setSkipBadFiles(serverSettings.skipBadFiles);
    database.setCache(sharedWorklistCache());
}

// The condition from processCommands is always a bad one, since its loop runs as long as the
// condition is good. It therefore says why the association ended, and selects both the outcome
// counted and the way to close.
Condition serveAssociation(Association** association) {
    associationStarted();
    Condition cond = processCommands(*association);
    associationEnded();
    // A release by the peer is not counted here. Whatever is neither a release nor a timeout
    // counts as aborted, including an abort by the peer and a cut-off by the server's own stop.
    if (cond == DUL_ReadTimeout || cond == DIMSE_NoDataAvailable)
        countAssociation(AssociationOutcome::TimedOut);
    else if (cond != DUL_PeerRequestedRelease)
        countAssociation(AssociationOutcome::Aborted);

    if (cond == DUL_PeerRequestedRelease) {
        if (serverSettings.verboseMode) serverOutput("Association Release\n");
        // The peer is leaving: should the answer or the close fail, the
        // association is dropped just the same below.
        (void)ASC_sendReleaseRP(*association);
        (void)ASC_closeSCPAssociation(*association, int(serverSettings.acseTimeout));
    } else if (cond == DUL_PeerAbortedAssociation) {
        // No abort is sent back: the peer has already ended the association, and only the drop
        // below remains.
        if (serverSettings.verboseMode) serverOutput("Association Aborted\n");
    } else if (serverStopping()) {
        // The stop cut the association off; that is no failure of the peer.
        if (serverSettings.verboseMode) serverOutput("Aborting Association (server stopping)\n");
        (void)ASC_sendAbort(*association);  // the process is ending; a peer already gone changes nothing
    } else {
        errorMessage("DIMSE Failure (aborting association):\n");
        printCondition(cond);
        (void)ASC_sendAbort(*association);  // the failure is reported; the association goes anyway
    }

    // From here on the condition is that of the drop, so the caller does not learn from it how the
    // commands ended; that has been counted and, for a failure, printed above.
    cond = dropAssociation(association);
    if (serverSettings.verboseMode) serverOutput("+++++++++++++++++++++++++++++\n");
    return cond;
}

Condition processCommands(Association* association) {
    std::string callingTitle, calledTitle, directory;
    // Fails only without parameters; the titles then stay empty.
    (void)ASC_readAPTitles(association->params.get(), &callingTitle, &calledTitle, nullptr);
    // The accept step has checked the title; an unusable one leaves the
    // path empty, which no find can open.
    worklistDirectoryPath(serverSettings.databasePath, calledTitle, directory);
    // One database object serves all finds of this association, one after the other, so the
    // settings applied here hold until the association ends.
    WorklistDatabase database(directory);
    applyFindSettings(database);
    if (serverSettings.stationFromCaller) database.setCallerStation(callingTitle);
    database.setMaxAnswers(serverSettings.maxAnswers);
    database.setListFiles(!serverSettings.quiet);
    // The directory store's worklists are scanned as directories; any
    // other store is read through its interface.
    if (!serverStoreIsDirectory() && serverStore() != nullptr) database.setStore(serverStore(), calledTitle);

    Condition cond = EC_Normal;
    // A handler's condition becomes the loop's condition: when a handler returns a bad one, no
    // further command is read and serveAssociation closes the association.
    while (cond.good()) {
        DimseMessage message;
        uint8_t presentationContextId = 0;
        cond = receiveCommand(association, BlockMode::Blocking, 0, &presentationContextId, &message);
        if (cond.bad()) break;
        switch (message.CommandField) {
            case DIMSE_C_FIND_RQ:
                cond = findSCP(association, &message, presentationContextId, &database);
                break;
            case DIMSE_C_ECHO_RQ:
                cond = echoSCP(association, &message, presentationContextId);
                break;
            case DIMSE_N_CREATE_RQ:
            case DIMSE_N_SET_RQ:
                // Without --mpps these commands are treated like unknown ones: the bad condition
                // ends the loop, and serveAssociation aborts the association.
                if (!serverSettings.mpps) {
                    cond = DIMSE_BadCommandType;
                    errorMessage("Cannot handle command: 0x%x\n", unsigned(message.CommandField));
                } else if (message.CommandField == DIMSE_N_CREATE_RQ) {
                    cond = nCreateSCP(association, &message, presentationContextId);
                } else {
                    cond = nSetSCP(association, &message, presentationContextId);
                }
                break;
            // findSCP returns only when its find is over, so a cancel read here has no find left
            // to stop. The condition is still good from the receive, and the loop goes on.
            case DIMSE_C_CANCEL_RQ:
                if (serverSettings.verboseMode) serverOutput("WARNING: late C-CANCEL-RQ, ignoring\n");
                break;
            default:
                cond = DIMSE_BadCommandType;
                errorMessage("Cannot handle command: 0x%x\n", unsigned(message.CommandField));
                break;
        }
    }
    return cond;
}

// Status 0x0000 is success. Only a failure to send is reported, and returning it ends the command
// loop.
Condition echoSCP(Association* association, DimseMessage* request, uint8_t presentationContextId) {
    if (serverSettings.verboseMode) serverOutput("Received Echo SCP RQ: MsgID %d\n", request->msg.CEchoRQ.MessageID);
    Condition cond = sendEchoResponse(association, presentationContextId, request, 0x0000, nullptr);
    if (cond.bad()) {
        errorMessage("echoSCP: Echo Response Failed:");
        printCondition(cond);
    }
    return cond;
}

// data and auditRecord live in this function's frame and the callback reaches them through
// pointers, so both must stay in place until DIMSE_findProvider has returned.
Condition findSCP(Association* association, DimseMessage* request, uint8_t presentationContextId,
                  WorklistDatabase* database) {
    FindCallbackData data;
    data.database = database;
    data.status = DimseStatus::Pending;
    AuditFind auditRecord;
    // The check also fills in identifierXfer, which encodeIdentifier needs later. data.audit is
    // set only after it succeeds; findCallback takes the pointer as the sign that an event is
    // wanted.
    if (auditing() && checkPresentationContext(association, presentationContextId, &data.identifierXfer).good()) {
        // Both fail only without parameters, which a served association has.
        (void)ASC_readAPTitles(association->params.get(), &auditRecord.callingAeTitle, &auditRecord.calledAeTitle,
                               nullptr);
        auditRecord.peerAddress = ASC_peerIpAddress(association);
        // The address from the association's parameters stands in when ASC_peerIpAddress gives
        // none.
        if (auditRecord.peerAddress.empty())
            (void)ASC_readPresentationAddresses(association->params.get(), &auditRecord.peerAddress, nullptr);
        auditRecord.sopClassUid = request->msg.CFindRQ.AffectedSOPClassUID;
        const char* xferUid = TransferSyntaxInfo(data.identifierXfer).uid();
        // A std::string must not be built from a null pointer, so a transfer syntax without a UID
        // is recorded as empty text.
        auditRecord.transferSyntaxUid = xferUid != nullptr ? xferUid : "";
        data.audit = &auditRecord;
    }

    if (serverSettings.verboseMode) {
        // Printed into memory first, so the request reaches the console's
        // output stream (wherever that points) in one piece.
        char* text = nullptr;
        size_t size = 0;
        // The stream's text and size are settled only by a flush or close, so fclose has to come
        // before text is read.
        if (FILE* memory = open_memstream(&text, &size)) {
            printFindRequest(memory, &request->msg.CFindRQ);
            std::fclose(memory);
            serverOutput("Received Find SCP: %s", text);
        }
        // open_memstream allocates the buffer with malloc and leaves it to the caller. If the
        // stream could not be opened, text is still null and free does nothing.
        std::free(text);
    }

    // Responses that follow each other at once leave together; a find
    // that sleeps between them sends each when it is made, and so does a
    // verbose one, whose lines tell of every response (held ones are
    // dropped at a cancel).
    association->batchResponses = serverSettings.sleepDuringFind == 0 && !serverSettings.verboseMode;
    const long long started = monotonicMilliseconds();
    uint16_t finalStatus = data.status;
    Condition cond = DIMSE_findProvider(association, presentationContextId, &request->msg.CFindRQ, findCallback,
                                        &data, BlockMode::Blocking, 0, &finalStatus);
    // Counted even when the provider failed, with whatever finalStatus then holds, Pending if
    // nothing replaced it. The time is in seconds, 1500 milliseconds giving 1.5; it includes the
    // sleeps during the find but not the one after it.
    countFind(finalStatus, double(monotonicMilliseconds() - started) / 1000.0);
    if (cond.bad()) {
        errorMessage("Find SCP Failed:");
        printCondition(cond);
    }

    if (serverSettings.sleepAfterFind != 0) {
        if (serverSettings.verboseMode)
            serverOutput("SLEEPING (after find): %ld secs\n", long(serverSettings.sleepAfterFind));
        sleepUnlessStopping(serverSettings.sleepAfterFind);
    }
    return cond;
}

// Makes one response per call. The first call starts the search and, if that leaves the status
// pending, fetches the first match at once; later calls continue from the status saved in data. A
// status that is not pending makes this the final response. The response dataset and the status
// detail are handed out through the pointers, and this function keeps no hold on them.
void findCallback(void* callbackData, bool cancelled, CFindRQ* /*request*/, DcmDataset* requestIdentifier,
                  int responseCount, CFindRSP* response, DcmDataset** responseIdentifier,
                  DcmDataset** statusDetail) {
    FindCallbackData& data = *static_cast<FindCallbackData*>(callbackData);
    WorklistDatabase& database = *data.database;
    const bool verbose = serverSettings.verboseMode;
    database.setVerbose(verbose);
    uint16_t status = data.status;

    if (responseCount == 1) {
        // Audited before the search starts, so a query that the database then refuses is recorded
        // too.
        if (data.audit != nullptr) auditFind(data, *requestIdentifier);
        if (verbose) {
            serverOutput("Find SCP Request Identifiers:\n");
            printServerDataset(*requestIdentifier);
            serverOutput("=============================\n");
        }
        // Any status other than a pending one skips the fetch below and goes out as it is, so a
        // refused query is answered by its first response.
        status = database.startFindRequest(*requestIdentifier);
        if (!DimseStatus::isPending(status) && serverSettings.debugMode)
            errorMessage("findSCP: Worklist Database: startFindRequest() Failed (%s):", findStatusText(status));
        if (verbose) serverOutput("=============================\n");
    }

    if (serverSettings.sleepDuringFind != 0) {
        if (verbose) serverOutput("SLEEPING (during find): %ld secs\n", long(serverSettings.sleepDuringFind));
        sleepUnlessStopping(serverSettings.sleepDuringFind);
    }

    // A cancel matters only while the find is pending: a query that has just failed in
    // startFindRequest keeps its failure status. If cancelFindRequest returns a status that is not
    // pending, no further match is fetched.
    if (cancelled && DimseStatus::isPending(status)) status = database.cancelFindRequest();

    std::unique_ptr<DcmDataset> identifier;
    if (DimseStatus::isPending(status)) {
        // The call also updates status. With two matches, calls 1 and 2 return a dataset with a
        // pending status, and call 3 returns Success, which ends the find.
        identifier = database.nextFindResponse(status);
        if (status != DimseStatus::Success && !DimseStatus::isPending(status) && serverSettings.debugMode)
            errorMessage("findSCP: Worklist Database: nextFindResponse() Failed (%s):", findStatusText(status));
    }

    if (verbose) {
        serverOutput("Worklist Find SCP Response %d [status: %s]\n", responseCount, findStatusText(status));
        if (identifier && identifier->elementCount() > 0) {
            serverOutput("Response Identifiers (%d)\n", responseCount);
            printServerDataset(*identifier);
            serverOutput("-------\n");
        }
    }

    // A final response carries no identifier. An empty dataset is dropped silently, one with
    // elements after an error message; otherwise it would be passed on to the provider below.
    if (!DimseStatus::isPending(status) && identifier) {
        if (identifier->elementCount() > 0) errorMessage("INTERNAL ERROR: non-pending status with a response!");
        identifier.reset();
    }

    response->Status = status;
    // The next call starts from this value, as only the first one asks startFindRequest.
    data.status = status;
    countFindResponse();
    *responseIdentifier = identifier.release();

    // Frees the detail left by an earlier call; deleting null does nothing. The pointer must be
    // null afterwards, because addStatusDetail creates a dataset only when it finds none.
    delete *statusDetail;
    *statusDetail = nullptr;
    // Only failures get a detail. The two query failures name the offending elements and add a
    // comment, and running out of resources gives the comment alone. Success, cancel and pending
    // responses go out without one.
    switch (status) {
        case DimseStatus::FindFailedIdentifierDoesNotMatchSOPClass:
        case DimseStatus::FindFailedUnableToProcess:
            addStatusDetail(statusDetail, database.offendingElements());
            addStatusDetail(statusDetail, database.errorComment());
            break;
        case DimseStatus::FindRefusedOutOfResources:
            addStatusDetail(statusDetail, database.errorComment());
            break;
        default:
            break;
    }
}

// Adds a copy of the element and leaves the original with its owner. A null element means there is
// nothing to tell, and then no dataset is created for it.
void addStatusDetail(DcmDataset** statusDetail, DcmElement* element) {
    if (element == nullptr) return;
    if (*statusDetail == nullptr) *statusDetail = new DcmDataset();

    errorText("  Status Detail: ");
    const DcmEVR evr = element->ident();
    // AT, a list of tags, and LO, a short text, are the two types accepted; anything else is
    // reported and left out.
    if (evr != EVR_AT && evr != EVR_LO) {
        errorMessage("addStatusDetail: unsupported status detail type: %s", DcmVrType(evr).vrName());
        return;
    }

    std::unique_ptr<DcmElement> copy(copyDcmObject(*element));
    if (!copy) return;
    const uint32_t maximum = DcmVrType(evr).maxValueLength();
    if (copy->length() > maximum)
        errorMessage("addStatusDetail: INTERNAL ERROR: value too large (max %d) for %s: ", int(maximum),
                     DcmVrType(evr).vrName());
    DcmElement* inserted = copy.get();
    // On success the dataset owns the copy, so the unique_ptr must let go of it or it would be
    // freed twice. On failure the unique_ptr still owns the copy and frees it. The plain pointer
    // stays valid for printing because the dataset keeps the element.
    if ((*statusDetail)->insert(inserted, true).good()) {
        copy.release();
        ConsoleGuard err(ConsoleChannel::Error);
        inserted->print(err.stream(), true, 0, nullptr, nullptr);
    }
}
