#include "app/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/association_pool.h"
#include "app/log_rate_limit.h"
#include "foundation/server_stop.h"
#include "app/server_store.h"
#include "app/service.h"
#include "data/dictionary/byte_order.h"
#include "data/dictionary/dictionary.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "foundation/platform_socket.h"
#include "metrics/metrics.h"
#include "net/asc_association.h"
#include "app/server_http.h"
#include "net/audit_trail.h"
#include "net/tls_channel.h"
#include "worklist/performed_step.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_store.h"

namespace {

constexpr int kNetworkTimeoutSeconds = 1000;
constexpr int kAssociationWaitSeconds = 1000;
constexpr const char kDicomApplicationContext[] = "1.2.840.10008.3.1.1.1";

const char* const kAcceptedAbstractSyntaxes[] = {
    "1.2.840.10008.1.1",       // Verification SOP Class
    "1.2.840.10008.5.1.4.31",  // Modality Worklist Information Model - FIND
};

constexpr const char kImplicitLittle[] = "1.2.840.10008.1.2";
constexpr const char kExplicitLittle[] = "1.2.840.10008.1.2.1";
constexpr const char kExplicitBig[] = "1.2.840.10008.1.2.2";

struct RefuseEntry {
    const char* name;
    AscRejectParameters reject;
};

// Indexed by RefuseReason; reasons carry the source in their high byte.
const RefuseEntry kRefuseTable[] = {
    {"TooManyAssociations", {2, 3, 0x302}}, {"CannotFork", {1, 3, 0x301}}, {"BadAppContext", {2, 1, 0x102}},
    {"BadAEPeer", {1, 1, 0x103}},           {"BadAEService", {1, 1, 0x107}}, {"NoReason", {1, 1, 0x101}},
};
constexpr int kRefuseTableSize = int(sizeof kRefuseTable / sizeof kRefuseTable[0]);
constexpr int kNoReasonIndex = int(RefuseReason::NoReason);

void printParameters(AssociationParameters* params) {
    ConsoleGuard out(ConsoleChannel::Output);
    ASC_printParameters(params, out.stream());
}

// Ends an association that failed before it could be served: aborted when
// it got far enough for an A-ABORT to mean something, then closed and freed.
void discardAssociation(Association** association, bool abort) {
    if (*association == nullptr) return;
    // The association is failing already: a lost abort or a failed close
    // changes nothing, and the caller reports the failure that led here.
    if (abort && (*association)->dulAssociation != nullptr) (void)ASC_sendAbort(*association);
    (void)dropAssociation(association);
}

// A store that cannot tell now (unreachable) still lets the association
// in, so that echoes work and finds say what is wrong.
bool calledTitleServed(const std::string& calledTitle) {
    WorklistStore* store = serverStore();
    return store != nullptr && !isStoreCode(store->isServed(calledTitle), StoreCode::NotServed);
}

bool holdsControlCharacter(const std::string& title) {
    for (const char c : title)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

bool isTlsFailure(const Condition& cond) {
    return cond.module() == kModuleNet && cond.code() == NetCode::DUL_TlsError;
}

// A refused TLS connection is one line, whatever the verbosity; verbose
// adds OpenSSL's reason.
// peerIp: the connection's address (the association may have lost it).
void reportTlsFailure(Association* association, const Condition& cond, const std::string& peerIp) {
    countTlsHandshakeFailure();
    std::string address;
    // Fails only without parameters; the address then stays unknown.
    if (association != nullptr) (void)ASC_readPresentationAddresses(association->params.get(), &address, nullptr);
    std::string reason = cond.text();
    const std::string prefix = "DUL secure transport layer: ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    if (auditing()) {
        AuditAlert alert;
        alert.peerAddress = !peerIp.empty() ? peerIp : address;
        alert.reason = "TLS handshake failed: " + reason;
        audit(securityAlertEvent(alert));
    }
    if (address.empty()) address = "unknown peer";
    if (!serverSettings.verboseMode) {
        errorMessage("TLS handshake with %s failed", address.c_str());
        return;
    }
    errorMessage("TLS handshake with %s failed: %s", address.c_str(), reason.c_str());
}

void reportReceiveFailure(const Condition& cond) {
    if (serverSettings.verboseMode) {
        errorMessage("Failed to receive association:");
        printCondition(cond);
    }
}

// accept() itself failed (descriptors exhausted, say) although the endpoint
// still listens: the socket stays readable, so pause instead of spinning on
// it.
void pauseAfterFailedAccept(NetworkEndpoint* endpoint, const Condition& cond) {
    if (cond.module() == kModuleNet && cond.code() == NetCode::DUL_TcpInitializationError && endpointUsable(endpoint))
        sleepSeconds(1);
}

// The acceptance policy and the service of one association whose request
// has been received (over the limit: refused with 2/3/2).
Condition handleRequest(Association* association, bool overLimit) {
    const bool secure = serverSettings.tlsContext != nullptr;
    AssociationParameters* params = association->params.get();
    std::string callingTitle, calledTitle, callingAddress;
    // Both fail only without parameters, which an accepted association has.
    (void)ASC_readAPTitles(params, &callingTitle, &calledTitle, nullptr);
    (void)ASC_readPresentationAddresses(params, &callingAddress, nullptr);
    if (serverSettings.verboseMode)
        serverOutput("Association Received (%s:%s -> %s)\n", callingAddress.c_str(), callingTitle.c_str(),
                     calledTitle.c_str());
    if (serverSettings.verboseMode && secure) {
        ConsoleGuard out(ConsoleChannel::Output);
        ASC_printConnectionParameters(association, out.stream());
    }
    if (serverSettings.debugMode) {
        serverOutput("Parameters:\n");
        printParameters(params);
    }

    if (overLimit)
        return refuseAssociation(&association, RefuseReason::TooManyAssociations, "too many associations at once");

    if (serverSettings.refuseAssociations) {
        if (serverSettings.verboseMode) serverOutput("Refusing Association (forced via command line)\n");
        return refuseAssociation(&association, RefuseReason::NoReason, "every association refused (--refuse)");
    }

    std::string contextName;
    Condition cond = ASC_readApplicationContextName(params, &contextName);
    if (cond.bad() || contextName != kDicomApplicationContext) {
        if (serverSettings.verboseMode) errorMessage("Bad AppContextName: %s", contextName.c_str());
        return refuseAssociation(&association, RefuseReason::BadAppContext, "unknown application context name");
    }

    if (serverSettings.rejectWithoutImplementationUid && params->theirImplementationClassUid.empty()) {
        errorMessage("Refusing Association: No implementation Class UID provided");
        return refuseAssociation(&association, RefuseReason::NoReason, "no implementation class UID");
    }

    // With an allow-list the caller is checked first: an unknown caller then
    // learns nothing of which called titles are served.
    if (serverSettings.restrictCallers && !isCallerAllowed(serverSettings, callingTitle)) {
        if (serverSettings.verboseMode) serverOutput("Calling AE title not allowed: %s\n", callingTitle.c_str());
        return refuseAssociation(&association, RefuseReason::BadAEPeer, "calling AE title not allowed");
    }

    // The title comes from the peer: the store tells whether it names a
    // worklist (for the directory store, one directory right below the
    // database path and nothing else). A control character (a NUL above
    // all) is refused, never cut: cut, the title would name another one.
    if (holdsControlCharacter(calledTitle) || !calledTitleServed(calledTitle))
        return refuseAssociation(&association, RefuseReason::BadAEService, "called AE title not served");

    if (holdsControlCharacter(callingTitle)) {
        if (serverSettings.verboseMode) serverOutput("Calling AE title not allowed: %s\n", callingTitle.c_str());
        return refuseAssociation(&association, RefuseReason::BadAEPeer, "calling AE title not allowed");
    }

    cond = negotiatePresentationContexts(association);
    if (cond.bad()) {
        discardAssociation(&association, true);
        return cond;
    }

    association->maxDataSetBytes = serverSettings.maxQueryBytes;
    association->maxDataSetElements = kMaxQueryElements;
    cond = ASC_sendAssociationAC(association);
    if (cond.bad()) {
        printCondition(cond);
        discardAssociation(&association, true);
        return cond;
    }
    countAssociation(AssociationOutcome::Accepted);

    if (serverSettings.verboseMode) {
        serverOutput("Association Acknowledged (Max Send PDV: %lu)\n", (unsigned long)association->sendPDVLength);
        if (ASC_acceptedContextCount(params) == 0) serverOutput("    (but no valid presentation contexts)\n");
        if (serverSettings.debugMode) printParameters(params);
    }

    return serveAssociation(&association);
}

// One pass as the policy describes it; the caller decides whether a bad
// result ends the loop.
Condition receiveAndServe(NetworkEndpoint* endpoint) {
    if (!ASC_isAssociationWaiting(endpoint, kAssociationWaitSeconds)) {
        if (endpointUsable(endpoint)) return EC_Normal;
        Condition failed = makeCondition(kModuleNet, NetCode::DUL_TcpInitializationError, ConditionStatus::Error,
                                         "TCP Initialization Error: listen socket no longer usable");
        reportReceiveFailure(failed);
        return failed;
    }

    DulIncomingConnection incoming;
    Condition cond = ASC_acceptConnection(endpoint, &incoming);
    if (cond.bad()) {
        reportReceiveFailure(cond);
        pauseAfterFailedAccept(endpoint, cond);
        return cond;
    }
    return serveConnection(endpoint, incoming, nullptr);
}

// How long a stop waits for the associations to end before the process
// exits regardless; within the 2 seconds a stop may take.
constexpr long long kStopGraceMs = 1500;

// With one association at a time the accept loop's thread serves it. A
// stop signal interrupts the receive it waits in (the handler cancels every
// receive); this watcher repeats the wake-up, for a signal that came just
// before the receive began, and ends the process should the association
// still not be over when the stop's time is up.
class StopWatcher {
public:
    StopWatcher() : served_(pthread_self()) {
        // The signals stay with the serving thread: the watcher blocks them.
        StopSignalsBlocked blocked;
        try {
            thread_ = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
            // Without a watcher the signal's own wake-up has to do.
        }
    }
    ~StopWatcher() {
        finished_.store(true);
        requestServerStop();  // wakes the watcher when no signal came
        if (thread_.joinable()) thread_.join();
    }

private:
    void watch() {
        const int stop = serverStopDescriptor();
        bool readable = false;
        while (stop >= 0 && !serverStopping() && socketWaitAnyReadable(&stop, &readable, 1, -1) < 0) {
        }
        const long long deadline = monotonicMilliseconds() + kStopGraceMs + 300;
        while (!finished_.load()) {
            if (monotonicMilliseconds() >= deadline) std::_Exit(0);
            wakeSocketReceive(served_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    pthread_t served_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// The accept loop, until the endpoint fails or a stop is asked for: with one
// association at a time it serves each connection itself (a second peer
// waits in the listen queue as it always has); with more, it hands each to
// a thread of the pool.
void runAcceptLoop(NetworkEndpoint* endpoint, const ServerSettings& settings) {
    const bool oneAtATime = settings.maxAssociations <= 1;
    std::optional<StopWatcher> watcher;
    if (oneAtATime) watcher.emplace();
    AssociationPool pool(settings.maxAssociations, [endpoint, oneAtATime](DulIncomingConnection& connection,
                                                                         const AssociationPool::ClaimSlot& claimSlot,
                                                                         unsigned number) {
        // With several at once, every line of an association starts with its
        // number; one at a time, the output stays as it always was.
        std::optional<ConsoleLinePrefix> tag;
        if (!oneAtATime) tag.emplace("[" + std::to_string(number) + "] ");
        (void)serveConnection(endpoint, connection, claimSlot);
    });
    const SocketHandle listenSocket = DUL_ListenSocket(endpoint->network);
    while (!serverStopping()) {
        pool.reap();
        long long retryMs = -1;
        const bool accepting = oneAtATime ? pool.serving() == 0 : pool.acceptable(&retryMs);
        // The pool's wake-up, the stop, and the listen socket while accepting.
        SocketHandle watched[3];
        bool readable[3] = {false, false, false};
        size_t count = 0;
        if (pool.wakeDescriptor() >= 0) watched[count++] = pool.wakeDescriptor();
        if (serverStopDescriptor() >= 0) watched[count++] = serverStopDescriptor();
        const size_t listenIndex = count;
        if (accepting) watched[count++] = listenSocket;
        const int waited =
            socketWaitAnyReadable(watched, readable, count, retryMs >= 0 ? retryMs : kAssociationWaitSeconds * 1000LL);
        if (serverStopping()) break;
        if (waited < 0) {
            // Only a broken descriptor makes the wait fail; find out whether
            // it was the endpoint.
            if (!endpointUsable(endpoint)) break;
            sleepSeconds(1);
            continue;
        }
        if (!accepting || !readable[listenIndex]) {
            if (accepting && !endpointUsable(endpoint)) {
                reportReceiveFailure(makeCondition(kModuleNet, NetCode::DUL_TcpInitializationError,
                                                   ConditionStatus::Error,
                                                   "TCP Initialization Error: listen socket no longer usable"));
                break;
            }
            continue;
        }

        DulIncomingConnection incoming;
        Condition cond = ASC_acceptConnection(endpoint, &incoming);
        if (cond.bad()) {
            reportReceiveFailure(cond);
            if (!endpointUsable(endpoint)) break;
            pauseAfterFailedAccept(endpoint, cond);
            continue;
        }
        if (oneAtATime) {
            // One at a time is served right here, as it always was (no
            // thread, no association number, the same memory).
            (void)serveConnection(endpoint, incoming, nullptr);
        } else {
            bool cut = false;
            Ipv4Address cutPeer;
            const Ipv4Address peer = incoming.peer;
            const bool started = pool.start(incoming, &cut, &cutPeer);
            if (cut && serverSettings.verboseMode)
                serverOutput("Too many pending connections: closing the oldest, from %s\n",
                             dottedAddressText(cutPeer).c_str());
            if (!started) {
                countAssociation(AssociationOutcome::Refused);
                if (serverSettings.verboseMode)
                    serverOutput("Too many connections: closing the connection from %s unread\n",
                                 dottedAddressText(peer).c_str());
            }
        }
    }
    // Whatever ended the loop, the open associations end with it.
    requestServerStop();
    if (pool.stopAll(kStopGraceMs) > 0) {
        // Threads still inside a call that cannot be cut short (a wait for
        // a worklist lock, say) use the pool and the network: leave them to
        // the exit rather than free what they use.
        std::_Exit(0);
    }
}

}  // namespace

// A failed accept() for want of descriptors or memory leaves the socket
// listening; anything else is a failure of the endpoint itself, which no
// further pass would cure.
bool endpointUsable(NetworkEndpoint* endpoint) {
    if (endpoint == nullptr || endpoint->network == nullptr) return false;
    if (dulCheckNetwork(endpoint->network).bad()) return false;
    const SocketHandle listenSocket = DUL_ListenSocket(endpoint->network);
    if (listenSocket == kInvalidSocket) return false;
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(listenSocket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

Condition serveConnection(NetworkEndpoint* endpoint, DulIncomingConnection& incoming,
                          const std::function<bool()>& claimSlot) {
    // --log-rate: what the association writes from its first error line on
    // is its error block, written or left out whole.
    std::optional<ConsoleErrorGate> gate;
    if (LogRateLimiter* limiter = serverLogRateLimiter()) {
        const Ipv4Address peer = incoming.peer;
        gate.emplace([limiter, peer] { return limiter->admit(peer); });
    }
    Association* association = nullptr;
    bool timedOut = false;
    const bool secure = serverSettings.tlsContext != nullptr;
    const std::string peerIp = auditing() ? dottedAddressText(incoming.peer) : std::string();
    Condition cond = ASC_receiveAssociation(endpoint, &incoming, &association, int32_t(serverSettings.maxReceivePdu),
                                            int(serverSettings.acseTimeout), secure, &timedOut);
    if (cond.bad() && isTlsFailure(cond)) {
        reportTlsFailure(association, cond, peerIp);
        discardAssociation(&association, false);
        return cond;
    }
    if (cond.bad()) {
        reportReceiveFailure(cond);
        // The request never became an association: nothing to abort.
        discardAssociation(&association, false);
        return cond;
    }
    if (!ASC_requestReceived(association)) {
        countAssociation(timedOut ? AssociationOutcome::TimedOut : AssociationOutcome::Refused);
        // A probe (a load balancer's or a monitor's) that connects and
        // closes, or a peer that never spoke: not worth more than a line.
        if (serverSettings.verboseMode) {
            std::string address;
            // Fails only without parameters; the address then stays empty.
            (void)ASC_readPresentationAddresses(association->params.get(), &address, nullptr);
            if (timedOut)
                serverOutput("No association request within %u seconds (%s): connection closed\n",
                             unsigned(serverSettings.acseTimeout), address.c_str());
            else
                serverOutput("Connection closed before an association request (%s)\n", address.c_str());
        }
        return dropAssociation(&association);
    }
    ASC_setTimeouts(association, int(serverSettings.dimseTimeout), int(serverSettings.acseTimeout));
    // The slot is taken only now that the request is in: a connection that
    // never gets that far holds none.
    const bool overLimit = claimSlot && !claimSlot();
    return handleRequest(association, overLimit);
}

const char* refuseReasonName(RefuseReason reason) {
    const int index = int(reason);
    return index >= 0 && index < kRefuseTableSize ? kRefuseTable[index].name : "???";
}

int runServer(const ServerSettings& settings) {
    if (!dataDictionary.isLoaded()) {
        errorLine("Warning: no data dictionary loaded, check environment variable: DCMDICTPATH");
    }

    installStopHandlers();

    NetworkEndpoint* endpoint = nullptr;
    Condition cond = ASC_openNetwork(NetworkRole::Acceptor, int(settings.port), kNetworkTimeoutSeconds, &endpoint);
    if (cond.good() && settings.tlsContext)
        cond = ASC_setTransportLayer(endpoint,
                                     std::make_unique<DcmTlsTransportLayer>(settings.tlsContext, int(settings.acseTimeout)));
    if (cond.bad()) {
        errorMessage("Error initialising network:");
        printCondition(cond);
        (void)ASC_closeNetwork(&endpoint);
        return 10;
    }

    if (settings.http.port != 0) {
        cond = startServerHttp(settings, endpoint);
        if (cond.bad()) {
            errorMessage("%s", cond.text());
            (void)ASC_closeNetwork(&endpoint);
            return 10;
        }
    }

    if (auditing()) audit(applicationActivityEvent(true, processUserName()));
    runAcceptLoop(endpoint, settings);
    stopServerHttp();
    if (auditing()) audit(applicationActivityEvent(false, processUserName()));

    cond = ASC_closeNetwork(&endpoint);
    if (cond.bad()) {
        errorMessage("Error dropping network:");
        printCondition(cond);
        return 10;
    }
    return 0;
}

Condition acceptAssociation(NetworkEndpoint* endpoint) {
    Condition cond = receiveAndServe(endpoint);
    // A failure of one association ends only that association.
    if (cond.bad() && endpointUsable(endpoint)) return EC_Normal;
    return cond;
}

Condition refuseAssociation(Association** association, RefuseReason reason, const char* detail) {
    if (auditing()) {
        AuditAlert alert;
        std::string calledTitle;
        // Both fail only without parameters; the fields then stay empty.
        (void)ASC_readAPTitles((*association)->params.get(), &alert.peerUser, &calledTitle, nullptr);
        alert.peerAddress = ASC_peerIpAddress(*association);
        if (alert.peerAddress.empty())
            (void)ASC_readPresentationAddresses((*association)->params.get(), &alert.peerAddress, nullptr);
        // A refusal over who the peer is concerns authentication; the rest
        // a function the peer may not use now.
        if (reason != RefuseReason::BadAEPeer && reason != RefuseReason::BadAEService)
            alert.type = AuditCodes::kUseOfRestrictedFunction;
        alert.reason = std::string("association refused (") + refuseReasonName(reason) + ")";
        if (detail != nullptr) alert.reason += std::string(": ") + detail;
        if (reason == RefuseReason::BadAEService) alert.reason += " (" + calledTitle + ")";
        audit(securityAlertEvent(alert));
    }
    countAssociation(AssociationOutcome::Rejected, refuseReasonName(reason));
    int index = int(reason);
    if (serverSettings.verboseMode) serverOutput("Refusing Association (%s)\n", refuseReasonName(reason));
    if (index < 0 || index >= kRefuseTableSize) index = kNoReasonIndex;

    Condition cond = ASC_sendAssociationRJ(*association, &kRefuseTable[index].reject);
    if (cond.bad()) {
        errorText("Association Reject Failed:\n");
        printCondition(cond);
    }
    return dropAssociation(association);
}

Condition negotiatePresentationContexts(Association* association) {
    static const char* const kLocalFirst[] = {kExplicitLittle, kExplicitBig, kImplicitLittle};
    static const char* const kBigFirst[] = {kExplicitBig, kExplicitLittle, kImplicitLittle};
    static const char* const kLittleOnly[] = {kExplicitLittle, kImplicitLittle};
    static const char* const kBigOnly[] = {kExplicitBig, kImplicitLittle};
    static const char* const kImplicitOnly[] = {kImplicitLittle};

    const char* const* list = kLocalFirst;
    int count = 3;
    switch (serverSettings.networkTransferSyntax) {
        case 0:
            list = kImplicitOnly;
            count = 1;
            break;
        case 2:
            list = kLittleOnly;
            count = 2;
            break;
        case 3:
            list = kBigOnly;
            count = 2;
            break;
        default:
            if (localByteOrder == ByteOrder::BigEndian) list = kBigFirst;
            break;
    }

    // The performed step class is one more of the same kind, offered only
    // with --mpps: without it the context is refused as before.
    static_assert(sizeof kAcceptedAbstractSyntaxes / sizeof(char*) == 2, "withMpps lists every accepted class");
    const char* const withMpps[] = {kAcceptedAbstractSyntaxes[0], kAcceptedAbstractSyntaxes[1], kMppsSopClassUid};
    const char* const* syntaxes = serverSettings.mpps ? withMpps : kAcceptedAbstractSyntaxes;
    const int syntaxCount = int(sizeof kAcceptedAbstractSyntaxes / sizeof(char*)) + (serverSettings.mpps ? 1 : 0);
    Condition cond = ASC_acceptContextsByPreference(association->params.get(), syntaxes, syntaxCount, list, count,
                                                    ScRole::Default);
    if (cond.bad()) {
        errorMessage("Cannot accept presentation contexts:");
        printCondition(cond);
    }
    return cond;
}

Condition dropAssociation(Association** association) {
    Condition cond = ASC_closeAssociation(*association);
    if (cond.bad()) {
        errorText("Cannot Drop Association:\n");
        printCondition(cond);
    }
    cond = ASC_freeAssociation(association);
    if (cond.bad()) {
        errorText("Cannot Destroy Association:\n");
        printCondition(cond);
    }
    return cond;
}
