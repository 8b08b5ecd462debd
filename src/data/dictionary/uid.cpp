#include "data/dictionary/uid.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/sync.h"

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
bool hostNumberKnown = false;
int32_t hostNumber = 0;

// The machine's first IPv4 interface address that is not loopback (else
// the first at all), 0 when there is none. Read from the interfaces rather
// than by resolving the host name, which could wait on a name server.
int32_t lookUpHostNumber() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return 0;
    int32_t number = 0;
    bool found = false;
    for (ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        bool loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (number == 0 || !loopback) std::memcpy(&number, &address, sizeof number);
        found = !loopback;
    }
    freeifaddrs(interfaces);
    return number;
}

// Appends as much of text as keeps buffer within kMaxUidLength, then drops
// trailing dots, so a UID never ends in '.' however long the root.
void appendBounded(char* buffer, const char* text) {
    size_t length = std::strlen(buffer);
    while (length < kMaxUidLength && *text != '\0') buffer[length++] = *text++;
    while (length > 0 && buffer[length - 1] == '.') --length;
    buffer[length] = '\0';
}

void appendNumber(char* buffer, int64_t value) {
    char text[24];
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
    appendNumber(buffer, counter);
    return buffer;
}
