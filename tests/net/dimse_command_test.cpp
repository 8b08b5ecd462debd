// Command sets without a network: building, parsing, the element helpers'
// failures and the message checks.
#include <gtest/gtest.h>

#include <cstring>

#include "data/dictionary/tag_keys.h"
#include "net/dimse_test_support.h"

using namespace dimsetest;

namespace {

// The elements of a command set as "(gggg,eeee) VR value" lines.
std::string describe(DcmDataset* dataset) {
    // Gives two datasets a comparable form. US, UL and AT values are read as numbers or tags, the
    // rest as text; a value that cannot be read leaves the line without one instead of failing,
    // except in the AT branch.
    std::string text;
    for (uint32_t i = 0; i < dataset->elementCount(); ++i) {
        DcmElement* element = dataset->elementAt(i);
        text += element->tag().key().toString() + " " + element->tag().vr().vrName() + " ";
        uint16_t us = 0;
        uint32_t ul = 0;
        std::string value;
        if (element->ident() == EVR_US && element->getUint16At(us, 0).good())
            text += std::to_string(us);
        else if (element->ident() == EVR_UL && element->getUint32At(ul, 0).good())
            text += std::to_string(ul);
        else if (element->ident() == EVR_AT)
            for (uint32_t n = 0; n < element->valueMultiplicity(); ++n) {
                DcmTagId at;
                EXPECT_TRUE(element->getTagKeyAt(at, n).good());
                text += at.toString();
            }
        else if (element->getFullString(value, false).good())
            text += value;
        text += "\n";
    }
    return text;
}

// Takes the message by value because building trims text in the record it is given; the caller's
// message stays as it was. The caller owns the returned dataset, and it may be null after a failed
// build.
DcmDataset* build(DimseMessage msg) {
    DcmDataset* command = nullptr;
    Condition cond = DIMSE_buildCmdObject(&msg, &command);
    EXPECT_TRUE(cond.good()) << cond.text();
    return command;
}

// A message with every field of its record filled with recognisable values
// and every optional bit set.
DimseMessage filled(DimseCommand command) {
    DimseMessage msg;
    msg.CommandField = command;
    // Fill the whole union with a pattern, then put sane text and enums in.
    auto& m = msg.msg;
    // The records are set by aggregate initialisation with empty texts, and the UIDs are then
    // copied in, bounded by the size of the field.
    auto uid = [](char* field, const char* text) { std::snprintf(field, kDimseUidSize, "%s", text); };
    switch (command) {
    case DIMSE_C_STORE_RQ:
        // The last value of such a record is its bit set of optional fields. 0x03 switches on both
        // move originator fields, so they are written too.
        m.CStoreRQ = {11, "", DIMSE_PRIORITY_HIGH, DataSetPresent, "", "MOVER", 12, 0x03};
        uid(m.CStoreRQ.AffectedSOPClassUID, "1.2.3.1");
        uid(m.CStoreRQ.AffectedSOPInstanceUID, "1.2.3.2");
        break;
    case DIMSE_C_STORE_RSP:
        m.CStoreRSP = {13, "", DataSetNull, 0xB000, "", 0x03};
        uid(m.CStoreRSP.AffectedSOPClassUID, "1.2.3.3");
        uid(m.CStoreRSP.AffectedSOPInstanceUID, "1.2.3.4");
        break;
    case DIMSE_C_GET_RSP:
    case DIMSE_C_MOVE_RSP:
        // One member of the union serves both the get and the move response, so this works as long
        // as the two records have the same layout. The same holds for the other shared cases
        // below.
        m.CGetRSP = {14, "", DataSetNull, 0xFF00, 1, 2, 3, 4, 0x1f};
        uid(m.CGetRSP.AffectedSOPClassUID, "1.2.3.5");
        break;
    case DIMSE_C_MOVE_RQ:
        m.CMoveRQ = {15, "", DIMSE_PRIORITY_LOW, DataSetPresent, "DEST"};
        uid(m.CMoveRQ.AffectedSOPClassUID, "1.2.3.6");
        break;
    case DIMSE_N_EVENT_REPORT_RQ:
        m.NEventReportRQ = {16, "", "", DataSetPresent, 7};
        uid(m.NEventReportRQ.AffectedSOPClassUID, "1.2.3.7");
        uid(m.NEventReportRQ.AffectedSOPInstanceUID, "1.2.3.8");
        break;
    case DIMSE_N_EVENT_REPORT_RSP:
        m.NEventReportRSP = {17, "", 0x0107, "", DataSetNull, 8, 0x07};
        uid(m.NEventReportRSP.AffectedSOPClassUID, "1.2.3.9");
        uid(m.NEventReportRSP.AffectedSOPInstanceUID, "1.2.3.10");
        break;
    case DIMSE_N_ACTION_RQ:
        m.NActionRQ = {18, "", "", 9, DataSetPresent};
        uid(m.NActionRQ.RequestedSOPClassUID, "1.2.3.11");
        uid(m.NActionRQ.RequestedSOPInstanceUID, "1.2.3.12");
        break;
    case DIMSE_N_ACTION_RSP:
        m.NActionRSP = {19, "", 0x0110, "", 10, DataSetPresent, 0x07};
        uid(m.NActionRSP.AffectedSOPClassUID, "1.2.3.13");
        uid(m.NActionRSP.AffectedSOPInstanceUID, "1.2.3.14");
        break;
    case DIMSE_N_CREATE_RQ:
        m.NCreateRQ = {20, "", "", DataSetPresent, 0x02};
        uid(m.NCreateRQ.AffectedSOPClassUID, "1.2.3.15");
        uid(m.NCreateRQ.AffectedSOPInstanceUID, "1.2.3.16");
        break;
    case DIMSE_N_GET_RQ:
        // Four numbers make two tags, (0010,0010) and (0008,0050). The array must come from new[],
        // since the message takes it over and a static array could not be released.
        m.NGetRQ = {21, "", "", DataSetNull, new uint16_t[4]{0x0010, 0x0010, 0x0008, 0x0050}, 4};
        uid(m.NGetRQ.RequestedSOPClassUID, "1.2.3.17");
        uid(m.NGetRQ.RequestedSOPInstanceUID, "1.2.3.18");
        break;
    case DIMSE_N_SET_RQ:
    case DIMSE_N_DELETE_RQ:
        m.NSetRQ = {22, "", "", DataSetPresent};
        uid(m.NSetRQ.RequestedSOPClassUID, "1.2.3.19");
        uid(m.NSetRQ.RequestedSOPInstanceUID, "1.2.3.20");
        break;
    case DIMSE_N_GET_RSP:
    case DIMSE_N_SET_RSP:
    case DIMSE_N_CREATE_RSP:
    case DIMSE_N_DELETE_RSP:
        m.NGetRSP = {23, "", 0x0000, "", DataSetPresent, 0x03};
        uid(m.NGetRSP.AffectedSOPClassUID, "1.2.3.21");
        uid(m.NGetRSP.AffectedSOPInstanceUID, "1.2.3.22");
        break;
    case DIMSE_C_GET_RQ:
    case DIMSE_C_FIND_RQ:
        m.CFindRQ = {24, "", DIMSE_PRIORITY_HIGH, DataSetPresent};
        uid(m.CFindRQ.AffectedSOPClassUID, "1.2.3.23");
        break;
    case DIMSE_C_FIND_RSP:
    case DIMSE_C_ECHO_RSP:
        m.CFindRSP = {25, "", DataSetNull, 0xFF01, 0x01};
        uid(m.CFindRSP.AffectedSOPClassUID, "1.2.3.24");
        break;
    case DIMSE_C_ECHO_RQ:
        m.CEchoRQ = {26, "", DataSetNull};
        uid(m.CEchoRQ.AffectedSOPClassUID, "1.2.3.25");
        break;
    case DIMSE_C_CANCEL_RQ: m.CCancelRQ = {27, DataSetNull}; break;
    default: break;
    }
    return msg;
}

// The list that drives the round-trip test. A command added to the enum needs an entry here and a
// case in filled, or it goes untested.
const DimseCommand kAllCommands[] = {
    DIMSE_C_STORE_RQ,       DIMSE_C_STORE_RSP,       DIMSE_C_GET_RQ,          DIMSE_C_GET_RSP,
    DIMSE_C_FIND_RQ,        DIMSE_C_FIND_RSP,        DIMSE_C_MOVE_RQ,         DIMSE_C_MOVE_RSP,
    DIMSE_C_ECHO_RQ,        DIMSE_C_ECHO_RSP,        DIMSE_N_EVENT_REPORT_RQ, DIMSE_N_EVENT_REPORT_RSP,
    DIMSE_N_GET_RQ,         DIMSE_N_GET_RSP,         DIMSE_N_SET_RQ,          DIMSE_N_SET_RSP,
    DIMSE_N_ACTION_RQ,      DIMSE_N_ACTION_RSP,      DIMSE_N_CREATE_RQ,       DIMSE_N_CREATE_RSP,
    DIMSE_N_DELETE_RQ,      DIMSE_N_DELETE_RSP,      DIMSE_C_CANCEL_RQ,
};

// Parses an encoded command set the way a receiver would.
Condition parseBytes(const Bytes& bytes, DimseMessage* msg, DcmDataset* dataset) {
    // The stream works on the caller's buffer, which has to stay alive until releaseBuffer.
    // Marking the end of the stream tells the reader that no more bytes will come, so a short set
    // is not taken for a partial one.
    DcmBufferByteStream stream(true);
    stream.setBuffer(bytes.data(), uint32_t(bytes.size()));
    stream.setEndOfStream();
    dataset->beginTransfer();
    Condition read = dataset->read(stream, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::NoChange, 4096);
    EXPECT_TRUE(read.good()) << read.text();
    stream.releaseBuffer();
    // Parsing removes the elements it recognises from the dataset, so what is left in it
    // afterwards is also a result for the caller.
    return DIMSE_parseCmdObject(msg, dataset);
}

// The command field prints in decimal: 32 is 0x0020, C-FIND-RQ. The group length is still 0
// because the set has not been encoded, and a data set type of 1 says that a dataset follows.
TEST(CommandSet, FindRequestHasTheHeaderAndItsFields) {
    DimseMessage msg = findRequest(7);
    msg.msg.CFindRQ.Priority = DIMSE_PRIORITY_MEDIUM;
    std::unique_ptr<DcmDataset> command(build(msg));
    EXPECT_EQ(describe(command.get()),
              "(0000,0000) UL 0\n"
              "(0000,0002) UI 1.2.840.10008.5.1.4.31\n"
              "(0000,0100) US 32\n"
              "(0000,0110) US 7\n"
              "(0000,0700) US 0\n"
              "(0000,0800) US 1\n");
}

// 4095 is 0x0FFF, the cancel command, and 257 is 0x0101, the value for "no data set". The id goes
// under (0000,0120), the message being responded to, because a cancel refers to an earlier
// request.
TEST(CommandSet, CancelHasOnlyItsThreeElements) {
    std::unique_ptr<DcmDataset> command(build(cancelRequest(9)));
    EXPECT_EQ(describe(command.get()),
              "(0000,0100) US 4095\n"
              "(0000,0120) US 9\n"
              "(0000,0800) US 257\n");
    // Encoded, it still carries its group length.
    Bytes bytes = encode(*command, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::WithGroupLength);
    // Guards the indexing below. In implicit little endian the first element takes 4 bytes of tag,
    // 4 of length and 4 of value, so the group length starts at byte 8.
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24, 0);  // (0000,0000)
    EXPECT_EQ(bytes[8], 30u);                                                     // three 10-byte elements
}

