// Parsing received associate PDUs: what is kept, skipped or refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/condition_codes.h"
#include "net/pdu.h"
#include "net/pdu_test_bytes.h"

namespace {

// Checks the reading side of associate PDUs by handing hand-built bytes to parseAssociate and
// looking at the AssociatePdu or the condition that comes back. The builders nest: sub-items go
// into userInfo, items into associate, and each layer works out its own length, so a test can
// spoil one length while the outer ones stay right. The helper parse passes the size without the 6
// header bytes, as parseAssociate expects. One test streams a parsed request again and so ties the
// reader to the writer.
const char* const kAppContext = "1.2.840.10008.3.1.1.1";
const char* const kVerification = "1.2.840.10008.1.1";
const char* const kImplicitLittle = "1.2.840.10008.1.2";
const char* const kExplicitLittle = "1.2.840.10008.1.2.1";

// An associate PDU around the given items, with a correct PDU length.
WireBytes associate(unsigned type, const WireBytes& items, unsigned version = 1,
                    const std::string& called = "TASKFIND        ", const std::string& calling = "MODALITY1       ") {
    WireBytes b;
    // The length counts the 68 fixed bytes after the header plus the items. With no items it is
    // exactly 68.
    b.u8(type).u8(0).u32(uint32_t(68 + items.size())).u16(version).u16(0);
    // Titles are written as given, without padding. Each must be 16 characters long, or the length
    // above is wrong and all later fields shift.
    b.text(called).text(calling).zeros(32).raw(items);
    return b;
}

WireBytes userInfo(const WireBytes& subItems) { return WireBytes().item(0x50, unsigned(subItems.size()), subItems); }

// A request that uses every field the tests look at. Its items take 25 + 73 + 84 = 182 bytes,
// which makes a PDU length of 250. The sub-items stand in the order the writer uses, which the
// round-trip test needs for equal bytes.
WireBytes requestItems() {
    // The third byte is reserved in a request. A value of 0xff, not zero, shows whether the parser
    // keeps what it received.
    WireBytes pc = WireBytes().u8(1).u8(0).u8(0xff).u8(0).uid(0x30, kVerification);
    pc.uid(0x40, kImplicitLittle).uid(0x40, kExplicitLittle);
    WireBytes info;
    info.item(0x51, 4, WireBytes().u32(32768)).uid(0x52, "1.2.3.4").uid(0x55, "PEER_1");
    info.item(0x54, 21, WireBytes().u16(17).text(kVerification).u8(0).u8(1));
    // The sub-item length is 2 for the UID length, 17 for the UID and 3 for the information, 22 in
    // all. The parser has to derive the 3 from the other two.
    info.item(0x56, 22, WireBytes().u16(17).text(kVerification).u8(7).u8(8).u8(9));
    return WireBytes().uid(0x10, kAppContext).item(0x20, unsigned(pc.size()), pc).raw(userInfo(info));
}

// Parses from an exactly sized heap copy, so that the sanitizers see any
// read past the received bytes.
Condition parse(const WireBytes& bytes, AssociatePdu* pdu) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.bytes().begin(), bytes.bytes().end(), copy.get());
    // Takes off the 6-byte header, so bytes must hold at least that much; otherwise the
    // subtraction wraps around.
    return parseAssociate(copy.get(), uint32_t(bytes.size() - 6), pdu);
}

