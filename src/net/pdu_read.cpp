// Reading the 6-byte PDU header from an association's channel. Kept apart
// from the byte parsers so that code using only those does not pull in the
// association's transport.
#include "net/dul_io.h"
#include "net/pdu.h"

Condition readPDUTCPHead(DulAssociation* association, uint8_t* buffer, size_t bufferSize, BlockMode mode,
                         int timeoutSeconds, PduHeader* header) {
    // Refuse a short buffer before anything is read from the peer.
    if (buffer == nullptr || bufferSize < kPduHeaderLength)
        return decodePDUTCPHead(buffer, bufferSize, 0, header);
    Condition cond = dulReadExactly(association, mode, timeoutSeconds, buffer, kPduHeaderLength, nullptr);
    if (cond.bad()) return cond;
    return decodePDUTCPHead(buffer, kPduHeaderLength, dulMaxReceivePdu(association), header);
}
