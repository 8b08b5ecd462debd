// The key tables and character repertoires of the worklist database, as data.
#include "worklist/worklist_keys.h"

#include <iterator>

namespace {

constexpr WorklistKey kMatchingKeys0[] = {
    {0x0010, 0x0010},  // PatientsName PN
    {0x0010, 0x0020},  // PatientID LO
    {0x0040, 0x0100},  // ScheduledProcedureStepSequence SQ
};

constexpr WorklistKey kMatchingKeys1[] = {
    {0x0040, 0x0001},  // ScheduledStationAETitle AE
    {0x0040, 0x0002},  // ScheduledProcedureStepStartDate DA
    {0x0040, 0x0003},  // ScheduledProcedureStepStartTime TM
    {0x0008, 0x0060},  // Modality CS
    {0x0040, 0x0006},  // ScheduledPerformingPhysiciansName PN
    {0x0040, 0x0010},  // ScheduledStationName SH
    {0x0040, 0x0011},  // ScheduledProcedureStepLocation SH
    {0x0040, 0x0400},  // CommentsOnTheScheduledProcedureStep LT
};

// Return keys beyond the matching keys of the same level.
constexpr WorklistKey kExtraReturnKeys0[] = {
    {0x0008, 0x0005},  // SpecificCharacterSet CS
    {0x0010, 0x2000},  // MedicalAlerts LO
    {0x0010, 0x2110},  // ContrastAllergies LO
    {0x0040, 0x1001},  // RequestedProcedureID SH
    {0x0032, 0x1060},  // RequestedProcedureDescription LO
    {0x0020, 0x000D},  // StudyInstanceUID UI
    {0x0040, 0x1003},  // RequestedProcedurePriority SH
    {0x0008, 0x0050},  // AccessionNumber SH
    {0x0032, 0x1032},  // RequestingPhysician PN
    {0x0010, 0x0030},  // PatientsBirthDate DA
    {0x0010, 0x0040},  // PatientsSex CS
    {0x0040, 0x1004},  // PatientTransportArrangements LO
    {0x0008, 0x0090},  // ReferringPhysiciansName PN
    {0x0038, 0x0010},  // AdmissionID LO
    {0x0038, 0x0300},  // CurrentPatientLocation LO
    {0x0010, 0x1030},  // PatientsWeight DS
    {0x0040, 0x3001},  // ConfidentialityConstraintOnPatientDataDescription LO
    {0x0038, 0x0500},  // PatientState LO
    {0x0010, 0x21C0},  // PregnancyStatus US
    {0x0038, 0x0050},  // SpecialNeeds LO
};

constexpr WorklistKey kExtraReturnKeys1[] = {
    {0x0040, 0x0007},  // ScheduledProcedureStepDescription LO
    {0x0040, 0x0012},  // PreMedication LO
    {0x0040, 0x0009},  // ScheduledProcedureStepID SH
    {0x0032, 0x1070},  // RequestedContrastAgent LO
};

// Used exactly as listed: CS has no lower case, DA and TM allow "-" for
// ranges but not "*", and UI is the only set without a blank.
constexpr CharacterRepertoire kRepertoires[] = {
    {"AS", "*.0123456789DWMY ", "Invalid Character Repertoir for AS"},
    {"CS", "*.ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _", "Invalid Character Repertoir for CS"},
    {"DA", "0123456789.- ", "Invalid Character Repertoir for DA"},
    {"DS", "0123456789+-Ee. ", "Invalid Character Repertoir for DS"},
    {"IS", "0123456789+-. ", "Invalid Character Repertoir for IS"},
    {"TM", "0123456789.:- ", "Invalid Character Repertoir for TM"},
    {"UI", "0123456789.\\", "Invalid Character Repertoir for UI"},
};

template <size_t N>
bool contains(const WorklistKey (&keys)[N], uint16_t group, uint16_t element) {
    for (const WorklistKey& key : keys) {
        if (key.group == group && key.element == element) return true;
    }
    return false;
}

}  // namespace

bool isSupportedMatchingKey(uint16_t group, uint16_t element, int level) {
    if (level == 0) return contains(kMatchingKeys0, group, element);
    if (level == 1) return contains(kMatchingKeys1, group, element);
    return false;
}

bool isSupportedReturnKey(uint16_t group, uint16_t element, int level) {
    if (level == 0) return contains(kMatchingKeys0, group, element) || contains(kExtraReturnKeys0, group, element);
    if (level == 1) return contains(kMatchingKeys1, group, element) || contains(kExtraReturnKeys1, group, element);
    return false;
}

const CharacterRepertoire* characterRepertoireFor(std::string_view vrName) {
    for (const CharacterRepertoire& repertoire : kRepertoires) {
        if (vrName == repertoire.vrName) return &repertoire;
    }
    return nullptr;
}

bool isWithinRepertoire(const CharacterRepertoire& repertoire, std::string_view text) {
    return text.find_first_not_of(repertoire.allowed) == std::string_view::npos;
}
