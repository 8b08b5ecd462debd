/*
 * Translates between UIDs and their names by scanning uidNameTable, and builds new UIDs. A
 * generated UID is the root followed by the host number, process id, time in seconds and a
 * counter, joined by dots and cut at kMaxUidLength. The counter and the cached host number are
 * shared by all threads and are touched only under uidMutex.
 */
#include "data/uid.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/sync.h"

// The comparison is exact and case-sensitive, and the first matching entry wins. An unknown UID
// gives null, so callers need their own fallback text.
const char* uidToName(const char* uid) {
    if (uid == nullptr) return nullptr;
    for (size_t i = 0; i < uidNameTableCount; ++i) {
        if (std::strcmp(uidNameTable[i].uid, uid) == 0) return uidNameTable[i].name;
    }
    return nullptr;
}

const char* nameToUid(const char* name) {
    if (name == nullptr) return nullptr;
    for (size_t i = 0; i < uidNameTableCount; ++i) {
        if (std::strcmp(uidNameTable[i].name, name) == 0) return uidNameTable[i].uid;
    }
    return nullptr;
}

namespace {

Mutex uidMutex;
long uidCounter = 1;
// Kept apart from hostNumber because 0 is also the result of a failed lookup; without the flag
// each call would repeat that lookup.
bool hostNumberKnown = false;
int32_t hostNumber = 0;

// The first IPv4 address of the host's own name, 0 when there is none.
int32_t lookUpHostNumber() {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return 0;
    // POSIX does not promise a terminator when the name was truncated.
    name[sizeof name - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
    int32_t number = 0;
    for (addrinfo* info = result; info != nullptr; info = info->ai_next) {
        if (info->ai_family == AF_INET && info->ai_addr != nullptr) {
            in_addr address = reinterpret_cast<const sockaddr_in*>(info->ai_addr)->sin_addr;
            std::memcpy(&number, &address, sizeof number);
            break;
        }
    }
    freeaddrinfo(result);
    return number;
}

// Appends as much of text as keeps buffer within kMaxUidLength, then drops
// trailing dots, so a UID never ends in '.' however long the root.
void appendBounded(char* buffer, const char* text) {
    // The buffer must already be terminated and have room for kMaxUidLength + 1 characters.
    size_t length = std::strlen(buffer);
    while (length < kMaxUidLength && *text != '\0') buffer[length++] = *text++;
    while (length > 0 && buffer[length - 1] == '.') --length;
    buffer[length] = '\0';
}

void appendNumber(char* buffer, int64_t value) {
    char text[24];
    // An address can come out negative as an int32_t, and a UID component has no sign, so the
    // magnitude is written: -5 becomes ".5".
    std::snprintf(text, sizeof text, ".%" PRId64, value < 0 ? -value : value);
    appendBounded(buffer, text);
}

}  // namespace

char* generateUid(char* buffer, const char* root) {
    if (buffer == nullptr) return nullptr;
    long counter;
    int32_t host;
    {
        MutexGuard guard(uidMutex);
        counter = uidCounter++;
        // Looked up once: the number only needs to be stable for the host.
        if (!hostNumberKnown) {
            hostNumber = lookUpHostNumber();
            hostNumberKnown = true;
        }
        host = hostNumber;
    }
    buffer[0] = '\0';
    appendBounded(buffer, root != nullptr ? root : TASKFIND_UID_ROOT);
    appendNumber(buffer, host);
    appendNumber(buffer, int64_t(getpid()));
    appendNumber(buffer, int64_t(std::time(nullptr)));
    // The counter separates UIDs made by one process within the same second.
    appendNumber(buffer, counter);
    return buffer;
}
