// Receiving DIMSE messages: the next PDV, command sets and data sets
// reassembled through a buffer byte stream and the resumable decoder. Each
// fragment is consumed before the next PDU is read (its bytes live in the
// upper layer's receive buffer until then); the stream keeps only the bytes
// of an element cut by the fragment's end.
#include <new>
#include <string>

#include "data/codec/buffer_stream.h"
#include "data/dictionary/dictionary.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/switches.h"
#include "net/dimse_exchange.h"

namespace {

constexpr uint32_t kMaxReadLength = 4096;
// A command set holds a few short elements; anything near this size is not
// one, whatever its elements claim.
constexpr unsigned long kMaxCommandSetBytes = 64 * 1024;

void closeMessage(Association* association) {
    if (association != nullptr) DUL_CloseMessage(association->dulAssociation);
}

Condition receiveFailed(const Condition& inner) {
    return makeSubCondition(kModuleNet, NetCode::DIMSE_ReceiveFailed, ConditionStatus::Error,
                            "DIMSE Failed to receive message", inner);
}

Condition readPdvFailed(const Condition& inner) {
    return makeSubCondition(kModuleNet, NetCode::DIMSE_ReadPdvFailed, ConditionStatus::Error, "DIMSE Read PDV failed",
                            inner);
}

Condition tooLarge(const char* what, unsigned long limit, const char* unit) {
    return receiveFailed(makeConditionF(kModuleNet, NetCode::DIMSE_ReceiveFailed, ConditionStatus::Error,
                                        "DIMSE: %s exceeds the limit of %lu %s", what, limit, unit));
}

Condition oddFragment(uint32_t length) {
    return makeConditionF(kModuleNet, NetCode::DIMSE_ReceiveFailed, ConditionStatus::Error,
                          "DIMSE: Odd Fragment Length: %lu", static_cast<unsigned long>(length));
}

// Hands one fragment to the stream and lets the decoder consume it. Good
// while more fragments are wanted or when the dataset is complete; after the
// last fragment the dataset must be complete.
Condition feedFragment(DcmDataset& dataset, DcmBufferByteStream& stream, const DulPdv& pdv, TransferSyntaxId xfer,
                       GroupLengthMode groupLengthMode) {
    stream.setBuffer(pdv.data, pdv.fragmentLength);
    if (pdv.lastPdv) stream.setEndOfStream();
    Condition cond = dataset.read(stream, xfer, groupLengthMode, kMaxReadLength);
    if (cond.good()) return cond;
    if (cond == EC_StreamNotifyClient && !pdv.lastPdv) return EC_Normal;
    // Nothing more will come: a dataset still asking for bytes is cut short.
    return cond == EC_StreamNotifyClient ? EC_EndOfStream : cond;
}

// The wait for the next fragment of a message already begun. A poll (a
// short non-blocking time-out) applies only to the first fragment: giving
// up in the middle would lose the fragments read so far, so the rest gets
// at least the association's own time-out.
int continuationTimeout(Association* association, BlockMode blockMode, int timeoutSeconds) {
    if (blockMode != BlockMode::NonBlocking || association->dulAssociation == nullptr) return timeoutSeconds;
    const int own = association->dulAssociation->timeout;
    return timeoutSeconds < own ? own : timeoutSeconds;
}

// Where a message's reassembly stands: the fragments and bytes taken so far
// and the presentation context (and its transfer syntax) of the first.
struct Reassembly {
    int pdvCount = 0;
    unsigned long bytes = 0;
    uint8_t firstID = 0;
    TransferSyntaxId xfer = TransferSyntaxId::Unknown;
};

// Every fragment of a message after the first must use the first's
// presentation context; `what` names the message part in the error.
Condition checkSameContext(const Reassembly& r, const DulPdv& pdv, const char* what) {
    if (pdv.presentationContextId == r.firstID) return EC_Normal;
    return receiveFailed(makeConditionF(kModuleNet, NetCode::DIMSE_InvalidPresentationContextId,
                                        ConditionStatus::Error, "DIMSE: Different PIDs inside %s: %d != %d", what,
                                        int(r.firstID), int(pdv.presentationContextId)));
}

// Reads the fragments of one message up to its last and decodes each into
// the dataset through the stream as it arrives. The caller's hooks keep
// their own order of checks and their own error texts:
//  - readFailed(cond) answers for a failed read of the next fragment;
//  - check(pdv) vets a fragment before its bytes are decoded (the first's
//    context is set in the state before, r.pdvCount tells whether it is
//    the first) and may set r.xfer;
//  - judge(decoded, pdv) answers for the decoder's result once the
//    fragment is counted.
// Any hook's bad condition ends the reassembly with it.
template <typename ReadFailed, typename Check, typename Judge>
Condition reassemble(Association* association, BlockMode blockMode, int timeoutSeconds, DcmDataset& dataset,
                     DcmBufferByteStream& stream, GroupLengthMode groupLengthMode, Reassembly& r,
                     ReadFailed readFailed, Check check, Judge judge) {
    for (bool last = false; !last;) {
        stream.releaseBuffer();
        DulPdv pdv;
        const int wait = r.pdvCount == 0 ? timeoutSeconds : continuationTimeout(association, blockMode, timeoutSeconds);
        Condition cond = readNextPDV(association, blockMode, wait, &pdv);
        if (cond.bad()) return readFailed(cond);
        if (r.pdvCount == 0) {
            r.firstID = pdv.presentationContextId;
            DUL_OpenMessage(association->dulAssociation);
        }
        cond = check(pdv);
        if (cond.bad()) return cond;
        const Condition decoded = feedFragment(dataset, stream, pdv, r.xfer, groupLengthMode);
        ++r.pdvCount;
        r.bytes += pdv.fragmentLength;
        last = pdv.lastPdv;
        cond = judge(decoded, pdv);
        if (cond.bad()) return cond;
    }
    stream.releaseBuffer();
    return EC_Normal;
}

}  // namespace

