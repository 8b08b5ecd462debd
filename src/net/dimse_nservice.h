// N-CREATE and N-SET on the performer's side: the responses, the status
// detail they carry, the status texts and the printed form of a request.
//
// Ownership: the status detail built here belongs to the caller; sending
// empties it (see sendMessage). Threads: runs on the association's thread;
// the unknown-status text lives in a per-thread buffer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data/dictionary/tag.h"
#include "data/tree/dataset.h"
#include "foundation/condition.h"
#include "net/asc_association.h"
#include "net/dimse_message.h"

// Answers an N-CREATE-RQ: the request's SOP class, `instanceUid` as the
// affected instance when not empty, no data set.
Condition sendNCreateResponse(Association* association, uint8_t presID, const NCreateRQ& request, uint16_t status,
                              const std::string& instanceUid, DcmDataset* statusDetail);

// Answers an N-SET-RQ: the request's class and instance as the affected
// ones, no data set.
Condition sendNSetResponse(Association* association, uint8_t presID, const NSetRQ& request, uint16_t status,
                           DcmDataset* statusDetail);

// The status detail of a refusal: Attribute Identifier List (0000,1005)
// when there are tags, Error Comment (0000,0902) when there is a text,
// Error ID (0000,0903) when not 0. Null when all three are empty.
std::unique_ptr<DcmDataset> makeNServiceStatusDetail(const std::vector<DcmTagId>& attributes,
                                                     const std::string& errorComment, uint16_t errorId);

// "Success", "Failure: Missing Attribute", ... ; "Unknown Status: 0x..."
// for the others.
const char* nServiceStatusText(uint16_t status);

void printNCreateRequest(FILE* file, const NCreateRQ& request);
void printNSetRequest(FILE* file, const NSetRQ& request);
