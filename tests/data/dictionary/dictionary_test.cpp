/*
 * Checks the data dictionary from its sources to the names that tags get from it. Entries come
 * from a skeleton of five, the built-in table and dictionary files; later ones replace earlier
 * ones with the same key. Entries for a single key live in a hash table and ranges in an ordered
 * list, and a lookup prefers the single key. Read-only tests share one built-in dictionary, while
 * those that add or load build their own. The global dictionary is reached between a lock and an
 * unlock call, and file tests compare the captured console text word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "data/dictionary/dictionary.h"
#include "support/console_capture.h"

namespace {

const std::string kFixtures = std::string(TASKFIND_FIXTURES) + "/dictionary/";

// Captures the console and sets DCMDICTPATH for one test; restores both.
class DictionaryFiles : public ::testing::Test {
protected:
    // Only records the current value; each test sets or unsets the variable itself before it
    // builds a dictionary. The value is copied because a later setenv may invalidate the pointer
    // from getenv.
    void SetUp() override {
        const char* old = std::getenv("DCMDICTPATH");
        hadPath_ = old != nullptr;
        if (hadPath_) oldPath_ = old;
    }
    void TearDown() override {
        // An unset variable is restored as unset, not as an empty string, since the two are
        // different states for code that reads it.
        if (hadPath_) {
            setenv("DCMDICTPATH", oldPath_.c_str(), 1);
        } else {
            unsetenv("DCMDICTPATH");
        }
    }
    std::string errors() const { return console_.error(); }

    // As a member it exists before SetUp and the test body run and is destroyed after TearDown.
    ConsoleCapture console_;

private:
    bool hadPath_ = false;
    std::string oldPath_;
};

// Built on the first call and then shared, so it is const. The arguments select the built-in table
// and leave out files from DCMDICTPATH, which keeps the result independent of the environment.
const DcmDataDictionary& builtin() {
    static const DcmDataDictionary dictionary(true, false);
    return dictionary;
}

// A missing key gives "(none)" instead of null, so string comparisons can state it as an expected
// result. The name belongs to the entry and is valid only while the dictionary keeps that entry.
const char* nameOf(const DcmDataDictionary& dictionary, uint16_t group, uint16_t element) {
    const DcmDictionaryEntry* entry = dictionary.lookup(DcmTagId(group, element));
    return entry != nullptr ? entry->name() : "(none)";
}

TEST(DictionaryLookup, ExactEntriesWinAndRangesHonourRestrictions) {
    struct Case {
        uint16_t group;
        uint16_t element;
        const char* name;
    };
    // Group lengths show the order of choice. (0010,0000) has an entry of its own and gets
    // PatientGroupLength; (0008,0000) has none and falls through to the generic range. Odd groups
    // split further: 0011 is private, 0003 illegal. Restrictions apply to elements too:
    // (0020,3102) is in an even-only range, so its neighbour 3101 finds nothing.
    const Case cases[] = {
        {0x0011, 0x0000, "PrivateGroupLength"},
        {0x0003, 0x0000, "IllegalGroupLength"},
        {0x0010, 0x0000, "PatientGroupLength"},
        {0x0000, 0x0000, "CommandGroupLength"},
        {0x0008, 0x0000, "GenericGroupLength"},
        {0x0013, 0x0001, "PrivateGroupLengthToEnd"},
        {0x0012, 0x0001, "GenericGroupLengthToEnd"},
        {0x0029, 0x0010, "PrivateCreator"},
        {0x0005, 0x00ff, "IllegalPrivateCreator"},
        {0x6002, 0x3000, "OverlayData"},
        {0x60fe, 0x0010, "OverlayRows"},
        {0x6000, 0x0000, "OverlayGroupLength"},
        {0x5010, 0x3000, "CurveData"},
        {0x7f02, 0x0010, "VariablePixelData"},
        {0x0020, 0x3102, "SourceImageID"},
        {0x0020, 0x3101, "(none)"},
        {0x0010, 0x2110, "ContrastAllergies"},
        {0x0000, 0x0800, "DataSetType"},
        {0x0040, 0x0400, "CommentsOnTheScheduledProcedureStep"},
        {0x0040, 0x0012, "PreMedication"},
        {0x0040, 0x0001, "ScheduledStationAETitle"},
        {0x0009, 0x1001, "(none)"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(nameOf(builtin(), c.group, c.element), c.name) << DcmTagId(c.group, c.element);
    }
    // The odd group 6001 is private, not overlay.
    EXPECT_STRNE(nameOf(builtin(), 0x6001, 0x3000), "OverlayData");
}

TEST(DictionaryLookup, TellingRowsCarryTheirVrVmAndVersion) {
    struct Case {
        DcmTagId key;
        DcmEVR vr;
        int32_t vmMin;
        int32_t vmMax;
        const char* version;
    };
    // The last two numbers are the least and greatest value count; a greatest count of -1 means
    // there is no upper limit, as for (0020,3100).
    const Case cases[] = {
        {{0x0010, 0x0010}, EVR_PN, 1, 1, "dicom98"},
        {{0x7fe0, 0x0010}, EVR_ox, 1, 1, "dicom98"},
        {{0x0028, 0x0106}, EVR_xs, 1, 1, "dicom98"},
        {{0x0004, 0x1400}, EVR_up, 1, 1, "dicom98"},
        {{0xfffe, 0xe000}, EVR_na, 1, 1, "dicom98"},
        {{0xfffe, 0xe00d}, EVR_na, 1, 1, "dicom98"},
        {{0xfffe, 0xe0dd}, EVR_na, 1, 1, "dicom98"},
        {{0xfffc, 0xfffc}, EVR_OB, 1, 1, "dicom98"},
        {{0x0040, 0xa301}, EVR_SQ, 1, 1, "cp14"},
        {{0x6000, 0x3000}, EVR_ox, 1, 1, "dicom2000"},
        {{0x0020, 0x3100}, EVR_CS, 1, -1, "ACR/NEMA2"},
        {{0x0011, 0x0000}, EVR_UL, 1, 1, "PRIVATE"},
    };
    for (const Case& c : cases) {
        const DcmDictionaryEntry* entry = builtin().lookup(c.key);
        // Has to stop the test, because the next lines use the entry.
        ASSERT_NE(entry, nullptr) << c.key;
        EXPECT_EQ(entry->evr(), c.vr) << c.key;
        EXPECT_EQ(entry->vmMin(), c.vmMin) << c.key;
        EXPECT_EQ(entry->vmMax(), c.vmMax) << c.key;
        EXPECT_STREQ(entry->standardVersion(), c.version) << c.key;
        // Built-in entries point at the strings of the static table; entries read from a file hold
        // copies.
        EXPECT_FALSE(entry->stringsAreCopies());
    }
}

TEST(DictionaryStructure, GroupLengthRangesAreOrderedMostSpecificFirst) {
    // A lookup takes the first range that fits, so the order decides. Were GenericGroupLength in
    // front, (6000,0000) would never get the name OverlayGroupLength.
    const char* expected[] = {"CurveGroupLength",   "OverlayGroupLength", "VariablePixelDataGroupLength",
                              "PrivateGroupLength", "IllegalGroupLength", "GenericGroupLength"};
    size_t next = 0;
    const DcmDictionaryEntryList& ranges = builtin().repeatingList();
    for (size_t i = 0; i < ranges.size(); ++i) {
        const DcmDictionaryEntry* entry = ranges.at(i);
        // Picks the ranges that cover element 0000 alone; other ranges may stand between them
        // without affecting the check.
        if (entry->element() == 0x0000 && entry->upperElement() == 0x0000) {
            // Guards the index into `expected`: a seventh group length range ends the test here
            // instead of reading past the array. The count after the loop catches a missing one.
            ASSERT_LT(next, 6u);
            EXPECT_STREQ(entry->name(), expected[next++]);
        }
    }
    EXPECT_EQ(next, 6u);
}

TEST(DictionaryStructure, BucketsAreBandedAndOrdered) {
    // Every group-0010 key lands in its band: [floor(N*0.129056), floor(N*0.153392)).
    const uint32_t low = uint32_t(2047 * 0.129056);
    // With 2047 buckets the band runs from 264 up to, but not including, 313.
    const uint32_t high = uint32_t(2047 * 0.153392);
    // The step of 0x101 gives 256 keys from 0x0000 to 0xffff, changing both bytes of the element.
    // The counter is 32 bits wide because a 16-bit one would wrap and never end the loop.
    for (uint32_t element = 0; element <= 0xffff; element += 0x101) {
        uint32_t bucket = DcmDictHashTable::hash(DcmTagId(0x0010, uint16_t(element)));
        EXPECT_GE(bucket, low);
        EXPECT_LT(bucket, high);
    }
    // These keys have no band to check, only the bound that keeps the index inside the table.
    EXPECT_LT(DcmDictHashTable::hash(DcmTagId(0xfffe, 0xe0dd)), 2047u);
    EXPECT_LT(DcmDictHashTable::hash(DcmTagId(0x1234, 0x5678)), 2047u);  // group not in a band

    DcmDictHashTable table;
    for (size_t i = 0; i < dcmBuiltinDictionaryCount; ++i) {
        // Ranges are left out, since the table finds an entry by one exact key.
        if (!dcmBuiltinDictionary[i].isRepeating()) table.insert(&dcmBuiltinDictionary[i], false);
    }
    size_t total = 0;
    for (uint32_t b = 0; b < DcmDictHashTable::kBuckets; ++b) {
        const DcmDictionaryEntryList& bucket = table.bucket(b);
        total += bucket.size();
        // Strictly less, so a bucket is both sorted and free of equal keys.
        for (size_t i = 1; i < bucket.size(); ++i) EXPECT_LT(bucket.at(i - 1)->key(), bucket.at(i)->key());
    }
    // The table keeps its count separately from the buckets; counting the entries one by one shows
    // that an insert updates both alike.
    EXPECT_EQ(total, table.count());
}

TEST(DictionaryStructure, SkeletonAloneIsNotLoaded) {
    DcmDataDictionary skeleton(false, false);
    EXPECT_EQ(skeleton.numberOfEntries(), 5u);
    EXPECT_EQ(skeleton.skeletonCount(), 5u);
    // The skeleton has entries but does not count as a loaded dictionary, so isLoaded says more
    // than that numberOfEntries is not zero.
    EXPECT_FALSE(skeleton.isLoaded());
    EXPECT_STREQ(skeleton.lookup(DcmTagId(0xfffe, 0xe000))->standardVersion(), "DICOM3");
    // The skeleton knows only the generic range, so the odd group 0011 gets the generic name here
    // and PrivateGroupLength only from the built-in table.
    EXPECT_STREQ(nameOf(skeleton, 0x0011, 0x0000), "GenericGroupLength");

    // The built-in table replaces the five skeleton entries in place.
    EXPECT_TRUE(builtin().isLoaded());
    // Equality shows the replacement: skeleton entries that stayed beside their built-in versions
    // would make the number larger than the table.
    EXPECT_EQ(builtin().numberOfEntries(), dcmBuiltinDictionaryCount);
}

TEST(DictionaryStructure, AddReplacesEqualKeysAndClearEmptiesEverything) {
    DcmDataDictionary dictionary(false, false);
    // The dictionary takes over the entry it is given and deletes it when another replaces it, so
    // the caller must not keep the pointer.
    dictionary.add(DcmDictionaryEntry::makeOwning(0x0011, 0x1010, 0x0011, 0x1010, EVR_LO, "First", 1, 1, "T",
                                                  RangeRestriction::Unrestricted,
                                                  RangeRestriction::Unrestricted));
    dictionary.add(DcmDictionaryEntry::makeOwning(0x0011, 0x1010, 0x0011, 0x1010, EVR_SH, "Second", 1, 1, "T",
                                                  RangeRestriction::Unrestricted,
                                                  RangeRestriction::Unrestricted));
    // Five skeleton entries and one more, because the second add has the same key as the first and
    // takes its place.
    EXPECT_EQ(dictionary.numberOfEntries(), 6u);
    EXPECT_STREQ(nameOf(dictionary, 0x0011, 0x1010), "Second");

    // A range with the same corners and restrictions replaces; a narrower
    // one goes before the range that encloses it.
    auto range = [&](uint16_t lowGroup, uint16_t highGroup, const char* name) {
        dictionary.add(DcmDictionaryEntry::makeOwning(lowGroup, 0x2000, highGroup, 0x2000, EVR_UL, name, 1, 1, "T",
                                                      RangeRestriction::Even, RangeRestriction::Unrestricted));
    };
    range(0x4000, 0x40ff, "Wide");
    range(0x4010, 0x4020, "Narrow");
    // Replaces "Wide" after "Narrow" has been added and must not move in front of it. Group 4012
    // lies in both ranges and still gets "Narrow"; 4002 lies only in the wide one. That makes two
    // new ranges, 6 + 2 = 8 entries.
    range(0x4000, 0x40ff, "WideAgain");
    EXPECT_STREQ(nameOf(dictionary, 0x4012, 0x2000), "Narrow");
    EXPECT_STREQ(nameOf(dictionary, 0x4002, 0x2000), "WideAgain");
    EXPECT_EQ(dictionary.numberOfEntries(), 8u);

    dictionary.clear();
    EXPECT_EQ(dictionary.numberOfEntries(), 0u);
    EXPECT_EQ(dictionary.lookup(DcmTagId(0xfffe, 0xe000)), nullptr);
    // The skeleton count is not reset by clear, which removes the skeleton entries as well. They
    // come back only through loadSkeleton.
    EXPECT_EQ(dictionary.skeletonCount(), 5u);
    dictionary.loadSkeleton();
    EXPECT_EQ(dictionary.numberOfEntries(), 5u);
}

TEST(GlobalDictionary, IsBuiltBeforeUseAndReadUnderTheLock) {
    EXPECT_TRUE(dataDictionary.isLoaded());
    // The entry and its name are used before the unlock, since a writer may replace and delete
    // entries once the lock is free.
    const DcmDataDictionary& dictionary = dataDictionary.lockForReading();
    const DcmDictionaryEntry* entry = dictionary.lookup(DcmTagId(0x0040, 0x0100));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name(), "ScheduledProcedureStepSequence");
    dataDictionary.unlock();
}

// Tags keep the name they looked up: it must stay readable after its entry
// is replaced (a reloaded dictionary), and copies share it.
TEST(GlobalDictionary, ANameLookedUpOutlivesItsEntry) {
    // The entries added here stay in the global dictionary for the rest of the process, so the key
    // must be one that no other test relies on.
    const DcmTagId key(0x0029, 0x10fe);  // private: no built-in row
    // Each call takes and frees the write lock by itself. The tags below are made outside it,
    // because making one looks the key up in the same dictionary.
    auto addEntry = [&](const char* name) {
        DcmDataDictionary& dictionary = dataDictionary.lockForWriting();
        dictionary.add(DcmDictionaryEntry::makeOwning(key.group(), key.element(), key.group(), key.element(),
                                                      DcmVrType(EVR_LO), name, 1, 1, "PRIVATE",
                                                      RangeRestriction::Unrestricted,
                                                      RangeRestriction::Unrestricted));
        dataDictionary.unlock();
    };
    // The temporary string is gone after this statement, so the name can be read later only if the
    // entry made its own copy.
    addEntry(std::string("FirstLoaded").c_str());
    DcmTag tag(key);
    EXPECT_EQ(tag.evr(), EVR_LO);
    EXPECT_STREQ(tag.tagName(), "FirstLoaded");
    // Copied before the entry is replaced, so that both tags depend on a name whose entry no
    // longer exists.
    const DcmTag copy = tag;
    addEntry("Reloaded");  // replaces and deletes the first entry
    EXPECT_STREQ(tag.tagName(), "FirstLoaded");
    EXPECT_STREQ(copy.tagName(), "FirstLoaded");
    // A tag made after the replacement looks the key up afresh and gets the new name; the older
    // tags are not updated.
    EXPECT_STREQ(DcmTag(key).tagName(), "Reloaded");
}

TEST_F(DictionaryFiles, GoodFileLoadsEveryLineSilently) {
    // Starts from the full built-in table, so that the file's entries are also tested against
    // existing ones.
    DcmDataDictionary dictionary(true, false);
    ASSERT_TRUE(dictionary.loadFile((kFixtures + "good.dic").c_str(), true));
    EXPECT_EQ(errors(), "");

    const DcmDictionaryEntry* entry = dictionary.lookup(DcmTagId(0x0009, 0x0010));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name(), "MyName");
    EXPECT_EQ(entry->evr(), EVR_LO);
    EXPECT_EQ(entry->vmMin(), 1);
    EXPECT_EQ(entry->vmMax(), 1);
    EXPECT_STREQ(entry->standardVersion(), "DICOM");
    EXPECT_TRUE(entry->stringsAreCopies());

    // Both ends of the range are hit, and the even group 0010 between them is not. The checks on
    // EvenRange do the same for an even-only range, where 000b is left out.
    EXPECT_STREQ(nameOf(dictionary, 0x0009, 0x1000), "OddRange");
    EXPECT_STREQ(nameOf(dictionary, 0x00fd, 0x1000), "OddRange");
    EXPECT_STRNE(nameOf(dictionary, 0x0010, 0x1000), "OddRange");
    EXPECT_STREQ(nameOf(dictionary, 0x000a, 0x1002), "EvenRange");
    EXPECT_STRNE(nameOf(dictionary, 0x000b, 0x1002), "EvenRange");
    EXPECT_STREQ(nameOf(dictionary, 0x001b, 0x0012), "Restricted");
    EXPECT_STRNE(nameOf(dictionary, 0x001b, 0x0013), "Restricted");
    // The file has a row for (0010,0010), which the built-in table has too; the row loaded later
    // wins.
    EXPECT_STREQ(nameOf(dictionary, 0x0010, 0x0010), "ReplacedName");

    struct Vm {
        DcmTagId key;
        DcmEVR vr;
        int32_t min;
        int32_t max;
        const char* version;
    };
    // An exact count appears as two equal numbers, as for (001a,001e) with 2 and 2, a bounded one
    // as 1 and 3, and an open one as a minimum with -1.
    const Vm cases[] = {
        {{0x0009, 0x1000}, EVR_US, 1, -1, "TESTING"}, {{0x00fe, 0x1002}, EVR_SS, 2, -1, "DICOM"},
        {{0x0019, 0x1003}, EVR_unknownShort, 3, -1, "DICOM"}, {{0x0019, 0x1004}, EVR_CS, 1, -1, "DICOM"},
        {{0x0019, 0x1005}, EVR_DS, 1, 3, "DICOM"},     {{0x001a, 0x001e}, EVR_UL, 2, 2, "DICOM"},
    };
    for (const Vm& c : cases) {
        const DcmDictionaryEntry* e = dictionary.lookup(c.key);
        ASSERT_NE(e, nullptr) << c.key;
        EXPECT_EQ(e->evr(), c.vr) << c.key;
        EXPECT_EQ(e->vmMin(), c.min) << c.key;
        EXPECT_EQ(e->vmMax(), c.max) << c.key;
        EXPECT_STREQ(e->standardVersion(), c.version) << c.key;
    }
}

TEST_F(DictionaryFiles, BadLinesAreReportedAndSkipped) {
    DcmDataDictionary dictionary(false, false);
    const std::string file = kFixtures + "bad.dic";
    // One bad line is enough for false, although the good lines of the same file are loaded. The
    // return value therefore does not say that nothing was added.
    EXPECT_FALSE(dictionary.loadFile(file.c_str(), true));

    const std::string p = "DcmDataDictionary: " + file + ": ";
    const std::string expected =
        p + "too few fields (line 1): " + file + "\n" +
        p + "too many fields (line 2): \n" +
        p + "bad VR field (line 3): ZZ\n" +
        p + "bad VM field (line 4): 1-3x\n" +
        p + "bad Tag field (line 5): 0019,2005\n" +
        "unknown range restrictor: x\n" +
        p + "bad Tag field (line 6): (0019-x-001f,2006)\n" +
        p + "bad Tag field (line 7): (000000000000000000000000000000000000000000000000000000000000000019,2007)\n" +
        p + "bad VM field (line 9): x\n" +
        p + "bad Tag field (line 9): (zz,2009)\n" +
        p + "bad Tag field (line 10): (1ffff,200a)\n";
    EXPECT_EQ(errors(), expected);

    // The skeleton's five and the two good rows, 2008 and 200b, checked below.
    EXPECT_EQ(dictionary.numberOfEntries(), 5u + 2u);
    EXPECT_STREQ(nameOf(dictionary, 0x0019, 0x2008), "GoodLine");
    EXPECT_EQ(dictionary.lookup(DcmTagId(0x0019, 0x200b))->evr(), EVR_unknownShort);
    EXPECT_EQ(dictionary.lookup(DcmTagId(0x0019, 0x2002)), nullptr);
    EXPECT_EQ(dictionary.lookup(DcmTagId(0x0019, 0x2004)), nullptr);
}

TEST_F(DictionaryFiles, OverlongLinesArriveInPiecesWithoutOverrun) {
    const std::string file = std::string(TASKFIND_BINARY_DIR) + "/dictionary_long_line.dic";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The row of 5000 characters is longer than one read of the loader takes, and the row
        // after it has to be recognised all the same.
        std::fputs(std::string(5000, 'x').c_str(), f);
        std::fputs("\n(0019,3001)\tLO\tAfterLongLine\n", f);
        std::fclose(f);
    }
    DcmDataDictionary dictionary(false, false);
    EXPECT_FALSE(dictionary.loadFile(file.c_str(), true));
    const std::string p = "DcmDataDictionary: " + file + ": too few fields (line ";
    // One long row gives three messages, numbered 1 to 3: each piece is parsed and counted as a
    // line of its own. Line numbers in messages after such a row are therefore higher than those
    // in the file.
    EXPECT_EQ(errors(), p + "1): " + file + "\n" + p + "2): " + file + "\n" + p + "3): " + file + "\n");
    // The last piece ends at the newline, so the next row starts cleanly and is loaded.
    EXPECT_STREQ(nameOf(dictionary, 0x0019, 0x3001), "AfterLongLine");
    std::remove(file.c_str());
}

TEST_F(DictionaryFiles, MissingFilesAreReportedOnlyWhenNamed) {
    DcmDataDictionary dictionary(false, false);
    // The false argument keeps a missing file quiet, but the call still returns false.
    EXPECT_FALSE(dictionary.loadFile("/nonexistent/quiet.dic", false));
    EXPECT_EQ(errors(), "");

    // Has to be set before the dictionary is built, since the constructor reads it. A path named
    // there by the user is reported when it cannot be opened.
    setenv("DCMDICTPATH", "/nonexistent/named.dic", 1);
    DcmDataDictionary fromPath(true, true);
    EXPECT_EQ(errors(), "DcmDataDictionary: cannot open: /nonexistent/named.dic\n");
    EXPECT_TRUE(fromPath.isLoaded());  // through the built-in table
}

TEST_F(DictionaryFiles, DefaultPathIsQuiet) {
    // With the variable unset nobody has named a file, so nothing may be printed, and the built-in
    // table alone makes the dictionary loaded.
    unsetenv("DCMDICTPATH");
    DcmDataDictionary dictionary(true, true);
    EXPECT_EQ(errors(), "");
    EXPECT_TRUE(dictionary.isLoaded());
}

TEST_F(DictionaryFiles, PathListLoadsEveryPartAndStripsWhitespace) {
    // The list is split at colons into three parts: the good file with spaces around it, an empty
    // part between the two colons, and a missing file. The empty part is skipped without a
    // message.
    const std::string path = " " + kFixtures + "good.dic :: /nonexistent/second.dic ";
    setenv("DCMDICTPATH", path.c_str(), 1);
    DcmDataDictionary dictionary(false, false);
    // False because one part failed, yet loading does not stop or undo anything: the names from
    // good.dic are there.
    EXPECT_FALSE(dictionary.loadFromPath());
    EXPECT_EQ(errors(), "DcmDataDictionary: cannot open: /nonexistent/second.dic\n");
    EXPECT_STREQ(nameOf(dictionary, 0x0009, 0x0010), "MyName");

    // A skeleton plus a file counts as loaded.
    setenv("DCMDICTPATH", (kFixtures + "good.dic").c_str(), 1);
    // Built without the built-in table, so only the file can make isLoaded true; the skeleton
    // alone gives false.
    DcmDataDictionary external(false, true);
    EXPECT_TRUE(external.isLoaded());
}

}  // namespace
