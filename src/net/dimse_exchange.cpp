// Sending DIMSE messages: command sets and data sets encoded into PDVs of at
// most the association's send PDV length; the presentation context check
// shared with receiving; the C-ECHO answer and the DIMSE warning line.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/dictionary/dictionary.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/switches.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"

namespace {

// Keeps the inner condition as the cause, so a caller sees both that receiving failed and why.
// Both failure paths of checkPresentationContext go through it, even when a send made the check.
Condition receiveFailed(const Condition& inner) {
    return makeSubCondition(kModuleNet, NetCode::DIMSE_ReceiveFailed, ConditionStatus::Error,
                            "DIMSE Failed to receive message", inner);
}

void debugDataset(const char* title, DcmDataset* dataset) {
    ConsoleGuard out(ConsoleChannel::Output);
    out << title << '\n';
    dataset->print(out.stream(), true, 0, nullptr, nullptr);
}

// Moves every element of statusDetail into the command set, replacing
// equal tags.
void mergeStatusDetail(DcmDataset* command, DcmDataset* statusDetail) {
    // Taking whatever stands at position 0 until remove gives null empties statusDetail without an
    // index that shifts as elements leave. The cast makes the 0 an unsigned position rather than a
    // null pointer constant.
    while (DcmElement* element = statusDetail->remove(uint32_t(0))) {
        // After remove the element belongs to nobody until insert accepts it, so a refused one is
        // deleted here or it would leak.
        if (command->insert(element, true).bad()) delete element;
    }
}

// Hands one PDV to the upper layer.
Condition sendPdv(Association* association, uint8_t presID, PdvType pdvType, bool last, const void* data,
                  uint32_t length) {
    DulPdv pdv;
    pdv.fragmentLength = length;
    pdv.presentationContextId = presID;
    pdv.pdvType = pdvType;
    pdv.lastPdv = last;
    pdv.data = static_cast<const uint8_t*>(data);
    // The list only points at the local pdv, which in turn points at the caller's bytes; all three
    // have to stay in place until DUL_SendPData returns.
    DulPdvList list;
    list.count = 1;
    list.pdvs = &pdv;
    Condition sent = DUL_SendPData(association->dulAssociation, &list);
    if (sent.good()) return sent;
    return makeSubCondition(kModuleNet, NetCode::DIMSE_SendFailed, ConditionStatus::Error,
                            "DIMSE Failed to send message", sent);
}

}  // namespace

void dimseWarning(Association* association, const char* format, ...) {
    // Longer text is cut to 1023 characters plus the terminator, as vsnprintf never writes past
    // the size it is given.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string calling;
    std::string called;
    // Without an association or its parameters both titles stay empty and the line reads "DIMSE
    // Warning: (,): ...", so a warning can be given at any stage.
    if (association != nullptr && association->params) {
        calling = association->params->dulParams.callingApTitle;
        called = association->params->dulParams.calledApTitle;
    }
    ConsoleGuard(ConsoleChannel::Error) << "DIMSE Warning: (" << calling << ',' << called << "): " << text << '\n';
}

// Looks up the transfer syntax accepted for presID, then admits it by UID and id. *xfer is written
// only on success, so a caller must not read it after a bad condition.
Condition checkPresentationContext(Association* association, uint8_t presID, TransferSyntaxId* xfer) {
    if (association == nullptr || !association->params || xfer == nullptr) return DIMSE_NullKey;
    const std::string* accepted = nullptr;
    Condition cond = ASC_findAcceptedTransferSyntax(association->params.get(), presID, &accepted);
    if (cond.bad()) return receiveFailed(cond);
    const TransferSyntaxInfo info(accepted->c_str());
    const int id = int(info.id());
    // Only an exact UID counts; the table's lookup would also take a name.
    const bool exact = info.uid() != nullptr && *accepted == info.uid();
    // The range test relies on the order of the TransferSyntaxId enumerators: whatever stands
    // between LittleEndianExplicit and RLELossless is accepted here. An id added between those two
    // becomes usable without further change; one added after RLELossless is refused.
    const bool usable = exact && (info.id() == TransferSyntaxId::LittleEndianImplicit ||
                                  (id >= int(TransferSyntaxId::LittleEndianExplicit) &&
                                   id <= int(TransferSyntaxId::RLELossless)));
    if (!usable)
        return receiveFailed(makeConditionF(kModuleNet, NetCode::DIMSE_UnsupportedTransferSyntax,
                                            ConditionStatus::Error, "DIMSE Unsupported transfer syntax: %s",
                                            accepted->c_str()));
    *xfer = info.id();
    return EC_Normal;
}

