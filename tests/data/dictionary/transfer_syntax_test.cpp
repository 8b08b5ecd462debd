/*
 * Checks that a transfer syntax is found by id, by UID and by name, and that all three lead to the
 * same table row. A TransferSyntaxInfo describes one row: byte order, VR form, encapsulation and
 * JPEG processes. Input that matches no row gives a single description of an unknown syntax
 * instead of an error, so callers have to ask isKnown().
 */
#include <gtest/gtest.h>

#include <string>

#include "data/dictionary/transfer_syntax.h"

namespace {

using T = TransferSyntaxId;

TEST(TransferSyntax, RowsAreIndexedByTheirId) {
    for (int i = 0; i < kTransferSyntaxCount; ++i) {
        EXPECT_EQ(int(transferSyntaxTable[i].id), i) << transferSyntaxTable[i].name;
        TransferSyntaxInfo info{TransferSyntaxId(i)};
        EXPECT_EQ(int(info.id()), i);
        // Every row is found again by its own UID and by its own name.
        EXPECT_EQ(int(TransferSyntaxInfo(info.uid()).id()), i) << info.name();
        // One constructor takes both UIDs and names, so two rows sharing either text would send
        // one of them to the wrong id and fail here.
        EXPECT_EQ(int(TransferSyntaxInfo(info.name()).id()), i) << info.name();
    }
}

TEST(TransferSyntax, LookupByUidOrName) {
    TransferSyntaxInfo byUid("1.2.840.10008.1.2.1");
    TransferSyntaxInfo byName("LittleEndianExplicit");
    EXPECT_EQ(byUid.id(), T::LittleEndianExplicit);
    EXPECT_EQ(byName.id(), T::LittleEndianExplicit);
    EXPECT_EQ(byUid.byteOrder(), ByteOrder::LittleEndian);
    EXPECT_TRUE(byUid.explicitVR());
    EXPECT_FALSE(byUid.encapsulated());

    TransferSyntaxInfo jpeg("1.2.840.10008.1.2.4.51");
    EXPECT_STREQ(jpeg.name(), "JPEG Extended, Process 2+4");
    EXPECT_TRUE(jpeg.encapsulated());
    EXPECT_EQ(jpeg.jpegProcess8(), 2);
    EXPECT_EQ(jpeg.jpegProcess12(), 4);

    EXPECT_EQ(TransferSyntaxInfo("1.2.840.10008.1.2.1 ").id(), T::Unknown);  // exact comparison
    EXPECT_EQ(TransferSyntaxInfo("littleendianexplicit").id(), T::Unknown);
}

TEST(TransferSyntax, UnknownDescription) {
    // Four ways to miss: an unlisted UID, a null string, the Unknown id itself and a number, 28,
    // that must not name a row.
    for (TransferSyntaxInfo info : {TransferSyntaxInfo("1.2.3.4"), TransferSyntaxInfo(static_cast<const char*>(nullptr)),
                                    TransferSyntaxInfo(T::Unknown), TransferSyntaxInfo(TransferSyntaxId(28))}) {
        EXPECT_EQ(info.id(), T::Unknown);
        // The UID is a null pointer here, so it must be tested before it is made into a
        // std::string.
        EXPECT_EQ(info.uid(), nullptr);
        EXPECT_STREQ(info.name(), "UnknownTransferSyntax");
        EXPECT_EQ(info.byteOrder(), ByteOrder::Unknown);
        EXPECT_FALSE(info.explicitVR());
        EXPECT_FALSE(info.encapsulated());
        EXPECT_EQ(info.jpegProcess8(), 0);
        EXPECT_FALSE(info.isKnown());
    }
}

TEST(TransferSyntax, InternalBigEndianImplicitHasEmptyUid) {
    TransferSyntaxInfo info(T::BigEndianImplicit);
    EXPECT_STREQ(info.uid(), "");
    EXPECT_EQ(info.byteOrder(), ByteOrder::BigEndian);
    EXPECT_FALSE(info.explicitVR());
    EXPECT_EQ(TransferSyntaxInfo("").id(), T::BigEndianImplicit);
}

TEST(TransferSyntax, TagHeaderSize) {
    TransferSyntaxInfo explicitLittle(T::LittleEndianExplicit);
    TransferSyntaxInfo implicitLittle(T::LittleEndianImplicit);
    // Explicit VR with a long length takes 4 bytes of tag, 2 of VR, 2 reserved and 4 of length, 12
    // in all. Implicit VR has just the tag and a 4-byte length, 8 in all.
    EXPECT_EQ(explicitLittle.tagHeaderSize(EVR_OB), 12u);
    EXPECT_EQ(implicitLittle.tagHeaderSize(EVR_OB), 8u);
    // Also 8 bytes, but divided otherwise: 4 of tag, 2 of VR and a 2-byte length.
    EXPECT_EQ(explicitLittle.tagHeaderSize(EVR_US), 8u);
    EXPECT_EQ(implicitLittle.tagHeaderSize(EVR_US), 8u);
    EXPECT_EQ(explicitLittle.tagHeaderSize(EVR_SQ), 12u);
    EXPECT_EQ(explicitLittle.tagHeaderSize(EVR_UT), 12u);
    EXPECT_EQ(TransferSyntaxInfo(T::BigEndianExplicit).tagHeaderSize(EVR_UN), 12u);
}

}  // namespace
