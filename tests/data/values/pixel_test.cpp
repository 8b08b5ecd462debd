// Pixel data and overlay data: the byte/word views of one buffer, the
// representations of pixel data (plain and encapsulated), pixel sequences
// and their fragments, and the raw files written when printing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "data/codec/buffer_stream.h"
#include "data/codec/codec_test_util.h"
#include "data/tree/element_factory.h"
#include "data/file/file_format.h"
#include "data/values/overlay_data.h"
#include "data/values/pixel_data.h"
#include "data/values/pixel_sequence.h"
#include "data/dictionary/tag_keys.h"

// Conditions are compared by their text, so a failed check prints two readable messages.
#define EXPECT_COND(actual, expected) EXPECT_STREQ((actual).text(), (expected).text())
#define ASSERT_COND(actual, expected) ASSERT_STREQ((actual).text(), (expected).text())

namespace {

const std::string kFiles = std::string(TASKFIND_SOURCE_DIR) + "/tests/data/fixtures/files/";

using codectest::ConsoleCapture;

// Taking ints lets callers list values above 0x7f without casts, and the string keeps embedded
// zero bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string result;
    for (int v : values) result += char(v);
    return result;
}

// Reads `encoded` as a dataset in `xfer`.
Condition readDataset(DcmDataset& data, const std::string& encoded, TransferSyntaxId xfer) {
    DcmBufferByteStream stream(true);
    stream.setBuffer(encoded.data(), uint32_t(encoded.size()));
    // The buffer holds the complete input, so the stream is marked as ended before the read
    // starts; the parser can then tell the end of the data from a pause in delivery.
    stream.setEndOfStream();
    data.beginTransfer();
    return data.read(stream, xfer, GroupLengthMode::NoChange, 4096);
}

// Writes `object` in `xfer` into a string; the condition goes to `cond`.
std::string writeObject(DcmObject& object, TransferSyntaxId xfer, Condition& cond) {
    // Output is limited to 256 bytes, enough for the small objects used here. The transfer is
    // restarted on each call, so one object can be written several times in different syntaxes. A
    // refused write comes back as an empty string.
    uint8_t buffer[256];
    DcmBufferByteStream stream(buffer, sizeof buffer, false);
    object.beginTransfer();
    cond = object.write(stream, xfer, LengthEncoding::ExplicitLength);
    void* data = nullptr;
    uint32_t length = 0;
    stream.takeBuffer(data, length);
    return std::string(static_cast<const char*>(data), length);
}

// The element still belongs to the dataset, so callers must not delete it or use it after the
// dataset is gone. Null means that the tag was not found or that the element has another class.
DcmPixelDataElement* pixelDataOf(DcmItem& item) {
    DcmSearchStack stack;
    if (item.findTag(DCM_PixelData, stack, SearchMode::FromHere, false).bad()) return nullptr;
    return dynamic_cast<DcmPixelDataElement*>(stack.top());
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// (7fe0,0010) OW with the words 0102 0304, little endian explicit VR.
const std::string kPlainPixelsLE =
    bytes({0xe0, 0x7f, 0x10, 0x00, 'O', 'W', 0, 0, 4, 0, 0, 0, 0x02, 0x01, 0x04, 0x03});

}  // namespace

TEST(PixelData, FactoryMakesPixelAndOverlayClasses) {
    struct Case {
        DcmTagId key;
        DcmEVR vr;
        DcmEVR ident;
    };
    // The class follows from the tag: group 6002 gives overlay data, but the odd group 6001 stays
    // a plain OB element although its element number is the same.
    for (const Case& c : {Case{DCM_PixelData, EVR_OW, EVR_PixelData}, Case{DcmTagId(0x6002, 0x3000), EVR_OB, EVR_OverlayData},
                          Case{DcmTagId(0x6001, 0x3000), EVR_OB, EVR_OB}}) {
        DcmElement* element = nullptr;
        ASSERT_COND(newElementForTag(element, DcmTag(c.key, c.vr), 4), EC_Normal);
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->ident(), c.ident) << c.key.toString();
        // The copy must keep the derived class, not only the value. It is a separate object that
        // the caller deletes.
        DcmElement* copy = copyDcmObject(*element);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->ident(), c.ident);
        delete copy;
        delete element;
    }
    // ox becomes OW.
    DcmPixelDataElement pixels(DcmTag(DCM_PixelData), 0);
    EXPECT_EQ(pixels.tag().evr(), EVR_OW);
}

