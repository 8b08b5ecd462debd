// Building associate PDUs from service parameters and streaming them,
// compared byte for byte with hand-laid wire forms.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/condition_codes.h"
#include "support/console_capture.h"
#include "foundation/switches.h"
#include "net/pdu.h"
#include "net/pdu_test_bytes.h"

namespace {

// Checks the writing side of associate PDUs: service parameters go through constructAssociatePDU
// into an AssociatePdu, which streamAssociatePDU then turns into bytes. The expected bytes are
// laid out by hand with WireBytes and literal lengths, so a wrong length in the writer cannot
// cancel itself out in the test. Other tests change one valid set of accept parameters and check
// which of the two stages refuses it and with what condition. The role tests call the byte
// conversions directly, and one test switches a global debug flag that it has to turn off again.
const char* const kAppContext = "1.2.840.10008.3.1.1.1";     // 21 characters
const char* const kExplicitLittle = "1.2.840.10008.1.2.1";   // 19
const char* const kImplicitLittle = "1.2.840.10008.1.2";     // 17
const char* const kVerification = "1.2.840.10008.1.1";       // 17
const char* const kWorklistFind = "1.2.840.10008.5.1.4.31";  // 22
const char* const kOurClassUid = "1.2.999.0.5550123.4.0.3.5.1";  // 27
const char* const kOurVersion = "NORVA_ZARIN_351";             // 15

DulPresentationContext proposed(uint8_t id, const char* abstractSyntax, std::vector<std::string> syntaxes,
                                ScRole role = ScRole::Default) {
    DulPresentationContext context;
    context.presentationContextId = id;
    context.abstractSyntax = abstractSyntax;
    context.proposedTransferSyntaxes = std::move(syntaxes);
    context.result = 0;  // written into the reserved byte of an RQ item
    context.proposedRole = role;
    return context;
}

// Builds one context of an accept. A nonzero result marks a refusal, yet the transfer syntax is
// still written: answered(3, 3, kImplicitLittle) becomes 03 00 03 00 followed by a 0x40 sub-item.
DulPresentationContext answered(uint8_t id, uint8_t result, const char* syntax) {
    DulPresentationContext context;
    context.presentationContextId = id;
    // Has no counterpart in the expected AC bytes, whose 0x21 items carry only the transfer
    // syntax.
    context.abstractSyntax = kVerification;
    context.acceptedTransferSyntax = syntax;
    context.result = result;
    return context;
}

// The valid baseline for accept PDUs. Tests that need a failure change one part of it, so it must
// keep building without error. Only the called side's implementation fields are filled, because an
// AC describes the acceptor.
DulServiceParameters acceptParameters() {
    DulServiceParameters params;
    params.calledApTitle = "TASKFIND";
    params.callingApTitle = "MODALITY1";
    params.applicationContextName = kAppContext;
    params.maxPdu = 16384;
    params.calledImplementationClassUid = kOurClassUid;
    params.calledImplementationVersionName = kOurVersion;
    // The list is absent until emplace creates it, so this has to come before the first push_back
    // through the arrow.
    params.acceptedPresentationContexts.emplace();
    params.acceptedPresentationContexts->push_back(answered(1, 0, kExplicitLittle));
    params.acceptedPresentationContexts->push_back(answered(3, 3, kImplicitLittle));
    return params;
}

// Runs both stages in the order they depend on: construction fixes the lengths, these give the
// buffer size, and only then can the PDU be streamed. The result is cut to the bytes really
// written.
std::vector<uint8_t> buildAndStream(const DulServiceParameters& params, uint8_t type) {
    AssociatePdu pdu;
    Condition cond = constructAssociatePDU(params, type, &pdu);
    EXPECT_TRUE(cond.good()) << cond.text();
    std::vector<uint8_t> out(associatePduWireLength(pdu));
    size_t written = 0;
    cond = streamAssociatePDU(pdu, out.data(), out.size(), &written);
    EXPECT_TRUE(cond.good()) << cond.text();
    // The length field leaves out the 6 header bytes before it ends (type, reserved byte and the
    // four length bytes), so a PDU of length 215 streams as 221 bytes.
    EXPECT_EQ(written, size_t(pdu.length) + 6);
    out.resize(written);
    return out;
}

// Lays down the 74 bytes before the first item. Of these, 68 count toward length: version 2,
// reserved 2, two titles of 16 and 32 zeros. The caller passes the complete length, that is 68
// plus all items with their 4-byte headers.
WireBytes fixedPart(unsigned type, uint32_t length, const char* called, const char* calling) {
    WireBytes b;
    b.u8(type).u8(0).u32(length).u16(1).u16(0);
    b.padded(called, 16).padded(calling, 16).zeros(32);
    return b;
}

TEST(PduBuild, AcceptEchoesTitlesAndCarriesOneSyntaxPerContext) {
    // 68 + application context 25 + contexts 31 and 29 + user info 62.
    WireBytes expected = fixedPart(0x02, 215, "TASKFIND", "MODALITY1");
    expected.uid(0x10, kAppContext);
    expected.item(0x21, 27, WireBytes().u8(1).u8(0).u8(0).u8(0).uid(0x40, kExplicitLittle));
    expected.item(0x21, 25, WireBytes().u8(3).u8(0).u8(3).u8(0).uid(0x40, kImplicitLittle));
    expected.item(0x50, 58,
                  WireBytes().item(0x51, 4, WireBytes().u32(16384)).uid(0x52, kOurClassUid).uid(0x55, kOurVersion));
    EXPECT_EQ(buildAndStream(acceptParameters(), kPduAssociateAc), expected.bytes());
}

// Roles are set on the contexts but leave as 0x54 sub-items of the user information, one per
// context in context order, followed by the extended negotiation. Contexts 1 and 5 share a UID and
// still get a role item each.
TEST(PduBuild, RequestCarriesRolesAndExtendedNegotiationInOrder) {
    DulServiceParameters params;
    params.calledApTitle = "ABCDEFGHIJKLMNOP";  // 16 characters: no padding at all
    params.callingApTitle = "SCU";
    params.applicationContextName = kAppContext;
    params.maxPdu = 0x00012345;
    params.callingImplementationClassUid = kOurClassUid;
    params.requestedPresentationContexts.emplace();
    params.requestedPresentationContexts->push_back(
        proposed(1, kVerification, {kImplicitLittle, kExplicitLittle}, ScRole::SCP));
    params.requestedPresentationContexts->push_back(proposed(3, kWorklistFind, {kImplicitLittle}, ScRole::SCU));
    params.requestedPresentationContexts->push_back(proposed(5, kVerification, {kImplicitLittle}, ScRole::SCUSCP));
    ExtendedNegotiationItem negotiation;
    negotiation.sopClassUid = kWorklistFind;
    negotiation.serviceClassAppInfo = {0x01, 0x00, 0x01};
    // Creates the list with one copy of negotiation in it.
    params.requestedExtendedNegotiation.emplace(1, negotiation);

    WireBytes pc1 = WireBytes().u8(1).u8(0).u8(0).u8(0).uid(0x30, kVerification);
    pc1.uid(0x40, kImplicitLittle).uid(0x40, kExplicitLittle);
    WireBytes pc3 = WireBytes().u8(3).u8(0).u8(0).u8(0).uid(0x30, kWorklistFind).uid(0x40, kImplicitLittle);
    WireBytes pc5 = WireBytes().u8(5).u8(0).u8(0).u8(0).uid(0x30, kVerification).uid(0x40, kImplicitLittle);
    WireBytes info;
    info.item(0x51, 4, WireBytes().u32(0x00012345)).uid(0x52, kOurClassUid);  // no version name: no 0x55
    // Each role item holds a 2-byte UID length, the UID and the SCU and SCP bytes, so a UID of 17
    // characters gives 2 + 17 + 2 = 21.
    info.item(0x54, 21, WireBytes().u16(17).text(kVerification).u8(0).u8(1));
    info.item(0x54, 26, WireBytes().u16(22).text(kWorklistFind).u8(1).u8(0));
    info.item(0x54, 21, WireBytes().u16(17).text(kVerification).u8(1).u8(1));
    // Here the UID is followed by the raw application information, which has no length of its own:
    // 2 + 22 + 3 = 27.
    info.item(0x56, 27, WireBytes().u16(22).text(kWorklistFind).u8(1).u8(0).u8(1));
    // Items: 25 + (4+4+21+21+23) + (4+4+26+21) + (4+4+21+21) + (4+8+31+25+30+25+31).
    WireBytes expected = fixedPart(0x01, 68 + 25 + 73 + 55 + 50 + 154, "ABCDEFGHIJKLMNOP", "SCU");
    expected.uid(0x10, kAppContext);
    expected.item(0x20, 69, pc1).item(0x20, 51, pc3).item(0x20, 46, pc5).item(0x50, 150, info);
    EXPECT_EQ(buildAndStream(params, kPduAssociateRq), expected.bytes());
}

// Titles are refused under the name of their field, while the other texts are refused with the
// offending text itself after the colon. An empty one therefore leaves nothing after it.
TEST(PduBuild, RefusesTextsThatCannotBeWritten) {
    struct Case {
        const char* name;
        void (*change)(DulServiceParameters&);
        // Null stands for a message that ends in the 65-character text, which is put together in
        // the loop.
        const char* text;
    };
    const std::string uid65(65, '1');
    // Static so that the lambdas can use it without a capture; a lambda with a capture would not
    // convert to the plain function pointer in Case.
    static std::string longUid;
    longUid = uid65;
    const Case cases[] = {
        {"called title of 17 is tested before an empty calling title",
         [](DulServiceParameters& p) { p.calledApTitle = "ABCDEFGHIJKLMNOPQ", p.callingApTitle.clear(); },
         "Illegal service parameter: Called AP Title"},
        {"empty called title", [](DulServiceParameters& p) { p.calledApTitle.clear(); },
         "Illegal service parameter: Called AP Title"},
        {"empty calling title", [](DulServiceParameters& p) { p.callingApTitle.clear(); },
         "Illegal service parameter: Calling AP Title"},
        {"calling title of 17", [](DulServiceParameters& p) { p.callingApTitle = "ABCDEFGHIJKLMNOPQ"; },
         "Illegal service parameter: Calling AP Title"},
        {"application context of 65", [](DulServiceParameters& p) { p.applicationContextName = longUid; },
         nullptr},
        {"empty implementation class UID", [](DulServiceParameters& p) { p.calledImplementationClassUid.clear(); },
         "Illegal service parameter: "},
        {"empty accepted transfer syntax",
         [](DulServiceParameters& p) { (*p.acceptedPresentationContexts)[1].acceptedTransferSyntax.clear(); },
         "Illegal service parameter: "},
        {"version name of 65", [](DulServiceParameters& p) { p.calledImplementationVersionName = longUid; },
         nullptr},
    };
    for (const Case& c : cases) {
        // Fresh parameters for each case, so that one change cannot cause the refusal expected of
        // the next.
        DulServiceParameters params = acceptParameters();
        c.change(params);
        AssociatePdu pdu;
        Condition cond = constructAssociatePDU(params, kPduAssociateAc, &pdu);
        EXPECT_EQ(cond.module(), kModuleNet) << c.name;
        EXPECT_EQ(cond.code(), NetCode::DUL_IllegalServiceParameter) << c.name;
        const std::string expected = c.text ? c.text : "Illegal service parameter: " + uid65;
        EXPECT_EQ(std::string(cond.text()), expected) << c.name;
    }
}

// Construction accepts a missing context list as well as an empty one, and the refusal comes only
// from streaming.
TEST(PduBuild, AcceptWithoutContextsBuildsButCannotBeStreamed) {
    DulServiceParameters params = acceptParameters();
    params.acceptedPresentationContexts.reset();
    AssociatePdu pdu;
    ASSERT_TRUE(constructAssociatePDU(params, kPduAssociateAc, &pdu).good());
    std::vector<uint8_t> out(4096);
    // A value no failed call should leave behind, so the later check for 0 proves that the count
    // is written on failure too.
    size_t written = 99;
    Condition cond = streamAssociatePDU(pdu, out.data(), out.size(), &written);
    EXPECT_EQ(cond, DUL_ListError);
    EXPECT_STREQ(cond.text(), "DUL List error");
    EXPECT_EQ(written, 0u);

    params.acceptedPresentationContexts.emplace();
    ASSERT_TRUE(constructAssociatePDU(params, kPduAssociateAc, &pdu).good());
    // The count pointer may be null.
    EXPECT_EQ(streamAssociatePDU(pdu, out.data(), out.size(), nullptr), DUL_ListError);
}

TEST(PduBuild, StreamingRefusesEmptySyntaxListAndShortBuffer) {
    AssociatePdu pdu;
    ASSERT_TRUE(constructAssociatePDU(acceptParameters(), kPduAssociateAc, &pdu).good());
    std::vector<uint8_t> out(pdu.length + 6);
    // One byte short of the full PDU is refused, and the next call shows that the exact size is
    // enough.
    EXPECT_EQ(streamAssociatePDU(pdu, out.data(), out.size() - 1, nullptr), DUL_InsufficientBufferSpace);
    EXPECT_TRUE(streamAssociatePDU(pdu, out.data(), out.size(), nullptr).good());
    // Empties the second context only, so the first one is still in order when the list error is
    // raised.
    pdu.presentationContexts[1].transferSyntaxes.clear();
    EXPECT_EQ(streamAssociatePDU(pdu, out.data(), out.size(), nullptr), DUL_ListError);
}

TEST(PduBuild, ConstructionPrintFollowsTheDebugSwitch) {
    ConsoleCapture console;
    AssociatePdu pdu;
    // The switch is global and outlives the test. The checks up to its reset are EXPECT and not
    // ASSERT, since an early return would leave printing on for later tests.
    dulDebugPduConstruction = true;
    EXPECT_TRUE(constructAssociatePDU(acceptParameters(), kPduAssociateAc, &pdu).good());
    DulServiceParameters request = acceptParameters();
    // The baseline fills only the called class UID, while a request carries the calling one.
    request.callingImplementationClassUid = kOurClassUid;
    request.requestedPresentationContexts.emplace(1, proposed(1, kVerification, {kImplicitLittle}));
    EXPECT_TRUE(constructAssociatePDU(request, kPduAssociateRq, &pdu).good());
    dulDebugPduConstruction = false;
    // With the switch off this third construction must add no line to the captured output.
    EXPECT_TRUE(constructAssociatePDU(acceptParameters(), kPduAssociateAc, &pdu).good());
    EXPECT_EQ(console.output(), "Constructing Associate AC PDU\nConstructing Associate RQ PDU\n");
    EXPECT_EQ(console.error(), "");
}

// Writing gives each role its own pair of bytes, and the value cast from 7 is written like SCUSCP.
// Reading compares the bytes first: equal ones mean SCUSCP, even 0 and 0. Otherwise an SCU byte of
// exactly 1 means SCU and anything else SCP, so 1 and 5 read as SCU but 2 and 0 as SCP.
TEST(PduBuild, RoleBytesFollowEachContextsOwnRole) {
    const struct {
        ScRole role;
        uint8_t scu, scp;
    } writes[] = {{ScRole::SCU, 1, 0}, {ScRole::SCP, 0, 1}, {ScRole::SCUSCP, 1, 1}, {ScRole(7), 1, 1}};
    for (const auto& w : writes) {
        // Neither byte is ever expected to be 9, so one left unwritten would show.
        uint8_t scu = 9, scp = 9;
        roleSelectionBytes(w.role, &scu, &scp);
        EXPECT_EQ(scu, w.scu) << int(w.role);
        EXPECT_EQ(scp, w.scp) << int(w.role);
    }
    const struct {
        uint8_t scu, scp;
        ScRole role;
    } reads[] = {{1, 1, ScRole::SCUSCP}, {0, 0, ScRole::SCUSCP}, {7, 7, ScRole::SCUSCP},
                 {1, 0, ScRole::SCU},    {1, 5, ScRole::SCU},    {0, 1, ScRole::SCP},
                 {2, 0, ScRole::SCP}};
    for (const auto& r : reads) EXPECT_EQ(roleFromSelectionBytes(r.scu, r.scp), r.role) << int(r.scu) << int(r.scp);
}

}  // namespace
