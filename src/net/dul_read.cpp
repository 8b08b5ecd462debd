// Reading PDUs from an association's channel (bytes, headers, bodies),
// writing short PDUs, the ARTIM timer and the kept associate PDU.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"
#include "net/dul_actions.h"
#include "net/dul_state_table.h"

namespace {

long now() { return long(std::time(nullptr)); }

// Reads the 6-byte header from the association's channel into buffer (of
// bufferSize >= 6 bytes) and decodes it as decodePDUTCPHead does with the
// association's maximum receive PDU size. Read failures ("DUL network
// closed", "DUL network read timeout", ...) are returned as they come.
Condition readPDUTCPHead(DulAssociation* association, uint8_t* buffer, size_t bufferSize, BlockMode mode,
                         int timeoutSeconds, PduHeader* header) {
    // Refuse a short buffer before anything is read from the peer.
    if (buffer == nullptr || bufferSize < kPduHeaderLength)
        return decodePDUTCPHead(buffer, bufferSize, 0, header);
    Condition cond = dulReadExactly(association, mode, timeoutSeconds, buffer, kPduHeaderLength, nullptr);
    if (cond.bad()) return cond;
    return decodePDUTCPHead(buffer, kPduHeaderLength, association->maxReceivePdu, header);
}

}  // namespace

Condition dulReadExactly(DulAssociation* association, BlockMode mode, int timeoutSeconds, void* buffer,
                         size_t count, size_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (association == nullptr) return DUL_NullKey;
    int timeout = timeoutSeconds == -1 ? association->timeout : timeoutSeconds;
    // While the ARTIM timer runs the default wait is what is left of its period.
    if (timeoutSeconds == -1 && association->artimStart != 0) timeout = association->artimTimeout;
    // A bounded read stays bounded when the peer stalls after a few bytes,
    // but a poll that caught a header half arrived waits for the rest as
    // long as a body would: giving up would lose the bytes already read.
    int idle = mode == BlockMode::NonBlocking ? std::max(std::max(timeout, association->timeout), 1) : 0;
    return transportReadExactly(association->channel.get(), mode, association->artimStart, timeout, buffer, count,
                                bytesRead, idle, association->pduDeadline);
}

void dulStartArtim(DulAssociation* association) { association->artimStart = now(); }
void dulStopArtim(DulAssociation* association) { association->artimStart = 0; }

void dulCloseChannel(DulAssociation* association) {
    if (!association->channel) return;
    association->channel->close();
    association->channel.reset();
    association->pduHeaderState = 1;
}

Condition dulReadPduHead(DulAssociation* association, BlockMode mode, int timeoutSeconds) {
    if (association->pduHeaderState == 2) return EC_Normal;
    if (association->messageDeadline != 0)
        association->pduDeadline = association->messageDeadline;
    else if (association->pduTimeout > 0)
        association->pduDeadline = monotonicMilliseconds() + (long long)association->pduTimeout * 1000;
    uint8_t bytes[kPduHeaderLength];
    PduHeader header;
    Condition cond = readPDUTCPHead(association, bytes, sizeof bytes, mode, timeoutSeconds, &header);
    if (cond.bad()) return cond;
    association->pduArrival = monotonicMilliseconds();
    association->header = header;
    association->pduHeaderState = 2;
    return EC_Normal;
}

Condition dulReadPduBody(DulAssociation* association, uint8_t* buffer, size_t bufferSize, uint32_t* length) {
    *length = 0;
    if (association->pduHeaderState != 2) {
        Condition cond = dulReadPduHead(association, BlockMode::NonBlocking, -1);
        if (cond.bad()) return cond;
    }
    association->pduHeaderState = 1;
    uint32_t bodyLength = association->header.length;
    if (bufferSize < bodyLength) return DUL_IllegalPduLength;
    *length = bodyLength;
    // The header is in; a peer that then stalls may hold us for at most the
    // association's time-out between arrivals, not forever.
    return transportReadExactly(association->channel.get(), BlockMode::NonBlocking, 0, association->timeout, buffer,
                                bodyLength, nullptr, association->timeout, association->pduDeadline);
}

Condition dulReadWholePdu(DulAssociation* association, std::unique_ptr<uint8_t[]>* pdu, size_t* totalLength) {
    *totalLength = 0;
    if (association->pduHeaderState != 2) {
        Condition cond = dulReadPduHead(association, BlockMode::NonBlocking, -1);
        if (cond.bad()) return cond;
    }
    const PduHeader header = association->header;
    if (header.length > kDulMaxAssociatePduLength) {
        association->pduHeaderState = 1;
        return makeConditionF(kModuleNet, NetCode::DUL_IllegalPduLength, ConditionStatus::Error,
                              "DUL Illegal PDU Length %ld.  Max expected %ld", long(header.length),
                              long(kDulMaxAssociatePduLength));
    }
    size_t size = size_t(header.length) + kPduHeaderLength + kDulReceiveBufferSlack;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (!bytes) {
        association->pduHeaderState = 1;
        return EC_MemoryExhausted;
    }
    bytes[0] = header.type;
    bytes[1] = header.reserved;
    bytes[2] = uint8_t(header.length >> 24);
    bytes[3] = uint8_t(header.length >> 16);
    bytes[4] = uint8_t(header.length >> 8);
    bytes[5] = uint8_t(header.length);
    uint32_t bodyLength = 0;
    Condition cond = dulReadPduBody(association, bytes.get() + kPduHeaderLength, size - kPduHeaderLength, &bodyLength);
    if (cond.bad()) return cond;
    *pdu = std::move(bytes);
    *totalLength = kPduHeaderLength + bodyLength;
    return EC_Normal;
}

int dulEventFromHeadRead(const Condition& readResult, const DulAssociation* association, Condition* failure) {
    if (readResult == DUL_NetworkClosed) return kEvTransportClosed;
    if (readResult == DUL_ReadTimeout) return kEvArtimExpired;
    if (readResult.bad()) {
        *failure = readResult;
        return -1;
    }
    switch (association->header.type) {
        case kPduAssociateRq: return kEvAssociateRqPdu;
        case kPduAssociateAc: return kEvAssociateAcPdu;
        case kPduAssociateRj: return kEvAssociateRjPdu;
        case kPduPData: return kEvPDataPdu;
        case kPduReleaseRq: return kEvReleaseRqPdu;
        case kPduReleaseRp: return kEvReleaseRpPdu;
        case kPduAbort: return kEvAbortPdu;
        default: return kEvInvalidPdu;
    }
}

Condition dulTcpIoError(const char* routine, int error) {
    return makeConditionF(kModuleNet, NetCode::DUL_TcpIoError, ConditionStatus::Error,
                          "TCP I/O Error (%s) occurred in routine: %s", systemErrorText(error).c_str(), routine);
}

Condition dulWriteAll(DulAssociation* association, const uint8_t* bytes, size_t length, const char* routine) {
    if (!association->channel) return dulTcpIoError(routine, ENOTCONN);
    if (association->channel->write(bytes, length) == ssize_t(length)) return EC_Normal;
    return dulTcpIoError(routine, errno);
}

void dulKeepCopy(DulAssociation* association, const uint8_t* bytes, size_t length) {
    if (!association->keepAssociatePdu) return;
    association->keptPdu.reset(new uint8_t[length]);
    std::memcpy(association->keptPdu.get(), bytes, length);
    association->keptPduLength = length;
}