TEST(CommandSet, OptionalFieldsFollowTheirBits) {
    DimseMessage msg;
    msg.CommandField = DIMSE_C_ECHO_RSP;
    std::snprintf(msg.msg.CEchoRSP.AffectedSOPClassUID, kDimseUidSize, "%s", kVerification);
    msg.msg.CEchoRSP.DataSetType = DataSetNull;
    // The UID is set in both rounds, so the bit alone decides whether it is written.
    for (uint32_t opts : {0u, 1u}) {
        msg.msg.CEchoRSP.opts = opts;
        std::unique_ptr<DcmDataset> command(build(msg));
        EXPECT_EQ(describe(command.get()).find("(0000,0002)") != std::string::npos, opts == 1) << opts;
    }
}

TEST(CommandSet, UnknownCommandFieldBuildsNothing) {
    DimseMessage msg;
    msg.CommandField = DimseCommand(0x1234);
    // Starts as a real dataset so that the last check means something: a failed build must set the
    // output to null and not leave the old pointer in place.
    DcmDataset* command = new DcmDataset;
    Condition cond = DIMSE_buildCmdObject(&msg, &command);
    EXPECT_EQ(cond, DIMSE_BadCommandType);
    EXPECT_STREQ(cond.text(), "DIMSE_buildCmdObject: Invalid Command Message: 0x1234");
    EXPECT_EQ(command, nullptr);
}

