/*
 * Checks that conditions behave as values: which ones count as good, what equality looks at, how
 * the printed form is built, and what happens to the text on copy, assignment and move. Conditions
 * built at run time are compared with predefined constants, so both kinds have to act alike.
 * Printing is observed through a capture that keeps the output and error channels apart.
 */
#include "foundation/condition.h"

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/condition_codes.h"
#include "support/console_capture.h"

namespace {

TEST(Condition, OnlyNormalIsGood) {
    EXPECT_TRUE(EC_Normal.good());
    for (const Condition* c : {&EC_IllegalParameter, &EC_MemoryExhausted, &EC_InvalidTag, &DUL_PeerRequestedRelease,
                               &DUL_PeerAbortedAssociation, &DUL_PDataPduArrived, &DUL_ReadTimeout}) {
        EXPECT_TRUE(c->bad()) << c->text();
    }
    EXPECT_EQ(EC_MemoryExhausted.status(), ConditionStatus::Failure);
}

TEST(Condition, DynamicEqualsConstantWithSameCodeDespiteText) {
    Condition odd = makeConditionF(kModuleNet, NetCode::DIMSE_ReceiveFailed, ConditionStatus::Error,
                                   "DIMSE: Odd Fragment Length: %lu", 7ul);
    // Equality goes by the code, so the formatted text, here with 7 filled in, plays no part.
    EXPECT_EQ(odd, DIMSE_ReceiveFailed);
    EXPECT_STREQ(odd.text(), "DIMSE: Odd Fragment Length: 7");
    EXPECT_NE(odd, DIMSE_SendFailed);
}

TEST(Condition, SubConditionWrapsPrintedForm) {
    Condition wrapped = makeSubCondition(kModuleNet, 0x020d, ConditionStatus::Error,
                                         "DIMSE Failed to receive message", DUL_NetworkClosed);
    // The inner condition follows on a line of its own, in the same code-and-text form that
    // printCondition writes.
    EXPECT_STREQ(wrapped.text(), "DIMSE Failed to receive message\n0006:0310 DUL network closed");
    EXPECT_EQ(wrapped, DIMSE_ReceiveFailed);
}

TEST(Condition, PrintWritesOneLineOnErrorStream) {
    ConsoleCapture console;
    printCondition(EC_InvalidTag);
    printCondition(EC_Normal);
    EXPECT_EQ(console.error(), "0001:0001 Invalid Tag\n0000:0000 Normal\n");
    EXPECT_EQ(console.output(), "");
}

TEST(Condition, CopiesAreIndependentAndAssignmentIsSafe) {
    Condition a = makeCondition(kModuleData, 6, ConditionStatus::Error, "first");
    Condition b = a;
    a = makeCondition(kModuleData, 7, ConditionStatus::Error, "second");
    EXPECT_STREQ(b.text(), "first");
    EXPECT_STREQ(a.text(), "second");
    const Condition& self = a;
    // Through the reference this is a self-assignment at run time: the text must not be released
    // before it is copied.
    a = self;
    EXPECT_STREQ(a.text(), "second");
    a = EC_Normal;  // frees the dynamic record (checked under ASan)
    EXPECT_TRUE(a.good());
    Condition moved = std::move(b);
    EXPECT_STREQ(moved.text(), "first");
    EXPECT_TRUE(b.good());  // NOLINT(bugprone-use-after-move): moved-from is Normal by contract
}

TEST(Condition, NullTextGivesEmptyText) {
    Condition c = makeCondition(kModuleNet, 0x0321, ConditionStatus::Error, {});
    // EXPECT_STREQ tells a null pointer from an empty string, so text() has to return a real,
    // empty string here.
    EXPECT_STREQ(c.text(), "");
}

}  // namespace