Condition readNextPDV(Association* association, BlockMode blockMode, int timeoutSeconds, DulPdv* pdv) {
    if (association == nullptr || association->dulAssociation == nullptr || pdv == nullptr)
        return DIMSE_IllegalAssociation;
    DulAssociation* dul = association->dulAssociation;
    // PDVs already received come first: the connection may be quiet while
    // the current P-DATA-TF PDU still holds the rest of a message.
    if (DUL_TakeNextPDV(dul, pdv).good()) return EC_Normal;
    if (blockMode == BlockMode::NonBlocking && !ASC_isDataWaiting(association, timeoutSeconds))
        return DIMSE_NoDataAvailable;
    Condition cond = DUL_ReceivePData(dul, blockMode, timeoutSeconds);
    if (cond == DUL_PDataPduArrived) {
        Condition taken = DUL_TakeNextPDV(dul, pdv);
        return taken.good() ? EC_Normal : readPdvFailed(taken);
    }
    if (cond == DUL_NullKey || cond == DUL_IllegalKey) return DIMSE_IllegalAssociation;
    if (cond == DUL_PeerRequestedRelease || cond == DUL_PeerAbortedAssociation) return cond;
    return readPdvFailed(cond);
}

Condition receiveCommand(Association* association, BlockMode blockMode, int timeoutSeconds, uint8_t* presID,
                         DimseMessage* msg, DcmDataset** statusDetail, DcmDataset** commandSet) {
    if (statusDetail != nullptr) *statusDetail = nullptr;
    if (commandSet != nullptr) *commandSet = nullptr;
    if (dimseDebug) outputLine("DIMSE receiveCommand");
    if (association == nullptr || presID == nullptr || msg == nullptr) return DIMSE_NullKey;
    if (!dataDictionary.isLoaded()) return DIMSE_DataDictionaryMissing;

    std::unique_ptr<DcmDataset> dataset(new (std::nothrow) DcmDataset);
    if (!dataset) return EC_MemoryExhausted;
    dataset->beginTransfer();
    DcmBufferByteStream stream(true);
    if (stream.status().bad())
        return receiveFailed(makeCondition(kModuleNet, NetCode::DIMSE_ReceiveFailed, ConditionStatus::Error,
                                           "DIMSE: receiveCommand: Failed to initialize cmdBuf (DCM_ReadMode)"));
    Reassembly r;
    r.xfer = TransferSyntaxId::LittleEndianImplicit;
    // Whatever the last message left open, this one starts afresh; it stays
    // open past the command when a data set follows.
    closeMessage(association);
    Condition read = reassemble(
        association, blockMode, timeoutSeconds, *dataset, stream, GroupLengthMode::WithoutGroupLength, r,
        [](const Condition& cond) { return cond == DIMSE_ReadPdvFailed ? receiveFailed(cond) : cond; },
        [&r](const DulPdv& pdv) {
            if (r.pdvCount > 0) {
                Condition same = checkSameContext(r, pdv, "Command Set");
                if (same.bad()) return same;
            }
            if (pdv.fragmentLength % 2 != 0) return oddFragment(pdv.fragmentLength);
            if (pdv.pdvType != PdvType::Command)
                return receiveFailed(makeCondition(kModuleNet, NetCode::DIMSE_UnexpectedPdvType,
                                                   ConditionStatus::Error, "DIMSE: Command PDV Expected"));
            if (r.bytes + pdv.fragmentLength > kMaxCommandSetBytes)
                return tooLarge("Command set", kMaxCommandSetBytes, "bytes");
            return Condition(EC_Normal);
        },
        [](const Condition& decoded, const DulPdv&) {
            if (decoded.good()) return decoded;
            return receiveFailed(makeCondition(kModuleNet, NetCode::DIMSE_ReceiveFailed, ConditionStatus::Error,
                                               "DIMSE: receiveCommand: cmdSet->read() Failed"));
        });
    if (read.bad()) {
        closeMessage(association);
        return read;
    }
    const uint8_t firstID = r.firstID;
    if (dimseDebug)
        outputLine("DIMSE receiveCommand: " + std::to_string(r.pdvCount) + " pdv's (" + std::to_string(r.bytes) +
                   " bytes), presID=" + std::to_string(int(firstID)));

    TransferSyntaxId xfer = TransferSyntaxId::Unknown;
    Condition cond = checkPresentationContext(association, firstID, &xfer);
    if (cond.bad()) {
        closeMessage(association);
        return cond;
    }
    if (commandSet != nullptr) *commandSet = new (std::nothrow) DcmDataset(*dataset);
    if (dimseDebug) {
        ConsoleGuard out(ConsoleChannel::Output);
        out << "DIMSE Command Received:\n";
        dataset->print(out.stream(), true, 0, nullptr, nullptr);
    }
    cond = DIMSE_parseCmdObject(msg, dataset.get());
    if (cond.good()) cond = validateMessage(association, msg);
    if (cond.bad() || !isDataSetPresent(msg)) closeMessage(association);
    if (cond.good() && statusDetail != nullptr && dataset->elementCount() > 0) *statusDetail = dataset.release();
    *presID = firstID;
    return cond;
}