TEST(PduParse, RequestFillsEveryField) {
    AssociatePdu pdu;
    Condition cond = parse(associate(0x01, requestItems()), &pdu);
    ASSERT_TRUE(cond.good()) << cond.text();
    EXPECT_EQ(pdu.type, kPduAssociateRq);
    EXPECT_EQ(pdu.protocolVersion, 1);
    EXPECT_STREQ(pdu.calledAeTitle, "TASKFIND");
    EXPECT_STREQ(pdu.callingAeTitle, "MODALITY1");
    EXPECT_STREQ(pdu.applicationContext.text, kAppContext);
    ASSERT_EQ(pdu.presentationContexts.size(), 1u);
    const PresentationContextItem& pc = pdu.presentationContexts[0];
    EXPECT_EQ(pc.contextId, 1);
    EXPECT_EQ(pc.result, 0xff);
    EXPECT_STREQ(pc.abstractSyntax.text, kVerification);
    // Both syntaxes are kept although the result byte is not 0. Only in an accept does a nonzero
    // result drop them.
    ASSERT_EQ(pc.transferSyntaxes.size(), 2u);
    EXPECT_STREQ(pc.transferSyntaxes[0].text, kImplicitLittle);
    EXPECT_STREQ(pc.transferSyntaxes[1].text, kExplicitLittle);
    EXPECT_EQ(pdu.userInfo.maxLength.maxLength, 32768u);
    EXPECT_STREQ(pdu.userInfo.implementationClassUid.text, "1.2.3.4");
    EXPECT_STREQ(pdu.userInfo.implementationVersionName.text, "PEER_1");
    ASSERT_EQ(pdu.userInfo.roleSelections.size(), 1u);
    EXPECT_STREQ(pdu.userInfo.roleSelections[0].sopClassUid, kVerification);
    // The wire bytes 0 and 1 mean SCP only.
    EXPECT_EQ(roleFromSelectionBytes(pdu.userInfo.roleSelections[0].scuRole, pdu.userInfo.roleSelections[0].scpRole),
              ScRole::SCP);
    ASSERT_EQ(pdu.userInfo.extendedNegotiation.size(), 1u);
    EXPECT_EQ(pdu.userInfo.extendedNegotiation[0].sopClassUid, kVerification);
    EXPECT_EQ(pdu.userInfo.extendedNegotiation[0].serviceClassAppInfo, (std::vector<uint8_t>{7, 8, 9}));
}

// A parsed PDU can be streamed directly, without going through constructAssociatePDU, so parsing
// has to leave every length the writer relies on in place.
TEST(PduParse, ParsedRequestStreamsBackToTheSameBytes) {
    const WireBytes bytes = associate(0x01, requestItems());
    AssociatePdu pdu;
    ASSERT_TRUE(parse(bytes, &pdu).good());
    // The RQ item's reserved result byte is echoed, so the bytes match exactly.
    std::vector<uint8_t> out(associatePduWireLength(pdu));
    size_t written = 0;
    ASSERT_TRUE(streamAssociatePDU(pdu, out.data(), out.size(), &written).good());
    EXPECT_EQ(out, bytes.bytes());
    EXPECT_EQ(written, bytes.size());
}

// The second title fills all 16 bytes and has no terminator on the wire, so the stored text needs
// room for one more. The PDU has no items at all, which the parser accepts.
TEST(PduParse, TitlesKeepLeadingSpacesAndLoseTrailingOnes) {
    AssociatePdu pdu;
    ASSERT_TRUE(parse(associate(0x01, WireBytes(), 1, "  SCP           ", "ABCDEFGHIJKLMNOP"), &pdu).good());
    EXPECT_STREQ(pdu.calledAeTitle, "  SCP");
    EXPECT_STREQ(pdu.callingAeTitle, "ABCDEFGHIJKLMNOP");
}

TEST(PduParse, ProtocolVersionNeedsBitZero) {
    AssociatePdu pdu;
    // Further version bits do not matter as long as bit 0 is set.
    EXPECT_TRUE(parse(associate(0x01, requestItems(), 0x0003), &pdu).good());
    // 0x0100 is version 1 with its bytes swapped, and it is refused like the others. The message
    // shows the received version as four hex digits, such as 0002.
    for (unsigned version : {0x0002u, 0x0100u, 0x0000u}) {
        Condition cond = parse(associate(0x01, requestItems(), version), &pdu);
        EXPECT_EQ(cond, DUL_UnsupportedPeerProtocol) << version;
        char expected[80];
        snprintf(expected, sizeof expected, "DUL Unsupported peer protocol %04x; expected 0001 in parseAssociate",
                 version);
        EXPECT_STREQ(cond.text(), expected);
    }
}

