// The byte reading the PDU reader (pdu.h, readPDUTCPHead) needs from an
// association, without the association's layout: the association, its
// channel, its ARTIM timer and its default time-out stay private to the
// upper layer (dul_association.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/condition.h"
#include "net/dul_parameters.h"

struct DulAssociation;

// Reads exactly count bytes from the association's transport channel into
// buffer. Non-blocking mode waits at most timeoutSeconds for data (-1 means
// the association's default time-out; a running ARTIM timer shortens the
// wait by the seconds since it started, and a peer that stalls after the
// first bytes may hold it for at most that time-out, or the association's
// default time-out when that is longer, again); blocking mode
// waits as long as it takes. *bytesRead (may be null) receives the bytes read, also on failure.
// Results: good; "DUL network read timeout"; "DUL network closed" when the
// peer closed or the read failed; "NULL key passed to routine" without an
// association or channel.
Condition dulReadExactly(DulAssociation* association, BlockMode mode, int timeoutSeconds, void* buffer,
                         size_t count, size_t* bytesRead);

// The association's maximum receive PDU size: the largest P-DATA-TF PDU
// length a header may announce. 0 without an association.
uint32_t dulMaxReceivePdu(const DulAssociation* association);
