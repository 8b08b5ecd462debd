/*
 * Checks how DICOM string values are stored, padded, split and read back, first on the free
 * functions in stringvalue and then through the element class of each string VR. An element's
 * bytes are either in machine form or in DICOM form, which is padded to an even length, and calls
 * such as valueLength and getCString switch between the two. The order of calls inside a test
 * therefore matters, since a read can change the bytes that a later line compares. Several tests
 * set the global inputAutoCorrection switch through a scoped AutoCorrection, because it decides
 * whether getCString drops trailing padding.
 */
#include "data/values/string_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "data/codec/buffer_stream.h"
#include "data/tree/element_factory.h"
#include "data/values/string_vrs.h"
#include "foundation/condition_codes.h"
#include "value_test_util.h"

namespace {

// With multiValue set, leading and trailing apply to every value between backslashes; without it
// they apply to the two ends of the whole text, and a backslash is just another character.
struct NormalizeCase {
    const char* input;
    bool multiValue;
    bool leading;
    bool trailing;
    const char* expected;
};

TEST(StringValueText, NormalizeRemovesOnlySpacesWhereAsked) {
    const NormalizeCase cases[] = {
        {" Doe \\ John ", true, true, true, "Doe\\John"},
        {"Doe \\John ", true, false, true, "Doe\\John"},
        {"1010 \\1200 ", false, false, true, "1010 \\1200"},
        {"A\\ \\B", true, true, true, "A\\\\B"},
        {"   ", true, true, true, ""},
        {"   ", false, false, true, ""},
        {"  x", false, false, true, "  x"},
        {"  x  ", false, true, false, "x  "},
        {"A\\ ", true, true, true, "A\\"},
        {"\\ \\", true, false, true, "\\\\"},
        {"a\t ", true, true, true, "a\t"},
        {"", true, true, true, ""},
        {" a \\ b ", false, true, true, "a \\ b"},
    };
    for (const NormalizeCase& c : cases) {
        // normalize edits the string in place, so each case works on its own copy and the literal
        // is still there for the failure message.
        std::string text = c.input;
        stringvalue::normalize(text, c.multiValue, c.leading, c.trailing);
        EXPECT_EQ(text, c.expected) << "input '" << c.input << "' multi=" << c.multiValue
                                    << " leading=" << c.leading << " trailing=" << c.trailing;
    }
}

// Positions start at 0 and an empty value takes up a position: in "A\B\\C" position 2 is the empty
// text between the two adjacent backslashes and C is at 3.
TEST(StringValueText, FindsValueByPosition) {
    std::string_view value = "untouched";
    ASSERT_TRUE(stringvalue::findValue("A\\B\\\\C", 2, value));
    EXPECT_EQ(value, "");
    ASSERT_TRUE(stringvalue::findValue("A\\B\\\\C", 3, value));
    EXPECT_EQ(value, "C");
    ASSERT_TRUE(stringvalue::findValue("A\\B\\\\C", 0, value));
    EXPECT_EQ(value, "A");
    EXPECT_FALSE(stringvalue::findValue("A\\B", 2, value));
    // The failed search leaves the caller's view alone, so it still holds the "A" found by the
    // call before.
    EXPECT_EQ(value, "A");
}

// The limit of 4 applies to each value between backslashes and not to the text as a whole:
// "abcd\ef" is 7 characters long and passes.
TEST(StringValueText, ComponentLengthLimitCutsEveryValue) {
    std::string fixed;
    EXPECT_FALSE(stringvalue::exceedsComponentLength("abcd\\ef", 7, 4, &fixed));
    EXPECT_EQ(fixed, "abcd\\ef");
    // Both values are cut on their own, 5 and 6 characters down to 4 each, and the closing
    // backslash survives, so the empty third value is kept.
    EXPECT_TRUE(stringvalue::exceedsComponentLength("abcde\\efghij\\", 13, 4, &fixed));
    EXPECT_EQ(fixed, "abcd\\efgh\\");
    // The corrected text is optional: with a null pointer the function only answers whether a
    // value is too long.
    EXPECT_TRUE(stringvalue::exceedsComponentLength("abcde", 5, 4, nullptr));
}

}  // namespace

