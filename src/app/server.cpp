#include "app/server.h"

#include <sys/socket.h>

#include <string>

#include "app/service.h"
#include "data/dictionary/byte_order.h"
#include "data/dictionary/dictionary.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "foundation/platform_socket.h"
#include "net/asc_association.h"
#include "net/tls_channel.h"
#include "worklist/worklist_database.h"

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

// The endpoint can still accept connections: its network is alive and its
// socket is still a listening socket. Anything else is a failure of the
// endpoint itself, which no further pass would cure; a failed accept()
// for want of descriptors or memory leaves the socket listening.
bool endpointUsable(NetworkEndpoint* endpoint) {
    if (endpoint == nullptr || endpoint->network == nullptr) return false;
    if (dulCheckNetwork(endpoint->network).bad()) return false;
    const SocketHandle listenSocket = DUL_ListenSocket(endpoint->network);
    if (listenSocket == kInvalidSocket) return false;
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(listenSocket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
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

bool isTlsFailure(const Condition& cond) {
    return cond.module() == kModuleNet && cond.code() == NetCode::DUL_TlsError;
}

// A refused TLS connection is one line, whatever the verbosity; verbose
// adds OpenSSL's reason.
void reportTlsFailure(Association* association, const Condition& cond) {
    std::string address;
    // Fails only without parameters; the address then stays unknown.
    if (association != nullptr) (void)ASC_readPresentationAddresses(association->params.get(), &address, nullptr);
    if (address.empty()) address = "unknown peer";
    if (!serverSettings.verboseMode) {
        errorMessage("TLS handshake with %s failed", address.c_str());
        return;
    }
    std::string reason = cond.text();
    const std::string prefix = "DUL secure transport layer: ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    errorMessage("TLS handshake with %s failed: %s", address.c_str(), reason.c_str());
}

// One pass as the policy describes it; the caller decides whether a bad
// result ends the loop.
Condition receiveAndServe(NetworkEndpoint* endpoint) {
    if (!ASC_isAssociationWaiting(endpoint, kAssociationWaitSeconds)) {
        if (endpointUsable(endpoint)) return EC_Normal;
        Condition failed = makeCondition(kModuleNet, NetCode::DUL_TcpInitializationError, ConditionStatus::Error,
                                         "TCP Initialization Error: listen socket no longer usable");
        if (serverSettings.verboseMode) {
            errorMessage("Failed to receive association:");
            printCondition(failed);
        }
        return failed;
    }

    Association* association = nullptr;
    const bool secure = serverSettings.tlsContext != nullptr;
    Condition cond = ASC_awaitAssociation(endpoint, &association, int32_t(serverSettings.maxReceivePdu), nullptr,
                                          nullptr, secure, BlockMode::Blocking, 0);
    if (cond.bad() && isTlsFailure(cond)) {
        reportTlsFailure(association, cond);
        discardAssociation(&association, false);
        return cond;
    }
    if (cond.bad()) {
        if (serverSettings.verboseMode) {
            errorMessage("Failed to receive association:");
            printCondition(cond);
        }
        // The request never became an association: nothing to abort.
        discardAssociation(&association, false);
        // accept() itself failed (descriptors exhausted, say) although the
        // endpoint still listens: the socket stays readable, so pause
        // instead of spinning on it.
        if (cond.module() == kModuleNet && cond.code() == NetCode::DUL_TcpInitializationError &&
            endpointUsable(endpoint))
            sleepSeconds(1);
        return cond;
    }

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

    if (serverSettings.refuseAssociations) {
        if (serverSettings.verboseMode) serverOutput("Refusing Association (forced via command line)\n");
        return refuseAssociation(&association, RefuseReason::NoReason);
    }

    std::string contextName;
    cond = ASC_readApplicationContextName(params, &contextName);
    if (cond.bad() || contextName != kDicomApplicationContext) {
        if (serverSettings.verboseMode) errorMessage("Bad AppContextName: %s", contextName.c_str());
        return refuseAssociation(&association, RefuseReason::BadAppContext);
    }

    if (serverSettings.rejectWithoutImplementationUid && params->theirImplementationClassUid.empty()) {
        errorMessage("Refusing Association: No implementation Class UID provided");
        return refuseAssociation(&association, RefuseReason::NoReason);
    }

    // The title comes from the peer: it may name one directory right below
    // the database path and nothing else.
    std::string directory;
    if (!worklistDirectoryPath(serverSettings.databasePath, calledTitle, directory) || !isDirectory(directory))
        return refuseAssociation(&association, RefuseReason::BadAEService);

    if (!isCallerAllowed(serverSettings, callingTitle)) {
        if (serverSettings.verboseMode) serverOutput("Calling AE title not allowed: %s\n", callingTitle.c_str());
        return refuseAssociation(&association, RefuseReason::BadAEPeer);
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

    if (serverSettings.verboseMode) {
        serverOutput("Association Acknowledged (Max Send PDV: %lu)\n", (unsigned long)association->sendPDVLength);
        if (ASC_acceptedContextCount(params) == 0) serverOutput("    (but no valid presentation contexts)\n");
        if (serverSettings.debugMode) printParameters(params);
    }

    return serveAssociation(&association);
}

}  // namespace

const char* refuseReasonName(RefuseReason reason) {
    const int index = int(reason);
    return index >= 0 && index < kRefuseTableSize ? kRefuseTable[index].name : "???";
}

int runServer(const ServerSettings& settings) {
    if (!dataDictionary.isLoaded()) {
        errorLine("Warning: no data dictionary loaded, check environment variable: DCMDICTPATH");
    }

    NetworkEndpoint* endpoint = nullptr;
    Condition cond = ASC_openNetwork(NetworkRole::Acceptor, int(settings.port), kNetworkTimeoutSeconds, &endpoint);
    if (cond.good() && settings.tlsContext)
        cond = ASC_setTransportLayer(endpoint,
                                     std::make_unique<DcmTlsTransportLayer>(settings.tlsContext, kTlsHandshakeSeconds));
    if (cond.bad()) {
        errorMessage("Error initialising network:");
        printCondition(cond);
        (void)ASC_closeNetwork(&endpoint);
        return 10;
    }

    while (acceptAssociation(endpoint).good()) {
    }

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

Condition refuseAssociation(Association** association, RefuseReason reason) {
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

    Condition cond = ASC_acceptContextsByPreference(association->params.get(), kAcceptedAbstractSyntaxes,
                                                    int(sizeof kAcceptedAbstractSyntaxes / sizeof(char*)), list,
                                                    count, ScRole::Default);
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
