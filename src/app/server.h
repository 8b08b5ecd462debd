// The server's network phase: the accept loop and its acceptance policy.
//
// runServer opens the network endpoint as an acceptor and serves one
// association after the other on the calling thread. Each pass
// (acceptAssociation) waits for a connection, reads the A-ASSOCIATE-RQ,
// refuses it on the command line's demand, on a wrong application context,
// on a missing implementation class UID (--reject), on a called AE title
// without a directory below the database path or on a calling AE title off
// the allow-list (--allow-caller/--allow-callers); otherwise it accepts the
// Verification and Modality Worklist FIND contexts with the transfer syntax
// preference of --prefer-*/--implicit, acknowledges, and serves the
// association (service.h).
//
// A bad peer costs only its own association: a request that cannot be
// received, contexts that cannot be negotiated, or an acknowledgement that
// cannot be sent end that association (aborted where it is far enough to
// be aborted, then closed and freed), and the loop waits for the next
// connection. The loop ends only when the endpoint itself is no longer
// usable.
//
// Settings come from serverSettings (server_settings.h); everything
// per association lives in its Association object.
#pragma once

#include <functional>

#include "app/server_settings.h"
#include "foundation/condition.h"

struct Association;
struct DulIncomingConnection;
struct NetworkEndpoint;

// Why an association is refused; the values index the reject table.
enum class RefuseReason : int {
    TooManyAssociations = 0,
    CannotFork = 1,
    BadAppContext = 2,
    BadAEPeer = 3,
    BadAEService = 4,
    NoReason = 5,
};

// The network phase; returns the exit code: 0 after a normal end, 10 when
// the network cannot be opened or closed.
int runServer(const ServerSettings& settings);

// One pass of the accept loop. Good when nothing arrived in time and when an
// association was refused, failed or served; bad only when the endpoint
// itself failed (the loop then ends).
Condition acceptAssociation(NetworkEndpoint* endpoint);

// Reads the association request of an accepted connection (bounded by
// --acse-timeout from the accept on), then asks claimSlot (when given) for
// an association slot: without one the request is refused with 2/3/2 (too
// many associations); with one the policy applies and the association is
// served to its end. A connection that closes or times out before its
// request costs at most one verbose line. Runs on the thread given the
// connection.
Condition serveConnection(NetworkEndpoint* endpoint, DulIncomingConnection& incoming,
                          const std::function<bool()>& claimSlot);

// Sends the A-ASSOCIATE-RJ for reason, then closes and frees the
// association (*association becomes null); the condition of the free.
// With auditing on, a Security Alert names the peer and the reason
// (detail, when given, says more than the reason's name).
Condition refuseAssociation(Association** association, RefuseReason reason, const char* detail = nullptr);

// Accepts the server's abstract syntaxes with the preferred transfer syntax
// each context proposes, refuses the others.
Condition negotiatePresentationContexts(Association* association);

// The printed name of a reason ("???" for a value outside the table).
const char* refuseReasonName(RefuseReason reason);

// True while the endpoint can still accept connections: its network is
// alive and its socket still a listening socket.
bool endpointUsable(NetworkEndpoint* endpoint);

// Closes and frees an association, reporting failures as the server does
// ("Cannot Drop Association:", "Cannot Destroy Association:"); the
// condition of the free.
Condition dropAssociation(Association** association);
