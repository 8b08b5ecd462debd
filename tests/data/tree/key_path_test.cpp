// Keys typed by people: names, tags and item paths, their errors, and what
// applying them builds in a dataset.
#include <gtest/gtest.h>

#include <string>

#include "data/dictionary/keyword.h"
#include "data/dictionary/tag_keys.h"
#include "data/tree/dataset.h"
#include "data/tree/key_path.h"
#include "data/tree/sequence.h"
#include "data/tree/dump_test_util.h"

namespace {

// Modality and the station title go into the step item, as the worklist
// tools' table says; a fixed table keeps this test in its layer.
bool inStepItem(DcmTagId tag) { return tag == DCM_Modality || tag == DCM_ScheduledStationAETitle; }
// Passed to parseKey, this moves a bare key accepted by inStepItem into item 0 of the step
// sequence, so "Modality" means "ScheduledProcedureStepSequence[0].Modality".
const DcmItemShorthand kStep{DCM_ScheduledProcedureStepSequence, inStepItem};

// Parses and applies the keys in the given order to one dataset and returns its dump. Order
// matters, since later keys meet what earlier ones built. A failed key is reported by its text and
// the rest still run.
std::string applied(std::initializer_list<const char*> keys, bool squeeze = false) {
    DcmDataset dataset;
    for (const char* text : keys) {
        DcmKey key;
        Condition cond = parseKey(text, key, &kStep);
        EXPECT_TRUE(cond.good()) << text << ": " << cond.text();
        cond = applyKey(dataset, key);
        EXPECT_TRUE(cond.good()) << text << ": " << cond.text();
    }
    return squeeze ? squeezed(dataset) : dump(dataset);
}

TEST(Keyword, StandardKeywordsAndDictionaryNamesBothResolve) {
    struct Case {
        const char* name;
        DcmTagId tag;
    } cases[] = {
        {"PatientName", DCM_PatientsName},    // the standard keyword
        {"PatientsName", DCM_PatientsName},   // the dictionary's own name
        {"PatientBirthDate", DCM_PatientsBirthDate},
        {"ScheduledProcedureStepSequence", DCM_ScheduledProcedureStepSequence},
        {"Modality", DCM_Modality},
    };
    for (const Case& c : cases) {
        DcmTagId tag;
        EXPECT_TRUE(lookupKeyword(c.name, tag)) << c.name;
        EXPECT_EQ(tag, c.tag) << c.name;
    }
    DcmTagId tag;
    // Lookup is case-sensitive: only the capitals differ from the keyword that resolves above.
    EXPECT_FALSE(lookupKeyword("patientname", tag));
    EXPECT_FALSE(lookupKeyword("", tag));
    EXPECT_FALSE(lookupKeyword("NoSuchAttribute", tag));
    // Both names lead to the tag, but the way back always gives the standard keyword, so printed
    // keys have one spelling.
    EXPECT_STREQ(keywordOf(DCM_PatientsName), "PatientName");
    EXPECT_STREQ(keywordOf(DCM_ScheduledProcedureStepSequence), "ScheduledProcedureStepSequence");
    // Group 0009 is odd and therefore private. A tag without a keyword gives null, which callers
    // must handle before using the text.
    EXPECT_EQ(keywordOf(DcmTagId(0x0009, 0x1001)), nullptr);
}

TEST(KeyPath, NamesTagsAndPathsParseToTheSameKey) {
    const char* spellings[] = {
        "ScheduledProcedureStepSequence[0].Modality=MR",
        "(0040,0100)[0].(0008,0060)=MR",
        "0040,0100[0].0008,0060=MR",
        "ScheduledProcedureStepSequence.Modality=MR",  // an inner step without index is item 0
        "Modality=MR",                                  // the shorthand
    };
    for (const char* text : spellings) {
        DcmKey key;
        Condition cond = parseKey(text, key, &kStep);
        ASSERT_TRUE(cond.good()) << text << ": " << cond.text();
        // toString writes keywords and explicit indexes whatever was typed, so one expected text
        // serves all spellings.
        EXPECT_EQ(key.toString(), "ScheduledProcedureStepSequence[0].Modality=MR") << text;
        ASSERT_EQ(key.path.size(), 2u) << text;
        // The tags typed as numbers must also get their VR from the dictionary, as applying the
        // key depends on it.
        EXPECT_EQ(key.path[1].tag.evr(), EVR_CS) << text;
    }
    DcmKey key;
    ASSERT_TRUE(parseKey("(0010,0010)", key).good());
    // A key without '=' is a return key, which is different from a key with an empty value.
    EXPECT_FALSE(key.hasValue);
    EXPECT_EQ(key.path[0].tag.evr(), EVR_PN);
    // The same key object is parsed into again, so these checks also need each parse to replace
    // the previous result.
    ASSERT_TRUE(parseKey("PatientID=A=B", key).good());
    EXPECT_EQ(key.value, "A=B");  // only the first '=' separates
    // Without a shorthand a bare item keyword stays at the top.
    ASSERT_TRUE(parseKey("Modality", key).good());
    EXPECT_EQ(key.toString(), "Modality");
}

TEST(KeyPath, BadKeysSayWhatIsWrong) {
    // Each message is a fragment of the expected error. An index must be a complete number in
    // brackets, so "[]", "[-1]" and the unclosed "[0" all give the index error. A path may only go
    // down through a sequence, so "PatientName" fails with an index and without one.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"NoSuchName=1", "unknown keyword 'NoSuchName'"},
        {"(0010,001G)", "bad tag '(0010,001G)'"},
        {"(0010,0010", "bad tag '(0010,0010'"},
        {"10,10", "bad tag '10,10'"},
        {"ScheduledProcedureStepSequence[x].Modality", "bad item index in 'ScheduledProcedureStepSequence[x]'"},
        {"ScheduledProcedureStepSequence[].Modality", "bad item index"},
        {"ScheduledProcedureStepSequence[70000].Modality", "bad item index"},
        {"ScheduledProcedureStepSequence[-1].Modality", "bad item index"},
        {"ScheduledProcedureStepSequence[0.Modality", "bad item index"},
        {"PatientName[0].Modality", "is not a sequence"},
        {"PatientName.Modality", "is not a sequence"},
        {"ScheduledProcedureStepSequence=X", "a sequence takes no value"},
        {"=DOE", "names no attribute"},
        {"ScheduledProcedureStepSequence..Modality", "empty path segment"},
        {"(0009,1001)=x", "not in the dictionary"},
        {"(fffe,e000)", "is not an attribute"},
    };
    for (const Case& c : cases) {
        DcmKey key;
        Condition cond = parseKey(c.text, key, &kStep);
        EXPECT_TRUE(cond.bad()) << c.text;
        EXPECT_NE(std::string(cond.text()).find(c.message), std::string::npos)
            << c.text << ": expected '" << c.message << "', got '" << cond.text() << "'";
    }
}