namespace {

// What sendDcmDataset sent, PDV by PDV, when asked to keep it.
struct SentPdvs {
    // References to the caller's vectors: encodeAndSend appends to them and never clears them, so
    // the caller empties them first and keeps them alive during the call.
    std::vector<uint8_t>& bytes;
    std::vector<uint32_t>& lengths;
};

Condition encodeAndSend(Association* association, DcmDataset* dataset, uint8_t presID, TransferSyntaxId xfer,
                        PdvType pdvType, DimseProgressCallback progressCallback, void* callbackContext,
                        SentPdvs* kept);

// The pending C-FIND responses of a find all carry the same command set:
// what it is built from, when the message is such a response (empty
// otherwise). The PDVs depend on the context and the PDV size too.
std::string pendingFindCommandKey(const Association* association, uint8_t presID, const DimseMessage* msg) {
    if (msg->CommandField != DIMSE_C_FIND_RSP) return std::string();
    const CFindRSP& rsp = msg->msg.CFindRSP;
    if (!DimseStatus::isPending(rsp.Status)) return std::string();
    // Fixed-width fields, then the UID: built once per response, so plain
    // bytes rather than formatted text.
    struct Head {
        // Where uint64_t is aligned to 8, these 19 bytes of fields take 24 with padding, so a
        // 27-character class UID gives a key of 51 bytes.
        uint64_t pdvLength;
        uint32_t opts;
        uint16_t messageID, status, dataSetType;
        uint8_t presID;
    } head;
    std::memset(&head, 0, sizeof head);  // padding too: equal fields, equal bytes
    head.pdvLength = uint64_t(association->sendPDVLength);
    head.opts = uint32_t(rsp.opts);
    head.messageID = rsp.MessageIDBeingRespondedTo;
    head.status = rsp.Status;
    head.dataSetType = uint16_t(rsp.DataSetType);
    head.presID = presID;
    std::string key(reinterpret_cast<const char*>(&head), sizeof head);
    // The UID is the only part of variable length and comes last, so different field values cannot
    // run together into the same key. strnlen keeps the read inside the array should the UID fill
    // it without a terminator.
    key.append(rsp.AffectedSOPClassUID, strnlen(rsp.AffectedSOPClassUID, sizeof rsp.AffectedSOPClassUID));
    return key;
}

}  // namespace

Condition sendDcmDataset(Association* association, DcmDataset* dataset, uint8_t presID, TransferSyntaxId xfer,
                         PdvType pdvType, DimseProgressCallback progressCallback, void* callbackContext) {
    // Passes no place to keep the PDVs: data sets differ from response to response, and only
    // command sets are worth replaying.
    return encodeAndSend(association, dataset, presID, xfer, pdvType, progressCallback, callbackContext, nullptr);
}