namespace {

using valuetest::AutoCorrection;
using valuetest::encoded;
using valuetest::printedInfo;

// Builds the concrete class but returns it as DcmStringValue, so the tests can run one loop over
// many VRs through the common interface. The length of 0 means the element starts without a value.
template <class T>
std::unique_ptr<DcmStringValue> make(DcmEVR vr, uint16_t group, uint16_t element) {
    return std::make_unique<T>(DcmTag(group, element, vr), 0);
}

// One element of every string VR, on a private tag of that VR.
std::unique_ptr<DcmStringValue> makeString(DcmEVR vr) {
    // A VR without a case here yields null. A string VR added to the test tables needs its own
    // case first, or the loops that use the pointer without testing it would dereference null.
    switch (vr) {
        case EVR_AE: return make<DcmValueAE>(vr, 0x0009, 0x1000);
        case EVR_AS: return make<DcmValueAS>(vr, 0x0009, 0x1000);
        case EVR_CS: return make<DcmValueCS>(vr, 0x0009, 0x1000);
        case EVR_DA: return make<DcmValueDA>(vr, 0x0009, 0x1000);
        case EVR_DS: return make<DcmValueDS>(vr, 0x0009, 0x1000);
        case EVR_DT: return make<DcmValueDT>(vr, 0x0009, 0x1000);
        case EVR_IS: return make<DcmValueIS>(vr, 0x0009, 0x1000);
        case EVR_LO: return make<DcmValueLO>(vr, 0x0009, 0x1000);
        case EVR_LT: return make<DcmValueLT>(vr, 0x0009, 0x1000);
        case EVR_PN: return make<DcmValuePN>(vr, 0x0009, 0x1000);
        case EVR_SH: return make<DcmValueSH>(vr, 0x0009, 0x1000);
        case EVR_ST: return make<DcmValueST>(vr, 0x0009, 0x1000);
        case EVR_TM: return make<DcmValueTM>(vr, 0x0009, 0x1000);
        case EVR_UI: return make<DcmValueUI>(vr, 0x0009, 0x1000);
        case EVR_UT: return make<DcmValueUT>(vr, 0x0009, 0x1000);
        default: return nullptr;
    }
}

// Turns the null pointer that getCString gives for a missing value into "<null>", so that no value
// and an empty text look different in a comparison. The call also moves a stored value to machine
// form, which matters to tests that look at the raw bytes or the mode afterwards.
std::string cString(DcmElement& element) {
    char* text = nullptr;
    EXPECT_TRUE(element.getCString(text).good());
    return text ? std::string(text) : std::string("<null>");
}

TEST(StringValue, LeafClassesAnswerTheirVrAndPadding) {
    const DcmEVR vrs[] = {EVR_AE, EVR_AS, EVR_CS, EVR_DA, EVR_DS, EVR_DT, EVR_IS, EVR_LO,
                          EVR_LT, EVR_PN, EVR_SH, EVR_ST, EVR_TM, EVR_UI, EVR_UT};
    for (DcmEVR vr : vrs) {
        std::unique_ptr<DcmStringValue> element = makeString(vr);
        ASSERT_TRUE(element) << vr;
        EXPECT_EQ(element->ident(), vr);
        // UI is the one string VR here that pads with NUL; the others pad with a space.
        EXPECT_EQ(element->padCharacter(), vr == EVR_UI ? '\0' : ' ') << vr;
        // A new element has no text yet, so neither of the two forms applies.
        EXPECT_EQ(element->stringMode(), StringMode::UnknownForm);
    }
    // The base class has no VR of its own to report: it answers EVR_unknownLong even though its
    // tag was built with LO.
    EXPECT_EQ(DcmStringValue(DcmTag(0x0009, 0x1000, EVR_LO), 0).ident(), EVR_unknownLong);
}

// Follows one odd text through both forms. "ABC" reports length 4 as soon as it is stored, but the
// pad byte is only written when valueLength asks for the encoded size.
TEST(StringValue, OddTextIsPaddedOnlyInDicomForm) {
    DcmValueCS cs(DcmTag(0x0008, 0x0060, EVR_CS), 0);
    ASSERT_TRUE(cs.putString("ABC").good());
    EXPECT_EQ(cs.length(), 4u);
    // Five bytes are the even length of 4 plus the terminator. The fourth byte is still NUL here
    // and becomes a space after the valueLength call below.
    EXPECT_EQ(valuetest::bytesOf(cs.rawValue(), 5), std::string("ABC\0\0", 5));
    EXPECT_EQ(cs.valueLength(TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength), 4u);
    EXPECT_EQ(valuetest::bytesOf(cs.rawValue(), 5), std::string("ABC \0", 5));
    EXPECT_EQ(cs.stringMode(), StringMode::DicomForm);
    {
        AutoCorrection off(false);
        // With correction off the pad counts as part of the text, so the space comes back,
        // although the element still changes to machine form.
        EXPECT_EQ(cString(cs), "ABC ");
        EXPECT_EQ(cs.stringMode(), StringMode::MachineForm);
    }
    // Called for its side effect: it puts the value back into padded DICOM form, so that the next
    // read with correction on has a pad to remove.
    cs.valueLength(TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength);
    AutoCorrection on(true);
    EXPECT_EQ(cString(cs), "ABC");
    EXPECT_EQ(cs.textLength(), 3u);
}

// The 5 characters of "1.2.3" become 6 bytes with a NUL pad, plus the terminator. Since the pad
// also ends a C string, getCString gives the same text with correction on or off.
TEST(StringValue, UidIsPaddedWithNulWhateverTheSwitch) {
    for (bool correction : {false, true}) {
        AutoCorrection setting(correction);
        DcmValueUI ui(DcmTag(0x0002, 0x0010, EVR_UI), 0);
        EXPECT_TRUE(ui.putString("1.2.3").good());
        EXPECT_EQ(ui.valueLength(TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength), 6u);
        EXPECT_EQ(valuetest::bytesOf(ui.rawValue(), 7), std::string("1.2.3\0\0", 7));
        EXPECT_EQ(cString(ui), "1.2.3");
    }
}

TEST(StringValue, EmptyOrNullTextStoresNoValue) {
    DcmValueLO lo(DcmTag(0x0010, 0x0020, EVR_LO), 0);
    // Something is stored first so that the null text has a value to remove.
    EXPECT_TRUE(lo.putString("something").good());
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_TRUE(lo.putString(text).good());
        EXPECT_EQ(lo.length(), 0u);
        EXPECT_EQ(lo.valueMultiplicity(), 0u);
        EXPECT_EQ(cString(lo), "<null>");
        std::string kept = "kept";
        // Reading the full text of an empty element succeeds but writes nothing to the caller's
        // string, whereas asking for value 0 is an illegal call, because there is no value at all.
        // The second round also shows that this failure does not carry over once a new text is
        // put.
        EXPECT_TRUE(lo.getFullString(kept, true).good());
        EXPECT_EQ(kept, "kept");
        EXPECT_EQ(lo.getStringAt(kept, 0, false), EC_IllegalCall);
        EXPECT_EQ(kept, "kept");
    }
    EXPECT_TRUE(lo.putString(std::string()).good());
    EXPECT_EQ(lo.length(), 0u);
}

