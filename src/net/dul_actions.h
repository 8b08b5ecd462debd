// Internals of the protocol machine shared by the dul_*.cpp files: the action functions, the PDU reading
// steps and the small helpers every action uses. Not for use outside the
// upper layer.
#pragma once

#include <cstdint>
#include <memory>

#include "net/dul_association.h"

using DulActionFunction = Condition (*)(DulNetwork* network, DulAssociation* association, int nextState,
                                        DulActionParameters* params);

// The action of every code 0..28.
DulActionFunction dulAction(int code);

// ARTIM timer: start stores the current time, stop stores 0.
void dulStartArtim(DulAssociation* association);
void dulStopArtim(DulAssociation* association);

// Closes and deletes the association's channel (if any).
void dulCloseChannel(DulAssociation* association);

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

// Reads the next PDU header unless it is already read (header state 2);
// association->header holds it afterwards. timeoutSeconds -1 means the
// association's default time-out. On failure the header state stays 1.
Condition dulReadPduHead(DulAssociation* association, BlockMode mode, int timeoutSeconds);

// Reads the current PDU's body into buffer (at most bufferSize bytes;
// "DUL Illegal PDU Length" when the body is longer). Waits between arrivals
// are bounded by the association's time-out. The header state returns to
// 1 whatever the outcome. *length receives the body length.
Condition dulReadPduBody(DulAssociation* association, uint8_t* buffer, size_t bufferSize, uint32_t* length);

// Reads the whole current PDU (header included) into a new buffer of its
// length plus 100 bytes. Bodies longer than kDulMaxAssociatePduLength are
// refused with "DUL Illegal PDU Length %ld.  Max expected %ld" before
// anything is allocated. *totalLength receives header + body length.
Condition dulReadWholePdu(DulAssociation* association, std::unique_ptr<uint8_t[]>* pdu, size_t* totalLength);

// The event a header read leads to: 16 for a closed connection, 17 for a
// time-out, the PDU's event for a good read; -1 (with *failure set) for any
// other failure.
int dulEventFromHeadRead(const Condition& readResult, const DulAssociation* association, Condition* failure);

// "TCP I/O Error (%s) occurred in routine: %s" with the system's text for
// error and the routine's name.
Condition dulTcpIoError(const char* routine, int error);

// Writes bytes to the channel; fewer bytes written (or no channel) gives
// "TCP I/O Error (%s) occurred in routine: %s" with routine.
Condition dulWriteAll(DulAssociation* association, const uint8_t* bytes, size_t length, const char* routine);

// Keeps a copy of an associate PDU when the keep flag is on.
void dulKeepCopy(DulAssociation* association, const uint8_t* bytes, size_t length);

// What a header read that timed out leads to: the ARTIM expiry event, or
// (for callers that handle a time-out themselves) "DUL network read
// timeout" returned without dispatching.
enum class DulReadTimeout { Dispatch, Return };

// Reads the next header and dispatches its event in the current state;
// read failures other than a closed connection or a time-out are returned
// as they are. *dispatched (may be null) tells whether an event was
// dispatched, that is whether a bad result is the action's rather than the
// read's.
Condition dulReadAndDispatch(DulNetwork* network, DulAssociation* association, BlockMode mode, int timeoutSeconds,
                             DulActionParameters* params, DulReadTimeout onTimeout = DulReadTimeout::Dispatch,
                             bool* dispatched = nullptr);

// "DUL Illegal parameter (maxPDU) in function %s".
Condition dulIllegalMaxPdu(const char* function);

// P-DATA: the indexing of a received body (DT-2) and the sending of a PDV
// list (DT-1, AR-7).
Condition dulIndexPdvs(DulAssociation* association);
Condition dulSendPdvList(DulAssociation* association, const DulPdvList* pdvs);

// The largest PDV fragment for a peer maximum PDU size (0: no limit gives
// 131060); fails for sizes 1..12.
Condition dulLargestFragment(uint32_t peerMaxPdu, uint32_t* largest);
