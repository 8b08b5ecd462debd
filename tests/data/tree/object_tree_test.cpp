// The dataset tree: sorted insertion, removal, search, the depth-first
// walk, value storage with byte order and odd lengths, the factory, copies
// and container printing.
#include <gtest/gtest.h>

#include <sstream>

#include "data/codec/codec_test_util.h"
#include "data/file/dir_record.h"
#include "data/file/file_format.h"

using namespace codectest;

namespace {

// Exercises how items, sequences and datasets store their children and what they answer when a
// call fails. Children are made on the heap and handed over by raw pointer; remove gives the
// pointer back, and the tests then hold it in a unique_ptr. Nested trees come from a shared helper
// or from decoded bytes, and copies are compared by listing or encoding. A failure shows as a
// returned condition, or as null with the reason in lastCondition, and some tests also capture the
// console because a warning belongs to the expected result. The helper here reads tags by index,
// so it shows the stored order.
std::vector<DcmTagId> keysOf(DcmItem& item) {
    std::vector<DcmTagId> keys;
    for (uint32_t i = 0; i < item.elementCount(); ++i) keys.push_back(item.elementAt(i)->tag().key());
    return keys;
}

TEST(ObjectTree, InsertKeepsTagOrderAndReportsDoubles) {
    ConsoleCapture console;
    DcmItem item;
    // The tags go in out of order, (0010,0020) before (0008,0050) before (0010,0010), so the
    // sorted list below can only come from insert itself.
    EXPECT_TRUE(item.insert(newElement(DcmTagId(0x0010, 0x0020), "ID")).good());
    EXPECT_TRUE(item.insert(newElement(DcmTagId(0x0008, 0x0050), "ACC")).good());
    DcmElement* name = newElement(DcmTagId(0x0010, 0x0010), "DOE");
    EXPECT_TRUE(item.insert(name).good());
    EXPECT_EQ(keysOf(item), (std::vector<DcmTagId>{{0x0008, 0x0050}, {0x0010, 0x0010}, {0x0010, 0x0020}}));
    DcmElement* second = newElement(DcmTagId(0x0010, 0x0010), "ROE");
    // A different element with a tag already present is refused without a console message, and
    // since it was not taken in, the test can still use the pointer further down.
    EXPECT_EQ(item.insert(second), EC_DoubledTag);
    EXPECT_EQ(console.error(), "");
    // Inserting the very same object again returns the same code as a second element with that
    // tag, but this case also prints a warning. Only the console tells the two apart.
    EXPECT_EQ(item.insert(name), EC_DoubledTag);
    EXPECT_EQ(console.error(),
              "Warning: DcmItem::insert(): element (0010,0010)VR=\"PN was already in list: not inserted\n");
    // With the second argument true the new element takes the place of the old one: the count
    // stays 3 and index 1, the sorted place of (0010,0010), now holds the new pointer.
    EXPECT_TRUE(item.insert(second, true).good());
    ASSERT_EQ(item.elementCount(), 3u);
    EXPECT_EQ(item.elementAt(1), second);
    EXPECT_EQ(item.insert(nullptr), EC_IllegalCall);
}

TEST(ObjectTree, RemoveHandsTheElementBack) {
    DcmItem item;
    EXPECT_TRUE(item.insert(newElement(DcmTagId(0x0010, 0x0010), "DOE")).good());
    EXPECT_TRUE(item.insert(newElement(DcmTagId(0x0010, 0x0020), "ID")).good());
    // The removed element stays alive in the unique_ptr, which the removal by pointer further down
    // needs for a valid address.
    std::unique_ptr<DcmElement> removed(item.remove(DcmTagId(0x0010, 0x0010)));
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(item.elementCount(), 1u);
    // The two failures differ: a tag that is not there leaves EC_TagNotFound, while a pointer that
    // is not in the list leaves EC_IllegalCall.
    EXPECT_EQ(item.remove(DcmTagId(0x0010, 0x0010)), nullptr);
    EXPECT_EQ(item.lastCondition(), EC_TagNotFound);
    EXPECT_EQ(item.remove(removed.get()), nullptr);
    EXPECT_EQ(item.lastCondition(), EC_IllegalCall);
    // The unsigned suffix selects removal by index. One element is left, so index 5 is out of
    // range and gives null, and index 0 then empties the item.
    EXPECT_EQ(item.remove(5u), nullptr);
    std::unique_ptr<DcmElement> last(item.remove(0u));
    EXPECT_NE(last, nullptr);
    EXPECT_EQ(item.elementCount(), 0u);
}

// (0008,0050), (0040,0100) [ item [ (0008,0100) ] ], (0040,1001)
std::unique_ptr<DcmDataset> nestedDataset() {
    auto dataset = std::make_unique<DcmDataset>();
    EXPECT_TRUE(dataset->insert(newElement(DcmTagId(0x0008, 0x0050), "ACC")).good());
    // Sequence and item are plain heap objects that pass to their parent with append and insert,
    // so only the dataset is returned as an owner.
    auto* sequence = new DcmSequenceOfItems(DcmTag(DcmTagId(0x0040, 0x0100)), 0);
    auto* item = new DcmItem();
    EXPECT_TRUE(item->insert(newElement(DcmTagId(0x0008, 0x0100), "P1")).good());
    EXPECT_TRUE(sequence->append(item).good());
    EXPECT_TRUE(dataset->insert(sequence).good());
    EXPECT_TRUE(dataset->insert(newElement(DcmTagId(0x0040, 0x1001), "RP")).good());
    return dataset;
}

TEST(ObjectTree, FindTagIntoSequencesLeavesThePathOnTheStack) {
    auto dataset = nestedDataset();
    DcmSearchStack stack;
    ASSERT_TRUE(dataset->findTag(DcmTagId(0x0008, 0x0100), stack, SearchMode::FromHere, true).good());
    // The stack holds the path from the outside in: sequence, item, element. at() counts from the
    // top, so at(2) is the sequence and at(0) would be the found element. The dataset where the
    // search began is not on it.
    ASSERT_EQ(stack.size(), 3u);
    EXPECT_EQ(stack.at(2)->tag().key(), DcmTagId(0x0040, 0x0100));
    EXPECT_EQ(stack.at(1)->ident(), EVR_item);
    EXPECT_EQ(stack.top()->tag().key(), DcmTagId(0x0008, 0x0100));
    // The tag exists only inside the nested item, so a search that does not descend misses it. The
    // failed search also empties the stack, which still held three entries from the search before.
    EXPECT_EQ(dataset->findTag(DcmTagId(0x0008, 0x0100), stack, SearchMode::FromHere, false), EC_TagNotFound);
    EXPECT_EQ(stack.size(), 0u);
}

TEST(ObjectTree, NextInTreeWalksDepthFirst) {
    auto dataset = nestedDataset();
    DcmSearchStack stack;
    std::vector<std::string> visited;
    // The stack is the cursor of the walk: an empty one starts at the first element, and each step
    // uses the position the step before left there. It must not be changed between steps.
    Condition step = EC_Normal;
    while ((step = dataset->nextInTree(stack, true)).good()) visited.push_back(stack.top()->tag().toString());
    // A finished walk is reported as a condition that is not good, and the code depends on the
    // mode: EC_TagNotFound for the walk into sequences, EC_SequEnd for the flat one. A loop should
    // therefore test good() rather than one code.
    EXPECT_EQ(step, EC_TagNotFound);
    EXPECT_EQ(visited, (std::vector<std::string>{"(0008,0050)", "(0040,0100)", "(fffe,e000)", "(0008,0100)",
                                                 "(0040,1001)"}));
    // The deep walk leaves the stack empty at its end, so the flat walk can start from the front
    // with the same stack.
    EXPECT_TRUE(stack.empty());
    visited.clear();
    while ((step = dataset->nextInTree(stack, false)).good()) visited.push_back(stack.top()->tag().toString());
    EXPECT_EQ(step, EC_SequEnd);
    EXPECT_EQ(visited, (std::vector<std::string>{"(0008,0050)", "(0040,0100)", "(0040,1001)"}));
}

TEST(ObjectTree, CollectErrorsFindsEveryBadNode) {
    auto dataset = nestedDataset();
    DcmItem* item = static_cast<DcmSequenceOfItems*>(dataset->elementAt(1))->itemAt(0);
    item->elementAt(7);  // out of range: the item remembers "Illegal Call"
    DcmSearchStack stack;
    // The error sits two levels down, yet the call on the dataset returns it and puts the item
    // that remembers it on the stack. The sequence around it is not listed.
    EXPECT_EQ(dataset->collectErrors(stack), EC_IllegalCall);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack.top(), item);
}

