/*
 * Checks how a tag id is printed, ordered and judged signable, and how a tag gets its VR and name
 * from the dictionary. A tag is built from a key, with or without a VR of its own, and is then
 * asked for evr(), condition() and tagName(). The condition follows the VR: a key that the
 * dictionary does not resolve leaves an unknown VR and an invalid tag, while an explicit VR skips
 * that lookup.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "data/dictionary/tag.h"
#include "data/dictionary/tag_keys.h"
#include "foundation/condition_codes.h"

namespace {

TEST(TagId, TextFormAndOrdering) {
    EXPECT_EQ(DcmTagId().toString(), "(\?\?\?\?,\?\?\?\?)");
    EXPECT_EQ(DcmTagId(0x7fe0, 0x0010).toString(), "(7fe0,0010)");
    EXPECT_EQ(DcmTagId(0x0008, 0x00ab).toString(), "(0008,00ab)");
    std::ostringstream stream;
    stream << DCM_PatientsName;
    EXPECT_EQ(stream.str(), "(0010,0010)");

    // The group decides first: 0008,ffff sorts before 0010,0000 although its element number is
    // larger.
    EXPECT_LT(DcmTagId(0x0008, 0xffff), DcmTagId(0x0010, 0x0000));
    EXPECT_LT(DcmTagId(0x0010, 0x0010), DcmTagId(0x0010, 0x0020));
    EXPECT_LT(DcmTagId(0x7fff, 0x0000), DcmTagId(0x8000, 0x0000));  // unsigned ordering
    EXPECT_EQ(DcmTagId(0x0010, 0x0010), DCM_PatientsName);
}

TEST(TagId, SignableKeys) {
    struct Case {
        DcmTagId key;
        bool signable;
    };
    // Several rows sit on either side of a border: 0008,0001 is refused and 0008,0002 accepted,
    // likewise 4ffe,0001 and 4ffe,0002, and in group fffe the item tag e000 passes while the
    // delimiters e00d and e0dd do not.
    const Case cases[] = {
        {{0x0010, 0x0000}, false}, {{0x0008, 0x0001}, false}, {{0x0002, 0x0010}, false},
        {{0x0007, 0x1234}, false}, {{0xfffa, 0x0001}, false}, {{0x4ffe, 0x0001}, false},
        {{0xfffc, 0xfffc}, false}, {{0xfffe, 0xe00d}, false}, {{0xfffe, 0xe0dd}, false},
        {{0xfffe, 0xe000}, true},  {{0x0010, 0x0010}, true},  {{0x0008, 0x0002}, true},
        {{0x4ffe, 0x0002}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.key.isSignable(), c.signable) << c.key;
}

TEST(Tag, KnownKeyTakesVrAndNameFromDictionary) {
    DcmTag tag(0x0010, 0x0010);
    EXPECT_EQ(tag.evr(), EVR_PN);
    EXPECT_EQ(tag.condition(), EC_Normal);
    EXPECT_STREQ(tag.tagName(), "PatientsName");
    EXPECT_STREQ(tag.tagName(), "PatientsName");  // served from the cached copy
    EXPECT_TRUE(tag.isSignable());
}

TEST(Tag, UnknownKeyIsInvalid) {
    DcmTag tag(DcmTagId(0x0009, 0x1001));
    EXPECT_EQ(tag.evr(), EVR_unknownLong);
    EXPECT_EQ(tag.condition(), EC_InvalidTag);
    EXPECT_STREQ(tag.tagName(), "Unknown Tag & Data");
    EXPECT_TRUE(tag.isUnknownVR());
    EXPECT_FALSE(tag.isSignable());
}

TEST(Tag, RepeatingRangeIsFound) {
    // Group 6002 is matched through an entry that covers a range of groups. Its VR is the internal
    // ox, which is valid for a tag although DcmVrType does not count it as standard.
    DcmTag tag(0x6002, 0x3000);
    EXPECT_EQ(tag.evr(), EVR_ox);
    EXPECT_EQ(tag.condition(), EC_Normal);
    EXPECT_STREQ(tag.tagName(), "OverlayData");
}

TEST(Tag, DefaultAndExplicitVr) {
    DcmTag none;
    EXPECT_EQ(none.key(), DcmTagId(0xffff, 0xffff));
    EXPECT_EQ(none.evr(), EVR_unknownLong);
    EXPECT_EQ(none.condition(), EC_InvalidTag);

    // An explicit VR wins over the dictionary's and is not checked.
    DcmTag tag(DcmTagId(0x0010, 0x0010), EVR_LO);
    EXPECT_EQ(tag.evr(), EVR_LO);
    EXPECT_EQ(tag.condition(), EC_Normal);
    EXPECT_STREQ(tag.tagName(), "PatientsName");

    // The key is still a known one, so the condition blames the VR and not the tag. Setting a real
    // VR afterwards clears the error.
    EXPECT_EQ(tag.setVR(EVR_unknownLong).evr(), EVR_unknownLong);
    EXPECT_EQ(tag.condition(), EC_InvalidVR);
    tag.setVR(EVR_PN);
    EXPECT_EQ(tag.condition(), EC_Normal);
}

TEST(Tag, CopiesCarryKeyVrConditionAndName) {
    DcmTag original(0x0010, 0x0020);
    // Asking for the name first fills the cache, so the copies below are made from a tag that
    // already holds one.
    ASSERT_STREQ(original.tagName(), "PatientID");
    DcmTag copy(original);
    EXPECT_EQ(copy.key(), original.key());
    EXPECT_EQ(copy.evr(), EVR_LO);
    EXPECT_STREQ(copy.tagName(), "PatientID");

    DcmTag assigned;
    assigned = original;
    EXPECT_EQ(assigned.key(), original.key());
    EXPECT_EQ(assigned.condition(), EC_Normal);
    EXPECT_STREQ(assigned.tagName(), "PatientID");

    // Going through a reference makes this a self-assignment; an operator that dropped its name
    // before copying would lose it here.
    DcmTag& self = assigned;
    assigned = self;
    EXPECT_STREQ(assigned.tagName(), "PatientID");

    // The copy is independent of the original's cache.
    original = DcmTag(0x0009, 0x1001);
    EXPECT_STREQ(copy.tagName(), "PatientID");
    EXPECT_STREQ(original.tagName(), "Unknown Tag & Data");
}

}  // namespace
