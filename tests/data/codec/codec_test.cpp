// The resumable decoder and the encoder: byte-exact element encodings,
// fragmented input, delimitations, odd lengths, group lengths, padding,
// transfer syntax detection and deferred values.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "codec_test_util.h"
#include "data/codec/file_stream.h"

using namespace codectest;

namespace {

constexpr TransferSyntaxId kImplicitLE = TransferSyntaxId::LittleEndianImplicit;
constexpr TransferSyntaxId kExplicitLE = TransferSyntaxId::LittleEndianExplicit;
constexpr TransferSyntaxId kExplicitBE = TransferSyntaxId::BigEndianExplicit;

struct PatientNameCase {
    TransferSyntaxId xfer;
    Bytes bytes;
};

TEST(Codec, PatientNameEncodesByteExactInEachSyntax) {
    const Bytes value = {'D', 'O', 'E', '^', 'J', 'O', 'H', 'N'};
    // The header is taken by value and extended, so the cases share one value and differ in the
    // header alone. Byte order changes the tag and the length, as 08 00 against 00 08, but never
    // the text.
    auto with = [&](Bytes header) {
        header.insert(header.end(), value.begin(), value.end());
        return header;
    };
    const PatientNameCase cases[] = {
        {kImplicitLE, with({0x10, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x00})},
        {kExplicitLE, with({0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x08, 0x00})},
        {kExplicitBE, with({0x00, 0x10, 0x00, 0x10, 'P', 'N', 0x00, 0x08})},
    };
    for (const auto& c : cases) {
        Condition result = EC_Normal;
        auto dataset = decode(c.bytes, c.xfer, &result);
        ASSERT_TRUE(result.good()) << result.text();
        EXPECT_EQ(listing(*dataset), "(0010,0010) PN 8 DOE^JOHN\n");
        EXPECT_EQ(encode(*dataset, c.xfer, LengthEncoding::ExplicitLength), c.bytes);
        EXPECT_EQ(dataset->originalXfer(), c.xfer);
    }
}

// The VR in the stream wins over the dictionary. A standard VR that differs from the dictionary's
// passes without a message, while a non-standard one is read with a warning that names the assumed
// size of the length field.
TEST(Codec, ExplicitVrFromTheStreamReplacesTheDictionaryVr) {
    ConsoleCapture console;
    const Bytes ss = {0x28, 0x00, 0x10, 0x00, 'S', 'S', 0x02, 0x00, 0xff, 0xff};
    auto dataset = decode(ss, kExplicitLE);
    ASSERT_EQ(dataset->elementCount(), 1u);
    EXPECT_EQ(dataset->elementAt(0)->ident(), EVR_SS);
    EXPECT_EQ(console.error(), "");
    // The element has a 12-byte header: tag, VR, two reserved bytes and a 4-byte length of 2. Were
    // the length taken as 2 bytes, the value would be empty and the bytes behind it would be read
    // as another element.
    const Bytes ox = {0x28, 0x00, 0x10, 0x00, 'o', 'x', 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
    Condition result = EC_Normal;
    dataset = decode(ox, kExplicitLE, &result);
    EXPECT_TRUE(result.good()) << result.text();
    // The whole captured text is compared, which works because the SS element before it wrote
    // nothing.
    EXPECT_EQ(console.error(),
              "WARNING: parsing attribute: (0028,0010) non-standard VR encountered: 'ox', assuming 4 byte length "
              "field\n");
}

// A header with all its bytes at hand and one that arrives in pieces take
// different roads through the decoder; both must give the same elements
// and the same warnings, a non-standard VR and odd lengths included.
TEST(Codec, WholeAndFragmentedHeadersDecodeAlike) {
    // The three elements take 10, 11 and 11 bytes, 32 in total, so fragments of 2 can carry them.
    // After the first odd value the last header starts at offset 21, and fragment ends then fall
    // inside its two-byte fields.
    const Bytes bytes = {
        0x09, 0x00, 0x10, 0x10, 'z', 'z', 0x02, 0x00, 'A', 'B',       // (0009,1010) "zz", 2-byte length
        0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x03, 0x00, 'A', 'B', 'C',  // (0010,0010) PN, odd length
        0x10, 0x00, 0x20, 0x00, 'L', 'O', 0x03, 0x00, 'X', 'Y', 'Z',  // (0010,0020) LO, odd length
    };
    std::string wholeListing, wholeErrors;
    // Fragment 0 hands over the input whole and must come first, because its listing and messages
    // are the reference for the pass with fragments of 2.
    for (size_t fragment : {size_t(0), size_t(2)}) {
        // A new capture for each pass keeps the messages of the two passes apart, so that they can
        // be compared as whole texts.
        ConsoleCapture console;
        Condition result = EC_Normal;
        auto dataset = decode(bytes, kExplicitLE, &result, fragment);
        ASSERT_TRUE(result.good()) << result.text() << " fragment " << fragment;
        ASSERT_EQ(dataset->elementCount(), 3u) << "fragment " << fragment;
        if (fragment == 0) {
            wholeListing = listing(*dataset);
            wholeErrors = console.error();
            EXPECT_NE(wholeErrors.find("non-standard VR encountered: 'zz', assuming 2 byte length field"),
                      std::string::npos);
            EXPECT_NE(wholeErrors.find("Length of Tag (0010,0010)is odd"), std::string::npos);
            EXPECT_NE(wholeErrors.find("Length of Tag (0010,0020)is odd"), std::string::npos);
        } else {
            EXPECT_EQ(listing(*dataset), wholeListing);
            EXPECT_EQ(console.error(), wholeErrors);
        }
    }
}

// A header cut by a fragment's end is not consumed: the decoder asks for
// more and resumes at its first byte once the rest has arrived.
TEST(Codec, CutHeaderResumesAtTheExactByte) {
    const struct {
        const char* what;
        Bytes bytes;
        TransferSyntaxId xfer;
        // The sizes are even, as a buffer stream requires, and must add up to the size of the
        // bytes. The check after the loop catches a case where they don't.
        std::vector<size_t> fragments;  // sizes, in order; the last ends the stream
        const char* listed;
    } cases[] = {
        {"explicit VR: 4 of the 8 header bytes, then the VR without the length",
         {0x28, 0x00, 0x10, 0x00, 'U', 'S', 0x02, 0x00, 0x00, 0x02}, kExplicitLE, {4, 2, 4},
         "(0028,0010) US 2 512\n"},
        {"implicit VR: the tag, then the length and the value",
         {0x28, 0x00, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, kImplicitLE, {4, 6},
         "(0028,0011) US 2 256\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DcmBufferByteStream stream(true);
        DcmDataset dataset;
        dataset.beginTransfer();
        size_t given = 0;
        for (size_t n = 0; n < c.fragments.size(); ++n) {
            const bool last = n + 1 == c.fragments.size();
            stream.setBuffer(c.bytes.data() + given, uint32_t(c.fragments[n]));
            given += c.fragments[n];
            // The end is set together with the last fragment, before the read, so that this read
            // can finish the dataset.
            if (last) stream.setEndOfStream();
            const Condition read = dataset.read(stream, c.xfer, GroupLengthMode::NoChange, 4096);
            if (last) {
                ASSERT_TRUE(read.good()) << read.text();
                break;
            }
            EXPECT_EQ(read, EC_StreamNotifyClient) << "after " << given << " bytes";
            // With sizes 4, 2 and 4 the reader sees 4 bytes and then 6, each time less than the
            // 8-byte header. The position stays 0 and the available count grows from 4 to 6, so
            // nothing was lost or read twice.
            EXPECT_EQ(stream.tell(), 0u) << "nothing of the header is consumed after " << given << " bytes";
            EXPECT_EQ(stream.available(), uint32_t(given)) << "the cut header stays in the stream";
            // Releasing makes room for the next fragment but keeps the unread bytes: the available
            // count after the next fragment includes them.
            stream.releaseBuffer();
        }
        EXPECT_EQ(given, c.bytes.size());
        EXPECT_EQ(listing(dataset), c.listed);
        // The dataset must also match the one decoded from the same bytes in a single piece.
        EXPECT_EQ(listing(dataset), listing(*decode(c.bytes, c.xfer)));
    }
}

TEST(Codec, UndefinedLengthItemAndSequenceDelimitations) {
    const Bytes bytes = {
        0x40, 0x00, 0x00, 0x01, 'S', 'Q', 0, 0, 0xff, 0xff, 0xff, 0xff,  // (0040,0100) SQ undefined
        0xfe, 0xff, 0x00, 0xe0, 0xff, 0xff, 0xff, 0xff,                  // item, undefined
        0x08, 0x00, 0x60, 0x00, 'C', 'S', 0x02, 0x00, 'M', 'R',           // (0008,0060) CS MR
        0xfe, 0xff, 0x0d, 0xe0, 0, 0, 0, 0,                              // item delimitation
        0xfe, 0xff, 0xdd, 0xe0, 0, 0, 0, 0,                              // sequence delimitation
        0x40, 0x00, 0x01, 0x10, 'S', 'H', 0x02, 0x00, 'R', '1',           // (0040,1001) after it
    };
    Condition result = EC_Normal;
    auto dataset = decode(bytes, kExplicitLE, &result);
    ASSERT_TRUE(result.good()) << result.text();
    // Delimitation items close their item or sequence and do not become elements. The element
    // after the sequence shows that reading resumed at the right level.
    ASSERT_EQ(dataset->elementCount(), 2u);
    // The cast relies on the first element having been created from the VR SQ in the stream.
    auto* sequence = static_cast<DcmSequenceOfItems*>(dataset->elementAt(0));
    EXPECT_EQ(sequence->itemCount(), 1u);
    // A sequence of undefined length has no byte count to finish on. Its delimiter has to bring it
    // to Ready with a normal condition, or a later read would try to resume it.
    EXPECT_EQ(sequence->transferState(), TransferState::Ready);
    EXPECT_EQ(sequence->lastCondition(), EC_Normal);
    EXPECT_EQ(listing(*dataset), "(0040,0100) SQ - -\n(0040,0100)/0/(0008,0060) CS 2 MR\n(0040,1001) SH 2 R1\n");
    EXPECT_EQ(encode(*dataset, kExplicitLE, LengthEncoding::UndefinedLength), bytes);
}

TEST(Codec, OddLengthIsPaddedInMemoryButNotReadFromTheStream) {
    ConsoleCapture console;
    // The array has 26 bytes but 25 are written: 8 and 7 for the first element, 8 and 2 for the
    // second. The last zero stays out of the file.
    const Bytes bytes = {0x09, 0x00, 0x10, 0x10, 0x07, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7,
                         0x10, 0x00, 0x20, 0x00, 0x02, 0x00, 0x00, 0x00, 'I', 'D', 0x00};
    // 25 bytes: a buffer stream takes only even fragments, so read a file.
    const std::string path = std::string(TASKFIND_BINARY_DIR) + "/codec_odd.bin";
    { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 25); }
    DcmFileByteStream file(path.c_str(), true, false);
    DcmDataset fromFile;
    fromFile.beginTransfer();
    ASSERT_TRUE(fromFile.read(file, kImplicitLE, GroupLengthMode::NoChange, 4096).good());
    ASSERT_EQ(fromFile.elementCount(), 2u);
    DcmElement* odd = fromFile.elementAt(0);
    // The length includes the pad byte, so the 7 value bytes count as 8, with the added zero at
    // index 7.
    EXPECT_EQ(odd->length(), 8u);
    ASSERT_NE(odd->rawValue(), nullptr);
    EXPECT_EQ(odd->rawValue()[6], 7);
    EXPECT_EQ(odd->rawValue()[7], 0);
    // This is the proof that the pad byte did not come from the stream. Had the reader taken 8
    // bytes, the next header would start one byte late and the tag (0010,0020) would be lost.
    EXPECT_EQ(listing(fromFile).substr(listing(fromFile).find('\n') + 1), "(0010,0020) LO 2 ID\n");
    EXPECT_NE(console.error().find("Error Parsing DICOM object: Length of Tag (0009,1010)is odd\n"),
              std::string::npos);
    std::remove(path.c_str());
}

TEST(Codec, GroupLengthsAreBuiltAndRecalculated) {
    for (TransferSyntaxId xfer : {kImplicitLE, kExplicitLE}) {
        DcmDataset dataset;
        EXPECT_TRUE(dataset.insert(newElement(DcmTagId(0x0008, 0x0016), "1.2.840.10008.5.1.4.31")).good());
        EXPECT_TRUE(dataset.insert(newElement(DcmTagId(0x0008, 0x0018), "1.2.3.4")).good());
        EXPECT_TRUE(dataset.insert(newElement(DcmTagId(0x0010, 0x0010), "DOE^JOHN")).good());
        // The sizes are taken before the group lengths exist, because these move the indices:
        // element 0 is (0008,0016) now and (0008,0000) afterwards. In both syntaxes the sum is 30
        // + 16 = 46 bytes, with the 7 characters of the second UID padded to 8.
        const uint32_t size08 = dataset.elementAt(0)->encodedSize(xfer, LengthEncoding::ExplicitLength) +
                                dataset.elementAt(1)->encodedSize(xfer, LengthEncoding::ExplicitLength);
        const uint32_t size10 = dataset.elementAt(2)->encodedSize(xfer, LengthEncoding::ExplicitLength);
        ASSERT_TRUE(dataset
                        .computeGroupLengthAndPadding(GroupLengthMode::WithGroupLength, PaddingMode::NoChange, xfer,
                                                      LengthEncoding::ExplicitLength, 0, 0, 0)
                        .good());
        // Three elements in two groups gain one group length per group. The order is then
        // (0008,0000), two elements of group 0008, (0010,0000) and (0010,0010).
        ASSERT_EQ(dataset.elementCount(), 5u);
        uint32_t value = 0;
        EXPECT_EQ(dataset.elementAt(0)->tag().key(), DcmTagId(0x0008, 0x0000));
        EXPECT_TRUE(dataset.elementAt(0)->getUint32At(value, 0).good());
        // A group length counts the elements that follow it in its group and leaves out its own
        // bytes.
        EXPECT_EQ(value, size08);
        EXPECT_EQ(dataset.elementAt(3)->tag().key(), DcmTagId(0x0010, 0x0000));
        EXPECT_TRUE(dataset.elementAt(3)->getUint32At(value, 0).good());
        EXPECT_EQ(value, size10);
        // Writing recalculates after a change, and WithoutGroupLength drops them.
        EXPECT_TRUE(dataset.elementAt(4)->putString("DOE^JOHNNY").good());
        encode(dataset, xfer, LengthEncoding::ExplicitLength);
        EXPECT_TRUE(dataset.elementAt(3)->getUint32At(value, 0).good());
        // The name grows from 8 to 10 characters, so the group grows from 16 to 18 bytes. The
        // encoding itself updates the stored value, with no separate call to compute it.
        EXPECT_EQ(value, size10 + 2);
        EXPECT_TRUE(dataset.computeGroupLengthAndPadding(GroupLengthMode::WithoutGroupLength, PaddingMode::NoChange, xfer,
                                             LengthEncoding::ExplicitLength, 0, 0, 0).good());
        EXPECT_EQ(dataset.elementCount(), 3u);
    }
}

TEST(Codec, GroupLengthOfWrongClassIsReplacedByUl) {
    ConsoleCapture console;
    DcmDataset dataset;
    DcmElement* wrong = nullptr;
    // The element has the tag of a group length but the VR UN, so it is built as a class that
    // cannot hold the number as a UL does.
    EXPECT_TRUE(newElementForTag(wrong, DcmTag(DcmTagId(0x0010, 0x0000), DcmVrType(EVR_UN)), 0).good());
    const uint8_t four[4] = {0, 0, 0, 0};
    EXPECT_TRUE(wrong->putValue(four, 4).good());
    EXPECT_TRUE(dataset.insert(wrong).good());
    EXPECT_TRUE(dataset.insert(newElement(DcmTagId(0x0010, 0x0010), "DOE^JOHN")).good());
    ASSERT_TRUE(dataset
                    .computeGroupLengthAndPadding(GroupLengthMode::Recalculate, PaddingMode::NoChange, kImplicitLE,
                                                  LengthEncoding::ExplicitLength, 0, 0, 0)
                    .good());
    // The element is replaced, not changed in place, so it is looked up again by index. The
    // pointer from before must not be used after the computation.
    EXPECT_EQ(dataset.elementAt(0)->ident(), EVR_UL);
    uint32_t value = 0;
    EXPECT_TRUE(dataset.elementAt(0)->getUint32At(value, 0).good());
    // The 16 bytes are the 8-byte header and the 8 characters of the name.
    EXPECT_EQ(value, 16u);
    EXPECT_EQ(console.error(),
              "Info: DcmItem::computeGroupLengthAndPadding() Group Length with VR other than UL found, corrected.\n");
}

TEST(Codec, PaddingRoundsTheDatasetUpToTheUnit) {
    DcmDataset dataset;
    // 300 encoded bytes in implicit VR: 8 + 292.
    DcmElement* filler = nullptr;
    EXPECT_TRUE(newElementForTag(filler, DcmTag(DcmTagId(0x0009, 0x0010), DcmVrType(EVR_OB)), 0).good());
    EXPECT_TRUE(filler->createEmptyValue(292).good());
    EXPECT_TRUE(dataset.insert(filler).good());
    ASSERT_EQ(dataset.encodedSize(kImplicitLE, LengthEncoding::ExplicitLength), 300u);
    // An odd unit is refused, since encoded elements have even lengths and could not fill it
    // exactly. The element count checked further down shows that the refused call left no padding
    // behind.
    EXPECT_EQ(dataset.computeGroupLengthAndPadding(GroupLengthMode::NoChange, PaddingMode::WithPadding, kImplicitLE,
                                                   LengthEncoding::ExplicitLength, 127, 0, 0),
              EC_IllegalCall);
    ASSERT_TRUE(dataset
                    .computeGroupLengthAndPadding(GroupLengthMode::NoChange, PaddingMode::WithPadding, kImplicitLE,
                                                  LengthEncoding::ExplicitLength, 128, 0, 0)
                    .good());
    ASSERT_EQ(dataset.elementCount(), 2u);
    EXPECT_EQ(dataset.elementAt(1)->tag().key(), DcmTagId(0xfffc, 0xfffc));
    // The next multiple of 128 after 300 is 384, which leaves 84 bytes. The padding element's own
    // header takes 8 of them, so its value has 76.
    EXPECT_EQ(dataset.elementAt(1)->length(), 76u);
    EXPECT_EQ(dataset.encodedSize(kImplicitLE, LengthEncoding::ExplicitLength), 384u);
    // The size computed beforehand and the number of bytes really written have to agree, or the
    // padding would miss its boundary.
    EXPECT_EQ(encode(dataset, kImplicitLE, LengthEncoding::ExplicitLength).size(), 384u);
}

TEST(Codec, DetectsTheTransferSyntaxFromTheFirstBytes) {
    // Six bytes are enough: the tag, then either two VR letters or the first half of a length. The
    // tag shows the byte order, as group 0x0008 is plausible and 0x0800 is not, and the letters CS
    // show an explicit VR.
    struct Case {
        Bytes bytes;
        TransferSyntaxId expected;
    } cases[] = {
        {{0x08, 0x00, 0x05, 0x00, 'C', 'S'}, kExplicitLE},
        {{0x00, 0x08, 0x00, 0x05, 'C', 'S'}, kExplicitBE},
        {{0x08, 0x00, 0x05, 0x00, 0x0a, 0x00}, kImplicitLE},
        {{0x00, 0x08, 0x00, 0x05, 0x00, 0x0a}, TransferSyntaxId::BigEndianImplicit},
    };
    for (const Case& c : cases) {
        DcmBufferByteStream stream(true);
        stream.setBuffer(c.bytes.data(), uint32_t(c.bytes.size()));
        DcmDataset dataset;
        EXPECT_EQ(dataset.detectTransferSyntax(stream), c.expected);
        // A detection that consumed bytes would make the read that follows start in the middle of
        // the first header.
        EXPECT_EQ(stream.tell(), 0u) << "the bytes are put back";
    }
}

TEST(Codec, DeferredValueBeyondTheEndOfTheFileIsInvalid) {
    ConsoleCapture console;
    const std::string path = std::string(TASKFIND_BINARY_DIR) + "/codec_deferred.bin";
    const Bytes bytes = {0x09, 0x00, 0x10, 0x10, 0x00, 0x20, 0x00, 0x00, 1, 2, 3, 4};  // declares 8192 bytes
    { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
    DcmFileByteStream file(path.c_str(), true, true);
    DcmDataset dataset;
    dataset.beginTransfer();
    // The value exceeds the 4096-byte limit and would be left in the file, yet the read fails at
    // once: 8192 bytes are declared and 4 remain. Otherwise the error would surface much later, at
    // the first access to the value.
    EXPECT_EQ(dataset.read(file, kImplicitLE, GroupLengthMode::NoChange, 4096), EC_InvalidStream);
    EXPECT_NE(console.error().find("(0009,1010) larger (8192) that remaining bytes in file\n"), std::string::npos)
        << console.error();
    std::remove(path.c_str());
}

TEST(Codec, DeferredValueLoadsOnDemand) {
    const std::string path = std::string(TASKFIND_BINARY_DIR) + "/codec_deferred_ok.bin";
    Bytes bytes = {0x09, 0x00, 0x10, 0x10, 0x00, 0x01, 0x00, 0x00};  // 256 bytes
    for (int i = 0; i < 256; ++i) bytes.push_back(uint8_t(i));
    { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
    DcmFileByteStream file(path.c_str(), true, true);
    DcmDataset dataset;
    dataset.beginTransfer();
    // The limit of 16 lies below the 256 bytes of the value, so the value is skipped and its place
    // in the file remembered.
    ASSERT_TRUE(dataset.read(file, kImplicitLE, GroupLengthMode::NoChange, 16).good());
    DcmElement* element = dataset.elementAt(0);
    EXPECT_FALSE(element->valueInMemory());
    EXPECT_TRUE(element->hasDeferredValue());
    // The copy is made while the value is still in the file, so it takes over the means to load it
    // and not the bytes. Loading through the original afterwards must not use up what the copy
    // needs.
    DcmDataset copy(dataset);
    const uint8_t* value = element->getValue(localByteOrder);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value[255], 255);
    ASSERT_TRUE(copy.loadValues().good()) << "the copy has its own reopener";
    EXPECT_EQ(copy.elementAt(0)->rawValue()[100], 100);
    // The file may go only after both loads, because until then it is the sole source of the
    // value.
    std::remove(path.c_str());
}

TEST(Codec, ValuesTooLongForA16BitLengthAreRefused) {
    ConsoleCapture console;
    DcmDataset dataset;
    DcmElement* text = nullptr;
    EXPECT_TRUE(newElementForTag(text, DcmTag(DcmTagId(0x0009, 0x1010), DcmVrType(EVR_SH)), 0).good());
    std::string longText(70000, 'A');
    // The element and the dataset accept the long text, since its 70000 bytes break a limit of one
    // encoding and not of the value. The 16-bit length field of an explicit SH ends at 65535, so
    // the refusal comes with the write.
    EXPECT_TRUE(text->putString(longText.c_str()).good());
    EXPECT_TRUE(dataset.insert(text).good());
    Condition result = EC_Normal;
    encode(dataset, kExplicitLE, LengthEncoding::ExplicitLength, 65536, &result);
    EXPECT_EQ(result, EC_IllegalCall);
    // The same dataset is written again after the failed attempt, so a refused write must not
    // leave it stuck halfway.
    encode(dataset, kImplicitLE, LengthEncoding::ExplicitLength, 65536, &result);
    EXPECT_TRUE(result.good()) << "implicit VR has a 32-bit length";
}

}  // namespace

namespace {

TEST(Codec, UnknownShortVrIsWrittenAsUnWithConsistentLengths) {
    ConsoleCapture console;
    const Bytes bytes = {
        0x40, 0x00, 0x00, 0x01, 'S', 'Q', 0, 0, 0x12, 0x00, 0x00, 0x00,  // (0040,0100) SQ, 18 bytes
        0xfe, 0xff, 0x00, 0xe0, 0x0a, 0x00, 0x00, 0x00,                  // item, 10 bytes
        0x09, 0x00, 0x10, 0x10, 'z', 'z', 0x02, 0x00, 'A', 'B',           // (0009,1010) "zz", 2-byte length
    };
    Condition result = EC_Normal;
    auto dataset = decode(bytes, kExplicitLE, &result);
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_NE(console.error().find("non-standard VR encountered: 'zz', assuming 2 byte length field"),
              std::string::npos);
    // The VR "zz" was read with a header of 8 bytes but goes out as UN, whose header takes 12. The
    // item therefore grows from 10 to 14 bytes and the sequence from 18 to 22. Lengths computed
    // from the VR as read would be 4 bytes short at both levels.
    const Bytes written = encode(*dataset, kExplicitLE, LengthEncoding::ExplicitLength);
    const Bytes expected = {
        0x40, 0x00, 0x00, 0x01, 'S', 'Q', 0, 0, 0x16, 0x00, 0x00, 0x00,              // 22 bytes now
        0xfe, 0xff, 0x00, 0xe0, 0x0e, 0x00, 0x00, 0x00,                              // item of 14
        0x09, 0x00, 0x10, 0x10, 'U', 'N', 0, 0, 0x02, 0x00, 0x00, 0x00, 'A', 'B',     // as UN
    };
    EXPECT_EQ(written, expected);
    // Reading the result back shows that the enclosing lengths match their content, because an
    // element reaching past its item would end with EC_CorruptedData.
    decode(written, kExplicitLE, &result);
    EXPECT_TRUE(result.good()) << result.text();
}

TEST(Codec, SignatureFormLeavesOutItemAndSequenceLengths) {
    const Bytes bytes = {
        0x40, 0x00, 0x00, 0x01, 'S', 'Q', 0, 0, 0x12, 0x00, 0x00, 0x00,
        0xfe, 0xff, 0x00, 0xe0, 0x0a, 0x00, 0x00, 0x00,
        0x08, 0x00, 0x60, 0x00, 'C', 'S', 0x02, 0x00, 'M', 'R',
    };
    auto dataset = decode(bytes, kExplicitLE);
    // The output takes 26 bytes, so a buffer of 256 lets a single call finish without a request
    // for more room.
    std::vector<uint8_t> buffer(256);
    DcmBufferByteStream stream(buffer.data(), 256, false);
    // The dataset has just been read, so its transfer state must be reset before anything can be
    // written from it.
    dataset->beginTransfer();
    ASSERT_TRUE(dataset->writeForSignature(stream, kExplicitLE, LengthEncoding::ExplicitLength).good());
    void* data = nullptr;
    uint32_t length = 0;
    stream.takeBuffer(data, length);
    // Explicit lengths are asked for, yet the sequence still gets an end tag, while the item gets
    // none. The element inside keeps its length field, as the form drops those of sequences and
    // items alone.
    const Bytes expected = {
        0x40, 0x00, 0x00, 0x01, 'S', 'Q', 0, 0,                       // no sequence length
        0xfe, 0xff, 0x00, 0xe0,                                       // item tag only
        0x08, 0x00, 0x60, 0x00, 'C', 'S', 0x02, 0x00, 'M', 'R',
        0xfe, 0xff, 0xdd, 0xe0,                                       // sequence end, no length
    };
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length), expected);
}

}  // namespace