TEST(ObjectTree, ValueStorageSwapsInPlaceAndPadsOddLengths) {
    DcmElement* us = nullptr;
    EXPECT_TRUE(newElementForTag(us, DcmTag(DcmTagId(0x0028, 0x0010)), 0).good());
    std::unique_ptr<DcmElement> owner(us);
    // The element takes the bytes as little endian. Asking for big endian reverses them to 01 02
    // and records the new order in the element, so a later caller has to name the order it wants
    // instead of relying on the last one.
    const uint8_t little[2] = {0x02, 0x01};  // 0x0102 in little endian
    EXPECT_TRUE(us->putValue(little, 2).good());
    const uint8_t* big = us->getValue(ByteOrder::BigEndian);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big[0], 0x01);
    EXPECT_EQ(big[1], 0x02);
    EXPECT_EQ(us->valueByteOrder(), ByteOrder::BigEndian);
    const uint8_t* back = us->getValue(ByteOrder::LittleEndian);
    EXPECT_EQ(back[0], 0x02);
    // An unknown byte order is not a way to ask for the bytes as they are: the call gives null and
    // leaves EC_IllegalCall.
    EXPECT_EQ(us->getValue(ByteOrder::Unknown), nullptr);
    EXPECT_EQ(us->lastCondition(), EC_IllegalCall);

    DcmElement* ob = nullptr;
    EXPECT_TRUE(newElementForTag(ob, DcmTag(DcmTagId(0x0009, 0x1010), DcmVrType(EVR_OB)), 0).good());
    std::unique_ptr<DcmElement> obOwner(ob);
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_TRUE(ob->putValue(three, 3).good());
    // Three bytes are stored as four, with a zero added at the end, so length() reports the padded
    // length and not the count passed in.
    EXPECT_EQ(ob->length(), 4u);
    EXPECT_EQ(ob->rawValue()[3], 0);
    const uint8_t four[4] = {};
    // The value is 4 bytes long. Writing 4 bytes at offset 2 would end at 6 and is refused, while
    // offset 4 is exactly the end and appends, giving 4 + 4 = 8.
    EXPECT_EQ(ob->changeValue(four, 2, 4), EC_IllegalCall);
    EXPECT_TRUE(ob->changeValue(four, 4, 4).good()) << "appending";
    EXPECT_EQ(ob->length(), 8u);
}

