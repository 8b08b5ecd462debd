/*
 * Turns two-character VR names into DcmEVR values and picks the VR to write for a stored one. Both
 * rest on the VR table, whose row numbers are the enumeration values.
 */
#include "data/dictionary/vr.h"

#include "foundation/switches.h"

namespace {
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

DcmVrType::DcmVrType(const char* name) {
    if (name == nullptr) return;
    bool found = false;
    for (int i = 0; i < kVrCount && !found; ++i) {
        const char* tableName = vrTable[i].name;
        // Two-character comparison that stops early at a terminating zero.
        bool same = name[0] == tableName[0] && (name[0] == '\0' || name[1] == tableName[1]);
        if (same) {
            vr_ = DcmEVR(i);
            found = true;
        }
    }
    // name[1] is only read when name[0] is not the terminator.
    bool twoChars = name[0] != '\0';
    if (twoChars && name[0] == '?' && name[1] == '?') {
        vr_ = EVR_unknownShort;
    } else if (!found && !(twoChars && isUpper(name[0]) && isUpper(name[1]))) {
        vr_ = EVR_unknownShort;
    }
}

DcmEVR DcmVrType::validEVR() const {
    DcmEVR result = vr_;
    if (!isStandard()) {
        switch (vr_) {
            case EVR_ox:
            case EVR_pixelSQ:
                result = EVR_OB;
                break;
            case EVR_xs:
                result = EVR_US;
                break;
            case EVR_up:
                result = EVR_UL;
                break;
            default:
                result = EVR_UN;
                break;
        }
    }
    // Runs after the mapping above, so internal VRs that became UN also follow the switch.
    if (result == EVR_UN && !unVrGeneration.get()) result = EVR_OB;
    if (result == EVR_UT && !utVrGeneration.get()) result = EVR_OB;
    return result;
}
