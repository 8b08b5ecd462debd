/*
 * Keeps the text rules of each string VR in one compile-time table and adds what IS, DS and UI do
 * beyond those rules. An element's constructor fetches its row through stringRulesFor and keeps
 * the address, so the rows must outlive every element, which static storage gives. IS and DS read
 * numbers on top of getStringAt, while UI swaps names for UIDs when storing and UIDs for names
 * when printing.
 */
#include "data/values/string_vrs.h"

#include <cstring>
#include <string>

#include "data/dictionary/uid.h"
#include "data/values/numeric.h"

namespace {

constexpr StringNormalisation kKeep{false, false, false};
// getStringAt: one value.
constexpr StringNormalisation kBothEnds{false, true, true};
constexpr StringNormalisation kTrailing{false, false, true};
// getFullString: every value, or the whole text.
constexpr StringNormalisation kBothEndsEach{true, true, true};
constexpr StringNormalisation kTrailingEach{true, false, true};

constexpr StringVrRules kPlain{' ', kUnboundedLength, false, kKeep, kKeep};

// pad, maximum value length, single-valued, getStringAt, getFullString;
// indexed by DcmEVR, so finding a VR's rules is one load per element made.
struct StringRuleTable {
    StringVrRules rows[kVrCount];
    // The plain rules go in first because a value-initialised row has a NUL pad and a maximum
    // length of 0, which would then hold for every VR that gets no row of its own below.
    constexpr StringRuleTable() : rows{} {
        for (StringVrRules& row : rows) row = kPlain;
        rows[EVR_AE] = {' ', 16, false, kBothEnds, kBothEndsEach};
        rows[EVR_AS] = {' ', 4, false, kKeep, kKeep};
        rows[EVR_CS] = {' ', 16, false, kBothEnds, kBothEndsEach};
        rows[EVR_DA] = {' ', 10, false, kKeep, kKeep};
        rows[EVR_DS] = {' ', 16, false, kBothEnds, kBothEndsEach};
        rows[EVR_DT] = {' ', 26, false, kTrailing, kTrailingEach};
        rows[EVR_IS] = {' ', 12, false, kBothEnds, kBothEndsEach};
        rows[EVR_LO] = {' ', 64, false, kBothEnds, kBothEndsEach};
        rows[EVR_LT] = {' ', 10240, true, kTrailing, kTrailing};
        rows[EVR_PN] = {' ', 64, false, kTrailing, kTrailingEach};
        rows[EVR_SH] = {' ', 16, false, kBothEnds, kBothEndsEach};
        rows[EVR_ST] = {' ', 1024, true, kTrailing, kTrailing};
        rows[EVR_TM] = {' ', 16, false, kTrailing, kTrailing};
        rows[EVR_UI] = {'\0', 64, false, kKeep, kKeep};
        rows[EVR_UT] = {' ', kUnboundedLength, false, kTrailing, kTrailing};
    }
};

constexpr StringRuleTable kStringRules;

// getStringAt normalised, then scanned as one number.
template <class T>
Condition scanValueAt(DcmStringValue& element, T& value, uint32_t position) {
    std::string text;
    Condition result = element.getStringAt(text, position, true);
    if (result.bad()) return result;
    T scanned{};
    if (!valuescan::scanValue(text.c_str(), scanned)) return EC_CorruptedData;
    value = scanned;
    return EC_Normal;
}

}  // namespace

const StringVrRules& stringRulesFor(DcmEVR vr) {
    // Guards the index: a VR number outside the table gets the plain rules instead of a read
    // beyond the rows.
    if (vr < 0 || vr >= kVrCount) return kPlain;
    return kStringRules.rows[vr];
}

Condition DcmValueIS::getSint32At(int32_t& value, uint32_t position) {
    lastStatus_ = scanValueAt(*this, value, position);
    return lastStatus_;
}

Condition DcmValueDS::getFloat64At(double& value, uint32_t position) {
    lastStatus_ = scanValueAt(*this, value, position);
    return lastStatus_;
}

Condition DcmValueUI::putString(const char* value, size_t length) {
    if (value != nullptr && length > 0 && value[0] == '=') {
        // Copied because `value` need not have a NUL at `length`, while the lookup is given a C
        // string.
        const std::string name(value + 1, length - 1);
        const char* uid = nameToUid(name.c_str());
        return DcmStringValue::putString(uid ? uid : "", uid ? std::strlen(uid) : 0);
    }
    return DcmStringValue::putString(value, length);
}

std::string DcmValueUI::printInfo(std::string_view text, bool) {
    // The machine form ends at its NUL, so the view's data is a C string.
    const char* name = uidToName(text.data());
    if (name != nullptr) return std::string("=") + name;
    std::string info;
    info.reserve(text.size() + 2);
    info.push_back('[');
    info.append(text);
    info.push_back(']');
    return info;
}