TEST(ObjectTree, FactoryChoosesTheClassOfTheVr) {
    // The VR alone does not decide the class: UN with undefined length becomes a sequence, while
    // UN with length 4 stays UN. The item and delimiter tags create no element, and their
    // different conditions let a caller tell the end of a sequence, the end of an item and a
    // misplaced item start apart.
    struct Case {
        DcmTag tag;
        uint32_t length;
        DcmEVR ident;  // EVR_na: nothing created
        Condition condition;
    } cases[] = {
        {DcmTag(DcmTagId(0x0010, 0x0010)), 0, EVR_PN, EC_Normal},
        {DcmTag(DcmTagId(0x0028, 0x0010)), 0, EVR_US, EC_Normal},
        {DcmTag(DcmTagId(0x0040, 0x0100)), 0, EVR_SQ, EC_Normal},
        {DcmTag(DcmTagId(0x0009, 0x1010), DcmVrType(EVR_UN)), kUndefinedLength, EVR_SQ, EC_Normal},
        {DcmTag(DcmTagId(0x0009, 0x1010), DcmVrType(EVR_UN)), 4, EVR_UN, EC_Normal},
        {DcmTag(DcmTagId(0xfffe, 0xe0dd)), 0, EVR_na, EC_SequEnd},
        {DcmTag(DcmTagId(0xfffe, 0xe00d)), 0, EVR_na, EC_ItemEnd},
        {DcmTag(DcmTagId(0xfffe, 0xe000)), 0, EVR_na, EC_InvalidTag},
    };
    for (const Case& c : cases) {
        DcmElement* element = nullptr;
        EXPECT_EQ(newElementForTag(element, c.tag, c.length), c.condition) << c.tag.toString();
        // The owner takes the element before the checks, so a failing ASSERT, which leaves the
        // test at once, still frees it.
        std::unique_ptr<DcmElement> owner(element);
        if (c.ident == EVR_na) {
            EXPECT_EQ(element, nullptr);
        } else {
            ASSERT_NE(element, nullptr) << c.tag.toString();
            EXPECT_EQ(element->ident(), c.ident) << c.tag.toString();
            // The length passed in is kept as it is, including kUndefinedLength for the sequence
            // made from UN.
            EXPECT_EQ(element->length(), c.length);
        }
    }
}