TEST(PixelData, PlainValueWritesInBigEndianButNotInJpeg) {
    DcmDataset data;
    ASSERT_COND(readDataset(data, kPlainPixelsLE, TransferSyntaxId::LittleEndianExplicit), EC_Normal);
    DcmPixelDataElement* pixels = pixelDataOf(data);
    ASSERT_NE(pixels, nullptr);
    EXPECT_TRUE(pixels->canEncodeIn(TransferSyntaxId::BigEndianExplicit, TransferSyntaxId::LittleEndianExplicit));
    EXPECT_FALSE(pixels->canEncodeIn(TransferSyntaxId::JPEGBaseline, TransferSyntaxId::LittleEndianExplicit));

    Condition cond = EC_Normal;
    // Swapping covers the tag, the length and the words: the value 0x0102, held as 02 01 in the
    // input, goes out as 01 02.
    EXPECT_EQ(writeObject(*pixels, TransferSyntaxId::BigEndianExplicit, cond),
              bytes({0x7f, 0xe0, 0x00, 0x10, 'O', 'W', 0, 0, 0, 0, 0, 4, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_COND(cond, EC_Normal);
    // No encapsulated representation exists for this value, so the write fails before even the
    // element header goes out.
    EXPECT_EQ(writeObject(*pixels, TransferSyntaxId::JPEGBaseline, cond), "");
    EXPECT_COND(cond, EC_RepresentationNotFound);
    // The same value again in little endian: swapped back in place.
    EXPECT_EQ(writeObject(*pixels, TransferSyntaxId::LittleEndianExplicit, cond), kPlainPixelsLE);
}

TEST(PixelData, BytesGoOutAsWordsInBigEndianImplicitOnly) {
    // Implicit VR readers take ox as words, so a byte value is written as
    // little endian words swapped to big endian; the VR is OB again after.
    DcmOverlayDataElement overlay(DcmTag(DcmTagId(0x6000, 0x3000), EVR_OB), 0);
    const uint8_t values[] = {1, 2, 3, 4};
    ASSERT_COND(overlay.putUint8Values(values, 4), EC_Normal);
    Condition cond = EC_Normal;
    // Implicit VR has no VR field, so the header is 8 bytes: tag and 32-bit length. The bytes 1 2
    // 3 4 count as the words 0x0201 and 0x0403, which in little endian memory become 02 01 04 03
    // when swapped.
    EXPECT_EQ(writeObject(overlay, TransferSyntaxId::BigEndianImplicit, cond),
              bytes({0x60, 0x00, 0x30, 0x00, 0, 0, 0, 4, 0x02, 0x01, 0x04, 0x03}));
    EXPECT_COND(cond, EC_Normal);
    EXPECT_EQ(overlay.tag().evr(), EVR_OB);
    // The swap needed for writing must not remain in the stored value, or a later byte view would
    // return 2 1 4 3.
    uint8_t* stored = nullptr;
    ASSERT_COND(overlay.getUint8Values(stored), EC_Normal);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stored), 4), bytes({1, 2, 3, 4}));
    // With an explicit VR the reader sees OB, so the same bytes go out in their own order even in
    // big endian.
    EXPECT_EQ(writeObject(overlay, TransferSyntaxId::BigEndianExplicit, cond),
              bytes({0x60, 0x00, 0x30, 0x00, 'O', 'B', 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}));
}

