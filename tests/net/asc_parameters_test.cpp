// Association parameters without a network: the PDU and PDV size rules with
// their warnings, reading and deciding presentation contexts, and the names
// of roles.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "net/dimse_test_support.h"

using namespace dimsetest;

namespace {

// Works on association parameters held in memory: sizes are adjusted as the parameters are
// created, presentation contexts are added as a request would bring them, and deciding calls write
// a result into each context, which the lookup functions read back. The AscContexts fixture
// prepares four proposed contexts for this. Warnings are part of the checked behaviour and are
// compared as exact text. The remaining tests cover role names, calls on null associations and the
// printed form of the parameters.
TEST(AscParameters, ReceiveSizeIsMadeEvenAndAtLeast4096) {
    // 4095 meets both rules in turn: it is odd and becomes 4094, which is below the minimum and
    // becomes 4096, with a warning for each step. An even size that is large enough passes
    // silently.
    const struct {
        int32_t given;
        int32_t used;
        const char* warnings;
    } cases[] = {
        {4095, 4096,
         "ASSOC: Warning: PDV receive length 4095 is odd (using 4094)\n"
         "ASC_createAssociationParameters: Warning: maxReceivePDUSize 4094 too small (using 4096)\n"},
        {16384, 16384, ""},
        {16385, 16384, "ASSOC: Warning: PDV receive length 16385 is odd (using 16384)\n"},
        {200000, 200000, ""},
    };
    for (const auto& c : cases) {
        // Set up before the call, because the warnings are printed during it; a new one for each
        // case keeps their texts apart.
        ConsoleCapture console;
        AssociationParameters* params = nullptr;
        ASSERT_TRUE(ASC_createAssociationParameters(&params, c.given).good());
        EXPECT_EQ(params->ourMaxPDUReceiveSize, c.used) << c.given;
        // The DUL parameters keep their own copy of the size, which must be the adjusted one too.
        EXPECT_EQ(params->dulParams.maxPdu, uint32_t(c.used));
        EXPECT_EQ(params->theirMaxPDUReceiveSize, 0);
        EXPECT_EQ(console.error(), c.warnings);
        EXPECT_TRUE(ASC_freeAssociationParameters(&params).good());
        // The function takes the address of the pointer and clears it, so the caller keeps no
        // dangling pointer.
        EXPECT_EQ(params, nullptr);
    }
}

TEST(AscParameters, SendPdvLengthFromThePeersMaximum) {
    // The length is the peer's maximum less 12 bytes: 16384 gives 16372. Zero, negative and too
    // large values count as 131072 and give 131060 without a warning. An odd value is first
    // lowered by one: 5 becomes 4, and 4 - 12 = -8 is unusable. Results that are too small, such
    // as 20 - 12 = 8, are replaced by 4096 - 12 = 4084.
    const struct {
        int32_t theirs;
        uint32_t length;
        const char* warnings;
    } cases[] = {
        {0, 131060, ""},
        {-5, 131060, ""},
        {131073, 131060, ""},
        {16384, 16372, ""},
        {16385, 16372, "ASSOC: Warning: PDV send length 16385 is odd (using 16384)\n"},
        {20, 4084, "ASSOC: Warning: PDV send length too small, using DUL to split larger PDVs.\n"},
        {12, 4084,
         "ASSOC: Warning: PDV send length 0 (using default)\n"},
        {5, 4084,
         "ASSOC: Warning: PDV send length 5 is odd (using 4)\n"
         "ASSOC: Warning: PDV send length -8 (using default)\n"},
    };
    for (const auto& c : cases) {
        ConsoleCapture console;
        EXPECT_EQ(ASC_sendPDVLengthFor(c.theirs), c.length) << c.theirs;
        EXPECT_EQ(console.error(), c.warnings) << c.theirs;
    }
}

TEST(AscParameters, DefaultsAndCutTexts) {
    AssociationParameters* params = nullptr;
    ASSERT_TRUE(ASC_createAssociationParameters(&params, 16384).good());
    // Takes ownership only to free the parameters when the test ends, also after a failed ASSERT;
    // the calls go on using the raw pointer.
    std::unique_ptr<AssociationParameters> owned(params);
    EXPECT_EQ(params->ourImplementationClassUid, "1.2.999.0.5550123.4.0.3.5.1");
    EXPECT_EQ(params->ourImplementationVersionName, "NORVA_ZARIN_351");
    EXPECT_EQ(params->dulParams.callingImplementationClassUid, params->ourImplementationClassUid);
    std::string calling, called, responding, context;
    ASSERT_TRUE(ASC_readAPTitles(params, &calling, &called, &responding).good());
    // These texts stand in the parameters until real titles are set.
    EXPECT_EQ(calling + "|" + called + "|" + responding, "calling AP Title|called AP Title|resp AP Title");
    ASSERT_TRUE(ASC_readApplicationContextName(params, &context).good());
    EXPECT_EQ(context, "1.2.840.10008.3.1.1.1");

    // An AE title has at most 16 characters, so this one of 22 is cut after the 16th. A null
    // argument leaves its title as it was, which the called title shows.
    EXPECT_TRUE(ASC_putAPTitles(params, "A_TITLE_LONGER_THAN_16", nullptr, nullptr).good());
    EXPECT_TRUE(ASC_readAPTitles(params, &calling, &called, nullptr).good());
    EXPECT_EQ(calling, "A_TITLE_LONGER_T");
    EXPECT_EQ(called, "called AP Title");
    EXPECT_EQ(ASC_setSecureLayer(nullptr, true), ASC_NullKey);
}

// Parameters as a received request leaves them: contexts proposed.
class AscContexts : public ::testing::Test {
protected:
    // The four contexts cover the possible outcomes: two that can be accepted, one with an
    // unsupported abstract syntax and one without a usable transfer syntax.
    void SetUp() override {
        ASSERT_TRUE(ASC_createAssociationParameters(&params, 16384).good());
        // Context IDs are odd, as DICOM requires, while positions count from 0: the context with
        // ID 3 is at position 1.
        propose(1, kVerification, {kImplicit, kExplicit});
        propose(3, kWorklist, {kImplicit, kBigExplicit});
        propose(5, "1.2.840.10008.5.1.4.1.1.2", {kImplicit});  // CT image storage: not ours
        propose(7, kWorklist, {"1.2.840.10008.1.2.4.50"});      // JPEG only
    }
    void TearDown() override { EXPECT_TRUE(ASC_freeAssociationParameters(&params).good()); }

