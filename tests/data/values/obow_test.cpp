/*
 * Checks a raw value class that stores one buffer and treats it as bytes or 16-bit words depending
 * on its VR. Most tests fill a value by text, array or stream, then compare the condition, the
 * padded length and the stored bytes. The VR decides which puts and views are accepted, whether
 * byte order swapping applies and how the value prints. Rejected calls are followed by checks that
 * the earlier value is still there, so the order of steps within a test matters.
 */
#include "data/values/obow.h"

#include <gtest/gtest.h>

#include <string>

#include "data/codec/buffer_stream.h"
#include "foundation/condition_codes.h"
#include "value_test_util.h"

namespace {

using valuetest::bytesOf;
using valuetest::printedInfo;

TEST(RawValue, TextGivesBytesOrWordsByVr) {
    DcmValueOBOW ob(DcmTag(0x0009, 0x1000, EVR_OB), 0);
    // Backslashes separate hexadecimal numbers, and a number too large for a byte keeps its low
    // eight bits: 143 becomes 0x43. The three bytes then get a zero pad byte, which makes the
    // length 4.
    ASSERT_TRUE(ob.putString("41\\42\\143").good());
    EXPECT_EQ(ob.length(), 4u);
    EXPECT_EQ(bytesOf(ob.rawValue(), 4), std::string("\x41\x42\x43\x00", 4));
    EXPECT_EQ(ob.valueMultiplicity(), 1u);

    DcmValueOBOW ow(DcmTag(0x0009, 0x1000, EVR_OW), 0);
    ASSERT_TRUE(ow.putString("41\\42\\ffff").good());
    EXPECT_EQ(ow.length(), 6u);
    uint16_t word = 0;
    // The position counts words, not bytes, so 2 is the third word, at byte offset 4.
    EXPECT_TRUE(ow.getUint16At(word, 2).good());
    EXPECT_EQ(word, 0xffff);

    // Text that fails to parse leaves the old value in place, so the length stays 4, while empty
    // text is valid and clears it.
    EXPECT_EQ(ob.putString("41\\zz"), EC_CorruptedData);
    EXPECT_EQ(ob.length(), 4u);
    EXPECT_TRUE(ob.putString("").good());
    EXPECT_EQ(ob.length(), 0u);
}

TEST(RawValue, ViewsAndPutsMustMatchTheVr) {
    DcmValueOBOW ob(DcmTag(0x0009, 0x1000, EVR_OB), 0);
    DcmValueOBOW ow(DcmTag(0x0009, 0x1000, EVR_OW), 0);
    const uint8_t bytes[] = {1, 2, 3};
    const uint16_t words[] = {0x0102, 0x0304};
    ASSERT_TRUE(ob.putUint8Values(bytes, 3).good());
    ASSERT_TRUE(ow.putUint16Values(words, 2).good());

    uint16_t sentinel16 = 7;
    uint16_t* wordView = &sentinel16;
    // A view that does not fit the VR is refused and leaves the caller's pointer as it was, which
    // the sentinel address shows.
    EXPECT_EQ(ob.getUint16Values(wordView), EC_IllegalCall);
    EXPECT_EQ(wordView, &sentinel16);
    uint8_t sentinel8 = 7;
    uint8_t* byteView = &sentinel8;
    EXPECT_EQ(ow.getUint8Values(byteView), EC_IllegalCall);
    EXPECT_EQ(byteView, &sentinel8);

    // The next four puts fail for a wrong unit or a null array with a nonzero count. Both values
    // keep length 4: three bytes plus padding, and two words.
    EXPECT_EQ(ow.putUint8Values(bytes, 3), EC_CorruptedData);
    EXPECT_EQ(ob.putUint16Values(words, 2), EC_CorruptedData);
    EXPECT_EQ(ob.putUint8Values(nullptr, 3), EC_CorruptedData);
    EXPECT_EQ(ow.putUint16Values(nullptr, 3), EC_CorruptedData);
    EXPECT_EQ(ob.length(), 4u);
    EXPECT_EQ(ow.length(), 4u);

    uint8_t byte = 9;
    EXPECT_TRUE(ob.getUint8At(byte, 3).good());  // the pad byte
    EXPECT_EQ(byte, 0);
    byte = 9;
    // Padding counts as part of the value, so position 3 is readable and 4 is the first one
    // outside. Unlike the array views, a failed single read sets its output to zero.
    EXPECT_EQ(ob.getUint8At(byte, 4), EC_IllegalCall);
    EXPECT_EQ(byte, 0);
    uint16_t word = 9;
    EXPECT_TRUE(ow.getUint16At(word, 1).good());
    EXPECT_EQ(word, 0x0304);
    EXPECT_EQ(ow.getUint16At(word, 2), EC_IllegalCall);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(ob.getUint16At(word, 0), EC_IllegalCall);

    // A null array is accepted when the count is zero, and it empties the value.
    EXPECT_TRUE(ow.putUint8Values(nullptr, 0).good());
    EXPECT_EQ(ow.length(), 0u);
}

TEST(RawValue, SetVrChangesIdentityAndView) {
    DcmValueOBOW raw(DcmTag(0x0009, 0x1000, EVR_UN), 0);
    EXPECT_EQ(raw.ident(), EVR_UN);
    const uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_TRUE(raw.putUint8Values(bytes, 4).good());
    EXPECT_TRUE(raw.setVR(EVR_OW).good());
    EXPECT_EQ(raw.ident(), EVR_OW);
    EXPECT_EQ(raw.tag().evr(), EVR_OW);
    uint16_t* words = nullptr;
    EXPECT_TRUE(raw.getUint16Values(words).good());
    // The word view is the stored buffer itself, not a converted copy.
    EXPECT_EQ(static_cast<void*>(words), static_cast<void*>(raw.rawValue()));
    // Words swap in units of two; bytes never swap.
    EXPECT_EQ(bytesOf(raw.getValue(ByteOrder::BigEndian), 4), std::string("\x02\x01\x04\x03", 4));
    // Returns the words to little endian before the VR becomes OB. Bytes are not swapped, so the
    // order 02 01 04 03 left by the previous call would otherwise stay.
    raw.getValue(ByteOrder::LittleEndian);
    EXPECT_TRUE(raw.setVR(EVR_OB).good());
    EXPECT_EQ(bytesOf(raw.getValue(ByteOrder::BigEndian), 4), std::string("\x01\x02\x03\x04", 4));
}

TEST(RawValue, OnlyPixelDataRefusesEncapsulatedSyntaxes) {
    DcmValueOBOW pixels(DcmTag(0x7fe0, 0x0010, EVR_OW), 0);
    DcmValueOBOW other(DcmTag(0x0009, 0x1000, EVR_OB), 0);
    EXPECT_FALSE(pixels.canEncodeIn(TransferSyntaxId::JPEGBaseline, TransferSyntaxId::LittleEndianExplicit));
    EXPECT_TRUE(pixels.canEncodeIn(TransferSyntaxId::BigEndianExplicit, TransferSyntaxId::LittleEndianExplicit));
    EXPECT_TRUE(pixels.canEncodeIn(TransferSyntaxId::Unknown, TransferSyntaxId::Unknown));
    EXPECT_TRUE(other.canEncodeIn(TransferSyntaxId::JPEGBaseline, TransferSyntaxId::LittleEndianExplicit));
}

TEST(RawValue, OddValueReadIsAlignedAndWrittenEven) {
    DcmValueOBOW ob(DcmTag(0x0009, 0x1000, EVR_OB), 3);
    uint32_t consumed = 0;
    // The declared length of 3 limits the read: X stays in the stream, and the fourth stored byte
    // is padding rather than input.
    ASSERT_TRUE(valuetest::readValue(ob, "abcX", TransferSyntaxId::LittleEndianImplicit, &consumed).good());
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(ob.length(), 4u);
    EXPECT_EQ(bytesOf(ob.rawValue(), 4), std::string("abc\0", 4));
    EXPECT_TRUE(ob.verify(true).good());

    // The header takes 12 bytes (tag, VR, two reserved bytes, 32-bit length) and states the padded
    // length 4, not the 3 bytes that were read.
    EXPECT_EQ(valuetest::encoded(ob, TransferSyntaxId::LittleEndianExplicit),
              std::string("\x09\x00\x00\x10OB\0\0\x04\0\0\0abc\0", 16));
    ob.endTransfer();
    uint8_t out[32];
    DcmBufferByteStream output(out, sizeof out);
    EXPECT_EQ(ob.write(output, TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength), EC_IllegalCall);
}

TEST(RawValue, PrintCutsBytesAndWords) {
    DcmValueOBOW ob(DcmTag(0x0009, 0x1000, EVR_OB), 0);
    EXPECT_EQ(printedInfo(ob, false), "(no value available)");
    uint8_t bytes[24];
    // The largest value is 23 * 11 = 253, which still fits a byte and prints as fd.
    for (uint8_t i = 0; i < 24; ++i) bytes[i] = uint8_t(i * 11);
    EXPECT_TRUE(ob.putUint8Values(bytes, 24).good());
    const std::string shown = "00\\0b\\16\\21\\2c\\37\\42\\4d\\58\\63\\6e\\79\\84\\8f\\9a\\a5\\b0\\bb\\c6\\d1\\dc\\e7\\f2";
    // The short form shows 23 of the 24 bytes and then dots, while the long form adds the last
    // one. With 22 bytes nothing is cut, so the expected text just loses its final three
    // characters.
    EXPECT_EQ(printedInfo(ob, false), shown + "...");
    EXPECT_EQ(printedInfo(ob, true), shown + "\\fd");
    EXPECT_TRUE(ob.putUint8Values(bytes, 22).good());
    EXPECT_EQ(printedInfo(ob, false), shown.substr(0, shown.size() - 3));

    DcmValueOBOW ow(DcmTag(0x0009, 0x1000, EVR_OW), 0);
    EXPECT_TRUE(ow.putString("1\\ab\\fffe").good());
    EXPECT_EQ(printedInfo(ow, false), "0001\\00ab\\fffe");
    std::string fifteen = "0";
    // The numbers are written in decimal but parsed as hexadecimal, so "10" is stored as 0x0010
    // and prints as 0010.
    for (int i = 1; i < 15; ++i) fifteen += "\\" + std::to_string(i);
    EXPECT_TRUE(ow.putString(fifteen.c_str()).good());
    EXPECT_EQ(printedInfo(ow, false),
              "0000\\0001\\0002\\0003\\0004\\0005\\0006\\0007\\0008\\0009\\0010\\0011\\0012\\0013...");
    DcmValueOBOW deferred(DcmTag(0x0009, 0x1000, EVR_OB), 100);
    // A declared length with no value read yet prints differently from an empty value of length
    // zero.
    EXPECT_EQ(printedInfo(deferred, false), "(not loaded)");
}

}  // namespace