TEST(PduParse, MissingUserInformationLeavesItsFieldsEmpty) {
    AssociatePdu pdu;
    ASSERT_TRUE(parse(associate(0x01, WireBytes().uid(0x10, kAppContext)), &pdu).good());
    EXPECT_EQ(pdu.userInfo.maxLength.maxLength, 0u);
    EXPECT_STREQ(pdu.userInfo.implementationClassUid.text, "");
    EXPECT_TRUE(pdu.presentationContexts.empty());
}

// Puts an unknown kind at each of the three levels: among the items, inside the presentation
// context and inside the user information. Known entries follow each of them, so the checks also
// prove that the parser steps over exactly the stated length and goes on.
TEST(PduParse, UnknownItemsAndSubItemsAreSkipped) {
    WireBytes info;
    info.item(0x51, 4, WireBytes().u32(16384));
    info.item(0x53, 4, WireBytes().u16(1).u16(1));  // asynchronous operations window
    info.item(0x5f, 3, WireBytes().u8(1).u8(2).u8(3));
    info.uid(0x52, "1.2.3");
    // The unknown sub-item takes 5 bytes ahead of the 0x40 one; the context must still end up with
    // a single transfer syntax.
    WireBytes pc = WireBytes().u8(7).u8(0).u8(0).u8(0).item(0x3f, 1, WireBytes().u8(0)).uid(0x40, kImplicitLittle);
    WireBytes items;
    items.item(0x55, 2, WireBytes().u8(1).u8(2));  // 0x55 means nothing at item level
    items.uid(0x10, kAppContext).item(0x20, unsigned(pc.size()), pc).raw(userInfo(info));
    AssociatePdu pdu;
    Condition cond = parse(associate(0x01, items), &pdu);
    ASSERT_TRUE(cond.good()) << cond.text();
    EXPECT_STREQ(pdu.applicationContext.text, kAppContext);
    ASSERT_EQ(pdu.presentationContexts.size(), 1u);
    ASSERT_EQ(pdu.presentationContexts[0].transferSyntaxes.size(), 1u);
    EXPECT_EQ(pdu.userInfo.maxLength.maxLength, 16384u);
    EXPECT_STREQ(pdu.userInfo.implementationClassUid.text, "1.2.3");
}

// In an accept, a context with a nonzero result stays in the list with its result but loses its
// transfer syntax. The second context shows that reading continues correctly after it.
TEST(PduParse, RefusedAcceptContextKeepsNoTransferSyntax) {
    WireBytes refused = WireBytes().u8(1).u8(0).u8(3).u8(0).uid(0x40, kImplicitLittle);
    WireBytes accepted = WireBytes().u8(3).u8(0).u8(0).u8(0).uid(0x40, kExplicitLittle);
    WireBytes items = WireBytes().uid(0x10, kAppContext);
    items.item(0x21, unsigned(refused.size()), refused).item(0x21, unsigned(accepted.size()), accepted);
    AssociatePdu pdu;
    ASSERT_TRUE(parse(associate(0x02, items), &pdu).good());
    ASSERT_EQ(pdu.presentationContexts.size(), 2u);
    EXPECT_EQ(pdu.presentationContexts[0].result, 3);
    EXPECT_TRUE(pdu.presentationContexts[0].transferSyntaxes.empty());
    ASSERT_EQ(pdu.presentationContexts[1].transferSyntaxes.size(), 1u);
    EXPECT_STREQ(pdu.presentationContexts[1].transferSyntaxes[0].text, kExplicitLittle);
}