TEST(CommandSet, TextsAreTrimmedInTheCallersRecord) {
    DimseMessage msg = findRequest(1);
    std::snprintf(msg.msg.CFindRQ.AffectedSOPClassUID, kDimseUidSize, " 1.2.3 ");
    DcmDataset* command = nullptr;
    // Called directly and not through build, whose copy would take the trimming and leave this
    // record unchanged.
    ASSERT_TRUE(DIMSE_buildCmdObject(&msg, &command).good());
    std::unique_ptr<DcmDataset> owned(command);
    EXPECT_STREQ(msg.msg.CFindRQ.AffectedSOPClassUID, "1.2.3");
    EXPECT_EQ(stringOf(command, DCM_AffectedSOPClassUID), "1.2.3");
}

TEST(CommandSet, StoreResponseCanRepeatAPaddedInstanceUid) {
    DimseMessage msg = filled(DIMSE_C_STORE_RSP);
    // The UID has 7 characters. The two bits ask for its padding to be kept and for that padding
    // to be a space, which makes 8 bytes on the wire.
    msg.msg.CStoreRSP.opts |= DimseOpt::StoreRSPKeepPadding | DimseOpt::StoreRSPTrailingSpace;
    std::unique_ptr<DcmDataset> command(build(msg));
    // remove hands the element over to the caller, hence the delete at the end.
    DcmElement* element = command->remove(DCM_AffectedSOPInstanceUID);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->length(), 8u);  // "1.2.3.4 "
    // The bytes are compared directly because the trailing space is the very thing a trimmed text
    // would hide.
    EXPECT_EQ(std::memcmp(element->getValue(localByteOrder), "1.2.3.4 ", 8), 0);
    delete element;
}