TEST(PixelData, EncapsulatedValueKeepsItsFragmentsAndSyntax) {
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "encapsulated_jpeg_baseline.dcm").c_str()), EC_Normal);
    DcmPixelDataElement* pixels = pixelDataOf(*file.dataset());
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(pixels->currentTransferSyntax(), TransferSyntaxId::JPEGBaseline);
    EXPECT_FALSE(pixels->hasPlainValue());
    // The refused list includes another JPEG syntax as well as the plain ones: having fragments
    // for one compressed syntax does not make the value writable in a different one.
    for (TransferSyntaxId xfer : {TransferSyntaxId::LittleEndianImplicit, TransferSyntaxId::LittleEndianExplicit,
                                  TransferSyntaxId::BigEndianExplicit, TransferSyntaxId::JPEGLosslessFirstOrderPrediction}) {
        EXPECT_FALSE(pixels->canEncodeIn(xfer, TransferSyntaxId::JPEGBaseline)) << int(xfer);
    }
    EXPECT_TRUE(pixels->canEncodeIn(TransferSyntaxId::JPEGBaseline, TransferSyntaxId::JPEGBaseline));
    // The dataset passes the question on to its elements, so this one pixel element is enough to
    // make the whole dataset refuse.
    EXPECT_FALSE(file.dataset()->canEncodeIn(TransferSyntaxId::LittleEndianExplicit, TransferSyntaxId::Unknown));

    DcmPixelSequence* sequence = nullptr;
    ASSERT_COND(pixels->getEncapsulatedRepresentation(TransferSyntaxId::JPEGBaseline, nullptr, sequence), EC_Normal);
    // The first item of an encapsulated value is the offset table, here empty, so image data
    // starts at index 1.
    ASSERT_EQ(sequence->itemCount(), 3u);
    DcmPixelFragment* fragment = nullptr;
    ASSERT_COND(sequence->getItem(fragment, 1), EC_Normal);
    uint8_t* data = nullptr;
    ASSERT_COND(fragment->getUint8Values(data), EC_Normal);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), fragment->length()),
              bytes({0xff, 0xd8, 0x01, 0x02, 0x03, 0x04}));

    // Written again exactly as the file holds it.
    Condition cond = EC_Normal;
    std::string written = writeObject(*pixels, TransferSyntaxId::JPEGBaseline, cond);
    EXPECT_COND(cond, EC_Normal);
    std::string original = readAll(kFiles + "encapsulated_jpeg_baseline.dcm");
    // Pixel data is the last element in the file, so the written bytes must equal its tail. They
    // add up to a 12-byte header, an empty item of 8, two fragments of 8 + 6 each and an 8-byte
    // sequence delimiter, 56 in total.
    EXPECT_EQ(written, original.substr(original.size() - written.size()));
    // The size calculated in advance must agree with what is really written, since enclosing
    // lengths are built from such sizes.
    EXPECT_EQ(written.size(), pixels->encodedSize(TransferSyntaxId::JPEGBaseline, LengthEncoding::ExplicitLength));
    EXPECT_EQ(writeObject(*pixels, TransferSyntaxId::LittleEndianExplicit, cond), "");
    EXPECT_COND(cond, EC_RepresentationNotFound);

    // A copy carries its own fragments.
    DcmElement* copy = copyDcmObject(*pixels);
    ASSERT_NE(copy, nullptr);
    // Writing the copy gives the same bytes as the source, so the fragments were duplicated along
    // with the element.
    EXPECT_EQ(writeObject(*copy, TransferSyntaxId::JPEGBaseline, cond), written);
    delete copy;
}

TEST(PixelData, StoringWordsDropsTheEncapsulatedRepresentation) {
    DcmFileFormat file;
    ASSERT_COND(file.loadFile((kFiles + "encapsulated_jpeg_baseline.dcm").c_str()), EC_Normal);
    DcmPixelDataElement* pixels = pixelDataOf(*file.dataset());
    ASSERT_NE(pixels, nullptr);
    const uint16_t words[] = {0x0102, 0x0304};
    // New words replace the compressed data, because the old fragments would no longer describe
    // the same image. The current syntax becomes Unknown, which stands for the plain value here.
    ASSERT_COND(pixels->putUint16Values(words, 2), EC_Normal);
    EXPECT_EQ(pixels->currentTransferSyntax(), TransferSyntaxId::Unknown);
    EXPECT_TRUE(pixels->hasPlainValue());
    EXPECT_FALSE(pixels->canEncodeIn(TransferSyntaxId::JPEGBaseline, TransferSyntaxId::JPEGBaseline));
    // What can be written is now reversed: plain syntaxes are accepted and JPEG is refused, even
    // though JPEG is still given as the old syntax.
    EXPECT_TRUE(pixels->canEncodeIn(TransferSyntaxId::LittleEndianExplicit, TransferSyntaxId::JPEGBaseline));
    DcmPixelSequence* sequence = nullptr;
    EXPECT_COND(pixels->getEncapsulatedRepresentation(TransferSyntaxId::JPEGBaseline, nullptr, sequence),
                EC_RepresentationNotFound);
    uint16_t* stored = nullptr;
    ASSERT_COND(pixels->getUint16Values(stored), EC_Normal);
    EXPECT_EQ(stored[1], 0x0304);
}

