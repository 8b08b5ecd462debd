// Small helpers shared by the value element tests.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "data/codec/buffer_stream.h"
#include "data/tree/element.h"
#include "foundation/switches.h"

namespace valuetest {

// Sets inputAutoCorrection for one test and restores it afterwards.
class AutoCorrection {
public:
    explicit AutoCorrection(bool on) : saved_(inputAutoCorrection.get()) { inputAutoCorrection.set(on); }
    ~AutoCorrection() { inputAutoCorrection.set(saved_); }

private:
    bool saved_;
};

// The info column of an element's dump line (between the VR column and the
// length column), as printLine laid it out.
inline std::string printedInfo(DcmObject& object, bool showFullData) {
    std::ostringstream out;
    object.print(out, showFullData, 1, nullptr, nullptr);
    std::string line = out.str();
    const size_t start = 18;  // "(gggg,eeee) VR___ "
    const size_t end = line.rfind(" #");
    if (line.size() < start || end == std::string::npos || end < start) return "<unparsed: " + line + ">";
    std::string info = line.substr(start, end - start);
    while (!info.empty() && info.back() == ' ') info.pop_back();
    return info;
}

inline std::string bytesOf(const uint8_t* bytes, size_t count) {
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), count) : std::string("<null>");
}

// Writes the element (header and value) in `xfer` and answers the bytes.
inline std::string encoded(DcmElement& element, TransferSyntaxId xfer) {
    uint8_t buffer[256];
    DcmBufferByteStream stream(buffer, sizeof buffer);
    element.beginTransfer();
    Condition result = element.write(stream, xfer, LengthEncoding::ExplicitLength);
    EXPECT_TRUE(result.good()) << result.text();
    void* data = nullptr;
    uint32_t length = 0;
    stream.takeBuffer(data, length);
    return std::string(static_cast<const char*>(data), length);
}

// Reads the element's value (of the length it was made with) from `bytes`
// in `xfer`; `consumed` receives the bytes taken from the stream.
inline Condition readValue(DcmElement& element, std::string_view bytes, TransferSyntaxId xfer,
                           uint32_t* consumed = nullptr) {
    DcmBufferByteStream stream;
    stream.setBuffer(bytes.data(), uint32_t(bytes.size()));
    stream.setEndOfStream();
    element.beginTransfer();
    Condition result = element.read(stream, xfer, GroupLengthMode::NoChange, 0xffffffff);
    if (consumed) *consumed = stream.tell();
    return result;
}

}  // namespace valuetest