// Every record survives build, encoding, decoding and parse unchanged, and
// the parse consumes every element it knows.
TEST(CommandSet, EveryRecordRoundTrips) {
    for (DimseCommand command : kAllCommands) {
        SCOPED_TRACE(command);
        DimseMessage original = filled(command);
        // Encoding gets its own copy, so the original keeps its filled values for the comparison
        // below whatever happens to the record on the way.
        DimseMessage sent = original;
        Bytes bytes = encodeCommand(sent);
        DimseMessage received;
        DcmDataset dataset;
        Condition cond = parseBytes(bytes, &received, &dataset);
        ASSERT_TRUE(cond.good()) << cond.text();
        // Any element left here is one that build writes and parse does not know.
        EXPECT_EQ(dataset.elementCount(), 0u) << describe(&dataset);
        ASSERT_EQ(received.CommandField, command);
        // Built again, the received message gives the same command set:
        // every field and every optional bit came through.
        std::unique_ptr<DcmDataset> before(build(original));
        std::unique_ptr<DcmDataset> after(build(received));
        // The printed sets are compared, not the records: a union has unused bytes and a pointer
        // in it, which may differ between equal messages.
        EXPECT_EQ(describe(after.get()), describe(before.get()));
        // Keeps two nearly empty sets from passing as equal. A cancel has three elements, and the
        // other commands have at least five.
        EXPECT_GE(before->elementCount(), command == DIMSE_C_CANCEL_RQ ? 3u : 5u);
    }
    DimseMessage list = filled(DIMSE_N_GET_RQ);
    DimseMessage copy = list;  // the message owns its list; a copy has its own
    ASSERT_NE(copy.msg.NGetRQ.AttributeIdentifierList, list.msg.NGetRQ.AttributeIdentifierList);
    // Four 16-bit numbers make the 8 bytes; different pointers with equal content show a deep
    // copy, so each message can release its own list.
    EXPECT_EQ(std::memcmp(copy.msg.NGetRQ.AttributeIdentifierList, list.msg.NGetRQ.AttributeIdentifierList, 8), 0);
}

