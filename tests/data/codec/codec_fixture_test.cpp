// Datasets written by an independent encoder (pydicom, see
// tools/make_codec_fixtures.py) decode to the listed values in any
// fragmentation and re-encode byte for byte; hostile input ends the read
// with a condition.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "codec_test_util.h"
#include "data/codec/file_stream.h"

using namespace codectest;

namespace {

// The name is the stem of two files: name.dcm holds the encoded dataset and name.txt the listing
// expected from it. The length encoding must be the one the .dcm was written with, since the read
// does not need it but the byte-for-byte re-encoding does.
struct Fixture {
    const char* name;
    TransferSyntaxId xfer;
    LengthEncoding lengthEncoding;
};

// CopiesEncodeLikeTheOriginal picks its fixture by index 3, so a new entry belongs at the end of
// the table. An insertion further up would silently change which dataset that test copies.
const Fixture kFixtures[] = {
    {"worklist_implicit_le", TransferSyntaxId::LittleEndianImplicit, LengthEncoding::ExplicitLength},
    {"worklist_explicit_le", TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength},
    {"worklist_explicit_be", TransferSyntaxId::BigEndianExplicit, LengthEncoding::ExplicitLength},
    {"worklist_undefined_explicit_le", TransferSyntaxId::LittleEndianExplicit, LengthEncoding::UndefinedLength},
    {"worklist_undefined_implicit_le", TransferSyntaxId::LittleEndianImplicit, LengthEncoding::UndefinedLength},
};

// Binary mode keeps line ends as they are stored, so listings and datasets compare byte for byte
// on each platform. A file that cannot be opened gives an empty string, not an error.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes readBytes(const std::string& path) {
    std::string text = readText(path);
    return Bytes(text.begin(), text.end());
}

std::string fixturePath(const char* name, const char* extension) {
    return std::string(TASKFIND_FIXTURES) + "/codec/" + name + extension;
}

TEST(CodecFixtures, DecodeToTheListedValuesAndReencodeByteForByte) {
    for (const Fixture& fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const Bytes bytes = readBytes(fixturePath(fixture.name, ".dcm"));
        // A missing fixture reads as zero bytes. Stopping here reports that directly, before the
        // decoder is blamed for an empty dataset.
        ASSERT_FALSE(bytes.empty());
        Condition result = EC_Normal;
        auto dataset = decode(bytes, fixture.xfer, &result);
        ASSERT_TRUE(result.good()) << result.text();
        EXPECT_EQ(listing(*dataset), readText(fixturePath(fixture.name, ".txt")));
        // The re-encoding uses the fixture's own length encoding. With the other one the values
        // would still be right, but sequence and item headers would differ from the file.
        EXPECT_EQ(encode(*dataset, fixture.xfer, fixture.lengthEncoding), bytes);
        // Unknown: the syntax is detected from the first bytes.
        auto detected = decode(bytes, TransferSyntaxId::Unknown, &result);
        EXPECT_EQ(detected->originalXfer(), fixture.xfer);
    }
}

TEST(CodecFixtures, EveryFragmentSizeDecodesIdentically) {
    for (const Fixture& fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const Bytes bytes = readBytes(fixturePath(fixture.name, ".dcm"));
        const std::string expected = readText(fixturePath(fixture.name, ".txt"));
        // Sizes are even because a buffer stream takes only even fragments. Size 2 splits each tag
        // and length field, and the last sizes hand over the dataset nearly or entirely in one
        // piece.
        for (size_t fragment = 2; fragment <= bytes.size(); fragment += 2) {
            Condition result = EC_Normal;
            auto dataset = decode(bytes, fixture.xfer, &result, fragment);
            ASSERT_TRUE(result.good()) << "fragment " << fragment << ": " << result.text();
            ASSERT_EQ(listing(*dataset), expected) << "fragment " << fragment;
        }
    }
}