namespace {

Condition encodeAndSend(Association* association, DcmDataset* dataset, uint8_t presID, TransferSyntaxId xfer,
                        PdvType pdvType, DimseProgressCallback progressCallback, void* callbackContext,
                        SentPdvs* kept) {
    if (association == nullptr || association->dulAssociation == nullptr || dataset == nullptr) return DIMSE_NullKey;
    if (!association->sendPDVBuffer || association->sendPDVLength == 0) return DIMSE_IllegalAssociation;
    // The encoder writes straight into the association's send buffer, whose length therefore
    // bounds every PDV. The buffer is reused for each fragment, so one must be handed over before
    // the next is written.
    DcmBufferByteStream stream(association->sendPDVBuffer.get(), association->sendPDVLength, false);
    const bool command = pdvType == PdvType::Command;
    const GroupLengthMode groupLength = command ? GroupLengthMode::WithGroupLength : GroupLengthMode::Recalculate;
    unsigned long bytesSent = 0;
    dataset->beginTransfer();
    // Each round encodes one fragment and sends it, the dataset remembering where it stopped. With
    // a PDV length of 16372 and 40000 encoded bytes, an encoder that fills the buffer each time
    // gives PDVs of 16372, 16372 and 7256. Every way out after beginTransfer calls endTransfer.
    for (;;) {
        Condition written = dataset->write(stream, xfer, LengthEncoding::ExplicitLength, groupLength,
                                           PaddingMode::WithoutPadding, 0, 0, 0);
        // A good result means the whole dataset has been written; EC_StreamNotifyClient means the
        // buffer must be emptied before writing goes on.
        const bool last = written.good();
        void* data = nullptr;
        uint32_t length = 0;
        stream.takeBuffer(data, length);
        // An encoder that asks for room but wrote nothing never will.
        if (!last && (written != EC_StreamNotifyClient || length == 0)) {
            dimseWarning(association, "writeBlock Failed (%s)", written.text());
            dataset->endTransfer();
            return DIMSE_SendFailed;
        }
        // A dataset without any bytes still sends its (empty) last PDV.
        if (length > 0 || bytesSent == 0) {
            if (dimseDebug) outputLine("DIMSE sendDcmDataset: sending " + std::to_string(length) + " bytes");
            const void* bytes = data != nullptr ? data : association->sendPDVBuffer.get();
            Condition sent = sendPdv(association, presID, pdvType, last, bytes, length);
            if (sent.bad()) {
                dataset->endTransfer();
                return sent;
            }
            // Kept only once the PDV was sent, with its length, so that a replay cuts the bytes at
            // the same places.
            if (kept != nullptr) {
                kept->bytes.insert(kept->bytes.end(), static_cast<const uint8_t*>(bytes),
                                   static_cast<const uint8_t*>(bytes) + length);
                kept->lengths.push_back(length);
            }
            bytesSent += length;
            if (progressCallback != nullptr) progressCallback(callbackContext, bytesSent);
        }
        if (last) {
            dataset->endTransfer();
            return EC_Normal;
        }
    }
}

}  // namespace