// The round trip cannot see a field written under another field's tag:
// each named count lands in its own element.
TEST(CommandSet, CountsAndMoveOriginatorGoToTheirOwnElements) {
    DimseMessage store = filled(DIMSE_C_STORE_RQ);
    // 31 differs from the message id 11 that filled uses, so one cannot be mistaken for the other
    // in the output.
    store.msg.CStoreRQ.MoveOriginatorMessageID = 31;
    std::unique_ptr<DcmDataset> storeSet(build(store));
    EXPECT_NE(describe(storeSet.get()).find("(0000,1031) US 31\n"), std::string::npos) << describe(storeSet.get());

    DimseMessage get = filled(DIMSE_C_GET_RSP);
    CGetRSP& rsp = get.msg.CGetRSP;
    // Four different values, so an exchange shows. If build and parse both swapped completed and
    // failed, the round trip would still match, but here (0000,1021) would read 42 instead of 41.
    rsp.NumberOfRemainingSuboperations = 40;
    rsp.NumberOfCompletedSuboperations = 41;
    rsp.NumberOfFailedSuboperations = 42;
    rsp.NumberOfWarningSuboperations = 43;
    std::unique_ptr<DcmDataset> getSet(build(get));
    EXPECT_NE(describe(getSet.get()).find("(0000,1020) US 40\n(0000,1021) US 41\n(0000,1022) US 42\n"
                                          "(0000,1023) US 43\n"),
              std::string::npos)
        << describe(getSet.get());
}

TEST(CommandSet, StoreRequestNotesAPaddedInstanceUid) {
    DimseMessage msg = filled(DIMSE_C_STORE_RQ);
    // Elements in extra take the place of those with the same tag when the command is encoded.
    // This puts values on the wire that the record itself could not produce.
    DcmDataset extra;
    DcmElement* padded = nullptr;
    EXPECT_TRUE(newElementForTag(padded, DcmTag(DCM_AffectedSOPInstanceUID), 0).good());
    EXPECT_TRUE(padded->putValue("1.2.3.45 ", 9).good());  // odd: stored with a NUL, read back with the space
    EXPECT_TRUE(extra.insert(padded, true).good());
    DimseMessage received;
    DcmDataset dataset;
    // Input correction would strip the trailing space while reading, and the parser could not note
    // it. The switch is global, so it is turned back on before the ASSERT, which might otherwise
    // leave it off for later tests.
    inputAutoCorrection.set(false);
    Condition cond = parseBytes(encodeCommand(msg, &extra), &received, &dataset);
    inputAutoCorrection.set(true);
    ASSERT_TRUE(cond.good()) << cond.text();
    EXPECT_STREQ(received.msg.CStoreRQ.AffectedSOPInstanceUID, "1.2.3.45");
    // The text in the record is trimmed, so this bit is the one trace of the space, and a response
    // can use it to repeat the UID as it was sent.
    EXPECT_EQ(received.msg.CStoreRQ.opts & DimseOpt::StoreRQInstanceUIDHadSpace, DimseOpt::StoreRQInstanceUIDHadSpace);
}

TEST(CommandSet, DataSetTypeOnReceipt) {
    // 0x0101 alone means that no dataset follows. Its neighbour 0x0102, as well as 0 and 1, must
    // be read as present, so the parser may not test for one fixed "present" value.
    const struct {
        uint16_t wire;
        DimseDataSetType expected;
    } cases[] = {{0x0101, DataSetNull}, {0x0102, DataSetPresent}, {0x0000, DataSetPresent}, {0x0001, DataSetPresent}};
    for (const auto& c : cases) {
        DcmDataset extra;
        EXPECT_TRUE(addUS(&extra, DCM_DataSetType, c.wire).good());
        DimseMessage received;
        DcmDataset dataset;
        ASSERT_TRUE(parseBytes(encodeCommand(findRequest(3), &extra), &received, &dataset).good());
        EXPECT_EQ(received.msg.CFindRQ.DataSetType, c.expected) << c.wire;
    }
}