// The multiplicity is the number of backslashes plus one, so three of them make 4 values and "A\"
// has 2, the second one empty.
TEST(StringValue, ValuesAtPositionsCountEmptyValues) {
    DcmValueCS cs(DcmTag(0x0008, 0x0060, EVR_CS), 0);
    EXPECT_TRUE(cs.putString("A\\B\\\\C").good());
    EXPECT_EQ(cs.valueMultiplicity(), 4u);
    const char* expected[] = {"A", "B", "", "C"};
    for (uint32_t i = 0; i < 4; ++i) {
        // The string starts as "x" so that the empty value at position 2 shows that it was really
        // written and not merely left alone.
        std::string value = "x";
        EXPECT_TRUE(cs.getStringAt(value, i, false).good()) << i;
        EXPECT_EQ(value, expected[i]) << i;
    }
    std::string value = "unchanged";
    EXPECT_EQ(cs.getStringAt(value, 4, false), EC_IllegalCall);
    // A failed read is also remembered in the element, where lastCondition reports it.
    EXPECT_EQ(cs.lastCondition(), EC_IllegalCall);
    EXPECT_EQ(value, "unchanged");
    EXPECT_TRUE(cs.putString("A\\").good());
    EXPECT_EQ(cs.valueMultiplicity(), 2u);
}

