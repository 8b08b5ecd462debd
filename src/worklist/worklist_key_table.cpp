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
    {0x0040, 0x0020},  // ScheduledProcedureStepStatus CS
};

// Step item keys that some modalities send at the top level.
constexpr WorklistKey kMisplacedStepKeys[] = {
    {0x0008, 0x0060},  // Modality CS
    {0x0040, 0x0001},  // ScheduledStationAETitle AE
    {0x0040, 0x0002},  // ScheduledProcedureStepStartDate DA
    {0x0040, 0x0003},  // ScheduledProcedureStepStartTime TM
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
    {0x0010, 0x0021},  // IssuerOfPatientID LO
    {0x0040, 0x2016},  // PlacerOrderNumberImagingServiceRequest LO
    {0x0040, 0x2017},  // FillerOrderNumberImagingServiceRequest LO
    {0x0032, 0x1064},  // RequestedProcedureCodeSequence SQ
    {0x0008, 0x1110},  // ReferencedStudySequence SQ
    {0x0008, 0x1120},  // ReferencedPatientSequence SQ
};

constexpr WorklistKey kExtraReturnKeys1[] = {
    {0x0040, 0x0007},  // ScheduledProcedureStepDescription LO
    {0x0040, 0x0012},  // PreMedication LO
    {0x0040, 0x0009},  // ScheduledProcedureStepID SH
    {0x0032, 0x1070},  // RequestedContrastAgent LO
    {0x0040, 0x0008},  // ScheduledProtocolCodeSequence SQ
    {0x0040, 0x0004},  // ScheduledProcedureStepEndDate DA
    {0x0040, 0x0005},  // ScheduledProcedureStepEndTime TM
};

// Code and reference sequences: returned whole, their items as the file
// holds them; never matched on, and their items are not checked.
constexpr WorklistKey kWholeSequences0[] = {
    {0x0032, 0x1064},  // RequestedProcedureCodeSequence
    {0x0008, 0x1110},  // ReferencedStudySequence
    {0x0008, 0x1120},  // ReferencedPatientSequence
};
constexpr WorklistKey kWholeSequences1[] = {
    {0x0040, 0x0008},  // ScheduledProtocolCodeSequence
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

// The tables above as small open-addressing hash sets of 32-bit keys, made
// at compile time: every element of every scanned file is looked up, so a
// lookup should cost a multiplication and a probe or two.
struct KeySet {
    static constexpr size_t kSlots = 64;  // more than twice the largest table
    static constexpr uint32_t kEmpty = 0xffffffffu;
    uint32_t slots[kSlots];

    static constexpr size_t slotOf(uint32_t key) { return size_t((key * 0x9E3779B1u) >> 26); }
    constexpr void add(uint32_t key) {
        size_t at = slotOf(key);
        while (slots[at] != kEmpty && slots[at] != key) at = (at + 1) % kSlots;
        slots[at] = key;
    }
    constexpr bool contains(uint32_t key) const {
        // Empty first: (ffff,ffff) is the empty mark, never a key.
        for (size_t at = slotOf(key);; at = (at + 1) % kSlots) {
            if (slots[at] == kEmpty) return false;
            if (slots[at] == key) return true;
        }
    }
};

constexpr uint32_t combined(uint16_t group, uint16_t element) { return (uint32_t(group) << 16) | element; }

template <size_t... Sizes>
constexpr KeySet keySet(const WorklistKey (&... tables)[Sizes]) {
    KeySet set{};
    for (uint32_t& slot : set.slots) slot = KeySet::kEmpty;
    auto addAll = [&set](const WorklistKey* keys, size_t count) {
        for (size_t n = 0; n < count; ++n) set.add(combined(keys[n].group, keys[n].element));
    };
    (addAll(tables, Sizes), ...);
    return set;
}

constexpr KeySet kMatching0 = keySet(kMatchingKeys0);
constexpr KeySet kMatching1 = keySet(kMatchingKeys1);
constexpr KeySet kReturn0 = keySet(kMatchingKeys0, kExtraReturnKeys0);
constexpr KeySet kReturn1 = keySet(kMatchingKeys1, kExtraReturnKeys1);
static_assert(kReturn0.contains(0x001021C0) && kReturn1.contains(0x00400007) && !kReturn0.contains(0x00400007) &&
              !kReturn0.contains(KeySet::kEmpty));
static_assert(std::size(kMatchingKeys0) + std::size(kExtraReturnKeys0) < KeySet::kSlots / 2);

}  // namespace

bool isSupportedMatchingKey(uint16_t group, uint16_t element, int level) {
    if (level == 0) return kMatching0.contains(combined(group, element));
    if (level == 1) return kMatching1.contains(combined(group, element));
    return false;
}

bool isSupportedReturnKey(uint16_t group, uint16_t element, int level) {
    if (level == 0) return kReturn0.contains(combined(group, element));
    if (level == 1) return kReturn1.contains(combined(group, element));
    return false;
}

WorklistKeyTable matchingKeyTable(int level) {
    if (level == 0) return {kMatchingKeys0, std::size(kMatchingKeys0)};
    if (level == 1) return {kMatchingKeys1, std::size(kMatchingKeys1)};
    return {nullptr, 0};
}

WorklistKeyTable extraReturnKeyTable(int level) {
    if (level == 0) return {kExtraReturnKeys0, std::size(kExtraReturnKeys0)};
    if (level == 1) return {kExtraReturnKeys1, std::size(kExtraReturnKeys1)};
    return {nullptr, 0};
}

const DcmItemShorthand kScheduledStepShorthand{
    DcmTagId(0x0040, 0x0100), [](DcmTagId tag) { return isSupportedReturnKey(tag.group(), tag.element(), 1); }};

bool isWholeSequenceKey(uint16_t group, uint16_t element, int level) {
    auto listed = [&](const auto& table) {
        for (const WorklistKey& key : table)
            if (key.group == group && key.element == element) return true;
        return false;
    };
    if (level == 0) return listed(kWholeSequences0);
    if (level == 1) return listed(kWholeSequences1);
    return false;
}

bool isMisplacedStepKey(uint16_t group, uint16_t element) {
    for (const WorklistKey& key : kMisplacedStepKeys) {
        if (key.group == group && key.element == element) return true;
    }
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
