// DcmDirectoryRecord: the item class of the directory record sequence
// (0004,1220). Directory records are otherwise not modelled: the record
// reads, writes and prints like a plain item and only answers its own
// class identity.
#pragma once

#include "data/tree/item.h"

class DcmDirectoryRecord : public DcmItem {
public:
    DcmDirectoryRecord();
    DcmDirectoryRecord(const DcmTag& tag, uint32_t length);
    DcmDirectoryRecord(const DcmDirectoryRecord& other) = default;

    DcmEVR ident() const override { return EVR_dirRecord; }
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
};