TEST(CodecFixtures, EverySendBufferSizeEncodesIdentically) {
    for (const Fixture& fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const Bytes bytes = readBytes(fixturePath(fixture.name, ".dcm"));
        auto dataset = decode(bytes, fixture.xfer);
        // Twelve bytes hold the longest explicit VR header: tag 4, VR 2, reserved 2, length 4. The
        // same dataset is encoded for each size, so a write must also leave it fit to be written
        // again.
        for (uint32_t size = 12; size <= 64; size += 2) {
            Condition result = EC_Normal;
            ASSERT_EQ(encode(*dataset, fixture.xfer, fixture.lengthEncoding, size, &result), bytes) << "buffer " << size;
            ASSERT_TRUE(result.good());
        }
    }
}

TEST(CodecFixtures, CopiesEncodeLikeTheOriginal) {
    const Fixture& fixture = kFixtures[3];
    const Bytes bytes = readBytes(fixturePath(fixture.name, ".dcm"));
    auto dataset = decode(bytes, fixture.xfer);
    DcmDataset copy(*dataset);
    // The original is destroyed before the copy is encoded. A copy that still pointed into the
    // original's elements, items or values would fail here.
    dataset.reset();
    EXPECT_EQ(encode(copy, fixture.xfer, fixture.lengthEncoding), bytes);
}

// Hostile input: each must end with a condition, never a crash or a hang.
struct BadInput {
    const char* what;
    Bytes bytes;
    TransferSyntaxId xfer;
    Condition expected;
};

// Each level adds 16 bytes, a sequence header and an item header of 8 bytes each, both with
// undefined length. No delimiters follow, so all levels are still open when the bytes end.
Bytes nested(int depth) {
    Bytes out;
    for (int i = 0; i < depth; ++i) {
        const Bytes level = {0x40, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff,   // SQ undefined (implicit)
                             0xfe, 0xff, 0x00, 0xe0, 0xff, 0xff, 0xff, 0xff};  // item undefined
        out.insert(out.end(), level.begin(), level.end());
    }
    return out;
}

TEST(CodecFixtures, HostileInputEndsWithACondition) {
    ConsoleCapture console;
    // The lengths are chosen to clash at one exact level. In "item longer than its sequence" the
    // sequence has 16 bytes, which leaves 8 after the item header, but the item claims 64. In
    // "element longer than its item" the sequence's 18 bytes and the item's 10 agree, but the
    // element claims 32 where 2 remain.
    const BadInput cases[] = {
        {"value longer than the data", {0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 'D', 'O'},
         TransferSyntaxId::LittleEndianImplicit, EC_InvalidStream},
        {"huge value length", {0x09, 0x00, 0x10, 0x10, 0xf0, 0xff, 0xff, 0xff, 1, 2},
         TransferSyntaxId::LittleEndianImplicit, EC_InvalidStream},
        {"item longer than its sequence",
         {0x40, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00, 0xfe, 0xff, 0x00, 0xe0, 0x40, 0x00, 0x00, 0x00,
          0x08, 0x00, 0x60, 0x00, 0x02, 0x00, 0x00, 0x00, 'M', 'R'},
         TransferSyntaxId::LittleEndianImplicit, EC_CorruptedData},
        {"element longer than its item",
         {0x40, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00, 0xfe, 0xff, 0x00, 0xe0, 0x0a, 0x00, 0x00, 0x00,
          0x08, 0x00, 0x60, 0x00, 0x20, 0x00, 0x00, 0x00, 'M', 'R'},
         TransferSyntaxId::LittleEndianImplicit, EC_CorruptedData},
        {"explicit-length item cut short",
         {0x40, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0x00, 0xe0, 0x40, 0x00, 0x00, 0x00,
          0x08, 0x00, 0x60, 0x00, 0x02, 0x00, 0x00, 0x00, 'M', 'R'},
         TransferSyntaxId::LittleEndianImplicit, EC_InvalidStream},
        {"element tag where an item belongs",
         {0x40, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0x08, 0x00, 0x60, 0x00, 0x02, 0x00, 0x00, 0x00},
         TransferSyntaxId::LittleEndianImplicit, EC_CorruptedData},
        {"undefined length on a text element", {0x10, 0x00, 0x10, 0x00, 0xff, 0xff, 0xff, 0xff},
         TransferSyntaxId::LittleEndianImplicit, EC_CorruptedData},
        {"nesting beyond the limit", nested(100), TransferSyntaxId::LittleEndianImplicit, EC_CorruptedData},
    };
    for (const BadInput& c : cases) {
        Condition result = EC_Normal;
        decode(c.bytes, c.xfer, &result);
        EXPECT_EQ(result, c.expected) << c.what << ": " << result.text();
        // The condition must not depend on where the input is cut. The whole input was decoded
        // just above, so this loop stops short of the full size.
        for (size_t fragment = 2; fragment < c.bytes.size(); fragment += 2) {
            decode(c.bytes, c.xfer, &result, fragment);
            EXPECT_EQ(result, c.expected) << c.what << " in fragments of " << fragment;
        }
    }
    Condition result = EC_Normal;
    // Together with the 100 levels above, this places the limit at 60 or more and below 100. It
    // also shows that input ending inside open items of undefined length is still accepted.
    decode(nested(60), TransferSyntaxId::LittleEndianImplicit, &result);
    EXPECT_TRUE(result.good()) << "60 levels are allowed: " << result.text();
}

