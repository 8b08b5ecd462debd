// DcmPixelFragment: one item of an encapsulated pixel sequence, either the
// basic offset table or a fragment of encoded pixel data.
//
// A fragment is a raw byte value under the item tag (fffe,e000), whose VR
// it sets to the internal pi. On the wire it has an 8-byte header (tag and
// 32-bit length, no VR) in every transfer syntax.
//
// Printing with a pixel file name writes the value to a numbered raw file
// instead of dumping it (writePixelFile).
// Ownership and threads as DcmElement.
#pragma once

#include <cstdint>

#include "data/values/obow.h"

class DcmPixelFragment : public DcmValueOBOW {
public:
    DcmPixelFragment(const DcmTag& tag, uint32_t length);
    DcmPixelFragment(const DcmPixelFragment& other) = default;
    ~DcmPixelFragment() override;

    DcmEVR ident() const override { return EVR_pi; }
    // The 8-byte item header plus the value, in every syntax.
    uint32_t encodedSize(TransferSyntaxId xfer, LengthEncoding lengthEncoding) override {
        return valueLength(xfer, lengthEncoding) + 8;
    }
    // Tag and 32-bit length in the byte order of xfer: 8 bytes.
    Condition writeHeader(DcmByteStream& stream, TransferSyntaxId xfer, uint32_t& bytesWritten) override;
    void print(std::ostream& out, bool showFullData, int level, const char* pixelFileName,
               uint32_t* pixelCounter) override;
};

// Writes the value of `element` to the raw file pixelFileName.<n>.raw (n
// from *pixelCounter, which is then increased; without a counter the name
// is pixelFileName..raw) and prints the dump line "=<file name>". OW values
// are written little endian, anything else byte by byte. An existing file
// is never overwritten: a warning goes to the error console instead.
void writePixelFile(DcmElement& element, std::ostream& out, bool showFullData, int level,
                    const char* pixelFileName, uint32_t* pixelCounter);
