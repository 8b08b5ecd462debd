// Byte streams: the buffer chain with its putback mark across client
// buffers, the write side, and file streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/codec/file_stream.h"
#include "data/codec/stream_reopener.h"

namespace {

// Feeds byte streams from small arrays and temporary files with known content and checks the
// bytes, the position and the status after each kind of step. A buffer stream works on memory lent
// by its client: setBuffer supplies bytes, reads use them up, and releaseBuffer has to come before
// the next setBuffer, with unread or marked bytes kept by the stream. File streams have all their
// data within reach, so running short is an error there and not a request for more. The file tests
// write through one stream, let it close, and then read the same path through another.
std::string tempPath(const char* name) { return std::string(TASKFIND_BINARY_DIR) + "/stream_test_" + name; }

// The mark is set at position 2 and reading goes on to 7, three bytes into the second buffer. The
// putback returns to 2, from where six bytes remain: 3 and 4 from the backup, then 5 to 8 from the
// client.
TEST(BufferStream, PutbackReturnsToMarkAcrossReleasedBuffer) {
    DcmBufferByteStream stream(true);
    const uint8_t first[4] = {1, 2, 3, 4};
    const uint8_t second[4] = {5, 6, 7, 8};
    stream.setBuffer(first, 4);
    uint8_t byte[2];
    stream.readBytes(byte, 2);
    stream.setPutbackMark();
    stream.readBytes(byte, 2);
    EXPECT_EQ(stream.available(), 0u);
    stream.releaseBuffer();  // keeps bytes 3, 4 from the mark
    stream.setBuffer(second, 4);
    uint8_t three[3];
    stream.readBytes(three, 3);  // 5 6 7
    EXPECT_EQ(stream.tell(), 7u);
    ASSERT_TRUE(stream.putback());
    EXPECT_EQ(stream.tell(), 2u);
    uint8_t all[6];
    stream.readBytes(all, 6);
    ASSERT_TRUE(stream.status().good());
    EXPECT_EQ(std::vector<uint8_t>(all, all + 6), (std::vector<uint8_t>{3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(stream.putback()) << "the mark is cleared by a putback";
}

// The decoder reads straight from the client's buffer: what it skips there
// moves the position and the mark as a read would; bytes kept from an
// earlier buffer come first and are read the long way.
TEST(BufferStream, HandsOutTheClientBufferAtHand) {
    DcmBufferByteStream stream(true);
    const uint8_t first[4] = {1, 2, 3, 4};
    const uint8_t second[4] = {5, 6, 7, 8};
    stream.setBuffer(first, 4);
    uint32_t count = 0;
    const uint8_t* at = stream.bytesAtHand(count);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(at, first);
    stream.setPutbackMark();
    // Skipping has to move the position just as reading does: three of four bytes are passed, so
    // the position is 3 and one byte is left at hand.
    stream.skipAtHand(3);
    EXPECT_EQ(stream.tell(), 3u);
    at = stream.bytesAtHand(count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(*at, 4);
    stream.releaseBuffer();  // keeps 1 2 3 4 from the mark
    stream.setBuffer(second, 4);
    EXPECT_EQ(stream.bytesAtHand(count), nullptr) << "byte 4 waits in the backup";
    EXPECT_EQ(count, 0u);
    uint8_t byte[2];
    stream.readBytes(byte, 1);
    EXPECT_EQ(byte[0], 4);
    at = stream.bytesAtHand(count);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(at, second);
    stream.skipAtHand(4);
    // The second buffer is used up as well. The putback below goes from position 8 back to 0,
    // although the bytes before the mark's end came partly by skipping and partly by reading.
    EXPECT_EQ(stream.bytesAtHand(count), nullptr);
    ASSERT_TRUE(stream.putback());
    EXPECT_EQ(stream.tell(), 0u);
    stream.readBytes(byte, 2);
    EXPECT_EQ(byte[0], 1);
}

// The mark is at 2 and the position at 5. Going back 4 would end at 1, before the mark, and is
// refused without losing the mark; going back 2 ends at 3, where the next byte is 4.
TEST(BufferStream, PutbackOfCountCannotPassTheMark) {
    DcmBufferByteStream stream(true);
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    stream.setBuffer(data, 6);
    uint8_t bytes[4];
    stream.readBytes(bytes, 2);
    stream.setPutbackMark();
    stream.readBytes(bytes, 3);
    EXPECT_FALSE(stream.putback(4));
    ASSERT_TRUE(stream.putback(2));
    stream.readBytes(bytes, 1);
    EXPECT_EQ(bytes[0], 4);
}

TEST(BufferStream, ReadsAreAllOrNothing) {
    DcmBufferByteStream stream(true);
    const uint8_t data[2] = {9, 8};
    stream.setBuffer(data, 2);
    uint8_t bytes[4] = {0, 0, 0, 0};
    stream.readBytes(bytes, 4);
    EXPECT_EQ(stream.status(), EC_StreamNotifyClient);
    EXPECT_EQ(stream.lastCount(), 0u);
    EXPECT_EQ(stream.tell(), 0u);
    // The failed read took nothing, so the release keeps both bytes. With the next two the stream
    // holds 9, 8, 9, 8, enough for the same read of four.
    stream.releaseBuffer();
    stream.setBuffer(data, 2);  // resets the notify status
    stream.readBytes(bytes, 4);
    EXPECT_TRUE(stream.status().good());
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(bytes[2], 9);
}

// A buffer needs an even length, and a second one is not accepted while the first has not been
// released.
TEST(BufferStream, RefusesOddAndSecondPendingBuffers) {
    const uint8_t data[4] = {};
    DcmBufferByteStream odd(true);
    odd.setBuffer(data, 3);
    EXPECT_EQ(odd.status(), EC_InvalidStream);
    DcmBufferByteStream twice(true);
    twice.setBuffer(data, 4);
    twice.setBuffer(data, 4);
    EXPECT_EQ(twice.status(), EC_InvalidStream);
}

// Until the end is announced more bytes may follow, so a shortage asks the client for more and the
// remaining count is the largest 32-bit value. Afterwards the same request for 8 of 6 bytes is
// final.
TEST(BufferStream, CheckAvailableDependsOnEndOfStream) {
    DcmBufferByteStream stream(true);
    const uint8_t data[6] = {};
    stream.setBuffer(data, 6);
    EXPECT_EQ(stream.checkAvailable(8), EC_StreamNotifyClient);
    EXPECT_EQ(stream.maxRemaining(), 0xffffffffu);
    stream.setEndOfStream();
    EXPECT_EQ(stream.checkAvailable(8), EC_EndOfStream);
    EXPECT_EQ(stream.maxRemaining(), 6u);
    EXPECT_TRUE(stream.checkAvailable(6).good());
    EXPECT_TRUE(stream.status().good()) << "checkAvailable never changes the status";
    uint8_t bytes[6];
    stream.readBytes(bytes, 6);
    EXPECT_TRUE(stream.endOfStream());
}

TEST(BufferStream, EndOfStreamAfterReleaseWithNothingLeft) {
    DcmBufferByteStream stream(true);
    const uint8_t data[2] = {};
    stream.setBuffer(data, 2);
    uint8_t bytes[2];
    stream.readBytes(bytes, 2);
    stream.releaseBuffer();
    // The end may be announced when no buffer is set any more. With nothing kept from earlier
    // ones, the stream is at its end at once.
    stream.setEndOfStream();
    EXPECT_TRUE(stream.endOfStream());
}

TEST(BufferStream, WriteSideFillsAndHandsOutTheClientBuffer) {
    uint8_t buffer[16];
    DcmBufferByteStream stream(buffer, 16, false);
    const uint8_t bytes[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(stream.checkAvailable(20), EC_IllegalCall);
    stream.writeBytes(bytes, 16);
    EXPECT_TRUE(stream.status().good());
    // The buffer is full after 16 bytes. The 17th is not stored, and the status tells the client
    // to fetch the buffer before writing again.
    stream.writeBytes(bytes + 16, 1);
    EXPECT_EQ(stream.status(), EC_StreamNotifyClient);
    EXPECT_EQ(stream.lastCount(), 0u);
    void* data = nullptr;
    uint32_t length = 0;
    // Taking the buffer also empties it for the stream, so the next byte lands at index 0 of the
    // same memory. The client has to use or copy the data before it writes on.
    stream.takeBuffer(data, length);
    EXPECT_EQ(data, buffer);
    EXPECT_EQ(length, 16u);
    stream.writeBytes(bytes + 16, 1);
    EXPECT_TRUE(stream.status().good());
    EXPECT_EQ(buffer[0], 17);
}

TEST(Streams, WrongModeOperations) {
    DcmBufferByteStream buffer(true);
    buffer.seek(0);
    EXPECT_EQ(buffer.status(), EC_WrongStreamMode);
    const std::string path = tempPath("mode.bin");
    DcmFileByteStream file(path.c_str(), false, false);
    ASSERT_TRUE(file.status().good());
    file.setPutbackMark();
    EXPECT_EQ(file.status(), EC_WrongStreamMode);
    file.close();
    std::remove(path.c_str());
}

TEST(FileStream, ReadsPutsBackAndReopens) {
    const std::string path = tempPath("data.bin");
    {
        // The inner scope destroys the writer, so the file is complete before the reader opens it.
        DcmFileByteStream out(path.c_str(), false, false);
        const char text[] = "abcdefgh";
        out.writeBytes(text, 8);
        ASSERT_TRUE(out.status().good());
    }
    DcmFileByteStream in(path.c_str(), true, true);
    ASSERT_TRUE(in.status().good());
    EXPECT_EQ(in.fileSize(), 8u);
    char bytes[8];
    in.readBytes(bytes, 2);
    in.setPutbackMark();
    in.readBytes(bytes, 3);
    ASSERT_TRUE(in.putback());
    EXPECT_EQ(in.tell(), 2u);
    // At position 2 of 8 there are 6 bytes left. A request for 7 ends in EC_EndOfStream without
    // any announcement, as a file has a known size.
    EXPECT_EQ(in.checkAvailable(7), EC_EndOfStream);
    EXPECT_EQ(in.maxRemaining(), 6u);
    // The reopener yields a second stream with its own position, so seeking to 6 does not depend
    // on `in`, which stands at 2.
    std::unique_ptr<DcmStreamReopener> reopener = in.newReopener();
    std::unique_ptr<DcmByteStream> again = reopener->open();
    ASSERT_NE(again, nullptr);
    again->seek(6);
    again->readBytes(bytes, 2);
    EXPECT_EQ(std::string(bytes, 2), "gh");
    again->readBytes(bytes, 1);
    EXPECT_EQ(again->status(), EC_InvalidStream) << "a short read";
    std::remove(path.c_str());
}

// A file larger than any read-ahead: every byte comes back at its offset,
// whether read in small pieces across the buffer's edge, again after a
// putback or seek, or in one large piece, and a read past the end is short.
TEST(FileStream, LargeFileReadsEveryByteAtItsOffset) {
    const std::string path = tempPath("large.bin");
    std::vector<uint8_t> content(40000);
    // The first term alone would repeat every 256 bytes. The second one shifts the pattern, so
    // data read from a wrong block shows: index 0 holds 0, index 256 holds 1.
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + i / 251);
    {
        DcmFileByteStream out(path.c_str(), false, false);
        out.writeBytes(content.data(), uint32_t(content.size()));
        ASSERT_TRUE(out.status().good());
    }
    DcmFileByteStream in(path.c_str(), true, true);
    ASSERT_EQ(in.fileSize(), content.size());
    auto expectAt = [&](uint32_t offset, uint32_t count) {
        std::vector<uint8_t> bytes(count);
        in.readBytes(bytes.data(), count);
        ASSERT_TRUE(in.status().good()) << "at " << offset;
        EXPECT_EQ(in.lastCount(), count);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin() + offset)) << "at " << offset;
    };
    uint32_t offset = 0;
    // Pieces of 6 do not divide 8192 evenly, so one of them, from 8190 on, spans that offset. The
    // loop stops at 19998.
    while (offset + 6 < 20000) {
        expectAt(offset, 6);
        offset += 6;
    }
    in.setPutbackMark();
    expectAt(offset, 13000);
    ASSERT_TRUE(in.putback());
    EXPECT_EQ(in.tell(), offset);
    expectAt(offset, 10);
    in.seek(8190);
    expectAt(8190, 4);
    // Eight bytes from 39990 leave two before the end at 40000. The read of four below therefore
    // delivers two and sets the error, where a buffer stream would deliver none.
    in.seek(39990);
    expectAt(39990, 8);
    EXPECT_FALSE(in.endOfStream());
    uint8_t tail[4];
    in.readBytes(tail, 4);
    EXPECT_EQ(in.lastCount(), 2u);
    EXPECT_EQ(in.status(), EC_InvalidStream);
    std::remove(path.c_str());
}

// The size comes from the read at open when the file is shorter than the
// read-ahead and from the file system otherwise: both sides of the edge,
// and an empty file, know their size and end exactly there.
TEST(FileStream, SizeAndEndAroundTheReadAheadEdge) {
    for (uint32_t size : {0u, 1u, 8191u, 8192u, 8193u}) {
        const std::string path = tempPath("edge.bin");
        std::vector<uint8_t> content(size);
        for (uint32_t i = 0; i < size; ++i) content[i] = uint8_t(i * 13 + 1);
        {
            DcmFileByteStream out(path.c_str(), false, false);
            out.writeBytes(content.data(), size);
        }
        DcmFileByteStream in(path.c_str(), true, true);
        ASSERT_TRUE(in.status().good()) << size;
        EXPECT_EQ(in.fileSize(), size);
        EXPECT_EQ(in.available(), size);
        // The extra byte gives the vector storage even for size 0 and room for the read past the
        // end.
        std::vector<uint8_t> bytes(size + 1);
        in.readBytes(bytes.data(), size);
        EXPECT_EQ(in.lastCount(), size);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), bytes.begin())) << size;
        EXPECT_TRUE(in.endOfStream()) << size;
        in.readBytes(bytes.data(), 1);
        EXPECT_EQ(in.lastCount(), 0u) << size;
        EXPECT_EQ(in.status(), EC_InvalidStream) << size;
        std::remove(path.c_str());
    }
}

TEST(FileStream, MissingFileIsInvalidAndCannotReopen) {
    const std::string path = tempPath("missing.bin");
    DcmFileByteStream in(path.c_str(), true, true);
    EXPECT_EQ(in.status(), EC_InvalidStream);
    // A reopener is handed out even for a file that did not open; the failure shows as a null
    // stream from open().
    EXPECT_EQ(in.newReopener()->open(), nullptr);
}

}  // namespace