TEST(CodecFixtures, HugeDeclaredLengthAllocatesNothingBeforeDataArrives) {
    // The header declares 0xfffffff0 bytes, almost 4 GiB, and nothing follows it. The element may
    // enter the dataset, but it must not get a value on the strength of the length alone.
    const Bytes header = {0x09, 0x00, 0x10, 0x10, 0xf0, 0xff, 0xff, 0xff};
    DcmBufferByteStream stream(true);
    DcmDataset dataset;
    dataset.beginTransfer();
    stream.setBuffer(header.data(), 8);
    EXPECT_EQ(dataset.read(stream, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::NoChange, 4096),
              EC_StreamNotifyClient);
    ASSERT_EQ(dataset.elementCount(), 1u);
    EXPECT_FALSE(dataset.elementAt(0)->valueInMemory());
    stream.releaseBuffer();
    // Once the end is announced the missing bytes can never come, so the same read that asked for
    // more before must now fail.
    stream.setEndOfStream();
    EXPECT_EQ(dataset.read(stream, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::NoChange, 4096),
              EC_InvalidStream);
}

TEST(CodecFixtures, LargeValueInPiecesIsKeptOnlyWhenCompleteAndArrivesByteForByte) {
    // A string value beyond the size that is reserved at once, then a
    // second element, in fragments that cut both.
    constexpr uint32_t kLength = 200000;
    Bytes bytes = {0x10, 0x00, 0x10, 0x00};
    // The length goes in low byte first: 200000 is 0x00030d40, which gives 40 0d 03 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(kLength >> shift));
    for (uint32_t i = 0; i < kLength; ++i) bytes.push_back(uint8_t('A' + i % 26));
    const Bytes second = {0x10, 0x00, 0x20, 0x00, 0x02, 0x00, 0x00, 0x00, '4', '2'};
    bytes.insert(bytes.end(), second.begin(), second.end());

    // The input is 200018 bytes long: 8 of header, 200000 of value and 10 for the second element.
    // It arrives in 49, 4 or 2 pieces, so the value is resumed many times or just once.
    for (size_t fragment : {size_t(4096), size_t(65536), size_t(150000)}) {
        SCOPED_TRACE(fragment);
        DcmDataset dataset;
        DcmBufferByteStream stream(true);
        dataset.beginTransfer();
        size_t offset = 0;
        Condition result = EC_StreamNotifyClient;
        while (result == EC_StreamNotifyClient && offset < bytes.size()) {
            stream.releaseBuffer();
            const size_t size = std::min(fragment, bytes.size() - offset);
            stream.setBuffer(bytes.data() + offset, uint32_t(size));
            offset += size;
            // The end must be announced before the last read. Otherwise the reader has no way to
            // know that the dataset is complete and may ask for more.
            if (offset == bytes.size()) stream.setEndOfStream();
            result = dataset.read(stream, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::NoChange, 4096);
            // While the value arrives, the element has none to hand out.
            if (result == EC_StreamNotifyClient && offset < 8 + kLength) {
                EXPECT_FALSE(dataset.elementAt(0)->valueInMemory());
            }
        }
        ASSERT_TRUE(result.good()) << result.text();
        ASSERT_EQ(dataset.elementCount(), 2u);
        // An element counts once, however many reads its value took.
        EXPECT_EQ(stream.elementsRead(), 2u);
        char* text = nullptr;
        ASSERT_TRUE(dataset.elementAt(0)->getCString(text).good());
        // Measuring the text as a C string proves that a terminator follows directly after the
        // last value byte and that no zero byte slipped in between the pieces.
        ASSERT_EQ(std::string(text).size(), size_t(kLength));
        EXPECT_TRUE(std::equal(text, text + kLength, bytes.begin() + 8));
        std::string id;
        EXPECT_TRUE(dataset.elementAt(1)->getFullString(id, false).good());
        EXPECT_EQ(id, "42");
    }
}

