// libFuzzer target for what a peer's P-DATA carries: a command set decoded
// as the message layer does (implicit VR little endian, fragment by
// fragment) and parsed into a message, then a data set decoded in one of the
// three network transfer syntaxes, also in fragments, printed and encoded
// again. Input: a selector byte (syntax and fragment size), the command
// set's length (16 bits), the command set, the data set.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/dictionary/dictionary.h"
#include "data/tree/dataset.h"
#include "fuzz/fuzz_support.h"
#include "net/dimse_message.h"

namespace {

constexpr TransferSyntaxId kSyntaxes[] = {TransferSyntaxId::LittleEndianImplicit,
                                          TransferSyntaxId::LittleEndianExplicit,
                                          TransferSyntaxId::BigEndianExplicit};

// Feeds bytes in fragments of `fragment` (even) bytes, the last one marked,
// as the receive path does; the read's final condition.
Condition decodeInFragments(DcmDataset& dataset, const std::string& bytes, TransferSyntaxId xfer, size_t fragment) {
    DcmBufferByteStream stream(true);
    dataset.beginTransfer();
    // Fragments have even lengths on the wire; an odd tail is dropped.
    const size_t size = bytes.size() & ~size_t(1);
    size_t offset = 0;
    Condition result = EC_Normal;
    do {
        stream.releaseBuffer();
        const size_t piece = std::min(fragment, size - offset);
        stream.setBuffer(bytes.data() + offset, uint32_t(piece));
        offset += piece;
        if (offset == size) stream.setEndOfStream();
        result = dataset.read(stream, xfer, GroupLengthMode::NoChange, 4096);
    } while (result == EC_StreamNotifyClient && offset < size);
    stream.releaseBuffer();
    return result;
}

// Writes the dataset again through a small send buffer; nothing may be
// written outside it.
void encode(DcmDataset& dataset, TransferSyntaxId xfer) {
    std::vector<uint8_t> buffer(1024);
    DcmBufferByteStream stream(buffer.data(), uint32_t(buffer.size()), false);
    dataset.beginTransfer();
    for (int guard = 0; guard < 100000; ++guard) {
        Condition written = dataset.write(stream, xfer, LengthEncoding::ExplicitLength);
        void* data = nullptr;
        uint32_t length = 0;
        stream.takeBuffer(data, length);
        if (written != EC_StreamNotifyClient) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietConsole();
    (void)dataDictionary.isLoaded();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fuzz::Input input(data, size);
    const uint8_t selector = input.byte();
    const TransferSyntaxId xfer = kSyntaxes[(selector & 0x0f) % 3];
    const size_t fragment = 2 * (size_t(selector >> 4) * 37 + 1);
    const std::string command = input.take(input.word());
    const std::string identifier = input.rest();

    DcmDataset commandSet;
    if (decodeInFragments(commandSet, command, TransferSyntaxId::LittleEndianImplicit, fragment).good()) {
        DimseMessage message;
        if (DIMSE_parseCmdObject(&message, &commandSet).good()) {
            DcmDataset* rebuilt = nullptr;
            if (DIMSE_buildCmdObject(&message, &rebuilt).good()) delete rebuilt;
        }
    }

    DcmDataset dataset;
    const Condition read = decodeInFragments(dataset, identifier, xfer, fragment);
    dataset.print(fuzz::nullStream(), true, 0, nullptr, nullptr);
    if (read.good()) {
        (void)dataset.computeGroupLengthAndPadding(GroupLengthMode::WithoutGroupLength, PaddingMode::WithoutPadding, xfer,
                                             LengthEncoding::ExplicitLength, 0, 0, 0);
        encode(dataset, xfer);
    }
    return 0;
}
