#include "data/file/dir_record.h"

DcmDirectoryRecord::DcmDirectoryRecord() : DcmItem() {}

DcmDirectoryRecord::DcmDirectoryRecord(const DcmTag& tag, uint32_t length) : DcmItem(tag, length) {}

void DcmDirectoryRecord::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                               uint32_t* pixelCounter) {
    // Printed like a plain item: records carry no further model here.
    DcmItem::print(out, showFullData, level, pixelFileName, pixelCounter);
}