TEST(PixelData, ByteAndWordViewsOfOneBuffer) {
    // Words read big endian are handed out as little endian bytes.
    DcmDataset data;
    ASSERT_COND(readDataset(data,
                            bytes({0x7f, 0xe0, 0x00, 0x10, 'O', 'W', 0, 0, 0, 0, 0, 4, 0x01, 0x02, 0x03, 0x04}),
                            TransferSyntaxId::BigEndianExplicit),
                EC_Normal);
    DcmPixelDataElement* pixels = pixelDataOf(data);
    ASSERT_NE(pixels, nullptr);
    uint8_t* asBytes = nullptr;
    ASSERT_COND(pixels->getUint8Values(asBytes), EC_Normal);
    // The words 0x0102 and 0x0304 arrive as 01 02 03 04 and are swapped for the byte view, so the
    // low byte of each word comes first.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(asBytes), 4), bytes({0x02, 0x01, 0x04, 0x03}));
    EXPECT_EQ(pixels->currentVR(), EVR_OB);
    EXPECT_EQ(pixels->tag().evr(), EVR_OW);  // the view does not change the VR
    uint16_t* asWords = nullptr;
    // Asking for words again switches the current view back to OW, and the first word still reads
    // 0x0102 after the trip through bytes.
    ASSERT_COND(pixels->getUint16Values(asWords), EC_Normal);
    EXPECT_EQ(asWords[0], 0x0102);
    EXPECT_EQ(pixels->currentVR(), EVR_OW);

    uint16_t* fresh = nullptr;
    DcmOverlayDataElement overlay(DcmTag(DcmTagId(0x6000, 0x3000), EVR_OB), 0);
    // Makes room for three words, 6 bytes set to zero, and turns the element from OB into OW. The
    // returned pointer leads into the element's buffer, so the test fills or frees nothing itself.
    ASSERT_COND(overlay.newUint16Value(3, fresh), EC_Normal);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(overlay.tag().evr(), EVR_OW);
    EXPECT_EQ(overlay.length(), 6u);
    EXPECT_EQ(fresh[0] | fresh[1] | fresh[2], 0);
    EXPECT_COND(overlay.putUint8Values(nullptr, 2), EC_CorruptedData);
}

TEST(PixelSequence, CreateItemAnswersPerTag) {
    struct Case {
        DcmTag tag;
        Condition expected;
        bool makesFragment;
    };
    DcmPixelSequence sequence(DcmTag(DCM_PixelData), kUndefinedLength);
    // An item tag makes a fragment, and the two delimiters make no object but report which end was
    // reached. Another tag of group fffe is invalid. An ordinary element tag is the special case:
    // it reports corrupted data and still hands back a fragment.
    for (const Case& c : {Case{DcmTag(0xfffe, 0xe000), EC_Normal, true}, Case{DcmTag(0xfffe, 0xe0dd), EC_SequEnd, false},
                          Case{DcmTag(0xfffe, 0xe00d), EC_ItemEnd, false},
                          Case{DcmTag(DcmTagId(0xfffe, 0xe0f0), EVR_na), EC_InvalidTag, false},
                          Case{DcmTag(0x0010, 0x0010), EC_CorruptedData, true}}) {
        DcmObject* made = nullptr;
        EXPECT_COND(sequence.createItem(made, c.tag, 0), c.expected);
        EXPECT_EQ(made != nullptr, c.makesFragment) << c.tag.toString();
        if (made != nullptr) {
            EXPECT_EQ(made->ident(), EVR_pi);
        }
        // The caller owns whatever was created, including the fragment that comes with an error;
        // deleting null does nothing.
        delete made;
    }
}

