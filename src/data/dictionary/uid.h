// Well-known UIDs with their readable names, and generation of new UIDs
// under the system's root.
//
// The name table is constant. generateUid() may be called from any thread;
// its counter is guarded by its own mutex.
#pragma once

#include <cstddef>

// Default root of generated UIDs.
#define TASKFIND_UID_ROOT "1.2.999.0.5550123.4.1.4"

// Frequently used UIDs, spelled out once.
inline constexpr const char UID_StandardApplicationContext[] = "1.2.840.10008.3.1.1.1";
inline constexpr const char UID_VerificationSOPClass[] = "1.2.840.10008.1.1";
inline constexpr const char UID_FINDModalityWorklistInformationModel[] = "1.2.840.10008.5.1.4.31";
inline constexpr const char UID_LittleEndianImplicitTransferSyntax[] = "1.2.840.10008.1.2";
inline constexpr const char UID_LittleEndianExplicitTransferSyntax[] = "1.2.840.10008.1.2.1";
inline constexpr const char UID_BigEndianExplicitTransferSyntax[] = "1.2.840.10008.1.2.2";

struct UidNameRow {
    const char* uid;
    const char* name;
};

// The table in search order; defined in uid_table.cpp.
extern const UidNameRow uidNameTable[];
extern const size_t uidNameTableCount;

// Name of the first row with this UID, or null (also for null).
const char* uidToName(const char* uid);
// UID of the first row with this name, or null (also for null).
const char* nameToUid(const char* name);

// Maximum length of a UID; buffers hold one more character.
constexpr size_t kMaxUidLength = 64;

// Fills buffer (at least kMaxUidLength + 1 characters) with
// root.host.pid.time.counter, cut to 64 characters and never ending in
// '.'; a null root means TASKFIND_UID_ROOT. Returns buffer.
char* generateUid(char* buffer, const char* root = nullptr);
