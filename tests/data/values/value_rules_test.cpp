/*
 * Checks the function that tells whether a text keeps the rules of its VR and, if not, gives the
 * reason in words. One table holds a text, the options and the expected reason for each case, and
 * a single loop runs them all.
 */
#include "data/values/value_rules.h"

#include <gtest/gtest.h>

namespace {

struct RuleCase {
    DcmEVR vr;
    const char* text;
    // Empty: the value keeps the rules; else a part of the reason.
    const char* reason;
    // Set, it makes a backslash itself a violation: the same two dates pass in one row and fail in
    // the next.
    bool singleValued = false;
    bool utf8 = false;
};

// Many rows come in pairs around a limit: 29 February exists in 2024 but not in 2023, and
// 2147483647 is the largest IS value that fits 32 signed bits. The US row shows that a VR without
// text rules accepts what it is given.
TEST(ValueRules, EachVrKeepsItsForms) {
    const RuleCase cases[] = {
        {EVR_DA, "20240229", ""},
        {EVR_DA, "20230229", "no date"},
        {EVR_DA, "20241301", "no date"},
        {EVR_DA, "2024-01-01", "no date"},
        {EVR_DA, "2024.01.01", "no date"},
        {EVR_DA, "20240101\\20240102", ""},
        {EVR_DA, "20240101\\20240102", "backslash", true},
        {EVR_TM, "0830", ""},
        {EVR_TM, "083000.123456", ""},
        {EVR_TM, "2400", "no time"},
        {EVR_TM, "08:30", "no time"},
        {EVR_TM, "083", "no time"},
        {EVR_TM, "0830.5", "no time"},
        {EVR_DT, "20240611083000.5+0100", ""},
        {EVR_DT, "2024061108300", "no date and time"},
        {EVR_CS, "CT", ""},
        {EVR_CS, "ISO_IR 192", ""},
        {EVR_CS, "ct", "upper-case"},
        {EVR_CS, "ABCDEFGHIJKLMNOPQ", "longer than 16"},
        {EVR_AS, "045Y", ""},
        {EVR_AS, "45Y", "no age"},
        {EVR_DS, " 68.5 ", ""},
        {EVR_DS, "-1.5e3", ""},
        {EVR_DS, "1,5", "no decimal"},
        {EVR_DS, "e3", "no decimal"},
        {EVR_IS, "2147483647", ""},
        {EVR_IS, "2147483648", "32 bits"},
        {EVR_UI, "1.2.840.10008.5.1.4.31", ""},
        {EVR_UI, "1.02.3", "no UID"},
        {EVR_UI, "1..3", "no UID"},
        {EVR_UI, "1.2.3.", "no UID"},
        {EVR_UI, "1.2.a", "no UID"},
        {EVR_SH, "A10001", ""},
        {EVR_SH, "A\x01", "control character"},
        {EVR_SH, "ABCDEFGHIJKLMNOPQ", "longer than 16"},
        {EVR_SH, "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84", "", false, true},
        {EVR_SH, "\xC3\x28", "not valid UTF-8", false, true},
        {EVR_SH, "\xED\xA0\x80", "not valid UTF-8", false, true},
        {EVR_AE, "CT\xC3\x84", "outside the basic set"},
        {EVR_LO, "a\tb", "control character"},
        {EVR_LT, "line one\r\nline\\two\t.", ""},
        {EVR_PN, "DOE^JOHN^^^", ""},
        {EVR_PN, "A^B^C^D^E^F", "five name components"},
        {EVR_PN, "A=B=C=D", "three component groups"},
        {EVR_PN, "M\xC3\xBCller^Hans=\xE5\xB1\xB1\xE7\x94\xB0", "", true, true},
        {EVR_US, "anything", ""},
        {EVR_SH, "", ""},
    };
    for (const RuleCase& c : cases) {
        // New options for each case, so a flag set by one row cannot reach the next.
        ValueRuleOptions options;
        options.singleValued = c.singleValued;
        options.utf8 = c.utf8;
        const std::string reason = valueRuleViolation(c.vr, c.text, options);
        const std::string label = std::string(DcmVrType(c.vr).vrName()) + " \"" + c.text + "\"";
        // An empty reason is compared as a whole, because searching for an empty string succeeds
        // in any message and would hide a violation.
        if (*c.reason == '\0')
            EXPECT_EQ(reason, "") << label;
        else
            EXPECT_NE(reason.find(c.reason), std::string::npos) << label << ": " << reason;
    }
}

}  // namespace
