// Helpers of the codec tests: the client protocols of the buffer stream
// (decode from fragments, encode into a send buffer of a given size) and a
// plain-text listing of a decoded tree.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "support/console_capture.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

// Feeds `bytes` in fragments of `fragment` bytes (0: all at once) into
// `object`, as the message layer does.
inline Condition decodeInto(DcmObject& object, const Bytes& bytes, TransferSyntaxId xfer, size_t fragment = 0,
                            uint32_t maxReadLength = 4096) {
    // The true argument puts the stream in reading mode, where buffers come in through setBuffer
    // and readiness is signalled by status.
    DcmBufferByteStream stream(true);
    object.beginTransfer();
    // An empty input gets no buffer at all: size is 0, the end is flagged on the first pass and
    // read runs once.
    if (fragment == 0) fragment = bytes.empty() ? 2 : bytes.size();
    size_t offset = 0;
    Condition result = EC_Normal;
    do {
        // The previous fragment has to be released first, because a second setBuffer on a pending
        // one is refused. Unread bytes survive the release. Ten bytes in fragments of 4 arrive as
        // 4, 4 and 2; an odd fragment size makes the stream invalid.
        stream.releaseBuffer();
        const size_t size = std::min(fragment, bytes.size() - offset);
        if (size > 0) stream.setBuffer(bytes.data() + offset, uint32_t(size));
        offset += size;
        // The end is flagged before the last read, so that a shortage there counts as the end of
        // the data and not as a request for more.
        if (offset == bytes.size()) stream.setEndOfStream();
        result = object.read(stream, xfer, GroupLengthMode::NoChange, maxReadLength);
    } while (result == EC_StreamNotifyClient && offset < bytes.size());
    return result;
}

// The dataset is returned even when reading failed, holding whatever was read so far; pass
// `result` to tell the cases apart.
inline std::unique_ptr<DcmDataset> decode(const Bytes& bytes, TransferSyntaxId xfer, Condition* result = nullptr,
                                          size_t fragment = 0) {
    auto dataset = std::make_unique<DcmDataset>();
    Condition read = decodeInto(*dataset, bytes, xfer, fragment);
    if (result) *result = read;
    return dataset;
}

// Writes `object` through a send buffer of `bufferSize` bytes.
inline Bytes encode(DcmObject& object, TransferSyntaxId xfer, LengthEncoding lengthEncoding,
                    uint32_t bufferSize = 65536, Condition* result = nullptr) {
    Bytes out;
    std::vector<uint8_t> buffer(bufferSize);
    DcmBufferByteStream stream(buffer.data(), bufferSize, false);
    object.beginTransfer();
    Condition written = EC_Normal;
    // The bound stops an object that keeps asking for room without finishing; `result` is then
    // still EC_StreamNotifyClient.
    for (int guard = 0; guard < 1000000; ++guard) {
        written = object.write(stream, xfer, lengthEncoding);
        void* data = nullptr;
        uint32_t length = 0;
        // Taking the buffer also empties it for the next round, so the bytes are copied out before
        // write runs again. This comes before the status check because the final, partly filled
        // buffer has to be collected too.
        stream.takeBuffer(data, length);
        out.insert(out.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
        if (written != EC_StreamNotifyClient) break;
    }
    if (result) *result = written;
    return out;
}

// One line per element, depth first: "<path> <VR> <length> <value>" (see
// tools/make_codec_fixtures.py).
inline void listElements(DcmObject& container, const std::string& prefix, std::ostringstream& out) {
    int itemNumber = 0;
    for (DcmObject* child = container.nextChild(nullptr); child; child = container.nextChild(child)) {
        // The children of a sequence are items. They get no line of their own, only a number from
        // 0 in the path, so elements of the first item are listed under "<sequence path>/0/".
        if (container.ident() == EVR_SQ) {
            listElements(*child, prefix + std::to_string(itemNumber++) + "/", out);
            continue;
        }
        const std::string path = prefix + child->tag().toString();
        auto* element = static_cast<DcmElement*>(child);
        if (!child->isLeafNode()) {
            out << path << " SQ - -\n";
            listElements(*child, path + "/", out);
            continue;
        }
        std::string value;
        // Numbers go through the typed getters and are joined with a backslash, so the values 1
        // and 2 are listed as 1\2. Other VRs are listed from their raw bytes.
        if (element->ident() == EVR_US || element->ident() == EVR_UL) {
            for (uint32_t i = 0; i < element->valueMultiplicity(); ++i) {
                uint32_t number = 0;
                if (element->ident() == EVR_US) {
                    uint16_t shortNumber = 0;
                    EXPECT_TRUE(element->getUint16At(shortNumber, i).good());
                    number = shortNumber;
                } else {
                    EXPECT_TRUE(element->getUint32At(number, i).good());
                }
                value += (i ? "\\" : "") + std::to_string(number);
            }
        } else {
            // A null value becomes an empty string and is listed as "-". Trailing spaces and NULs
            // are cut from the text only, so the length column still counts the padding.
            const uint8_t* raw = element->getValue(localByteOrder);
            value.assign(reinterpret_cast<const char*>(raw), raw ? element->length() : 0);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
        }
        out << path << ' ' << element->tag().vr().vrName() << ' ' << element->length() << ' '
            << (value.empty() ? "-" : value) << '\n';
    }
}

inline std::string listing(DcmObject& dataset) {
    std::ostringstream out;
    listElements(dataset, "", out);
    return out.str();
}

using ::ConsoleCapture;

// Returns null if no element could be made, and nothing here frees the element. The checks are
// EXPECT because ASSERT needs a function returning void. A null `text` leaves the value unset.
inline DcmElement* newElement(DcmTagId key, const char* text) {
    DcmElement* element = nullptr;
    EXPECT_TRUE(newElementForTag(element, DcmTag(key), 0).good());
    if (element && text) {
        EXPECT_TRUE(element->putString(text).good());
    }
    return element;
}

}  // namespace codectest