TEST(CommandSet, UnknownElementsStayAsStatusDetail) {
    DcmDataset extra;
    // One tag given as group and element, so the count passed below is 2, the count of numbers and
    // not of tags.
    const uint16_t offending[] = {0x0010, 0x0010};
    EXPECT_TRUE(addAttributeList(&extra, DCM_OffendingElement, offending, 2).good());
    DimseMessage received;
    DcmDataset dataset;
    ASSERT_TRUE(parseBytes(encodeCommand(findRequest(3), &extra), &received, &dataset).good());
    // The find request does not use this element, so parsing leaves it behind while the request's
    // own elements are gone.
    ASSERT_EQ(dataset.elementCount(), 1u);
    EXPECT_EQ(dataset.elementAt(0)->tag().key(), DCM_OffendingElement);
}

TEST(CommandSet, ParseFailuresNameTheElement) {
    const char* const missingUid = "DIMSE: Command Parse Failed: Element: (0,2) AffectedSOPClassUID";
    // Each case damages a sound command after it has been built, since the builder would not
    // produce such a set itself. The expected text names the element at fault.
    struct Case {
        const char* name;
        DimseMessage msg;
        std::function<void(DcmDataset&)> change;
        const char* text;
    } cases[] = {
        {"missing required UID", echoRequest(1), [](DcmDataset& d) { delete d.remove(DCM_AffectedSOPClassUID); },
         missingUid},
        {"UID longer than 64", echoRequest(1),
         [](DcmDataset& d) {
             // 66 characters exceed the 64 a UID may have, and the even length avoids padding. The
             // failure has the same text as a missing UID, so a caller cannot tell the two apart
             // by it.
             char uid[67];
             std::memset(uid, '1', 66);
             uid[66] = '\0';
             EXPECT_TRUE(addString(&d, DCM_AffectedSOPClassUID, uid, true).good());
         },
         missingUid},
        {"missing command field", echoRequest(1), [](DcmDataset& d) { delete d.remove(DCM_CommandField); },
         "DIMSE_parseCmdObject: Missing CommandField"},
        {"unknown command field", echoRequest(1), [](DcmDataset& d) { EXPECT_TRUE(addUS(&d, DCM_CommandField, 0x4444).good()); },
         "DIMSE_parseCmdObject: Invalid Command Message: 0x4444"},
        {"missing message ID", findRequest(1), [](DcmDataset& d) { delete d.remove(DCM_MessageID); },
         "DIMSE: Command Parse Failed: Element: (0,110) MessageID"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate message for the builder, which may trim the text in the record it gets.
        DimseMessage msg = c.msg;
        DcmDataset* command = nullptr;
        ASSERT_TRUE(DIMSE_buildCmdObject(&msg, &command).good());
        std::unique_ptr<DcmDataset> owned(command);
        c.change(*command);
        DimseMessage received;
        DcmDataset dataset;
        // The damaged set is encoded again with its group length, so the length matches the
        // changed content and the parser fails on the element itself.
        Condition cond = parseBytes(
            encode(*command, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::WithGroupLength), &received,
            &dataset);
        EXPECT_TRUE(cond.bad());
        EXPECT_STREQ(cond.text(), c.text);
    }
}

TEST(CommandSet, HelperFailureTexts) {
    DcmDataset dataset;
    // Tags need two numbers each, so a count of 3 is refused.
    Condition uneven = addAttributeList(&dataset, DCM_AttributeIdentifierList, nullptr, 3);
    EXPECT_STREQ(uneven.text(),
                 "DIMSE: Command Build Failed: dimcmd:addAttributeList: Error: Uneven listCount: Element: (0,1005) "
                 "AttributeIdentifierList");
    Condition missing = deleteElem(&dataset, DCM_Priority);
    EXPECT_STREQ(missing.text(),
                 "DIMSE: Command Parse Failed: dimcmd:deleteElem: Cannot delete element: Element: (0,700) Priority");
    // One byte more than the limit of 16 passed below. The text has 17 characters, so it is over
    // that limit by one.
    char buffer[17];
    char seventeen[] = "SEVENTEEN_CHARS_X";
    EXPECT_TRUE(addString(&dataset, DCM_MoveDestination, seventeen, false).good());
    Condition tooLong = getString(&dataset, DCM_MoveDestination, buffer, 16, nullptr);
    EXPECT_STREQ(tooLong.text(),
                 "DIMSE: Command Parse Failed: dimcmd:getString: string too small: Element: (0,600) MoveDestination");
    // The dataset holds no priority, so the lookup fails, and the null output pointer does not
    // change that result.
    EXPECT_EQ(getUS(&dataset, DCM_Priority, nullptr), DIMSE_ParseFailed);
}

TEST(CommandSet, ChecksWarnAndContinue) {
    // The messages are built by lambdas called on the spot, so each case can change a few fields
    // inside the initialiser. An empty warning text marks the sound case.
    struct Case {
        DimseMessage msg;
        const char* warnings;
    } cases[] = {
        {findRequest(1), ""},
        {[] {
             DimseMessage m = findRequest(1);
             m.msg.CFindRQ.DataSetType = DataSetNull;
             return m;
         }(),
         "DIMSE Warning: (,): CFindRQ: DataSetType == NULL\n"},
        {[] {
             DimseMessage m = filled(DIMSE_C_STORE_RQ);
             m.msg.CStoreRQ.DataSetType = DataSetNull;
             // Second defect in the same message. Both warnings are expected, in this order, so
             // the checks go on after the first failure.
             m.msg.CStoreRQ.AffectedSOPInstanceUID[0] = '\0';
             return m;
         }(),
         "DIMSE Warning: (,): CStoreRQ: DataSetType == NULL\n"
         "DIMSE Warning: (,): CStoreRQ: AffectedSOPInstanceUID: bad size\n"},
        {[] {
             // The rule turns round here: a find or store request needs a dataset, while an echo
             // or cancel must not announce one.
             DimseMessage m = echoRequest(1);
             m.msg.CEchoRQ.DataSetType = DataSetPresent;
             return m;
         }(),
         "DIMSE Warning: (,): CEchoRQ: DataSetType != NULL\n"},
        {[] {
             DimseMessage m = cancelRequest(1);
             m.msg.CCancelRQ.DataSetType = DataSetPresent;
             return m;
         }(),
         "DIMSE Warning: (,): CCancelRQ: DataSetType != NULL\n"},
    };
    for (Case& c : cases) {
        ConsoleCapture console;
        Condition cond = validateMessage(nullptr, &c.msg);
        EXPECT_EQ(console.error(), c.warnings);
        // The condition must be good exactly when nothing was printed, so no case may warn and
        // still pass.
        EXPECT_EQ(cond.good(), std::strlen(c.warnings) == 0);
        if (cond.bad()) {
            EXPECT_EQ(cond, DIMSE_BadMessage);
        }
    }
    DimseMessage unknown;
    unknown.CommandField = DimseCommand(0x7777);
    // An unknown command is a bad type and not a bad message: there is no record whose fields
    // could be checked.
    EXPECT_EQ(validateMessage(nullptr, &unknown), DIMSE_BadCommandType);
    EXPECT_FALSE(isDataSetPresent(&unknown));
}

// Parsing and checking are separate steps. A find request that announces no dataset is well
// formed, so the parse succeeds, and it is validateMessage that refuses it; a receiver has to call
// both.
TEST(CommandSet, ParsedFindRequestWithoutDataFailsTheChecks) {
    DimseMessage msg = findRequest(5);
    msg.msg.CFindRQ.DataSetType = DataSetNull;
    DimseMessage received;
    DcmDataset dataset;
    ASSERT_TRUE(parseBytes(encodeCommand(msg), &received, &dataset).good());
    ConsoleCapture console;
    EXPECT_EQ(validateMessage(nullptr, &received), DIMSE_BadMessage);
    EXPECT_EQ(console.error(), "DIMSE Warning: (,): CFindRQ: DataSetType == NULL\n");
}

}  // namespace