// LT and ST hold one value however many backslashes they contain. UT counts 2 for "A\B", so in
// this respect it behaves like LO and not like the other long text types.
TEST(StringValue, MultiplicityOfSingleValuedVrsIsOne) {
    struct Case {
        DcmEVR vr;
        uint32_t multiplicity;
    };
    for (Case c : {Case{EVR_LT, 1}, Case{EVR_ST, 1}, Case{EVR_UT, 2}, Case{EVR_LO, 2}}) {
        std::unique_ptr<DcmStringValue> element = makeString(c.vr);
        EXPECT_TRUE(element->putString("A\\B").good());
        EXPECT_EQ(element->valueMultiplicity(), c.multiplicity) << c.vr;
    }
    // A backslash is an ordinary character of LT: value 0 is the whole text.
    std::unique_ptr<DcmStringValue> lt = makeString(EVR_LT);
    EXPECT_TRUE(lt->putString("A\\B  ").good());
    std::string value;
    EXPECT_TRUE(lt->getStringAt(value, 0, true).good());
    EXPECT_EQ(value, "A\\B");
    // Position 1 does not exist even though the text contains a backslash, because LT is not
    // split.
    EXPECT_EQ(lt->getStringAt(value, 1, true), EC_IllegalCall);
}

struct NormaliseCase {
    DcmEVR vr;
    const char* value;
    uint32_t position;
    const char* atPosition;  // getStringAt(position, true)
    const char* full;        // getFullString(true)
};

// Each row gives one value and the full text after normalising. LO, AE, CS, SH, IS and DS lose
// spaces on both sides of every value, PN and DT only trailing ones. TM drops the space of "1010 "
// when that value is read alone but keeps it inside the full text. AS and DA are returned as
// stored, and ST and LT are trimmed only at the end of the whole text.
TEST(StringValue, NormalisationFollowsTheVr) {
    // Correction is off so that any space missing from a result was removed by the normalise
    // argument and not by the switch.
    AutoCorrection off(false);
    const NormaliseCase cases[] = {
        {EVR_LO, " Doe \\ John ", 1, "John", "Doe\\John"},
        {EVR_PN, "Doe \\John ", 0, "Doe", "Doe\\John"},
        {EVR_PN, " Doe", 0, " Doe", " Doe"},
        {EVR_TM, "1010 \\1200 ", 0, "1010", "1010 \\1200"},
        {EVR_DT, " 2020 \\ 2021 ", 1, " 2021", " 2020\\ 2021"},
        {EVR_AE, " STORE ", 0, "STORE", "STORE"},
        {EVR_CS, "A\\ \\B", 1, "", "A\\\\B"},
        {EVR_SH, " a\\b ", 0, "a", "a\\b"},
        {EVR_IS, " 42 ", 0, "42", "42"},
        {EVR_DS, " 1.5 \\ 2 ", 1, "2", "1.5\\2"},
        {EVR_AS, " 12Y", 0, " 12Y", " 12Y"},
        {EVR_DA, "20200101 ", 0, "20200101 ", "20200101 "},
        {EVR_UI, "1.2.3", 0, "1.2.3", "1.2.3"},
        {EVR_UT, " a \\ b ", 1, " b", " a \\ b"},
        {EVR_ST, " a \\ b ", 0, " a \\ b", " a \\ b"},
        {EVR_LT, "text\t ", 0, "text\t", "text\t"},
    };
    for (const NormaliseCase& c : cases) {
        std::unique_ptr<DcmStringValue> element = makeString(c.vr);
        EXPECT_TRUE(element->putString(c.value).good());
        std::string value;
        EXPECT_TRUE(element->getStringAt(value, c.position, true).good());
        EXPECT_EQ(value, c.atPosition) << "VR " << vrTable[c.vr].name << " value '" << c.value << "'";
        EXPECT_TRUE(element->getFullString(value, true).good());
        EXPECT_EQ(value, c.full) << "VR " << vrTable[c.vr].name << " value '" << c.value << "'";
        // Reading without normalising last shows that the two trimmed reads above worked on
        // copies: the stored text still has its spaces.
        EXPECT_TRUE(element->getFullString(value, false).good());
        EXPECT_EQ(value, c.value);
    }
}