    // Returns void because ASSERT_TRUE leaves the function with a plain return.
    void propose(uint8_t id, const char* abstractSyntax, std::vector<const char*> syntaxes) {
        ASSERT_TRUE(
            ASC_addPresentationContext(params, id, abstractSyntax, syntaxes.data(), int(syntaxes.size())).good());
    }

    PresentationContext at(int position) {
        PresentationContext context;
        EXPECT_TRUE(ASC_getPresentationContext(params, position, &context).good());
        return context;
    }

    AssociationParameters* params = nullptr;
    // The abstract syntaxes offered as supported. CT image storage is not among them, so context 5
    // has to be refused.
    const char* abstracts[2] = {kVerification, kWorklist};
};

TEST_F(AscContexts, PreferenceGivesEachContextItsBestSyntaxOrAReason) {
    // This order decides, not the order of the proposal: context 1 lists implicit first and still
    // gets explicit, and context 3, which lacks explicit, gets big endian.
    const char* preference[] = {kExplicit, kBigExplicit, kImplicit};
    ASSERT_TRUE(ASC_acceptContextsByPreference(params, abstracts, 2, preference, 3).good());
    // 0 is acceptance, 3 an abstract syntax that is not supported, 4 no supported transfer syntax.
    const struct {
        uint8_t result;
        const char* accepted;
    } expected[] = {{0, kExplicit}, {0, kBigExplicit}, {3, ""}, {4, ""}};
    for (int i = 0; i < 4; ++i) {
        PresentationContext context = at(i);
        EXPECT_EQ(context.resultReason, expected[i].result) << i;
        EXPECT_EQ(context.acceptedTransferSyntax, expected[i].accepted) << i;
    }
    EXPECT_EQ(ASC_acceptedContextCount(params), 2);
    // The answer of a refused context names implicit little endian.
    for (const DulPresentationContext& answer : *params->dulParams.acceptedPresentationContexts)
        if (answer.result != kContextAcceptance) {
            // at() shows an empty syntax for these same contexts; only the answer list carries
            // one.
            EXPECT_EQ(answer.acceptedTransferSyntax, kImplicit);
        }
}

TEST_F(AscContexts, ImplicitOnlyPreference) {
    const char* preference[] = {kImplicit};
    ASSERT_TRUE(ASC_acceptContextsByPreference(params, abstracts, 2, preference, 1).good());
    EXPECT_EQ(at(0).acceptedTransferSyntax, kImplicit);
    EXPECT_EQ(at(1).acceptedTransferSyntax, kImplicit);
    EXPECT_EQ(at(3).resultReason, kContextTransferSyntaxesNotSupported);
}

TEST_F(AscContexts, EmptyPreferenceChangesNothing) {
    // An empty preference means that no decision is made, not that everything is refused: the
    // results stay proposed and no answer list is created.
    ASSERT_TRUE(ASC_acceptContextsByPreference(params, abstracts, 2, nullptr, 0).good());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(at(i).resultReason, kContextProposed);
    EXPECT_FALSE(params->dulParams.acceptedPresentationContexts.has_value());
}

TEST_F(AscContexts, LookupFailures) {
    PresentationContext context;
    // Four contexts have the positions 0 to 3, so 4 is the first one beyond the end.
    Condition beyond = ASC_getPresentationContext(params, 4, &context);
    EXPECT_STREQ(beyond.text(), "ASC Bad presentation context position: 4");
    EXPECT_EQ(beyond.code(), NetCode::ASC_BadPresentationContextPosition);
    // The ID exists, but a lookup of accepted contexts must not return one that is still
    // undecided, nor, below, one that was refused.
    EXPECT_EQ(ASC_findAcceptedPresentationContext(params, 1, &context), ASC_BadPresentationContextId);  // proposed
    ASSERT_TRUE(ASC_markContextRefused(params, 1, kContextUserRejection).good());
    EXPECT_EQ(ASC_findAcceptedPresentationContext(params, 1, &context), ASC_BadPresentationContextId);
    // ID 2 was never proposed, so there is nothing to accept.
    EXPECT_EQ(ASC_markContextAccepted(params, 2, kImplicit, ScRole::Default), ASC_BadPresentationContextId);
    ASSERT_TRUE(ASC_markContextAccepted(params, 3, kBigExplicit, ScRole(7)).good());
    ASSERT_TRUE(ASC_findAcceptedPresentationContext(params, 3, &context).good());
    EXPECT_EQ(context.acceptedTransferSyntax, kBigExplicit);
    EXPECT_EQ(context.acceptedRole, ScRole::Default);  // 7 maps to the default role
    EXPECT_EQ(ASC_acceptedContextCount(params), 1);
}

TEST_F(AscContexts, TooManyTransferSyntaxesInACopy) {
    DulPresentationContext& first = params->dulParams.requestedPresentationContexts->front();
    // One more than a PresentationContext can take, so copying it out has to fail with an error.
    first.proposedTransferSyntaxes.assign(kAscMaxTransferSyntaxes + 1, kImplicit);
    PresentationContext context;
    EXPECT_STREQ(ASC_getPresentationContext(params, 0, &context).text(),
                 "ASC Coding error in ASC_getPresentationContext: too many transfer syntaxes");
    // Negotiation refuses such a context as a context and goes on.
    const char* const syntaxes[] = {kImplicit};
    EXPECT_TRUE(ASC_acceptContextsForTransferSyntax(params, kImplicit, syntaxes, 0, ScRole::Default).good());
    EXPECT_EQ(first.result, kContextTransferSyntaxesNotSupported);
    // As many as the parser accepts in one context are all considered.
    first.proposedTransferSyntaxes.resize(kPduMaxTransferSyntaxes);
    EXPECT_TRUE(ASC_getPresentationContext(params, 0, &context).good());
    // A context as long as the parser lets through still fits into the copy, so a received request
    // does not run into the error above.
    EXPECT_EQ(context.transferSyntaxCount, 128);
}

TEST(AscRoles, NamesAndMapping) {
    EXPECT_STREQ(ASC_roleName(ScRole::Default), "Default");
    EXPECT_STREQ(ASC_roleName(ScRole::SCU), "SCU");
    EXPECT_STREQ(ASC_roleName(ScRole::SCP), "SCP");
    EXPECT_STREQ(ASC_roleName(ScRole::SCUSCP), "SCP/SCU");
    // The two functions treat unknown numbers differently: a name lookup says so, while the
    // mapping falls back to the default role.
    EXPECT_STREQ(ASC_roleName(ScRole(9)), "Unknown");
    EXPECT_EQ(ASC_mapRole(3), ScRole::SCUSCP);
    EXPECT_EQ(ASC_mapRole(4), ScRole::Default);
}

TEST(AscNullKeys, OperationsWithoutAnAssociation) {
    EXPECT_EQ(ASC_sendAssociationAC(nullptr), ASC_NullKey);
    AscRejectParameters reject;
    EXPECT_EQ(ASC_sendAssociationRJ(nullptr, &reject), ASC_NullKey);
    EXPECT_EQ(ASC_sendReleaseRP(nullptr), ASC_NullKey);
    EXPECT_EQ(ASC_sendAbort(nullptr), ASC_NullKey);
    // Closing or freeing nothing succeeds, unlike the sends above, so cleanup code can run without
    // checking how far the setup got.
    EXPECT_TRUE(ASC_closeAssociation(nullptr).good());
    Association* none = nullptr;
    EXPECT_TRUE(ASC_freeAssociation(&none).good());
    NetworkEndpoint* noEndpoint = nullptr;
    EXPECT_TRUE(ASC_closeNetwork(&noEndpoint).good());
    EXPECT_FALSE(ASC_isAssociationWaiting(nullptr, 0));
}

}  // namespace