TEST(ObjectTree, CopiesAreDeepAndItemsAreNotElements) {
    ConsoleCapture console;
    auto dataset = nestedDataset();
    DcmDataset copy(*dataset);
    EXPECT_EQ(listing(copy), listing(*dataset));
    // Changing a value inside the nested item of the original must not reach the copy. A copy that
    // shared its children would still give equal listings here.
    EXPECT_TRUE(static_cast<DcmSequenceOfItems*>(dataset->elementAt(1))->itemAt(0)->elementAt(0)->putString("CHANGED").good());
    EXPECT_NE(listing(copy), listing(*dataset));
    DcmItem item;
    // copyDcmObject refuses a bare item with null and a warning, so a caller has to check the
    // result before using it.
    EXPECT_EQ(copyDcmObject(item), nullptr);
    EXPECT_EQ(console.error(),
              "Warning: DcmItem::copyDcmObject(): unsupported Element(fffe,e000) with ident()=it_EVR_item found.\n");
}

// A sequence copied as a sequence (not through the file format's own copy)
// keeps a meta header as a meta header, elements included, without a word.
TEST(ObjectTree, GenericSequenceCopyKeepsMetaHeader) {
    ConsoleCapture console;
    DcmFileFormat file;
    EXPECT_TRUE(file.metaInfo()->insert(newElement(DcmTagId(0x0002, 0x0010), "1.2.840.10008.1.2.1")).good());
    EXPECT_TRUE(file.dataset()->insert(newElement(DcmTagId(0x0010, 0x0020), "PID")).good());
    // The cast to the base class selects the copy constructor of the sequence, which sees the file
    // format only as a sequence of two items: the meta header at index 0 and the dataset at index
    // 1.
    DcmSequenceOfItems copy(static_cast<const DcmSequenceOfItems&>(file));
    ASSERT_EQ(copy.itemCount(), 2u);
    ASSERT_EQ(copy.itemAt(0)->ident(), EVR_metainfo);
    EXPECT_EQ(copy.itemAt(1)->ident(), EVR_dataset);
    EXPECT_EQ(listing(*copy.itemAt(0)), listing(*file.metaInfo()));
    EXPECT_EQ(listing(*copy.itemAt(1)), listing(*file.dataset()));
    EXPECT_EQ(console.error(), "");
}

TEST(ObjectTree, DirectoryRecordSequenceReadsRecords) {
    const Bytes bytes = {0x04, 0x00, 0x20, 0x12, 0x10, 0x00, 0x00, 0x00,  // (0004,1220) implicit, 16 bytes
                         0xfe, 0xff, 0x00, 0xe0, 0x08, 0x00, 0x00, 0x00,  // item of 8 bytes
                         0x04, 0x00, 0x30, 0x14, 0x00, 0x00, 0x00, 0x00}; // (0004,1430) empty
    Condition result = EC_Normal;
    auto dataset = decode(bytes, TransferSyntaxId::LittleEndianImplicit, &result);
    ASSERT_TRUE(result.good()) << result.text();
    auto* sequence = static_cast<DcmSequenceOfItems*>(dataset->elementAt(0));
    ASSERT_EQ(sequence->itemCount(), 1u);
    // Nothing in the item's own bytes marks it as a directory record; the class follows from the
    // sequence (0004,1220) that holds it.
    EXPECT_EQ(sequence->itemAt(0)->ident(), EVR_dirRecord);
    // Writing with explicit lengths has to give back the lengths of the input: 8 for the item,
    // which holds one empty element with an 8-byte header, and 8 + 8 = 16 for the sequence.
    EXPECT_EQ(encode(*dataset, TransferSyntaxId::LittleEndianImplicit, LengthEncoding::ExplicitLength), bytes);
}