// The number at the start of the value counts and the rest is ignored, so "4x" reads as 4. Text
// without a number gives EC_CorruptedData and leaves the caller's variable alone, which is why it
// starts at 99, a value that no good row expects.
TEST(StringValue, NumbersFromIntegerAndDecimalStrings) {
    DcmValueIS is(DcmTag(0x0020, 0x0013, EVR_IS), 0);
    struct Case {
        const char* text;
        bool good;
        int32_t value;
    };
    for (Case c : {Case{" 42 ", true, 42}, Case{"4x", true, 4}, Case{"-7", true, -7}, Case{"x", false, 99},
                   Case{" ", false, 99}}) {
        EXPECT_TRUE(is.putString(c.text).good());
        int32_t value = 99;
        Condition result = is.getSint32At(value, 0);
        EXPECT_EQ(result.good(), c.good) << c.text;
        if (!c.good) {
            EXPECT_EQ(result, EC_CorruptedData) << c.text;
        }
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(is.lastCondition(), result);
    }
    EXPECT_TRUE(is.putString("1\\2").good());
    int32_t value = 5;
    // A position past the last value is an illegal call, as opposed to the corrupted data reported
    // for a value that exists but is not a number.
    EXPECT_EQ(is.getSint32At(value, 2), EC_IllegalCall);
    EXPECT_EQ(value, 5);

    DcmValueDS ds(DcmTag(0x0018, 0x0050, EVR_DS), 0);
    // The middle value has spaces around it and an exponent; it still reads as 20.
    EXPECT_TRUE(ds.putString("1.5\\ 2e1 \\abc").good());
    double number = 0;
    EXPECT_TRUE(ds.getFloat64At(number, 1).good());
    EXPECT_EQ(number, 20.0);
    number = 3;
    EXPECT_EQ(ds.getFloat64At(number, 2), EC_CorruptedData);
    EXPECT_EQ(number, 3);
    // Numeric slots of other types are not string slots.
    uint16_t word = 0;
    EXPECT_EQ(ds.getUint16At(word, 0), EC_IllegalCall);
    // A decimal string answers only through the floating point getter: the integer getter is
    // refused even for position 0, whose text is "1.5".
    EXPECT_EQ(ds.getSint32At(value, 0), EC_IllegalCall);
}

// Each row runs with and without autocorrect. The limit applies to each value, so in the first CS
// row only the 17 character value is cut and "B" stays. ST is measured as a whole, backslash
// included: 1000 + 1 + 23 makes the 1024 characters that remain. UT passes with 100000.
TEST(StringValue, VerifyChecksAndCutsEachValue) {
    struct Case {
        DcmEVR vr;
        std::string value;
        bool tooLong;
        std::string corrected;
    };
    const std::string sixteen = "ABCDEFGHIJKLMNOP";
    const Case cases[] = {
        {EVR_AE, sixteen + "Q", true, sixteen},
        {EVR_AE, sixteen, false, sixteen},
        {EVR_CS, sixteen + "Q\\B", true, sixteen + "\\B"},
        {EVR_CS, "A\\" + sixteen + "XYZ\\", true, "A\\" + sixteen + "\\"},
        {EVR_AS, "012Y", false, "012Y"},
        {EVR_AS, "0012Y", true, "0012"},
        {EVR_ST, std::string(1000, 'a') + "\\" + std::string(30, 'b'), true,
         std::string(1000, 'a') + "\\" + std::string(23, 'b')},
        {EVR_UT, std::string(100000, 'u'), false, std::string(100000, 'u')},
    };
    for (const Case& c : cases) {
        for (bool autocorrect : {false, true}) {
            // A fresh element for each pass keeps the cut made with autocorrect from reaching
            // another pass.
            std::unique_ptr<DcmStringValue> element = makeString(c.vr);
            EXPECT_TRUE(element->putString(c.value.c_str()).good());
            Condition result = element->verify(autocorrect);
            // The result tells what verify found, not what it left behind: a value that was too
            // long gives EC_CorruptedData even when it has just been cut to fit.
            EXPECT_EQ(result, c.tooLong ? EC_CorruptedData : EC_Normal) << c.value << " autocorrect " << autocorrect;
            std::string stored;
            (void)element->getFullString(stored, false);  // answers the element's status: the verify's
            EXPECT_EQ(stored, autocorrect ? c.corrected : c.value) << c.value;
        }
    }
    DcmValueAE empty(DcmTag(0x0009, 0x1000, EVR_AE), 0);
    EXPECT_TRUE(empty.verify(true).good());
}

// A text starting with "=" is taken as the name of a UID, and the UID itself is stored. An unknown
// name still returns a good status but leaves the element without a value, so a caller has to look
// at the length to notice.
TEST(StringValue, UidNamesAreLookedUpWhenStoring) {
    DcmValueUI ui(DcmTag(0x0002, 0x0010, EVR_UI), 0);
    EXPECT_TRUE(ui.putString("=LittleEndianImplicit").good());
    EXPECT_EQ(cString(ui), "1.2.840.10008.1.2");
    EXPECT_TRUE(ui.putString(std::string("=NoSuchName")).good());
    EXPECT_EQ(ui.length(), 0u);
    EXPECT_EQ(cString(ui), "<null>");
    EXPECT_TRUE(ui.putString("1.2.3").good());
    EXPECT_EQ(cString(ui), "1.2.3");
}

TEST(StringValue, TextByPointerAndLengthStoresWhatTheStringFormStores) {
    // The length ends the text, not a NUL; the stored value, its padding
    // and its terminator are those of the same text given as a string.
    const char source[] = "PATIENT^ONE#not part of it";
    for (DcmEVR vr : {EVR_PN, EVR_CS, EVR_LT, EVR_UI}) {
        std::unique_ptr<DcmStringValue> byLength = makeString(vr);
        std::unique_ptr<DcmStringValue> byString = makeString(vr);
        // The pointer and length form is called through DcmElement, the interface that the string
        // classes share with the US element further down.
        DcmElement& element = *byLength;
        // The first 11 characters are "PATIENT^ONE". The odd length makes both elements add a pad,
        // so the encoded comparison covers the space as well as the NUL used by UI.
        EXPECT_TRUE(element.putString(source, 11).good());
        EXPECT_TRUE(byString->putString(std::string(source, 11)).good());
        EXPECT_EQ(cString(*byLength), cString(*byString)) << int(vr);
        EXPECT_EQ(encoded(*byLength, TransferSyntaxId::LittleEndianExplicit),
                  encoded(*byString, TransferSyntaxId::LittleEndianExplicit))
            << int(vr);
        EXPECT_TRUE(element.putString(source, 0).good());
        EXPECT_EQ(byLength->length(), 0u);
    }
    DcmValueUI ui(DcmTag(0x0002, 0x0010, EVR_UI), 0);
    // 21 characters end exactly after "=LittleEndianImplicit". If the XYZ were read too, the name
    // lookup would find nothing and the element would be empty.
    EXPECT_TRUE(ui.putString("=LittleEndianImplicitXYZ", 21).good());
    EXPECT_EQ(cString(ui), "1.2.840.10008.1.2");
    // Other value classes read the text as their own putString does.
    DcmElement* us = nullptr;
    ASSERT_TRUE(newElementForTag(us, DcmTag(0x0028, 0x0010, EVR_US), 0).good());
    // The factory hands over a raw pointer, and the unique_ptr frees the element when the test
    // ends.
    std::unique_ptr<DcmElement> owned(us);
    // The length stops before the backslash. If it were ignored, the element would hold two
    // values, 512 and 9, and the multiplicity check would fail.
    EXPECT_TRUE(us->putString("512\\9", 3).good());
    uint16_t rows = 0;
    EXPECT_TRUE(us->getUint16At(rows, 0).good());
    EXPECT_EQ(rows, 512);
    EXPECT_EQ(us->valueMultiplicity(), 1u);
}

TEST(StringValue, StoringItsOwnTextIsSafe) {
    DcmValueLO lo(DcmTag(0x0010, 0x0020, EVR_LO), 0);
    EXPECT_TRUE(lo.putString("ABCDEFG").good());
    char* text = nullptr;
    EXPECT_TRUE(lo.getCString(text).good());
    // The argument points into the element's own buffer, two characters in. putString must have
    // the new text in place before it frees or overwrites the old one, otherwise it would read
    // from storage that is already gone.
    EXPECT_TRUE(lo.putString(text + 2).good());
    EXPECT_EQ(cString(lo), "CDEFG");
}

TEST(StringValue, ValueReplacedThroughTheElementIsNotMisread) {
    DcmValueSH sh(DcmTag(0x0008, 0x0050, EVR_SH), 0);
    EXPECT_TRUE(sh.putString("AB").good());
    // This read brings the two character text into machine form. The putValue that follows
    // replaces the bytes without going through putString, so a text length kept from here would
    // cut "WXYZ12" to "WX".
    EXPECT_EQ(cString(sh), "AB");
    EXPECT_TRUE(sh.putValue("WXYZ12", 6).good());
    std::string value;
    EXPECT_TRUE(sh.getFullString(value, false).good());
    EXPECT_EQ(value, "WXYZ12");
    EXPECT_EQ(sh.valueMultiplicity(), 1u);
}

TEST(StringValue, CopyKeepsValueFormAndTerminator) {
    DcmValuePN pn(DcmTag(0x0010, 0x0010, EVR_PN), 0);
    EXPECT_TRUE(pn.putString("DOE^JOHN^X").good());
    // Moves the source to DICOM form before the copy is made, so the test can see that the form is
    // copied together with the bytes.
    pn.valueLength(TransferSyntaxId::LittleEndianImplicit, LengthEncoding::ExplicitLength);
    DcmValuePN copy(pn);
    EXPECT_EQ(copy.ident(), EVR_PN);
    EXPECT_EQ(copy.stringMode(), StringMode::DicomForm);
    // The copy has its own buffer. The comparison below reads 11 bytes, the 10 characters and the
    // terminator after them.
    EXPECT_NE(copy.rawValue(), pn.rawValue());
    EXPECT_EQ(valuetest::bytesOf(copy.rawValue(), 11), std::string("DOE^JOHN^X\0", 11));
    AutoCorrection off(false);
    EXPECT_EQ(cString(copy), "DOE^JOHN^X");
    EXPECT_TRUE(copy.clear().good());
    EXPECT_EQ(copy.stringMode(), StringMode::UnknownForm);
    EXPECT_EQ(copy.valueMultiplicity(), 0u);
}

TEST(StringValue, TextsAroundTheElementsOwnStorageSizeKeepPadAndCopies) {
    // Lengths on both sides of where a value stops fitting inside the
    // element: padding, terminator and independent copies must not differ.
    AutoCorrection on(true);
    for (size_t size : {1u, 29u, 30u, 31u, 32u, 33u, 34u, 64u}) {
        std::string text(size, 'A');
        // The alphabet repeats instead of one letter filling the text, so bytes that are shifted
        // or lost in a copy show up as a difference.
        for (size_t i = 0; i < size; ++i) text[i] = char('A' + i % 26);
        DcmValueLO lo(DcmTag(0x0010, 0x0020, EVR_LO), 0);
        ASSERT_TRUE(lo.putString(text).good());
        DcmValueLO copy(lo);
        EXPECT_EQ(cString(lo), text) << size;
        // An odd size grows by one space, so 29, 31 and 33 take up 30, 32 and 34 bytes: the pad
        // itself can be what pushes a value over the boundary.
        const std::string padded = size % 2 ? text + " " : text;
        EXPECT_EQ(lo.valueLength(TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength),
                  padded.size());
        EXPECT_EQ(valuetest::bytesOf(lo.rawValue(), padded.size() + 1), padded + std::string(1, '\0')) << size;
        // Overwriting the original after the copy was made would also change the copy if the two
        // shared storage.
        EXPECT_TRUE(lo.putString("X").good());
        EXPECT_EQ(cString(copy), text) << size;
        EXPECT_EQ(cString(lo), "X");
    }
}