TEST(KeyPath, ApplyingBuildsSequencesAndItemsWithDictionaryVRs) {
    // Two keys into the same item share it; a later value replaces an
    // earlier one; a return key leaves a value alone.
    const std::string built = applied({"PatientName=DOE^JOHN", "Modality=MR", "ScheduledStationAETitle",
                                       "PatientName", "PatientID=1", "PatientID=2"},
                                      true);
    // The expected dataset is built from full paths with one final value per attribute. Equal
    // dumps thus show that the shorthand keys shared one item, that "PatientID=2" replaced 1, and
    // that the bare "PatientName" did not clear the name.
    const std::string expected = applied({"PatientName=DOE^JOHN", "PatientID=2",
                                          "ScheduledProcedureStepSequence[0].Modality=MR",
                                          "ScheduledProcedureStepSequence[0].ScheduledStationAETitle"},
                                         true);
    EXPECT_EQ(built, expected);
    EXPECT_NE(built.find("(0010,0010) PN [DOE^JOHN]"), std::string::npos) << built;
    EXPECT_NE(built.find("(0008,0060) CS [MR]"), std::string::npos) << built;
    // A return key for an absent attribute must still create it, with no value.
    EXPECT_NE(built.find("(0040,0001) AE (no value available)"), std::string::npos) << built;

    DcmDataset dataset;
    DcmKey key;
    // Parsing knows nothing of the dataset, so index 1 is fine here. Only applying finds that item
    // 0 does not exist yet.
    ASSERT_TRUE(parseKey("ScheduledProcedureStepSequence[1].Modality=CT", key).good());
    Condition cond = applyKey(dataset, key);
    EXPECT_TRUE(cond.bad());
    EXPECT_NE(std::string(cond.text()).find("would leave a gap"), std::string::npos) << cond.text();
    // Indexes 0, 1 and 2 each equal the number of items already present, so each key adds one at
    // the end. The last path names an item without an attribute and creates it empty.
    for (const char* text : {"ScheduledProcedureStepSequence[0].Modality=CT",
                             "ScheduledProcedureStepSequence[1].Modality=MR", "ScheduledProcedureStepSequence[2]"}) {
        ASSERT_TRUE(parseKey(text, key).good()) << text;
        ASSERT_TRUE(applyKey(dataset, key).good()) << text;
    }
    // The sequence is the only top-level element, so it is child 0. The dynamic_cast gives null
    // for another type, which the next line turns into a test failure.
    auto* sequence = dynamic_cast<DcmSequenceOfItems*>(dataset.child(0));
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->itemCount(), 3u);
    EXPECT_EQ(sequence->itemAt(2)->childCount(), 0u);
}

TEST(KeyPath, ValuesThatDoNotFitTheirVRAreRefused) {
    DcmDataset dataset;
    DcmKey key;
    // A US value must be a number; an existing non-sequence blocks a path.
    ASSERT_TRUE(parseKey("PregnancyStatus=many", key).good());
    Condition cond = applyKey(dataset, key);
    EXPECT_TRUE(cond.bad());
    EXPECT_NE(std::string(cond.text()).find("does not fit US"), std::string::npos) << cond.text();
}

}  // namespace
