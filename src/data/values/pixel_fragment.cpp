/*
 * Builds fragments of encapsulated pixel data on the byte-value class, writes their item headers
 * and exports element values to raw files. The constructor forces the internal VR onto the tag
 * before the base class sees it. Printing takes one of two paths: the inherited dump, or
 * writePixelFile() when a file name is given.
 */
#include "data/values/pixel_fragment.h"

#include <cstdio>
#include <string>

#include "data/codec/byte_stream.h"
#include "data/codec/codec.h"
#include "foundation/console.h"

namespace {

DcmTag fragmentTag(const DcmTag& tag) {
    DcmTag result(tag);
    result.setVR(EVR_pi);
    return result;
}

}  // namespace

DcmPixelFragment::DcmPixelFragment(const DcmTag& tag, uint32_t length) : DcmValueOBOW(fragmentTag(tag), length) {}

DcmPixelFragment::~DcmPixelFragment() = default;

// bytesWritten becomes 8 only once the stream has taken tag and length; on every failure path it
// stays 0.
Condition DcmPixelFragment::writeHeader(DcmByteStream& stream, TransferSyntaxId xfer, uint32_t& bytesWritten) {
    bytesWritten = 0;
    if (stream.status().bad()) return stream.status();
    ByteOrder order = TransferSyntaxInfo(xfer).byteOrder();
    if (order == ByteOrder::Unknown) return EC_IllegalCall;
    codec::writeTagAndLength(stream, tag_.key(), length_, order);
    if (stream.status().good()) bytesWritten = 8;
    return stream.status();
}

void DcmPixelFragment::print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
                             uint32_t* pixelCounter) {
    if (pixelFileName != nullptr) {
        writePixelFile(*this, out, showFullData, level, pixelFileName, pixelCounter);
    } else {
        DcmValueOBOW::print(out, showFullData, level, pixelFileName, pixelCounter);
    }
}

void writePixelFile(DcmElement& element, std::ostream& out, bool showFullData, int level,
                    const char* pixelFileName, uint32_t* pixelCounter) {
    std::string name(pixelFileName);
    name += '.';
    // The counter advances before the file is opened, so a skipped file still uses up its number.
    // With the name "img" and a counter of 0 the file is "img.0.raw" and the next one gets 1.
    if (pixelCounter != nullptr) {
        name += std::to_string(*pixelCounter);
        ++*pixelCounter;
    }
    name += ".raw";
    element.printLine(out, showFullData, level, "=" + name);

    if (FILE* existing = std::fopen(name.c_str(), "rb")) {
        std::fclose(existing);
        errorLine("Warning: output file for pixel data already exists: " + name);
        return;
    }
    FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) {
        errorLine("Warning: can't open output file for pixel data: " + name);
        return;
    }
    if (element.length() > 0) {
        // Words go out little endian; the buffer returns to its order after.
        bool words = element.tag().evr() == EVR_OW;
        // Remembered because getValue() may reorder the element's own buffer. Values other than OW
        // are requested in the order they already have, so their bytes stay as they are.
        ByteOrder before = element.valueByteOrder();
        const uint8_t* value = element.getValue(words ? ByteOrder::LittleEndian : before);
        if (value != nullptr) std::fwrite(value, 1, element.length(), file);
        if (words && before != ByteOrder::LittleEndian) element.getValue(before);
    }
    std::fclose(file);
}