TEST(PixelSequence, ElementTagInsideIsCorruptedData) {
    // Capturing has to start before the read, because the message checked at the end is printed
    // during parsing.
    ConsoleCapture errors;
    // Pixel data with an item, then (0010,0010) where an item belongs.
    const std::string encoded = bytes({0xe0, 0x7f, 0x10, 0x00, 'O', 'B', 0, 0, 0xff, 0xff, 0xff, 0xff,
                                       0xfe, 0xff, 0x00, 0xe0, 2, 0, 0, 0, 0xaa, 0xbb,
                                       0x10, 0x00, 0x10, 0x00, 2, 0, 0, 0, 'A', 'B'});
    DcmDataset data;
    // The undefined length makes the reader go on item by item. After the valid item with aa bb it
    // meets (0010,0010), and the error must travel from the sequence up to the dataset read.
    EXPECT_COND(readDataset(data, encoded, TransferSyntaxId::JPEGBaseline), EC_CorruptedData);
    EXPECT_EQ(errors.error(), "Error: DcmSequenceOfItems::readSubItem(): cannot create SubItem (0010,0010)\n");
}

TEST(PixelSequence, FragmentOperationsAndClosedItemOperations) {
    DcmPixelSequence sequence(DcmTag(DCM_PixelData), kUndefinedLength);
    EXPECT_EQ(sequence.tag().evr(), EVR_OB);
    auto* first = new DcmPixelFragment(DcmTag(DCM_Item), 0);
    auto* second = new DcmPixelFragment(DcmTag(DCM_Item), 0);
    auto* between = new DcmPixelFragment(DcmTag(DCM_Item), 0);
    // Inserting hands the fragment over to the sequence, which is why only the ones taken out
    // again are deleted below.
    EXPECT_COND(sequence.insert(first, 0), EC_Normal);
    EXPECT_COND(sequence.insert(second, 5), EC_Normal);   // clamped: appended
    EXPECT_COND(sequence.insert(between, 0), EC_Normal);  // after fragment 0
    EXPECT_COND(sequence.insert(static_cast<DcmPixelFragment*>(nullptr), 0), EC_IllegalCall);
    DcmPixelFragment* found = nullptr;
    // The order is now first, between, second: a position names the fragment after which the new
    // one goes, except in an empty sequence.
    ASSERT_COND(sequence.getItem(found, 1), EC_Normal);
    EXPECT_EQ(found, between);
    // A position past the end fails and also sets the output to null, so the pointer from the
    // previous call does not survive.
    EXPECT_COND(sequence.getItem(found, 3), EC_IllegalCall);
    EXPECT_EQ(found, nullptr);

    DcmPixelFragment* removed = nullptr;
    // Removal by position returns the fragment and its ownership to the caller.
    ASSERT_COND(sequence.remove(removed, 2), EC_Normal);
    EXPECT_EQ(removed, second);
    // Removal by pointer succeeds only for a fragment that is still in the sequence. This check
    // comes before the delete, while the pointer is still valid.
    EXPECT_COND(sequence.remove(second), EC_IllegalCall);  // no longer in it
    delete removed;
    EXPECT_COND(sequence.remove(first), EC_Normal);
    delete first;
    EXPECT_EQ(sequence.itemCount(), 1u);

    DcmItem item;
    // The general item operations are closed here, so a sequence of fragments cannot receive a
    // dataset item. The refused item stays with the test, where it lives on the stack.
    EXPECT_COND(sequence.append(&item), EC_IllegalCall);
    EXPECT_EQ(sequence.itemAt(0), nullptr);
    // The cast selects the overload that takes a position, since a bare 0 could also mean a null
    // pointer. The call returns null and removes nothing, as the count on the next line confirms.
    EXPECT_EQ(sequence.remove(uint32_t(0)), nullptr);
    EXPECT_EQ(sequence.itemCount(), 1u);

    // Bound to the first syntax it is used in.
    EXPECT_COND(sequence.switchTransferSyntax(TransferSyntaxId::JPEGBaseline), EC_Normal);
    EXPECT_COND(sequence.switchTransferSyntax(TransferSyntaxId::RLELossless), EC_IllegalCall);
    EXPECT_TRUE(sequence.canEncodeIn(TransferSyntaxId::JPEGBaseline, TransferSyntaxId::JPEGBaseline));
}