namespace {

// Results without a transfer syntax line, unnamed UIDs, roles and extended
// negotiation in the parameter print.
TEST(AscPrint, RarerContextsAndExtendedNegotiation) {
    AssociationParameters* params = nullptr;
    ASSERT_TRUE(ASC_createAssociationParameters(&params, 16384).good());
    std::unique_ptr<AssociationParameters> owned(params);
    const char* syntaxes[] = {kImplicit, "1.2.3.4.5.6"};
    EXPECT_TRUE(ASC_addPresentationContext(params, 1, "1.2.3.999", syntaxes, 2, ScRole::SCU).good());
    EXPECT_TRUE(ASC_addPresentationContext(params, 3, kWorklist, syntaxes, 1, ScRole::SCUSCP).good());
    EXPECT_TRUE(ASC_addPresentationContext(params, 5, kWorklist, syntaxes, 1).good());
    // The results are written straight into the request list, because no negotiation takes place
    // here; 99 stands for a number that is no defined result.
    auto& requested = *params->dulParams.requestedPresentationContexts;
    requested[1].result = kContextUserRejection;
    requested[2].result = 99;
    ExtendedNegotiationItem item;
    item.sopClassUid = kWorklist;
    item.serviceClassAppInfo = {0x01, 0x00, 0xab};
    ExtendedNegotiationItem unnamed;
    unnamed.sopClassUid = "1.2.3.777";
    params->dulParams.requestedExtendedNegotiation.emplace({item, unnamed});
    // Creates a list that is present but empty, which the print has to handle differently from the
    // filled one above.
    params->dulParams.acceptedExtendedNegotiation.emplace();
    std::ostringstream printed;
    ASC_printParameters(params, printed);
    // Read in binary mode so that line ends are compared as they are. If the file cannot be
    // opened, the expected text is empty and the comparison fails.
    std::ifstream in(std::string(TASKFIND_FIXTURES) + "/print/rare_contexts.txt", std::ios::binary);
    EXPECT_EQ(printed.str(), std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace
