// The JSON model: exact output for a small dataset, round trips of every VR
// in both spellings, and hostile or wrong input turned into clear errors.
#include <gtest/gtest.h>

#include <string>

#include "data/dictionary/tag_keys.h"
#include "data/json/json_dataset.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "data/tree/dump_test_util.h"
#include "foundation/switches.h"

namespace {

// Creates an empty element (length 0) with the given VR, which may differ from the tag's usual
// one, and inserts it into the item. Callers fill it through the returned pointer and never delete
// it. The checks are EXPECT because ASSERT needs a function returning void, so a failed step is
// recorded and the next one still runs.
DcmElement* put(DcmItem& item, DcmTagId key, DcmEVR vr) {
    DcmElement* element = nullptr;
    EXPECT_TRUE(newElementForTag(element, DcmTag(key, vr), 0).good());
    EXPECT_TRUE(item.insert(element, true).good());
    return element;
}

// The text is in DICOM form, where a backslash separates values in most VRs. Binary number VRs
// take text here too, such as "4" for US. A refused value is printed with the failure.
void putText(DcmItem& item, DcmTagId key, DcmEVR vr, const char* text) {
    EXPECT_TRUE(put(item, key, vr)->putString(text).good()) << text;
}

// The whole text of the item's element with the key.
bool findText(DcmItem& item, DcmTagId key, std::string& text) {
    // Only direct children are looked at, not items inside sequences. False means either that the
    // key is absent or that its text could not be fetched, and in the first case text is left as
    // it was.
    for (uint32_t n = 0; n < item.childCount(); ++n)
        if (item.child(n)->tag().key() == key) return item.child(n)->getFullString(text, false).good();
    return false;
}

// One attribute of every VR the toolkit has, a sequence of two items, and
// empty values.
void fillEveryVr(DcmDataset& dataset) {
    putText(dataset, DCM_SpecificCharacterSet, EVR_CS, "ISO_IR 100");
    putText(dataset, DCM_Modality, EVR_CS, "MR");
    putText(dataset, DCM_AccessionNumber, EVR_SH, "");
    // Three name groups separated by equals signs, so a round trip has to carry the Alphabetic,
    // Ideographic and Phonetic members.
    putText(dataset, DCM_PatientsName, EVR_PN, "DOE^JOHN=D^J=do^jo");
    putText(dataset, DCM_PatientID, EVR_LO, "ID\\\\OTHER");  // an empty middle value
    putText(dataset, DCM_PatientsBirthDate, EVR_DA, "19700101");
    putText(dataset, DcmTagId(0x0010, 0x1010), EVR_AS, "042Y");
    // Two values that travel as JSON numbers but are stored as decimal strings, so the exponent
    // spelling must survive the trip for the dumps to match.
    putText(dataset, DCM_PatientsWeight, EVR_DS, "70.5\\-1e-05");
    putText(dataset, DcmTagId(0x0020, 0x0013), EVR_IS, "-12\\7");
    putText(dataset, DcmTagId(0x0008, 0x0030), EVR_TM, "101500");
    putText(dataset, DcmTagId(0x0008, 0x002a), EVR_DT, "20260102101500");
    putText(dataset, DcmTagId(0x0040, 0x0001), EVR_AE, "STATION1\\STATION2");
    putText(dataset, DCM_StudyInstanceUID, EVR_UI, "1.2.3.4");
    // In LT the backslash is part of the text and does not split it, so this must stay one value,
    // unlike the PatientID above.
    putText(dataset, DcmTagId(0x0040, 0x0400), EVR_LT, "line one\\ with a backslash");
    putText(dataset, DcmTagId(0x0008, 0x2111), EVR_ST, "short text");
    putText(dataset, DcmTagId(0x0040, 0xa160), EVR_UT, "unlimited text");
    putText(dataset, DCM_PregnancyStatus, EVR_US, "4");
    putText(dataset, DcmTagId(0x0018, 0x9219), EVR_SS, "-3\\3");
    // The ends of the 32-bit ranges: 4294967295 is the largest unsigned value, and -2147483648
    // below is the smallest signed one. Reading either through a narrower or wrongly signed type
    // would change it.
    putText(dataset, DcmTagId(0x0028, 0x9001), EVR_UL, "4294967295");
    putText(dataset, DcmTagId(0x0018, 0x6020), EVR_SL, "-2147483648");
    // 1e+300 is far beyond the range of a float, so this value survives only if the whole path
    // uses doubles.
    putText(dataset, DcmTagId(0x0018, 0x9089), EVR_FD, "0.25\\-1.5\\1e+300");
    putText(dataset, DcmTagId(0x0010, 0x9431), EVR_FL, "3.5");
    putText(dataset, DcmTagId(0x0020, 0x9165), EVR_AT, "(0010,0010)\\(7fe0,0010)");
    // Binary values travel as base64. Five bytes need one padding character at the end (8
    // characters in all), while the first three, used for UN below, fill 4 characters exactly, so
    // both endings are covered.
    const uint8_t bytes[] = {0, 1, 2, 0xfe, 0xff};
    EXPECT_TRUE(put(dataset, DcmTagId(0x0009, 0x1001), EVR_OB)->putUint8Values(bytes, 5).good());
    EXPECT_TRUE(put(dataset, DcmTagId(0x0011, 0x1001), EVR_UN)->putUint8Values(bytes, 3).good());
    // The two bytes of each word differ, so a byte order mistake shows up: 0x0102 would come back
    // as 0x0201.
    const uint16_t words[] = {0x0102, 0xfffe};
    EXPECT_TRUE(put(dataset, DcmTagId(0x0028, 0x1201), EVR_OW)->putUint16Values(words, 2).good());
    // The cast relies on put having created a sequence object for EVR_SQ.
    auto* sequence = static_cast<DcmSequenceOfItems*>(put(dataset, DCM_ScheduledProcedureStepSequence, EVR_SQ));
    for (const char* modality : {"CT", "US"}) {
        auto* item = new DcmItem();
        // The item is handed to the sequence first and then filled through the pointer still held
        // here; nothing in this function deletes it.
        EXPECT_TRUE(sequence->append(item).good());
        putText(*item, DCM_Modality, EVR_CS, modality);
        put(*item, DcmTagId(0x0040, 0x0008), EVR_SQ);  // an empty sequence inside
    }
}

TEST(JsonDataset, WritesTheStandardModelCompactly) {
    DcmDataset dataset;
    // Only padding, kept as given when auto correction is off (as in the
    // server): written as the empty value it reads back as.
    const bool autoCorrection = inputAutoCorrection.get();
    inputAutoCorrection.set(false);
    putText(dataset, DCM_AccessionNumber, EVR_SH, "  ");
    putText(dataset, DCM_PatientsName, EVR_PN, "DOE^JOHN");
    putText(dataset, DCM_PatientID, EVR_LO, "");
    putText(dataset, DCM_PatientsWeight, EVR_DS, "70.5");
    auto* sequence = static_cast<DcmSequenceOfItems*>(put(dataset, DCM_ScheduledProcedureStepSequence, EVR_SQ));
    auto* item = new DcmItem();
    EXPECT_TRUE(sequence->append(item).good());
    putText(*item, DCM_Modality, EVR_CS, "MR");
    std::string out;
    const Condition written = writeJsonDataset(dataset, out);
    // The switch is global, so it is put back before the ASSERT below: a failing ASSERT leaves the
    // test at once and would pass the changed setting on to later tests.
    inputAutoCorrection.set(autoCorrection);
    ASSERT_TRUE(written.good());
    // Members come in ascending tag order. An empty value has no "Value" member at all, a DS value
    // is a bare number, and a person name is wrapped in an object of groups.
    EXPECT_EQ(out,
              R"({"00080050":{"vr":"SH"},"00100010":{"vr":"PN","Value":[{"Alphabetic":"DOE^JOHN"}]},)"
              R"("00100020":{"vr":"LO"},)"
              R"("00101030":{"vr":"DS","Value":[70.5]},)"
              R"("00400100":{"vr":"SQ","Value":[{"00080060":{"vr":"CS","Value":["MR"]}}]}})");
    // Emptied so that the next comparison sees only the text of the second call.
    out.clear();
    ASSERT_TRUE(writeJsonDataset(dataset, out, JsonKeys::Keyword).good());
    // The keyword spelling drops the VR and writes a single value without an array, but a sequence
    // stays an array even with one item. Empty values become "". The keywords are the
    // dictionary's, so DCM_PatientsName is written as PatientName.
    EXPECT_EQ(out, R"({"AccessionNumber":"","PatientName":"DOE^JOHN","PatientID":"","PatientWeight":70.5,)"
                   R"("ScheduledProcedureStepSequence":[{"Modality":"MR"}]})");
}

TEST(JsonDataset, EveryVrSurvivesARoundTripInBothSpellings) {
    DcmDataset original;
    fillEveryVr(original);
    for (JsonKeys keys : {JsonKeys::Tag, JsonKeys::Keyword}) {
        std::string text;
        ASSERT_TRUE(writeJsonDataset(original, text, keys).good());
        DcmDataset back;
        // The reader is not told which spelling it gets; it has to recognise it from the keys.
        Condition cond = readJsonDataset(text, back);
        ASSERT_TRUE(cond.good()) << cond.text() << "\n" << text;
        EXPECT_EQ(dump(back), dump(original)) << text;
        std::string again;
        ASSERT_TRUE(writeJsonDataset(back, again, keys).good());
        // Writing what was just read must give the same text again, so a difference that the dump
        // does not show is still caught.
        EXPECT_EQ(again, text);
    }
}

TEST(JsonDataset, AValueWithAVrOtherThanItsTagsKeepsItsVrInTheKeywordSpelling) {
    // Patient's Name read as IS (the fuzz target's find): written plain it
    // would read back as PN and refuse its number.
    DcmDataset original;
    // The dictionary VR of this tag is PN, but the explicit "vr" wins, and the string "12" is
    // accepted for the number VR IS.
    ASSERT_TRUE(readJsonDataset(R"({"00100010":{"vr":"IS","Value":["12"]}})", original).good());
    std::string text;
    ASSERT_TRUE(writeJsonDataset(original, text, JsonKeys::Keyword).good());
    DcmDataset back;
    Condition cond = readJsonDataset(text, back);
    ASSERT_TRUE(cond.good()) << cond.text() << "\n" << text;
    // The keyword text itself is not pinned; what counts is that it reads back to an equal dump.
    EXPECT_EQ(dump(back), dump(original)) << text;
}

TEST(JsonDataset, ReadsTheFormsOtherWritersUse) {
    // Strings for IS and DS, a keyword key with a standard attribute, one
    // object for a one-item sequence, arrays for several values, UC as UT.
    DcmDataset dataset;
    Condition cond = readJsonDataset(R"({
        "00201206": {"vr": "IS", "Value": ["12"]},
        "PatientWeight": {"vr": "DS", "Value": ["70.25"]},
        "ScheduledProcedureStepSequence": {"Modality": "MR", "ScheduledStationAETitle": ["A", "B"]},
        "PatientName": {"vr": "PN", "Value": [{"Alphabetic": "A^B", "Phonetic": "a^b"}]},
        "00189004": {"vr": "UC", "Value": ["long"]},
        "PregnancyStatus": 4,
        "00080020": {"vr": "DA"}
    })",
                                     dataset);
    ASSERT_TRUE(cond.good()) << cond.text();
    const std::string text = squeezed(dataset);
    // The missing Ideographic group keeps its place, so "A^B" and "a^b" join to "A^B==a^b". The
    // two AE titles become one value list, "A\B". The search is for substrings anywhere in the
    // dump, so attributes inside the sequence item are found as well, and the order of lines is
    // not checked.
    for (const char* line : {"(0020,1206) IS [12]", "(0010,1030) DS [70.25]", "(0008,0060) CS [MR]",
                             "(0040,0001) AE [A\\B]", "(0010,0010) PN [A^B==a^b]", "(0018,9004) UT [long]",
                             "(0010,21c0) US 4", "(0008,0020) DA (no value available)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(JsonDataset, TheControlCharactersAVrAllowsAreKept) {
    // Line breaks and tabs in the text VRs, code extension escapes where
    // character sets may switch.
    DcmDataset dataset;
    // The raw string leaves the escapes for the JSON reader to decode, whereas the expected values
    // below are decoded by the compiler. PatientID with an escape character only has to be
    // accepted; its value is not compared.
    const Condition cond = readJsonDataset(
        R"({"RequestedProcedureComments": "a\r\nb\tc\fd", "PatientName": "\u001b$BX\u001b(B", "PatientID": "\u001b(BP"})",
        dataset);
    ASSERT_TRUE(cond.good()) << cond.text();
    std::string value;
    ASSERT_TRUE(findText(dataset, DCM_RequestedProcedureComments, value));
    EXPECT_EQ(value, "a\r\nb\tc\fd");
    ASSERT_TRUE(findText(dataset, DCM_PatientsName, value));
    // A hex escape in C++ takes as many hex digits as follow, which works here because "$" and "("
    // are not hex digits.
    EXPECT_EQ(value, "\x1b$BX\x1b(B");
}

TEST(JsonDataset, BadInputGetsAClearError) {
    // Each message is a fragment that must occur in the error text. Positions count from 1: in the
    // first case the stray brace is the 13th character of the second line. Indexes of values and
    // sequence items count from 0, and errors inside a sequence carry the path, as in
    // ScheduledProcedureStepSequence[0].Modality.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"{\"00100010\": {\"vr\": \"PN\",\n  \"Value\": [}", "invalid JSON at line 2, column 13"},
        {"", "invalid JSON at line 1, column 1"},
        {"{} trailing", "invalid JSON at line 1, column 6"},
        {"[1]", "expected an object, found an array"},
        {R"({"NoSuchKeyword": "x"})", "unknown keyword 'NoSuchKeyword'"},
        {R"({"0010001G": "x"})", "unknown keyword '0010001G'"},
        {R"({"00100010": "DOE"})", "PatientName: expected an object with \"vr\", found a string"},
        {R"({"00100010": {"vr": "XX"}})", "PatientName: VR 'XX' is not supported"},
        {R"({"00100010": {"vr": "PN", "Value": "DOE"}})", "\"Value\" must be an array"},
        {R"({"00100010": {"vr": "PN", "Value": [5]}})", "must be an object of name groups, found a number"},
        {R"({"00100010": {"vr": "PN", "Value": [{"Alpha": "DOE"}]}})", "unexpected person name group \"Alpha\""},
        {R"({"00100020": {"vr": "LO", "Value": [12]}})", "PatientID: value 0 of VR LO must be a string, found a number"},
        {R"({"00100020": {"vr": "LO", "Value": ["A\\B"]}})", "holds a backslash"},
        {R"({"PregnancyStatus": "four"})", "PregnancyStatus: value 0 of VR US must be an integer from 0 to 65535"},
        {R"({"PregnancyStatus": 70000})", "must be an integer from 0 to 65535, found 70000"},
        {R"({"PregnancyStatus": 1.5})", "found 1.5"},
        {R"({"00201206": {"vr": "IS", "Value": [1.5]}})", "IS value 0 is not an integer"},
        {R"({"PatientWeight": true})", "must be a number, found a boolean"},
        {R"({"00091001": {"vr": "OB", "InlineBinary": "AAA"}})", "invalid base64"},
        {R"({"00091001": {"vr": "OB", "Value": [1]}})", "takes \"InlineBinary\", not \"Value\""},
        {R"({"00091001": {"vr": "OB", "BulkDataURI": "http://x"}})", "bulk data references are not supported"},
        {R"({"00100010": {"vr": "PN", "InlineBinary": "AA=="}})", "\"InlineBinary\" needs VR OB, OW or UN"},
        {R"({"ScheduledProcedureStepSequence": [1]})", "ScheduledProcedureStepSequence[0]: expected an object"},
        {R"({"ScheduledProcedureStepSequence": [{"Modality": 1}]})",
         "ScheduledProcedureStepSequence[0].Modality: value 0 of VR CS must be a string"},
        {R"({"00091001": "x"})", "expected an object with \"vr\""},
        {R"({"00091002": 5})", "expected an object with \"vr\""},
        {R"({"FFFEE000": {"vr": "SQ"}})", "not an attribute"},
        {R"({"00100010": {"vr": "PN", "Value": [], "Extra": 1}})", "unexpected member \"Extra\""},
        {R"({"00200020": {"vr": "CS", "Value": [null, "A"]}, "00100020": {"vr": 5}})", "\"vr\" must be a string"},
        // Nothing is silently changed: no control character the VR forbids
        // (a NUL would cut the value), no member given twice.
        {R"({"PatientName": "NULB\u0000X"})",
         "PatientName: value 0 holds the control character U+0000, which VR PN does not allow"},
        {R"({"00100010": {"vr": "PN", "Value": [{"Alphabetic": "A", "Ideographic": "B\u0007"}]}})", "U+0007"},
        {R"({"PatientID": ["A", "B\nC"]})", "PatientID: value 1 holds the control character U+000A"},
        {R"({"Modality": "M\u001bR"})", "U+001B, which VR CS does not allow"},
        {R"({"00321060": {"vr": "LO", "Value": ["\u007f"]}})", "U+007F"},
        {R"({"PatientName": "A", "PatientName": "B"})", "member \"PatientName\" is given twice"},
        {R"({"ScheduledProcedureStepSequence": [{}, {"Modality": "MR", "Modality": "CT"}]})",
         "ScheduledProcedureStepSequence[1]: member \"Modality\" is given twice"},
        {R"({"00100010": {"vr": "PN", "vr": "LO"}})", "00100010: member \"vr\" is given twice"},
        {R"({"PatientName": "A", "00100010": {"vr": "PN"}})", "PatientName: given twice, as a keyword and as a tag"},
    };
    for (const Case& c : cases) {
        // A fresh dataset for each input, so nothing left by one failed read can affect the next.
        // The EXPECT checks let the remaining cases run after a failure.
        DcmDataset dataset;
        Condition cond = readJsonDataset(c.text, dataset);
        EXPECT_TRUE(cond.bad()) << c.text;
        EXPECT_NE(std::string(cond.text()).find(c.message), std::string::npos)
            << c.text << "\n  expected: " << c.message << "\n  got:      " << cond.text();
    }
}

TEST(JsonDataset, HostileNestingAndSizesAreBounded) {
    // Sequences nested deeper than the decoder allows, and arrays nested far
    // deeper still: errors, not a stack overflow.
    std::string deep;
    // Each round opens an object and an array, and the loop below closes them, so the text is
    // well-formed JSON and is refused for its depth, not its syntax.
    for (int n = 0; n < 200; ++n) deep += R"({"ScheduledProcedureStepSequence":[)";
    deep += "{}";
    for (int n = 0; n < 200; ++n) deep += "]}";
    DcmDataset dataset;
    Condition cond = readJsonDataset(deep, dataset);
    EXPECT_TRUE(cond.bad());
    EXPECT_NE(std::string(cond.text()).find("nested too deep"), std::string::npos) << cond.text();

    const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
    DcmDataset other;
    cond = readJsonDataset(arrays, other);
    // Only the failure is checked, not which error it is, since a top-level array is also not the
    // object this call expects.
    EXPECT_TRUE(cond.bad());

    std::string values = R"({"00200020": {"vr": "CS", "Value": [)";
    // The comma goes before every value but the first, giving one flat array of 20000 strings.
    // Unlike depth, this breadth must be accepted.
    for (int n = 0; n < 20000; ++n) values += n ? ",\"A\"" : "\"A\"";
    values += "]}}";
    DcmDataset many;
    // ASSERT, because the next line uses the first child, which is there only if the read
    // succeeded.
    ASSERT_TRUE(readJsonDataset(values, many).good());
    EXPECT_EQ(many.child(0)->valueMultiplicity(), 20000u);
}

TEST(JsonDataset, AnArrayOfObjectsGivesOneDatasetEach) {
    std::vector<std::unique_ptr<DcmDataset>> datasets;
    ASSERT_TRUE(readJsonDatasets(R"([{"PatientID": "1"}, {"PatientID": "2"}])", datasets).good());
    // ASSERT, because the next line indexes the second dataset.
    ASSERT_EQ(datasets.size(), 2u);
    // The brackets here are how the dump prints a text value, so this finds PatientID "2" and
    // shows that the array order is kept.
    EXPECT_NE(dump(*datasets[1]).find("[2]"), std::string::npos);
    datasets.clear();
    Condition cond = readJsonDatasets(R"([{"PatientID": "1"}, {"PatientID": 2}])", datasets);
    EXPECT_TRUE(cond.bad());
    // Here the brackets are an index: the error path starts with the zero-based position of the
    // object in the array, so the fault in the second object is reported under [1].
    EXPECT_NE(std::string(cond.text()).find("[1].PatientID"), std::string::npos) << cond.text();
}

}  // namespace