TEST(CodecFixtures, GarbageEndsTheReadInEverySyntax) {
    ConsoleCapture console;
    Bytes garbage;
    // A fixed seed makes the bytes the same on each run, so a failing offset can be reproduced.
    // The multiplication wraps, which is well defined for uint32_t.
    uint32_t seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245u + 12345u;
        garbage.push_back(uint8_t(seed >> 16));
    }
    for (TransferSyntaxId xfer : {TransferSyntaxId::LittleEndianImplicit, TransferSyntaxId::LittleEndianExplicit,
                                  TransferSyntaxId::BigEndianExplicit}) {
        for (size_t start = 0; start < 64; start += 2) {
            Condition result = EC_Normal;
            decode(Bytes(garbage.begin() + start, garbage.end()), xfer, &result, 64);
            // Any final condition will do, but once the end was announced
            // the reader must not ask for more.
            EXPECT_NE(result, EC_StreamNotifyClient) << "offset " << start;
        }
    }
}

}  // namespace

namespace {

TEST(CodecFixtures, FilesReadWithDeferredValuesAndWriteBack) {
    for (const Fixture& fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::string path = fixturePath(fixture.name, ".dcm");
        DcmFileByteStream in(path.c_str(), true, true);
        DcmDataset dataset;
        dataset.beginTransfer();
        // Every value longer than 4 bytes stays in the file until asked for.
        ASSERT_TRUE(dataset.read(in, fixture.xfer, GroupLengthMode::NoChange, 4).good());
        // The stream is closed before the values are listed, so the deferred ones can be loaded
        // only by opening the file again.
        in.close();
        EXPECT_EQ(listing(dataset), readText(fixturePath(fixture.name, ".txt")));
        const std::string outPath = std::string(TASKFIND_BINARY_DIR) + "/codec_fixture_out.dcm";
        {
            DcmFileByteStream out(outPath.c_str(), false, false);
            // The dataset's transfer state still stands at the end of the read, so it has to be
            // reset before the write.
            dataset.beginTransfer();
            ASSERT_TRUE(dataset.write(out, fixture.xfer, fixture.lengthEncoding).good());
        }
        EXPECT_EQ(readBytes(outPath), readBytes(path));
        std::remove(outPath.c_str());
    }
}

}  // namespace

namespace {

TEST(CodecFixtures, ElementsInReverseOrderAreSorted) {
    // 20000 private elements in descending tag order, implicit VR.
    Bytes bytes;
    for (int i = 19999; i >= 0; --i) {
        // Tags run from (0009,5e1f) down to (0009,1000), so each new element belongs in front of
        // those already read. The elements are empty, which makes the input 20000 headers of 8
        // bytes.
        const uint16_t element = uint16_t(0x1000 + i);
        const Bytes header = {0x09, 0x00, uint8_t(element), uint8_t(element >> 8), 0, 0, 0, 0};
        bytes.insert(bytes.end(), header.begin(), header.end());
    }
    Condition result = EC_Normal;
    auto dataset = decode(bytes, TransferSyntaxId::LittleEndianImplicit, &result);
    ASSERT_TRUE(result.good()) << result.text();
    ASSERT_EQ(dataset->elementCount(), 20000u);
    EXPECT_EQ(dataset->elementAt(0)->tag().key(), DcmTagId(0x0009, 0x1000));
    EXPECT_EQ(dataset->elementAt(19999)->tag().key(), DcmTagId(0x0009, 0x1000 + 19999));
}

}  // namespace