Condition sendMessage(Association* association, uint8_t presID, DimseMessage* msg, DcmDataset* statusDetail,
                      DcmDataset* dataObject, DimseProgressCallback progressCallback, void* callbackContext,
                      DcmDataset** commandSet) {
    // Set before the first check, so that every early return leaves the caller a null pointer
    // rather than an indeterminate one.
    if (commandSet != nullptr) *commandSet = nullptr;
    if (association == nullptr || !association->params || msg == nullptr) return DIMSE_NullKey;
    if (!dataDictionary.isLoaded()) return DIMSE_DataDictionaryMissing;
    Condition cond = validateMessage(association, msg);
    if (cond.bad()) return cond;

    const std::string* accepted = nullptr;
    // Looked up here before checkPresentationContext does the same, so that an unaccepted context
    // comes back as the lookup's own condition and not wrapped as a receive failure.
    cond = ASC_findAcceptedTransferSyntax(association->params.get(), presID, &accepted);
    if (cond.bad()) return cond;
    if (!isKnownCommand(msg->CommandField)) return DIMSE_BadCommandType;
    TransferSyntaxId xfer = TransferSyntaxId::Unknown;
    cond = checkPresentationContext(association, presID, &xfer);
    if (cond.bad()) return cond;

    // A pending find response like the last one sends the PDVs that one's
    // command set was encoded into; the bytes on the wire are the same.
    const std::string key = statusDetail == nullptr && commandSet == nullptr && !dimseDebug
                                ? pendingFindCommandKey(association, presID, msg)
                                : std::string();
    // A match means the stored PDVs are complete, since the key is set only after the whole
    // command went out. A missing or unconvertible data set falls through to the full path, which
    // warns and fails. Status detail, a wanted copy or debug output leave the key empty, as each
    // needs the command set built.
    if (!key.empty() && key == association->sentCommandKey && isDataSetPresent(msg) && dataObject != nullptr &&
        dataObject->canEncodeIn(xfer, TransferSyntaxId::Unknown)) {
        const std::vector<uint32_t>& pdvs = association->sentCommandPdvs;
        const uint8_t* at = association->sentCommandBytes.data();
        // Stored lengths of 100 and 40 give two PDVs, from offsets 0 and 100, with only the second
        // marked last. The first failed send ends the loop.
        for (size_t n = 0; n < pdvs.size() && cond.good(); ++n) {
            cond = sendPdv(association, presID, PdvType::Command, n + 1 == pdvs.size(), at, pdvs[n]);
            at += pdvs[n];
        }
        if (cond.good())
            cond = sendDcmDataset(association, dataObject, presID, xfer, PdvType::Dataset, progressCallback,
                                  callbackContext);
        return cond;
    }

    DcmDataset* command = nullptr;
    cond = DIMSE_buildCmdObject(msg, &command);
    if (cond.bad()) return cond;
    // Takes ownership at once so that the returns below free the command set; command stays as a
    // plain alias.
    std::unique_ptr<DcmDataset> owned(command);
    // Has to come before the copy for commandSet and before encoding, so that both contain the
    // merged elements.
    if (statusDetail != nullptr) mergeStatusDetail(command, statusDetail);

    const bool withData = isDataSetPresent(msg);
    // Checked before any command PDV leaves: a command announcing a data set that never follows
    // would leave the peer waiting for it.
    if (withData) {
        if (dataObject != nullptr && !dataObject->canEncodeIn(xfer, TransferSyntaxId::Unknown)) {
            dimseWarning(association, "sendMessage: unable to convert dataset\nfrom '%s' transfer syntax to '%s'.\n",
                         TransferSyntaxInfo(dataObject->originalXfer()).name(), TransferSyntaxInfo(xfer).name());
            return DIMSE_SendFailed;
        }
        if (dataObject == nullptr) {
            dimseWarning(association, "sendMessage: no dataset to send\n");
            return DIMSE_SendFailed;
        }
    }
    // If the object cannot be allocated, *commandSet stays null and the message is still sent.
    if (commandSet != nullptr) *commandSet = new (std::nothrow) DcmDataset(*command);
    if (dimseDebug) debugDataset("DIMSE Command To Send:", command);
    // Cleared before sending, so a failure part way leaves an empty key, which never matches,
    // beside the incomplete bytes. Any message taking this path, a final response included, also
    // forgets the previous command.
    association->sentCommandKey.clear();
    association->sentCommandBytes.clear();
    association->sentCommandPdvs.clear();
    SentPdvs sent{association->sentCommandBytes, association->sentCommandPdvs};
    cond = encodeAndSend(association, command, presID, TransferSyntaxId::LittleEndianImplicit, PdvType::Command,
                         nullptr, nullptr, key.empty() ? nullptr : &sent);
    // Set once the command is out, whatever becomes of the data set after it, because the stored
    // bytes depend on the command alone.
    if (cond.good() && !key.empty()) association->sentCommandKey = key;
    if (cond.good() && withData)
        cond = sendDcmDataset(association, dataObject, presID, xfer, PdvType::Dataset, progressCallback,
                              callbackContext);
    return cond;
}

Condition sendEchoResponse(Association* association, uint8_t presID, const DimseMessage* request, uint16_t status,
                           DcmDataset* statusDetail) {
    if (request == nullptr) return DIMSE_NullKey;
    DimseMessage response;
    response.CommandField = DIMSE_C_ECHO_RSP;
    CEchoRSP& echo = response.msg.CEchoRSP;
    // The requester pairs the answer with its request by this ID, so it is copied from the request
    // and not newly numbered.
    echo.MessageIDBeingRespondedTo = request->msg.CEchoRQ.MessageID;
    boundedTextCopy(echo.AffectedSOPClassUID, request->msg.CEchoRQ.AffectedSOPClassUID, sizeof echo.AffectedSOPClassUID);
    echo.opts = DimseOpt::AffectedSOPClassUID;
    echo.Status = status;
    // Announces no data set, which is why sendMessage accepts the null dataObject below. The
    // association is checked there as well.
    echo.DataSetType = DataSetNull;
    return sendMessage(association, presID, &response, statusDetail, nullptr);
}