TEST(ObjectTree, ContainersPrintTheirFramesAndDelimiters) {
    // Both containers have undefined length, so the two delimiters at the end are what closes
    // them, the item first and then the sequence.
    const Bytes bytes = {
        0x40, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff,  // (0040,0100) undefined, implicit
        0xfe, 0xff, 0x00, 0xe0, 0xff, 0xff, 0xff, 0xff,  // item, undefined
        0x08, 0x00, 0x60, 0x00, 0x02, 0x00, 0x00, 0x00, 'M', 'R',
        0xfe, 0xff, 0x0d, 0xe0, 0, 0, 0, 0, 0xfe, 0xff, 0xdd, 0xe0, 0, 0, 0, 0,
    };
    auto dataset = decode(bytes, TransferSyntaxId::LittleEndianImplicit);
    std::ostringstream out;
    dataset->print(out, false, 0, nullptr, nullptr);
    const std::string text = out.str();
    // The 80 characters are the heading line with its leading newline (18), the transfer syntax
    // line (44) and the start of the sequence line (18). The cut stops just before the text that
    // describes the sequence.
    EXPECT_EQ(text.substr(0, 80), "\n# Dicom-Data-Set\n# Used TransferSyntax: LittleEndianImplicit\n(0040,0100) SQ    ");
    // The undefined length is printed as the plain unsigned number, 0xffffffff = 4294967295, and
    // the item stands four spaces deeper than its sequence.
    EXPECT_NE(text.find("    (fffe,e000) na    (Item with undefined length  #=1)      #4294967295,  1  Item\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    (fffe,e00d) na    (ItemDelimitationItem)"), std::string::npos) << text;
    EXPECT_NE(text.find("(fffe,e0dd) na    (SequenceDelimitationItem)"), std::string::npos) << text;
    EXPECT_NE(text.find("(Sequence with undefined length #=1)"), std::string::npos) << text;

    std::ostringstream empty;
    DcmDataset nothing;
    // A dataset that was neither read nor filled still prints its heading, with an unknown
    // transfer syntax and no element lines.
    nothing.print(empty, false, 0, nullptr, nullptr);
    EXPECT_EQ(empty.str(), "\n# Dicom-Data-Set\n# Used TransferSyntax: UnknownTransferSyntax\n");
}

}  // namespace

namespace {

TEST(ObjectTree, SequenceInsertPositions) {
    DcmSequenceOfItems sequence(DcmTag(DcmTagId(0x0040, 0x0100)), 0);
    auto* a = new DcmItem();
    auto* b = new DcmItem();
    auto* c = new DcmItem();
    auto* d = new DcmItem();
    // The list grows from a to a c, then to a b c, then to a b c d. Without the third argument an
    // item goes after the given position, with true before it, and a position past the end appends
    // in place of failing.
    EXPECT_TRUE(sequence.append(a).good());
    EXPECT_TRUE(sequence.insert(c, 0).good());         // after a
    EXPECT_TRUE(sequence.insert(b, 1, true).good());   // before c
    EXPECT_TRUE(sequence.insert(d, 99, true).good());  // past the end: appended
    EXPECT_EQ(sequence.insert(nullptr, 0), EC_IllegalCall);
    ASSERT_EQ(sequence.itemCount(), 4u);
    EXPECT_EQ(sequence.itemAt(0), a);
    EXPECT_EQ(sequence.itemAt(1), b);
    EXPECT_EQ(sequence.itemAt(2), c);
    EXPECT_EQ(sequence.itemAt(3), d);
    EXPECT_EQ(sequence.itemAt(4), nullptr);
    // Removal by index hands b over to the unique_ptr. The second removal, by pointer, finds b no
    // longer in the sequence and fails with EC_IllegalCall.
    std::unique_ptr<DcmItem> removed(sequence.remove(1u));
    EXPECT_EQ(removed.get(), b);
    EXPECT_EQ(sequence.remove(b), nullptr);
    EXPECT_EQ(sequence.lastCondition(), EC_IllegalCall);
}

}  // namespace

namespace {

TEST(ObjectTree, RawValuesUnderInternalVrsCopyAsRawValues) {
    ConsoleCapture console;
    // "Pi" and "it" name internal rows of the VR table; a stream may carry them.
    const Bytes bytes = {0x09, 0x00, 0x10, 0x10, 'P', 'i', 0x02, 0x00, 1, 2,
                         0x09, 0x00, 0x12, 0x10, 'i', 't', 0x02, 0x00, 3, 4};
    Condition result = EC_Normal;
    auto dataset = decode(bytes, TransferSyntaxId::LittleEndianExplicit, &result);
    ASSERT_TRUE(result.good()) << result.text();
    DcmDataset copy(*dataset);
    ASSERT_EQ(copy.elementCount(), 2u);
    // One byte from each value shows that the copy carries the raw bytes under both VRs, and the
    // comparison of the encodings covers the headers as well.
    EXPECT_EQ(copy.elementAt(0)->rawValue()[1], 2);
    EXPECT_EQ(copy.elementAt(1)->rawValue()[0], 3);
    EXPECT_EQ(encode(copy, TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength),
              encode(*dataset, TransferSyntaxId::LittleEndianExplicit, LengthEncoding::ExplicitLength));
}

}  // namespace
