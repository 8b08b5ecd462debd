// How taskfind-query shows what came back: each pending response as the
// toolkit's dataset dump (default) or as one line of DICOM JSON (--json),
// or only their number at the end (--quiet); then the final status with its
// name and, on a failure, the error comment and the offending elements.
//
// Responses go to standard output. With --json the final status goes to
// standard error, so that standard output holds nothing but JSON lines.
#pragma once

#include <cstdint>
#include <string>

#include "query_tool/query_client.h"

class DcmDataset;

class ResponsePrinter {
public:
    explicit ResponsePrinter(QueryOutput output) : output_(output) {}

    void pending(uint32_t number, uint16_t status, DcmDataset* identifier);
    void final(const FindSummary& summary);

private:
    QueryOutput output_;
    std::string line_;  // reused for every JSON line
};

// The DICOM JSON model is UTF-8: a response whose (0008,0005) names another
// character set this system converts (Latin-1 and other single sets) gets
// its texts converted and names ISO_IR 192. Code extensions are left as
// they are (their bytes then show as U+FFFD). False when a text is not
// valid in its set (the dataset may then be partly converted).
bool convertToUtf8(DcmDataset& dataset);

// The lines of a final status: "Final status: 0x0000 Success, 3 responses",
// then "Error comment: ..." and "Offending elements: ..." when present.
std::string finalStatusText(const FindSummary& summary);
