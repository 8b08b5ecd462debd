/*
 * Covers number parsing and then the element classes that store binary numbers, tags and offsets.
 * Text put into an element is parsed into the binary buffer, and typed gets, array gets, printing
 * and encoding all work from that buffer. Its byte order is state of the element: asking for
 * another order swaps the bytes in place, so a pointer to the buffer can see its contents change.
 * The tests check both the condition and the output after a failure, because a failed get
 * overwrites its output whereas a refused put keeps the old value.
 */
#include "data/values/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include "data/codec/buffer_stream.h"
#include "data/values/string_vrs.h"
#include "foundation/condition_codes.h"
#include "value_test_util.h"

namespace {

TEST(ValueScan, IntegersFollowTheScanFormats) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // Scanning skips leading blanks and tabs and stops at the first character that does not fit,
    // so "12x" gives 12 and "+5\\6" gives 5. A backslash right at the start means there is no
    // value.
    const Case unsigned32[] = {
        {"42", true, 42},         {" \t7 ", true, 7},          {"12x", true, 12},
        {"x", false, 0},          {"", false, 0},              {"\\3", false, 0},
        {"-1", true, 0xffffffff}, {"4294967295", true, 0xffffffff}, {"99999999999", true, 0xffffffff},
        {"+5\\6", true, 5},
    };
    for (const Case& c : unsigned32) {
        uint32_t value = 0;
        EXPECT_EQ(valuescan::scanValue(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    uint16_t u16 = 9;
    EXPECT_TRUE(valuescan::scanValue("65537", u16));
    EXPECT_EQ(u16, 1);
    // The target still holds 1 from the scan of 65537, so the check after this failure shows that
    // a failed scan does not write.
    EXPECT_FALSE(valuescan::scanValue("--1", u16));
    EXPECT_EQ(u16, 1);
    int16_t s16 = 0;
    EXPECT_TRUE(valuescan::scanValue("-32768", s16));
    EXPECT_EQ(s16, -32768);
    int32_t s32 = 0;
    // Text below the signed range ends at INT32_MIN instead of wrapping round.
    EXPECT_TRUE(valuescan::scanValue("-99999999999", s32));
    EXPECT_EQ(s32, INT32_MIN);
    EXPECT_TRUE(valuescan::scanValue(" 42 ", s32));
    EXPECT_EQ(s32, 42);
    EXPECT_TRUE(valuescan::scanValue("4x", s32));
    EXPECT_EQ(s32, 4);
    uint16_t hex = 0;
    EXPECT_TRUE(valuescan::scanHex("fF", hex));
    EXPECT_EQ(hex, 0xff);
    EXPECT_TRUE(valuescan::scanHex("0x41", hex));
    EXPECT_EQ(hex, 0x41);
    EXPECT_FALSE(valuescan::scanHex("g", hex));
}

TEST(ValueScan, FloatsAndTagKeys) {
    double d = 1;
    EXPECT_TRUE(valuescan::scanValue(" -2.5e3\\", d));
    EXPECT_EQ(d, -2500.0);
    EXPECT_FALSE(valuescan::scanValue("e3", d));
    float f = 0;
    EXPECT_TRUE(valuescan::scanValue("0.1", f));
    EXPECT_EQ(f, 0.1f);

    uint16_t group = 1, element = 2;
    EXPECT_TRUE(valuescan::scanTagKey("(0010,0020)", group, element));
    EXPECT_EQ(group, 0x0010);
    EXPECT_EQ(element, 0x0020);
    // The scan ends at the backslash, so the missing closing parenthesis does not matter and the
    // second tag is not looked at. Halves shorter than four digits are read as hexadecimal: 10
    // becomes 0x0010.
    EXPECT_TRUE(valuescan::scanTagKey("(7fe0, 10\\(1,2)", group, element));
    EXPECT_EQ(group, 0x7fe0);
    EXPECT_EQ(element, 0x0010);
    for (const char* bad : {" (0010,0010)", "(0010)", "(0010 ,0010)", "0010,0010", "(,1)", "(1,)"}) {
        EXPECT_FALSE(valuescan::scanTagKey(bad, group, element)) << bad;
    }
    // Some of the refused texts begin with a readable group, yet the group is still the one from
    // the last good scan.
    EXPECT_EQ(group, 0x7fe0);
}

using valuetest::bytesOf;
using valuetest::printedInfo;

TEST(NumberValue, ArrayPutAndPositionalGet) {
    DcmValueUS us(DcmTag(0x0028, 0x0010, EVR_US), 0);
    const uint16_t values[] = {1, 2, 3};
    ASSERT_TRUE(us.putUint16Values(values, 3).good());
    // Three values of two bytes each give the 6 bytes; the multiplicity is counted in values, not
    // bytes.
    EXPECT_EQ(us.length(), 6u);
    EXPECT_EQ(us.valueMultiplicity(), 3u);
    uint16_t value = 9;
    EXPECT_TRUE(us.getUint16At(value, 2).good());
    EXPECT_EQ(value, 3);
    // Position 3 is one past the last value. The output is set to 0 on failure, unlike the scan
    // functions, which leave it alone, so a caller cannot keep a default in the variable.
    EXPECT_EQ(us.getUint16At(value, 3), EC_IllegalCall);
    EXPECT_EQ(value, 0);
    // A failed get does not poison the next one.
    EXPECT_TRUE(us.getUint16At(value, 0).good());
    EXPECT_EQ(value, 1);
    uint16_t* array = nullptr;
    EXPECT_TRUE(us.getUint16Values(array).good());
    ASSERT_NE(array, nullptr);
    // The array get returns the element's own buffer and not a copy. The caller must not free it,
    // and writing through it changes the element.
    EXPECT_EQ(static_cast<void*>(array), static_cast<void*>(us.rawValue()));
}

// Empty, good and out-of-range gets of one number class through its slot.
template <class Element, class T>
void checkGets(Condition (DcmElement::*get)(T&, uint32_t), DcmEVR vr, const Condition& outOfRange) {
    // The get is called through the base class, so it reaches the class under test by virtual
    // dispatch, just as it would for a caller that only knows DcmElement.
    Element element(DcmTag(0x0009, 0x1000, vr), 0);
    DcmElement& e = element;
    // The variable starts at 1 so that the 0 found after the failed get must have been written by
    // that get.
    T value = 1;
    EXPECT_EQ((e.*get)(value, 0), EC_IllegalCall) << vrTable[vr].name << " empty";
    EXPECT_EQ(value, T(0)) << vrTable[vr].name;
    ASSERT_TRUE(e.putString("5").good());
    EXPECT_TRUE((e.*get)(value, 0).good());
    EXPECT_EQ(value, T(5));
    EXPECT_EQ((e.*get)(value, 1), outOfRange) << vrTable[vr].name << " out of range";
    EXPECT_EQ(value, T(0)) << vrTable[vr].name;
}

TEST(NumberValue, FailedGetsAnswerPerClass) {
    // An empty element answers EC_IllegalCall in all six classes, but a position past the end of a
    // filled FD gives EC_CorruptedData. Code that handles this case should test for failure and
    // not for one code.
    checkGets<DcmValueUS>(&DcmElement::getUint16At, EVR_US, EC_IllegalCall);
    checkGets<DcmValueSS>(&DcmElement::getSint16At, EVR_SS, EC_IllegalCall);
    checkGets<DcmValueUL>(&DcmElement::getUint32At, EVR_UL, EC_IllegalCall);
    checkGets<DcmValueSL>(&DcmElement::getSint32At, EVR_SL, EC_IllegalCall);
    checkGets<DcmValueFL>(&DcmElement::getFloat32At, EVR_FL, EC_IllegalCall);
    checkGets<DcmValueFD>(&DcmElement::getFloat64At, EVR_FD, EC_CorruptedData);
}

TEST(NumberValue, OnlyTheOwnTypeIsAccessible) {
    DcmValueUS us(DcmTag(0x0028, 0x0010, EVR_US), 0);
    EXPECT_TRUE(us.putString("7").good());
    uint32_t wide = 1;
    // The value 7 would fit into 32 bits, but no widening takes place: a US element answers only
    // the 16-bit calls, and even reading it as a string is refused. The UL element below refuses
    // the 16-bit calls in the same way.
    EXPECT_EQ(us.getUint32At(wide, 0), EC_IllegalCall);
    EXPECT_EQ(us.putUint32At(1, 0), EC_IllegalCall);
    std::string text;
    EXPECT_EQ(us.getStringAt(text, 0, false), EC_IllegalCall);
    DcmValueUL ul(DcmTag(0x0000, 0x0000, EVR_UL), 0);
    uint16_t narrow = 1;
    EXPECT_EQ(ul.getUint16At(narrow, 0), EC_IllegalCall);
    uint16_t* words = nullptr;
    EXPECT_EQ(ul.getUint16Values(words), EC_IllegalCall);
    EXPECT_EQ(ul.putUint16Values(&narrow, 1), EC_IllegalCall);
}

TEST(NumberValue, PositionalPutOverwritesOrAppends) {
    DcmValueSL sl(DcmTag(0x0009, 0x1000, EVR_SL), 0);
    // Position 0 of an empty element and position 1 of an element with one value both append; the
    // third put overwrites, leaving -3 and -2. Position 3 would leave a gap after two values and
    // is refused with the element unchanged.
    EXPECT_TRUE(sl.putSint32At(-1, 0).good());
    EXPECT_TRUE(sl.putSint32At(-2, 1).good());
    EXPECT_TRUE(sl.putSint32At(-3, 0).good());
    EXPECT_EQ(sl.putSint32At(-4, 3), EC_IllegalCall);
    EXPECT_EQ(sl.valueMultiplicity(), 2u);
    int32_t value = 0;
    EXPECT_TRUE(sl.getSint32At(value, 0).good());
    EXPECT_EQ(value, -3);
    EXPECT_TRUE(sl.getSint32At(value, 1).good());
    EXPECT_EQ(value, -2);
    // The end of a 4-byte value at this position, (0xffffffff + 1) * 4, comes to 0 in 32-bit
    // arithmetic, so the largest position has to be refused and not taken for one inside the
    // value.
    EXPECT_EQ(sl.putSint32At(5, 0xffffffffu), EC_IllegalCall);
}

TEST(NumberValue, AppendingGrowsPastTheElementsOwnStorage) {
    // One value at a time from inside the element to the heap; every copy
    // keeps the values it had and swapping stays in place.
    DcmValueUL ul(DcmTag(0x0008, 0x1160, EVR_UL), 0);
    std::vector<std::unique_ptr<DcmValueUL>> copies;
    // A copy is taken after each append, so copy n holds n + 1 values, and the lengths run from 4
    // up to 48 bytes. This covers copies made both before and after the value has moved to the
    // heap.
    for (uint32_t n = 0; n < 12; ++n) {
        ASSERT_TRUE(ul.putUint32At(0x01020300u + n, n).good());
        copies.push_back(std::make_unique<DcmValueUL>(ul));
    }
    ASSERT_EQ(ul.length(), 48u);
    for (uint32_t n = 0; n < 12; ++n) {
        uint32_t value = 0;
        ASSERT_TRUE(ul.getUint32At(value, n).good());
        EXPECT_EQ(value, 0x01020300u + n);
        EXPECT_EQ(copies[n]->length(), (n + 1) * 4);
        EXPECT_TRUE(copies[n]->getUint32At(value, n).good());
        EXPECT_EQ(value, 0x01020300u + n);
        const uint8_t* before = copies[n]->rawValue();
        const uint8_t* swapped = copies[n]->getValue(ByteOrder::BigEndian);
        // An unchanged address shows that the swap did not allocate. The last value of copy n then
        // reads 01 02 03 n, the big-endian form of 0x01020300 + n.
        EXPECT_EQ(swapped, before);
        EXPECT_EQ(bytesOf(swapped + n * 4, 4), std::string("\x01\x02\x03", 3) + char(n));
    }
}

TEST(NumberValue, ArrayPutOfNothingOrNull) {
    DcmValueFL fl(DcmTag(0x0009, 0x1000, EVR_FL), 0);
    const float values[] = {1.5f, 2.5f};
    EXPECT_TRUE(fl.putFloat32Values(values, 2).good());
    // Null with a count is an error that keeps the old 8 bytes, whereas null with a count of 0 is
    // a valid way to empty the element.
    EXPECT_EQ(fl.putFloat32Values(nullptr, 2), EC_CorruptedData);
    EXPECT_EQ(fl.length(), 8u);
    EXPECT_TRUE(fl.putFloat32Values(nullptr, 0).good());
    EXPECT_EQ(fl.length(), 0u);
    float dummy = 0;
    // The pointer starts out non-null so that the null found afterwards must come from the call.
    // An empty element thus gives success with a null array, and callers have to check the pointer
    // as well as the condition.
    float* array = &dummy;
    EXPECT_TRUE(fl.getFloat32Values(array).good());
    EXPECT_EQ(array, nullptr);
}

TEST(NumberValue, TextIsParsedPerTypeOrRefusedWhole) {
    DcmValueUS us(DcmTag(0x0028, 0x0010, EVR_US), 0);
    ASSERT_TRUE(us.putString(" 7 \\8").good());
    uint16_t value = 0;
    EXPECT_TRUE(us.getUint16At(value, 1).good());
    EXPECT_EQ(value, 8);
    // One bad part refuses the whole text, even after good ones: "12\\x\\14" stores nothing. An
    // empty part in the middle or at the end counts as bad too, while a wholly empty string is
    // accepted and clears the element.
    for (const char* bad : {"12\\x\\14", "1\\\\3", "1\\", "x"}) {
        EXPECT_EQ(us.putString(bad), EC_CorruptedData) << bad;
        EXPECT_EQ(us.valueMultiplicity(), 2u) << bad << ": old value kept";
    }
    EXPECT_TRUE(us.putString(std::string()).good());
    EXPECT_EQ(us.length(), 0u);

    DcmValueSS ss(DcmTag(0x0009, 0x1000, EVR_SS), 0);
    EXPECT_TRUE(ss.putString("-5\\+6").good());
    int16_t s16 = 0;
    EXPECT_TRUE(ss.getSint16At(s16, 0).good());
    EXPECT_EQ(s16, -5);
    DcmValueUL ul(DcmTag(0x0009, 0x1000, EVR_UL), 0);
    // 4000000000 lies above the signed 32-bit maximum of 2147483647, so it only comes back intact
    // if it is parsed as unsigned.
    EXPECT_TRUE(ul.putString("4000000000").good());
    uint32_t u32 = 0;
    EXPECT_TRUE(ul.getUint32At(u32, 0).good());
    EXPECT_EQ(u32, 4000000000u);
    DcmValueFD fd(DcmTag(0x0009, 0x1000, EVR_FD), 0);
    EXPECT_TRUE(fd.putString("-2.25e2\\0.5").good());
    double d = 0;
    EXPECT_TRUE(fd.getFloat64At(d, 0).good());
    EXPECT_EQ(d, -225.0);
    EXPECT_EQ(fd.length(), 16u);
}

TEST(NumberValue, VerifyReportsAndCutsAStrayRemainder) {
    DcmValueUL ul(DcmTag(0x0009, 0x1000, EVR_UL), 0);
    // Six bytes hold one whole 4-byte value and two bytes more. The put accepts them and the
    // multiplicity counts only the whole value.
    const uint8_t six[] = {1, 0, 0, 0, 2, 0};
    EXPECT_TRUE(ul.putValue(six, 6).good());
    EXPECT_EQ(ul.valueMultiplicity(), 1u);
    EXPECT_EQ(ul.verify(false), EC_CorruptedData);
    EXPECT_EQ(ul.length(), 6u);
    // With true, verify cuts the length from 6 to 4 but still reports the damage it found. Only
    // the next call returns good.
    EXPECT_EQ(ul.verify(true), EC_CorruptedData);
    EXPECT_EQ(ul.length(), 4u);
    EXPECT_TRUE(ul.verify(false).good());
}

// getValue in big endian swaps the buffer in place in units of the VR's
// width; the typed get swaps it back.
TEST(NumberValue, ByteOrderIsSwappedPerValueWidth) {
    DcmValueUS us(DcmTag(0x0028, 0x0010, EVR_US), 0);
    EXPECT_TRUE(us.putString("258").good());  // 0x0102
    DcmValueUL ul(DcmTag(0x0009, 0x1000, EVR_UL), 0);
    EXPECT_TRUE(ul.putString("16909060").good());  // 0x01020304
    DcmValueFD fd(DcmTag(0x0009, 0x1000, EVR_FD), 0);
    EXPECT_TRUE(fd.putString("1").good());  // 3ff0000000000000
    DcmValueAT at(DcmTag(0x0000, 0x0901, EVR_AT), 0);
    EXPECT_TRUE(at.putString("(0010,0020)").good());
    struct Case {
        DcmElement* element;
        std::string bigEndian;
    };
    // The tag is swapped as two 16-bit halves, not as one 4-byte number: 10 00 20 00 becomes 00 10
    // 00 20. Reversing all four bytes would give 00 20 00 10 and exchange group and element. The
    // explicit string lengths are needed because the expected bytes contain zeros.
    const Case cases[] = {
        {&us, std::string("\x01\x02", 2)},
        {&ul, std::string("\x01\x02\x03\x04", 4)},
        {&fd, std::string("\x3f\xf0\0\0\0\0\0\0", 8)},
        {&at, std::string("\x00\x10\x00\x20", 4)},
    };
    for (const Case& c : cases) {
        const uint8_t* before = c.element->rawValue();
        const uint8_t* swapped = c.element->getValue(ByteOrder::BigEndian);
        EXPECT_EQ(swapped, before) << "swapped in place";
        EXPECT_EQ(bytesOf(swapped, c.bigEndian.size()), c.bigEndian) << vrTable[c.element->ident()].name;
        EXPECT_EQ(c.element->valueByteOrder(), ByteOrder::BigEndian);
    }
    uint16_t u16 = 0;
    EXPECT_TRUE(us.getUint16At(u16, 0).good());
    EXPECT_EQ(u16, 0x0102);
    uint32_t u32 = 0;
    EXPECT_TRUE(ul.getUint32At(u32, 0).good());
    EXPECT_EQ(u32, 0x01020304u);
    double d = 0;
    EXPECT_TRUE(fd.getFloat64At(d, 0).good());
    EXPECT_EQ(d, 1.0);
    DcmTagId key;
    EXPECT_TRUE(at.getTagKeyAt(key, 0).good());
    EXPECT_EQ(key, DcmTagId(0x0010, 0x0020));
}

TEST(NumberValue, BigEndianReadIsWrittenLittleEndianWithoutCopy) {
    // The length given here, 4, matches the four bytes that are read: two big-endian values,
    // 0x0102 and 0x0010.
    DcmValueUS us(DcmTag(0x0028, 0x0010, EVR_US), 4);
    ASSERT_TRUE(valuetest::readValue(us, std::string_view("\x01\x02\x00\x10", 4), TransferSyntaxId::BigEndianExplicit)
                    .good());
    uint16_t* values = nullptr;
    ASSERT_TRUE(us.getUint16Values(values).good());
    EXPECT_EQ(values[0], 0x0102);
    EXPECT_EQ(values[1], 0x0010);
    const uint8_t* buffer = us.rawValue();
    // The 12 bytes are the tag (4), the VR (2), the length (2) and the two values, now low byte
    // first. The buffer address stays the same, so writing did not replace the value with a
    // converted copy.
    EXPECT_EQ(valuetest::encoded(us, TransferSyntaxId::LittleEndianExplicit),
              std::string("\x28\x00\x10\x00US\x04\x00\x02\x01\x10\x00", 12));
    EXPECT_EQ(us.rawValue(), buffer);
}

TEST(TagValue, TagsFromTextAndByPosition) {
    DcmValueAT at(DcmTag(0x0000, 0x0901, EVR_AT), 0);
    DcmTagId key(1, 2);
    EXPECT_EQ(at.getTagKeyAt(key, 0), EC_IllegalCall);
    // A failed tag get sets the key to (ffff,ffff), so the earlier (0001,0002) does not survive.
    // The code differs by cause: EC_IllegalCall for an empty element, EC_CorruptedData for a
    // position past the end of a filled one.
    EXPECT_EQ(key, DcmTagId(0xffff, 0xffff));
    ASSERT_TRUE(at.putString("(0010,0010)").good());
    // Group and element are stored one after the other, each with its low byte first.
    EXPECT_EQ(bytesOf(at.rawValue(), 4), std::string("\x10\x00\x10\x00", 4));
    EXPECT_TRUE(at.getTagKeyAt(key, 0).good());
    EXPECT_EQ(key, DcmTagId(0x0010, 0x0010));
    EXPECT_EQ(at.getTagKeyAt(key, 1), EC_CorruptedData);
    EXPECT_EQ(key, DcmTagId(0xffff, 0xffff));

    ASSERT_TRUE(at.putString("(0010,0010)\\(0008,0020)").good());
    EXPECT_EQ(at.valueMultiplicity(), 2u);
    EXPECT_TRUE(at.getTagKeyAt(key, 1).good());
    EXPECT_EQ(key, DcmTagId(0x0008, 0x0020));
    for (const char* bad : {"(0010)", "0010,0010", "(0010,0010)\\x"}) {
        EXPECT_EQ(at.putString(bad), EC_CorruptedData) << bad;
        EXPECT_EQ(at.valueMultiplicity(), 2u);
    }

    const uint16_t words[] = {0x0010, 0x0020, 0x0040, 0x0100};
    // The count is in tags, not in words: 2 tags take all 4 words, or 8 bytes. The array passed in
    // must therefore hold twice as many words as the count says.
    ASSERT_TRUE(at.putUint16Values(words, 2).good());
    EXPECT_EQ(at.length(), 8u);
    EXPECT_EQ(at.putUint16Values(nullptr, 1), EC_CorruptedData);
    EXPECT_TRUE(at.putTagKeyAt(DcmTagId(0x0008, 0x0050), 2).good());
    EXPECT_TRUE(at.getTagKeyAt(key, 2).good());
    EXPECT_EQ(key, DcmTagId(0x0008, 0x0050));
    // There are three tags after the append at position 2, so position 4 would leave a gap.
    EXPECT_EQ(at.putTagKeyAt(DcmTagId(1, 1), 4), EC_IllegalCall);
    // One whole tag takes 4 bytes; the remaining half tag is what verify reports and cuts off.
    const uint8_t six[] = {1, 0, 2, 0, 3, 0};
    EXPECT_TRUE(at.putValue(six, 6).good());
    EXPECT_EQ(at.verify(true), EC_CorruptedData);
    EXPECT_EQ(at.length(), 4u);
}

TEST(OffsetValue, VerifyWantsARecordForANonZeroOffset) {
    DcmValueUP up(DcmTag(0x0004, 0x1400, EVR_up), 0);
    EXPECT_EQ(up.ident(), EVR_up);
    // An empty offset and an offset of 0 both pass without a record, since neither refers to
    // anything. Only 1234 needs one.
    EXPECT_TRUE(up.verify(false).good());
    EXPECT_TRUE(up.putUint32At(0, 0).good());
    EXPECT_TRUE(up.verify(false).good());
    EXPECT_TRUE(up.putUint32At(1234, 0).good());
    EXPECT_EQ(up.verify(false), EC_CorruptedData);
    DcmValueAT record(DcmTag(0x0000, 0x0901, EVR_AT), 0);
    // Setting the record is enough to make verify pass; the offset stays 1234 and is not compared
    // with the record, which here is just another element.
    EXPECT_TRUE(up.setReferencedRecord(&record).good());
    EXPECT_TRUE(up.verify(false).good());
    DcmValueUP copy(up);
    // The copy refers to the same record object as the original. The record is not duplicated, so
    // it has to outlive any use through either element.
    EXPECT_EQ(copy.referencedRecord(), &record);
    EXPECT_EQ(printedInfo(up, false), "$1234");
    // Clearing drops the reference together with the value, so no stale record is left behind for
    // a later offset.
    EXPECT_TRUE(up.clear().good());
    EXPECT_EQ(up.referencedRecord(), nullptr);
    EXPECT_EQ(up.length(), 0u);
}

TEST(NumberValue, PrintShowsValuesUpToTheCut) {
    DcmValueUL ul(DcmTag(0x0000, 0x0000, EVR_UL), 0);
    EXPECT_EQ(printedInfo(ul, false), "(no value available)");
    // A length of 4 with no bytes behind it marks a value that has not been read, and it prints
    // differently from an element of length 0.
    DcmValueUL deferred(DcmTag(0x0000, 0x0000, EVR_UL), 4);
    EXPECT_EQ(printedInfo(deferred, false), "(not loaded)");

    DcmValueUS us(DcmTag(0x0028, 0x0010, EVR_US), 0);
    EXPECT_TRUE(us.putString("1\\2\\3\\4\\5\\6\\7\\8").good());
    EXPECT_EQ(printedInfo(us, false), "1\\2\\3\\4\\5\\6\\7\\8");
    // Position 8 appends a ninth value. The short form still shows eight and adds dots; the full
    // form shows all nine.
    EXPECT_TRUE(us.putUint16At(65535, 8).good());
    EXPECT_EQ(printedInfo(us, false), "1\\2\\3\\4\\5\\6\\7\\8...");
    EXPECT_EQ(printedInfo(us, true), "1\\2\\3\\4\\5\\6\\7\\8\\65535");

    struct Case {
        std::unique_ptr<DcmElement> element;
        const char* text;
        const char* cut;
        const char* full;
    };
    // The short form cuts at a different number of values by class: five of six for UL and AT, two
    // of three for FL, while two FD values still fit. Printing starts from the stored numbers and
    // not from the text put in, so 1e10 comes back as 1e+10 and (10,10) as (0010,0010).
    Case cases[] = {
        {std::make_unique<DcmValueSS>(DcmTag(0x0009, 0x1000, EVR_SS), 0), "-1\\2", "-1\\2", "-1\\2"},
        {std::make_unique<DcmValueUL>(DcmTag(0x0009, 0x1000, EVR_UL), 0), "1\\2\\3\\4\\5\\4294967295",
         "1\\2\\3\\4\\5...", "1\\2\\3\\4\\5\\4294967295"},
        {std::make_unique<DcmValueSL>(DcmTag(0x0009, 0x1000, EVR_SL), 0), "-2147483648", "-2147483648",
         "-2147483648"},
        {std::make_unique<DcmValueFL>(DcmTag(0x0009, 0x1000, EVR_FL), 0), "0.5\\1e10\\3", "0.5\\1e+10...",
         "0.5\\1e+10\\3"},
        {std::make_unique<DcmValueFD>(DcmTag(0x0009, 0x1000, EVR_FD), 0), "0.125\\-2", "0.125\\-2", "0.125\\-2"},
        {std::make_unique<DcmValueAT>(DcmTag(0x0000, 0x0901, EVR_AT), 0),
         "(10,10)\\(7fe0,10)\\(1,2)\\(3,4)\\(5,6)\\(7,8)",
         "(0010,0010)\\(7fe0,0010)\\(0001,0002)\\(0003,0004)\\(0005,0006)...",
         "(0010,0010)\\(7fe0,0010)\\(0001,0002)\\(0003,0004)\\(0005,0006)\\(0007,0008)"},
    };
    for (Case& c : cases) {
        // The put has to succeed before the output means anything, so ASSERT ends the test here
        // instead of comparing the print of an empty element.
        ASSERT_TRUE(c.element->putString(c.text).good()) << c.text;
        EXPECT_EQ(printedInfo(*c.element, false), c.cut);
        EXPECT_EQ(printedInfo(*c.element, true), c.full);
    }
}

}  // namespace