// The explicit form has 4 tag bytes, the VR, a 2 byte length of 8 and 8 value bytes, 16 in all.
// The implicit form has a 4 byte length and no VR: 8 + 6 = 14. The expected literals are split
// before the text because a hex escape would otherwise take in the "D" or the "1" after it, and
// they need a count because they contain NULs.
TEST(StringValue, WriteEncodesThePaddedForm) {
    DcmValuePN pn(DcmTag(0x0010, 0x0010, EVR_PN), 0);
    EXPECT_TRUE(pn.putString("DOE^JON").good());
    EXPECT_EQ(encoded(pn, TransferSyntaxId::LittleEndianExplicit),
              std::string("\x10\x00\x10\x00PN\x08\x00" "DOE^JON ", 16));
    DcmValueUI ui(DcmTag(0x0002, 0x0010, EVR_UI), 0);
    EXPECT_TRUE(ui.putString("1.2.3").good());
    EXPECT_EQ(encoded(ui, TransferSyntaxId::LittleEndianImplicit),
              std::string("\x02\x00\x10\x00\x06\x00\x00\x00" "1.2.3\0", 14));
    // Writing is only allowed after beginTransfer, which encoded calls itself. Once endTransfer
    // has run, both write functions refuse with EC_IllegalCall.
    pn.endTransfer();
    uint8_t buffer[64];
    DcmBufferByteStream stream(buffer, sizeof buffer);
    EXPECT_EQ(pn.write(stream, TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength),
              EC_IllegalCall);
    EXPECT_EQ(pn.writeForSignature(stream, TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength),
              EC_IllegalCall);
}

TEST(StringValue, ValueReadFromStreamLosesPaddingOnlyWithAutoCorrection) {
    for (bool correction : {false, true}) {
        AutoCorrection setting(correction);
        // The element is made with a length of 4 because readValue takes that many bytes from the
        // stream.
        DcmValueCS cs(DcmTag(0x0008, 0x0060, EVR_CS), 4);
        ASSERT_TRUE(valuetest::readValue(cs, "MR  ", TransferSyntaxId::LittleEndianImplicit).good());
        EXPECT_EQ(cString(cs), correction ? "MR" : "MR  ");
        // The length stays at 4 even when the text was shortened to "MR", and the normalising read
        // gives "MR" with either setting.
        EXPECT_EQ(cs.length(), 4u);
        std::string value;
        EXPECT_TRUE(cs.getStringAt(value, 0, true).good());
        EXPECT_EQ(value, "MR");
    }
}

// A text of 65 characters prints whole in brackets, while 66 get dots in place of the closing
// bracket. Longer text is cut after 70 characters, as the case with 100 shows. Asking for the full
// data turns this off.
TEST(StringValue, PrintShowsBracketsAndCutsLongText) {
    DcmValueCS cs(DcmTag(0x0008, 0x0060, EVR_CS), 0);
    const std::string sixtySix(66, 'C');
    EXPECT_TRUE(cs.putString(sixtySix.c_str()).good());
    EXPECT_EQ(printedInfo(cs, false), "[" + sixtySix + "...");
    EXPECT_EQ(printedInfo(cs, true), "[" + sixtySix + "]");
    const std::string sixtyFive(65, 'C');
    EXPECT_TRUE(cs.putString(sixtyFive.c_str()).good());
    EXPECT_EQ(printedInfo(cs, false), "[" + sixtyFive + "]");
    const std::string hundred(100, 'C');
    EXPECT_TRUE(cs.putString(hundred.c_str()).good());
    EXPECT_EQ(printedInfo(cs, false), "[" + std::string(70, 'C') + "...");
    EXPECT_TRUE(cs.putString("MR").good());
    EXPECT_EQ(printedInfo(cs, false), "[MR]");
    EXPECT_TRUE(cs.clear().good());
    EXPECT_EQ(printedInfo(cs, false), "(no value available)");
    // A length of 10 without any bytes read stands for a value that is still in its source, which
    // prints differently from an element that is empty.
    DcmValueLO deferred(DcmTag(0x0010, 0x0020, EVR_LO), 10);
    EXPECT_EQ(printedInfo(deferred, false), "(not loaded)");
}

TEST(StringValue, PrintNamesKnownUids) {
    DcmValueUI ui(DcmTag(0x0002, 0x0010, EVR_UI), 0);
    EXPECT_TRUE(ui.putString("1.2.840.10008.1.2").good());
    EXPECT_EQ(printedInfo(ui, false), "=LittleEndianImplicit");
    EXPECT_TRUE(ui.putString("1.2.3.4").good());
    EXPECT_EQ(printedInfo(ui, false), "[1.2.3.4]");
    std::ostringstream out;
    ui.print(out, false, 1, nullptr, nullptr);
    EXPECT_EQ(out.str(), "(0002,0010) UI    [1.2.3.4]" + std::string(30, ' ') + "#     8,  1  TransferSyntaxUID\n");
}

}  // namespace
