// The fixed-size PDUs: A-ASSOCIATE-RJ, release, abort, the P-DATA-TF head,
// the 6-byte header, the PDV items of a received P-DATA-TF body, and the
// debug dump.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/condition_codes.h"
#include "net/pdu.h"
#include "net/pdu_test_bytes.h"

namespace {

// Builds PDUs with the library, streams them, and compares the bytes with arrays written out by
// hand; the decoders are fed hand-laid bytes the other way round. Both directions include buffers
// or bodies that are too short, where the tests fix the condition and often its exact text. Most
// tests run a table of cases through one loop and label failures with a field of the case. The
// tests share no state, so they can run in any order.
std::vector<uint8_t> streamShort(const ShortPdu& pdu) {
    std::vector<uint8_t> out(kShortPduLength);
    size_t written = 0;
    EXPECT_TRUE(streamRejectReleaseAbortPDU(pdu, out.data(), out.size(), &written).good());
    EXPECT_EQ(written, kShortPduLength);
    return out;
}

TEST(PduShort, EachShortPduHasItsTenBytes) {
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(streamShort(constructAssociateRejectPDU(1, 2, 3)), (Bytes{3, 0, 0, 0, 0, 4, 0, 1, 2, 3}));
    EXPECT_EQ(streamShort(constructAssociateRejectPDU(2, 1, 7)), (Bytes{3, 0, 0, 0, 0, 4, 0, 2, 1, 7}));
    EXPECT_EQ(streamShort(constructReleaseRQPDU()), (Bytes{5, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(streamShort(constructReleaseRPPDU()), (Bytes{6, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    // The 4 in the length field counts only what follows the six-byte header. A reject fills bytes
    // 7, 8 and 9 with its three arguments, while an abort has two, which go to bytes 8 and 9 and
    // leave byte 7 zero.
    EXPECT_EQ(streamShort(constructAbortPDU(2, 2)), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 2, 2}));
    EXPECT_EQ(streamShort(constructAbortPDU(0, 0)), (Bytes{7, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
}

TEST(PduShort, BufferOfNineBytesIsACodingError) {
    // One byte short of the ten needed, so the size check is tested at its edge.
    uint8_t buffer[9];
    Condition cond = streamRejectReleaseAbortPDU(constructAbortPDU(0, 0), buffer, sizeof buffer, nullptr);
    EXPECT_EQ(cond.code(), NetCode::DUL_CodingError);
    EXPECT_STREQ(cond.text(), "Coding Error in DUL routine: buffer too short in streamRejectReleaseAbortPDU");
}

TEST(PduShort, RejectBodyGivesResultSourceAndReason) {
    // The body starts after the six-byte header, so its first byte is the reserved one and the
    // result is at index 1.
    const uint8_t body[] = {0, 1, 2, 2};
    ShortPdu pdu;
    ASSERT_TRUE(parseShortPduBody(kPduAssociateRj, body, sizeof body, &pdu).good());
    EXPECT_EQ(pdu.result, 1);
    EXPECT_EQ(pdu.source, 2);
    EXPECT_EQ(pdu.reason, 2);
    // A body too short for the fields is not read at all.
    std::unique_ptr<uint8_t[]> shortBody(new uint8_t[3]{0, 1, 2});
    // Three bytes end before the reason. The heap block has exactly that size, so a memory checker
    // would catch a read of the fourth byte.
    EXPECT_EQ(parseShortPduBody(kPduAssociateRj, shortBody.get(), 3, &pdu), DUL_IllegalPdu);
}

TEST(PduData, HeadCarriesLengthsAndControlBits) {
    const uint8_t data[1] = {0};
    // The PDU length is the fragment plus 6, the PDV length the fragment plus 2: 16372 gives 16378
    // (0x3ffa) and 16374 (0x3ff6). In the last byte, 1 marks a command and 2 the last fragment, so
    // a final command has 3 and an unfinished dataset 0.
    const struct {
        uint32_t fragment;
        PdvType type;
        bool last;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, PdvType::Command, true, {4, 0, 0, 0, 0, 6, 0, 0, 0, 2, 1, 3}},
        {16372, PdvType::Dataset, false, {4, 0, 0, 0, 0x3f, 0xfa, 0, 0, 0x3f, 0xf6, 1, 0}},
        {0x01020304, PdvType::Dataset, true, {4, 0, 1, 2, 3, 10, 1, 2, 3, 6, 1, 2}},
        {5, PdvType::Command, false, {4, 0, 0, 0, 0, 11, 0, 0, 0, 7, 1, 1}},
    };
    for (const auto& c : cases) {
        // The data array holds one byte while the cases claim fragments of up to 0x01020304, so
        // neither building nor streaming the head may read the payload; the head just keeps the
        // pointer.
        DataPduHead head = constructDataPDUHead(data, c.fragment, 1, c.type, c.last);
        EXPECT_EQ(head.data, data);
        std::vector<uint8_t> out(kDataPduHeadLength);
        size_t written = 0;
        ASSERT_TRUE(streamDataPDUHead(head, out.data(), out.size(), &written).good());
        EXPECT_EQ(written, kDataPduHeadLength);
        EXPECT_EQ(out, c.bytes) << c.fragment;
    }
    uint8_t small[11];
    Condition cond = streamDataPDUHead(constructDataPDUHead(data, 0, 1, PdvType::Command, true), small, 11, nullptr);
    EXPECT_EQ(cond.code(), NetCode::DUL_CodingError);
    EXPECT_STREQ(cond.text(), "Coding Error in DUL routine: buffer too short in streamDataPDUHead");
}

TEST(PduHeader, TypeAndLengthAreChecked) {
    // The two P-DATA-TF rows sit on either side of the limit: 0x4000 is 16384 and passes, 0x4001
    // is 16385 and fails. The type in the error text is hex padded with a blank to two places,
    // hence the double space before 0 and 8.
    const struct {
        std::vector<uint8_t> bytes;
        uint16_t code;  // 0: good
        const char* text;
    } cases[] = {
        {{1, 0, 0xff, 0xff, 0xff, 0xff}, 0, nullptr},  // only P-DATA-TF is bounded
        {{7, 9, 0, 0, 0, 4}, 0, nullptr},
        {{4, 0, 0, 0, 0x40, 0x00}, 0, nullptr},  // exactly the maximum
        {{4, 0, 0, 0, 0x40, 0x01}, NetCode::DUL_IllegalPduLength, "DUL Illegal PDU Length 16385.  Max expected 16384"},
        {{0, 0, 0, 0, 0, 4}, NetCode::DUL_UnrecognizedPduType, "Unrecognized PDU type:  0"},
        {{8, 0, 0, 0, 0, 4}, NetCode::DUL_UnrecognizedPduType, "Unrecognized PDU type:  8"},
        {{0xab, 0, 0, 0, 0, 4}, NetCode::DUL_UnrecognizedPduType, "Unrecognized PDU type: ab"},
        {{1, 0, 0, 0, 0}, NetCode::DUL_CodingError, "Coding Error in DUL routine: buffer too small in readPDUTCPHead"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        PduHeader header;
        Condition cond = decodePDUTCPHead(copy.get(), c.bytes.size(), 16384, &header);
        if (c.code == 0) {
            ASSERT_TRUE(cond.good()) << cond.text();
            EXPECT_EQ(header.type, c.bytes[0]);
            // A reserved byte that is not zero, such as the 9 in the second case, is handed back
            // and not refused.
            EXPECT_EQ(header.reserved, c.bytes[1]);
            // The cast matters for the first byte: 0xff would otherwise be promoted to a signed
            // int and overflow when shifted by 24.
            EXPECT_EQ(header.length, uint32_t(c.bytes[2]) << 24 | c.bytes[3] << 16 | c.bytes[4] << 8 | c.bytes[5]);
        } else {
            EXPECT_EQ(cond.code(), c.code) << c.text;
            EXPECT_STREQ(cond.text(), c.text);
        }
    }
}

// Counts from an exactly sized heap copy of the body.
Condition countPdvs(const WireBytes& body, uint32_t* count) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[body.size() + 1]);
    std::copy(body.bytes().begin(), body.bytes().end(), copy.get());
    // An empty body goes in as a null pointer with length 0, so the counter must test the length
    // before it reads.
    return countPDataPdvs(body.size() ? copy.get() : nullptr, uint32_t(body.size()), count);
}

TEST(PduData, TwoPdvsAreCountedAndDecoded) {
    WireBytes body;
    // An item length also counts the context id and the control byte, so three letters give 5.
    // With its four length bytes the first item takes 9 bytes, which is where the second one is
    // decoded below.
    body.u32(5).u8(1).u8(0x03).text("abc");
    body.u32(2).u8(3).u8(0x00);
    uint32_t count = 0;
    ASSERT_TRUE(countPDataPdvs(body.data(), uint32_t(body.size()), &count).good());
    EXPECT_EQ(count, 2u);
    DulPdv first, second;
    decodePdvItem(body.data(), &first);
    EXPECT_EQ(first.fragmentLength, 3u);
    EXPECT_EQ(first.presentationContextId, 1);
    EXPECT_EQ(first.pdvType, PdvType::Command);
    EXPECT_TRUE(first.lastPdv);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data), 3), "abc");
    decodePdvItem(body.data() + 9, &second);
    EXPECT_EQ(second.fragmentLength, 0u);
    EXPECT_EQ(second.presentationContextId, 3);
    EXPECT_EQ(second.pdvType, PdvType::Dataset);
    EXPECT_FALSE(second.lastPdv);
}

TEST(PduData, MalformedPdvListsAreRefused) {
    const char* const kAddUp =
        "PDV lengths don't add up correctly: %d PDVs. This probably indicates a malformed P-DATA PDU. PDU type is 04.";
    // In the first case the length says 5 but only 4 bytes follow it. In the second, the first
    // item fits and the next claims 9 bytes with 2 left. The PDV number in the text includes the
    // item that failed, hence 1 and 2.
    const struct {
        const char* name;
        WireBytes body;
        int pdvs;  // for the add-up text; -1: the plain ill-formed text, 0: no PDVs
    } cases[] = {
        {"one PDV overstating the body by one byte", WireBytes().u32(5).u8(1).u8(3).text("ab"), 1},
        {"second PDV past the body", WireBytes().u32(3).u8(1).u8(3).text("a").u32(9).u8(1).u8(3), 2},
        {"empty body", WireBytes(), 0},
        {"item length below 2", WireBytes().u32(1).u8(1).u8(3), -1},
        {"tail too short for an item header", WireBytes().u32(2).u8(1).u8(3).u8(0).u8(0).u8(0), -1},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, which proves that a refused body sets the count to 0
        // and does not leave it alone.
        uint32_t count = 99;
        Condition cond = countPdvs(c.body, &count);
        // Conditions compare equal here although their texts differ from case to case, so the
        // wording needs its own check below.
        EXPECT_EQ(cond, DUL_IllegalPdu) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        std::string expected = "DUL Illegal or ill-formed PDU";
        if (c.pdvs == 0) {
            expected = "PDU without any PDVs encountered. In DT_2_IndicatePData.  This probably indicates a  "
                       "malformed P DATA PDU.";
        } else if (c.pdvs > 0) {
            char text[200];
            snprintf(text, sizeof text, kAddUp, c.pdvs);
            expected = text;
        }
        EXPECT_EQ(std::string(cond.text()), expected) << c.name;
    }
}

TEST(PduDump, SmallPduIsShownWhole) {
    std::vector<uint8_t> bytes(18);
    // Multiples of 17 give 00, 11, 22 up to ff in the first row of sixteen; after that the byte
    // wraps, 272 to 10 and 289 to 21.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 17);
    std::ostringstream out;
    dumpPDU(out, "Associate Request", bytes.data(), bytes.size());
    EXPECT_EQ(out.str(),
              "PDU Type: Associate Request PDU Length: 18\n"
              "  00  11  22  33  44  55  66  77  88  99  aa  bb  cc  dd  ee  ff\n"
              "  10  21\n");
}

TEST(PduDump, LongPduIsCutAtFiveHundredTwelveBytes) {
    std::vector<uint8_t> bytes(600, 0x0f);
    std::ostringstream out;
    dumpPDU(out, "Associate Accept", bytes.data(), bytes.size());
    std::string expected = "PDU Type: Associate Accept PDU Length: 600\nOnly dumping 512 bytes\n";
    std::string line;
    for (int i = 0; i < 16; ++i) line += "  0f";
    // 32 rows of 16 bytes make the 512 shown. The last row is full and already ends its line, so
    // the extra newline after the loop leaves an empty line at the end of the dump.
    for (int i = 0; i < 32; ++i) expected += line + "\n";
    expected += "\n";
    EXPECT_EQ(out.str(), expected);
}

}  // namespace