Condition DIMSE_receiveDataSetInMemory(Association* association, BlockMode blockMode, int timeoutSeconds,
                                       uint8_t* presID, DcmDataset** dataObject,
                                       DimseProgressCallback progressCallback, void* callbackContext) {
    if (dataObject == nullptr || association == nullptr || presID == nullptr) return DIMSE_NullKey;
    if (!dataDictionary.isLoaded()) return DIMSE_DataDictionaryMissing;
    std::unique_ptr<DcmDataset> created;
    DcmDataset* dataset = *dataObject;
    if (dataset == nullptr) {
        created.reset(new (std::nothrow) DcmDataset);
        if (!created) {
            unsigned long ignoredBytes = 0;
            int ignoredPdvs = 0;
            // The dataset is dropped for want of memory, which is what is
            // reported; a failure to skip it shows on the next read.
            (void)ignoreDataSet(association, blockMode, timeoutSeconds, &ignoredBytes, &ignoredPdvs);
            return makeCondition(kModuleNet, NetCode::DIMSE_OutOfResources, ConditionStatus::Error,
                                 "DIMSE_receiveDataSetInMemory: Cannot create DcmDataset");
        }
        dataset = created.get();
    }
    dataset->beginTransfer();
    DcmBufferByteStream stream(true);
    Reassembly r;
    Condition read = reassemble(
        association, blockMode, timeoutSeconds, *dataset, stream, GroupLengthMode::NoChange, r,
        [](const Condition& cond) { return cond; },
        [association, &r](const DulPdv& pdv) {
            if (pdv.pdvType != PdvType::Dataset) return Condition(DIMSE_UnexpectedPdvType);
            if (r.pdvCount == 0) {
                Condition cond = checkPresentationContext(association, r.firstID, &r.xfer);
                if (cond.bad()) return cond;
            } else {
                Condition same = checkSameContext(r, pdv, "Data Set");
                if (same.bad()) return same;
            }
            if (pdv.fragmentLength % 2 != 0) return oddFragment(pdv.fragmentLength);
            // Checked before the bytes are decoded: a peer's data set costs
            // at most the bounds plus one fragment.
            if (association->maxDataSetBytes != 0 && r.bytes + pdv.fragmentLength > association->maxDataSetBytes)
                return tooLarge("Data set", association->maxDataSetBytes, "bytes");
            return Condition(EC_Normal);
        },
        [&](const Condition& decoded, const DulPdv& pdv) {
            if (decoded.bad()) {
                dimseWarning(association, "DIMSE_receiveDataSetInMemory: dset->read() Failed (%s)", decoded.text());
                return Condition(DIMSE_ReceiveFailed);
            }
            if (association->maxDataSetElements != 0 && stream.elementsRead() > association->maxDataSetElements)
                return tooLarge("Data set", association->maxDataSetElements, "elements");
            if (dimseDebug)
                outputLine("DIMSE receiveFileData: " + std::to_string(pdv.fragmentLength) + " bytes read (last: " +
                           (pdv.lastPdv ? "YES" : "NO") + ")");
            if (progressCallback != nullptr) progressCallback(callbackContext, r.bytes);
            return Condition(EC_Normal);
        });
    closeMessage(association);
    if (read.bad()) return read;
    const uint8_t firstID = r.firstID;
    *presID = firstID;
    if (created) *dataObject = created.release();
    return EC_Normal;
}

Condition ignoreDataSet(Association* association, BlockMode blockMode, int timeoutSeconds, unsigned long* bytesRead,
                        int* pdvCount) {
    if (bytesRead == nullptr || pdvCount == nullptr) return DIMSE_NullKey;
    *bytesRead = 0;
    *pdvCount = 0;
    for (;;) {
        DulPdv pdv;
        Condition cond = readNextPDV(association, blockMode, timeoutSeconds, &pdv);
        if (cond.bad() || pdv.pdvType != PdvType::Dataset || pdv.lastPdv)
            closeMessage(association);
        if (cond.bad()) return cond;
        if (pdv.pdvType != PdvType::Dataset) return DIMSE_UnexpectedPdvType;
        *bytesRead += pdv.fragmentLength;
        *pdvCount += 1;
        if (pdv.lastPdv) return EC_Normal;
    }
}