TEST(PixelFiles, PrintingWritesNumberedRawFilesOnce) {
    // The process id keeps the names of parallel runs apart.
    const std::string base = std::string(TASKFIND_BINARY_DIR) + "/pixel_test_" + std::to_string(getpid()) + "_img";
    auto name = [&](int n) { return base + "." + std::to_string(n) + ".raw"; };
    // Files left from an earlier run must go first, because printing does not overwrite existing
    // ones.
    for (int n = 0; n < 4; ++n) std::remove(name(n).c_str());

    DcmDataset plain;
    ASSERT_COND(readDataset(plain,
                            bytes({0x7f, 0xe0, 0x00, 0x10, 'O', 'W', 0, 0, 0, 0, 0, 4, 0x01, 0x02, 0x03, 0x04}),
                            TransferSyntaxId::BigEndianExplicit),
                EC_Normal);
    DcmFileFormat encapsulated;
    ASSERT_COND(encapsulated.loadFile((kFiles + "encapsulated_jpeg_baseline.dcm").c_str()), EC_Normal);

    // Both prints share this counter, so numbering continues from one dataset to the next: file 0
    // is the plain value, and 1 to 3 are the three items of the encapsulated one.
    uint32_t counter = 0;
    std::ostringstream dump;
    plain.print(dump, false, 0, base.c_str(), &counter);
    encapsulated.dataset()->print(dump, false, 0, base.c_str(), &counter);
    EXPECT_EQ(counter, 4u);
    // The dump shows the file name after an equals sign in place of the value. Fragments get their
    // own lines, indented one level deeper.
    EXPECT_NE(dump.str().find("(7fe0,0010) OW    =" + name(0)), std::string::npos) << dump.str();
    EXPECT_NE(dump.str().find("    (fffe,e000) pi    =" + name(2)), std::string::npos) << dump.str();
    // Words go out little endian; the value keeps its own order.
    EXPECT_EQ(readAll(name(0)), bytes({0x02, 0x01, 0x04, 0x03}));
    EXPECT_EQ(readAll(name(1)), "");
    EXPECT_EQ(readAll(name(2)), bytes({0xff, 0xd8, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(readAll(name(3)), bytes({0x05, 0x06, 0x07, 0x08, 0xff, 0xd9}));
    Condition cond = EC_Normal;
    // Skips the 12-byte explicit VR header to compare the value alone, which must still give its
    // words in big endian after the little endian file was written.
    EXPECT_EQ(writeObject(*pixelDataOf(plain), TransferSyntaxId::BigEndianExplicit, cond).substr(12),
              bytes({0x01, 0x02, 0x03, 0x04}));

    // A second run leaves the files alone and warns for each.
    std::ofstream(name(2), std::ios::binary) << "kept";
    ConsoleCapture errors;
    // Starting again from zero produces the same four names, which is what makes them collide with
    // the existing files.
    counter = 0;
    plain.print(dump, false, 0, base.c_str(), &counter);
    encapsulated.dataset()->print(dump, false, 0, base.c_str(), &counter);
    EXPECT_EQ(readAll(name(2)), "kept");
    std::string expected;
    // One warning per file is expected in numbering order, including the empty one, so the counter
    // must advance even when a file is skipped.
    for (int n = 0; n < 4; ++n) expected += "Warning: output file for pixel data already exists: " + name(n) + "\n";
    EXPECT_EQ(errors.error(), expected);
    for (int n = 0; n < 4; ++n) std::remove(name(n).c_str());
}
