// Message exchange: DIMSE messages over an established association. A
// command set (always little endian implicit, with its group length) and an
// optional data set (in the presentation context's transfer syntax) are
// encoded into PDVs no larger than the association's send PDV length and
// handed to the upper layer; received PDVs are reassembled through a buffer
// byte stream and the resumable decoder, a fragment at a time, so a
// fragment may end at any byte and nothing but the current PDV is held.
//
// Received bytes are outside input: a command or data set that does not
// decode gives a condition ("DIMSE Failed to receive message", ...), never
// a crash.
//
// Ownership: datasets handed out (statusDetail, commandSet copies, a data
// set created by DIMSE_receiveDataSetInMemory) belong to the caller. The
// statusDetail given to sendMessage is emptied (its elements move into the
// command set) even when sending fails later.
//
// Threads: everything runs on the association's thread; the only shared
// state is the process-wide dimseDebug switch (foundation/switches.h).
#pragma once

#include <cstdint>

#include "data/tree/dataset.h"
#include "data/dictionary/transfer_syntax.h"
#include "foundation/condition.h"
#include "net/asc_association.h"
#include "net/dimse_message.h"

// Called after every PDV sent or received with the bytes of the dataset so
// far.
using DimseProgressCallback = void (*)(void* callbackContext, unsigned long bytesSoFar);

// Sends msg on presentation context presID: its command set with
// statusDetail merged in and, when msg announces one, dataObject. When
// commandSet is given it receives a copy of the command set sent.
Condition sendMessage(Association* association, uint8_t presID, DimseMessage* msg, DcmDataset* statusDetail,
                      DcmDataset* dataObject, DimseProgressCallback progressCallback = nullptr,
                      void* callbackContext = nullptr, DcmDataset** commandSet = nullptr);

// Encodes one dataset into PDVs of pdvType and sends them.
Condition sendDcmDataset(Association* association, DcmDataset* dataset, uint8_t presID, TransferSyntaxId xfer,
                         PdvType pdvType, DimseProgressCallback progressCallback = nullptr,
                         void* callbackContext = nullptr);

// Receives and decodes the next command. statusDetail (may be null) gets
// the elements the parser did not consume, or null; commandSet (may be
// null) a copy of the whole command set.
Condition receiveCommand(Association* association, BlockMode blockMode, int timeoutSeconds, uint8_t* presID,
                         DimseMessage* msg, DcmDataset** statusDetail = nullptr, DcmDataset** commandSet = nullptr);

// Receives the data set following a command into *dataObject (a new
// dataset when it is null). *dataObject is set only on success.
Condition DIMSE_receiveDataSetInMemory(Association* association, BlockMode blockMode, int timeoutSeconds,
                                       uint8_t* presID, DcmDataset** dataObject,
                                       DimseProgressCallback progressCallback = nullptr,
                                       void* callbackContext = nullptr);

// Reads and drops the PDVs of a data set.
Condition ignoreDataSet(Association* association, BlockMode blockMode, int timeoutSeconds, unsigned long* bytesRead,
                        int* pdvCount);

// The next received PDV (valid until the next PDU is read).
Condition readNextPDV(Association* association, BlockMode blockMode, int timeoutSeconds, DulPdv* pdv);

// The accepted transfer syntax of presID if DIMSE can encode it.
Condition checkPresentationContext(Association* association, uint8_t presID, TransferSyntaxId* xfer);

// Answers a C-ECHO-RQ with status.
Condition sendEchoResponse(Association* association, uint8_t presID, const DimseMessage* request, uint16_t status,
                           DcmDataset* statusDetail);

// "DIMSE Warning: (<calling>,<called>): <text>" and a newline on stderr.
void dimseWarning(Association* association, const char* format, ...) __attribute__((format(printf, 2, 3)));