// The limit is 64 characters, and the 65th is refused, not cut off. The implementation version
// name in 0x55 has the same limit.
TEST(PduParse, UidsOfSixtyFourCharactersFitAndLongerOnesDoNot) {
    const std::string uid64(64, '9');
    AssociatePdu pdu;
    ASSERT_TRUE(parse(associate(0x01, WireBytes().uid(0x10, uid64)), &pdu).good());
    EXPECT_EQ(std::string(pdu.applicationContext.text), uid64);
    EXPECT_EQ(parse(associate(0x01, WireBytes().uid(0x10, uid64 + "9")), &pdu), DUL_IllegalPdu);
    EXPECT_EQ(parse(associate(0x01, userInfo(WireBytes().uid(0x55, uid64 + "9"))), &pdu), DUL_IllegalPdu);
}

// The PDU length is right in every case, because associate computes it from the items. The refusal
// therefore comes from the lengths inside. A role sub-item must be exactly its UID length plus 4:
// in 8 bytes, a UID length of 5 would need 9 and one of 3 only 7, and both are refused.
TEST(PduParse, IllFormedLengthsAreRefused) {
    const struct {
        const char* name;
        WireBytes items;
    } cases[] = {
        {"item runs past the PDU", WireBytes().item(0x10, 30, WireBytes().text(kAppContext))},
        {"item header cut short", WireBytes().uid(0x10, kAppContext).u8(0x50).u8(0).u8(0)},
        {"sub-item runs past its item",
         WireBytes().item(0x20, 8, WireBytes().u8(1).u8(0).u8(0).u8(0).u8(0x30).u8(0).u16(2))},
        {"presentation context shorter than 4", WireBytes().item(0x20, 3, WireBytes().u8(1).u8(0).u8(0))},
        {"maximum length of 3 bytes", userInfo(WireBytes().item(0x51, 3, WireBytes().u8(1).u8(2).u8(3)))},
        {"role UID length says more than the sub-item",
         userInfo(WireBytes().item(0x54, 8, WireBytes().u16(5).text("1.2.3").u8(1)))},
        {"role UID length says less than the sub-item",
         userInfo(WireBytes().item(0x54, 8, WireBytes().u16(3).text("1.2.3").u8(1)))},
        {"extended negotiation UID past the sub-item",
         userInfo(WireBytes().item(0x56, 4, WireBytes().u16(3).text("12")))},
    };
    for (const auto& c : cases) {
        AssociatePdu pdu;
        Condition cond = parse(associate(0x01, c.items), &pdu);
        EXPECT_EQ(cond, DUL_IllegalPdu) << c.name << ": " << cond.text();
        EXPECT_STREQ(cond.text(), "DUL Illegal or ill-formed PDU") << c.name;
    }
}

TEST(PduParse, HeaderMustAgreeWithTheBytesGiven) {
    // This PDU is 256 bytes long and announces 250, so the call below passes 249.
    WireBytes bytes = associate(0x01, requestItems());
    AssociatePdu pdu;
    // One byte fewer than the header announces.
    EXPECT_EQ(parseAssociate(bytes.data(), uint32_t(bytes.size() - 7), &pdu), DUL_IllegalPdu);
    // A fixed part shorter than 68 bytes.
    WireBytes shortPdu;
    // Its length of 10 matches the bytes that follow, which leaves the short fixed part as the
    // only reason to refuse it.
    shortPdu.u8(0x01).u8(0).u32(10).u16(1).zeros(8);
    EXPECT_EQ(parse(shortPdu, &pdu), DUL_IllegalPdu);
    // Not an associate PDU at all.
    WireBytes release;
    // Length and version would do for an associate PDU: 2 + 66 is the required 68. Only the type
    // 0x05 is left to be refused.
    release.u8(0x05).u8(0).u32(68).u16(1).zeros(66);
    EXPECT_EQ(parse(release, &pdu), DUL_IllegalPdu);
}

}  // namespace
