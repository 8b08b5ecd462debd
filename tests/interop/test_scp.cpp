// A small worklist-like SCP built from our association control and DIMSE
// layers, for interoperability tests driven by an independent DICOM
// implementation. It answers C-ECHO, and answers every C-FIND with a fixed
// number of matches, each a copy of the query with the patient name filled
// in, followed by success.
//
// Usage: test_scp [--implicit] [--matches N] [--big N] [--associations N] port
// Port 0 lets the system choose; the port in use is printed as
// "LISTENING <port>". Each received query is printed as "QUERY" lines of
// "(gggg,eeee) value" for the tests to check.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "data/tree/element_factory.h"
#include "data/tree/sequence.h"
#include "data/dictionary/tag_keys.h"
#include "data/dictionary/uid.h"
#include "foundation/condition_codes.h"
#include "foundation/switches.h"
#include "net/asc_association.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"

namespace {

// Settings from the command line, filled by parse and read-only afterwards. A port of -1 means
// that none has been given yet, which is how parse tells a first port from a surplus argument.
struct Options {
    bool implicitOnly = false;
    int matches = 3;
    unsigned long big = 0;  // bytes of an extra comment in every match
    int associations = -1;  // -1: until killed
    int port = -1;
};

// What findCallback receives through its untyped data pointer. It borrows the options, so they
// must outlive the find exchange.
struct FindState {
    const Options* options;
};

// "(gggg,eeee) value" for every element, items of sequences indented.
void printQuery(DcmItem& item, int depth) {
    for (uint32_t i = 0; i < item.elementCount(); ++i) {
        DcmElement* element = item.elementAt(i);
        // The width argument pads an empty string, giving two blanks per nesting level. No newline
        // is written here: the sequence branch and the value branch below each end the line
        // themselves.
        std::printf("QUERY %*s%s", depth * 2, "", element->tag().key().toString().c_str());
        if (element->ident() == EVR_SQ) {
            std::printf(" SQ\n");
            auto* sequence = static_cast<DcmSequenceOfItems*>(static_cast<DcmObject*>(element));
            for (DcmObject* child = sequence->nextChild(nullptr); child != nullptr; child = sequence->nextChild(child))
                printQuery(*static_cast<DcmItem*>(child), depth + 1);
            continue;
        }
        std::string value;
        (void)element->getFullString(value, false);  // an unreadable value prints as empty
        std::printf(" [%s]\n", value.c_str());
    }
}

// Sets one element of the dataset, replacing one that is already there. Failures are silent: the
// match then goes out without the new value. The dataset owns the element once insert succeeds;
// until then this function must delete it.
void putString(DcmDataset* dataset, DcmTagId tag, const std::string& value) {
    DcmElement* element = nullptr;
    if (newElementForTag(element, DcmTag(tag), 0).bad() || element == nullptr) return;
    if (element->putString(value).bad()) {
        delete element;
        return;
    }
    if (dataset->insert(element, true).bad()) delete element;
}

// Called by the find provider once per response, with responseCount starting at 1. With matches =
// 3, calls 1 to 3 each return a pending match, and call 4 returns success without a dataset, which
// ends the exchange. With matches = 0 the first call already ends it, but the query is still
// printed.
void findCallback(void* data, bool cancelled, CFindRQ*, DcmDataset* query, int responseCount, CFindRSP* response,
                  DcmDataset** responseIdentifiers, DcmDataset** statusDetail) {
    const Options& options = *static_cast<FindState*>(data)->options;
    (void)statusDetail;
    if (responseCount == 1) {
        printQuery(*query, 0);
        std::fflush(stdout);
    }
    // A cancel is checked together with the end of the matches and wins over it in the status, so
    // a cancelled find ends with the cancel status even on the last call.
    if (cancelled || responseCount > options.matches) {
        response->Status = cancelled ? DimseStatus::FindCancelMatchingTerminatedDueToCancelRequest : DimseStatus::Success;
        return;
    }
    // Each match is a fresh copy, because it is handed over through responseIdentifiers and not
    // deleted here. Sharing the query itself would also let putString change what the later
    // matches are copied from.
    auto* match = new DcmDataset(*query);
    putString(match, DCM_PatientsName, "MATCH^" + std::to_string(responseCount));
    if (options.big > 0) putString(match, DCM_PatientComments, std::string(options.big, 'c'));
    *responseIdentifiers = match;
    response->Status = DimseStatus::Pending;
}

// Answers commands until something fails, so the returned condition is a bad one on every path. A
// release or abort by the peer also arrives as such a condition, and serveAssociation sorts them
// out.
Condition serveCommands(Association* association, const Options& options) {
    for (;;) {
        uint8_t presID = 0;
        DimseMessage msg;
        Condition cond = receiveCommand(association, BlockMode::Blocking, 0, &presID, &msg);
        if (cond.bad()) return cond;
        if (msg.CommandField == DIMSE_C_ECHO_RQ) {
            std::printf("ECHO %d\n", int(msg.msg.CEchoRQ.MessageID));
            cond = sendEchoResponse(association, presID, &msg, DimseStatus::Success, nullptr);
        } else if (msg.CommandField == DIMSE_C_FIND_RQ) {
            std::printf("FIND %d\n", int(msg.msg.CFindRQ.MessageID));
            // The state can live on the stack because the provider runs the whole exchange,
            // callbacks included, before it returns.
            FindState state{&options};
            cond = DIMSE_findProvider(association, presID, &msg.msg.CFindRQ, findCallback, &state, BlockMode::Blocking,
                                      0);
            // A failed find is reported here and then leaves the loop below, so the caller prints
            // its own line for it as well.
            std::printf("FIND DONE %s\n", cond.good() ? "ok" : cond.text());
        } else if (msg.CommandField != DIMSE_C_CANCEL_RQ) {
            // A cancel request that arrives outside a find is passed over: cond is still good from
            // the receive, so the loop goes on. Other commands end the association.
            cond = DIMSE_BadCommandType;
        }
        std::fflush(stdout);
        if (cond.bad()) return cond;
    }
}

void serveAssociation(NetworkEndpoint* endpoint, const Options& options) {
    Association* association = nullptr;
    Condition cond = ASC_awaitAssociation(endpoint, &association, 16384, nullptr, nullptr, false, BlockMode::Blocking, 0);
    if (cond.good()) {
        // The two abstract syntaxes are the services offered; the count 2 passed below must be
        // kept in step with this array.
        const char* abstracts[] = {UID_VerificationSOPClass, UID_FINDModalityWorklistInformationModel};
        // Order is preference: explicit little endian is chosen where the peer proposes both. With
        // --implicit the one-entry list is used instead, so a peer that offers only explicit gets
        // no usable context.
        const char* preferred[] = {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};
        const char* implicitOnly[] = {UID_LittleEndianImplicitTransferSyntax};
        cond = options.implicitOnly ? ASC_acceptContextsByPreference(association->params.get(), abstracts, 2, implicitOnly, 1)
                                    : ASC_acceptContextsByPreference(association->params.get(), abstracts, 2, preferred, 2);
        if (cond.good()) cond = ASC_sendAssociationAC(association);
    }
    if (cond.good()) {
        std::printf("ASSOCIATION %s -> %s (send PDV %u)\n", association->params->dulParams.callingApTitle.c_str(),
                    association->params->dulParams.calledApTitle.c_str(), unsigned(association->sendPDVLength));
        std::fflush(stdout);
        cond = serveCommands(association, options);
        if (cond == DUL_PeerRequestedRelease) {
            std::printf("RELEASE\n");
            (void)ASC_sendReleaseRP(association);  // the peer goes either way
        } else if (cond == DUL_PeerAbortedAssociation) {
            std::printf("ABORTED\n");
        } else {
            std::printf("FAILURE %s\n", cond.text());
            (void)ASC_sendAbort(association);  // the failure is printed; the association goes
        }
    } else {
        std::printf("FAILURE %s\n", cond.text());
    }
    std::fflush(stdout);
    // The next association is served whatever became of this one.
    (void)ASC_closeAssociation(association);
    (void)ASC_freeAssociation(&association);
}

// Returns false for an unknown option, a second port or a missing port. An option that needs a
// value but comes last, such as a trailing "--matches", fails its own test, is kept out of the
// port branch by its dash, and so ends in the final else.
bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--implicit") {
            options->implicitOnly = true;
        } else if (arg == "--matches" && hasValue) {
            options->matches = std::atoi(argv[++i]);
        } else if (arg == "--big" && hasValue) {
            options->big = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--associations" && hasValue) {
            options->associations = std::atoi(argv[++i]);
        } else if (options->port < 0 && !arg.empty() && arg[0] != '-') {
            options->port = std::atoi(arg.c_str());
        } else {
            return false;
        }
    }
    return options->port >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: test_scp [--implicit] [--matches N] [--big N] [--associations N] port\n");
        return 1;
    }
    // These are global switches, so they are set before the endpoint opens and hold from the first
    // association on.
    inputAutoCorrection.set(false);
    hostLookupDisabled.set(true);
    NetworkEndpoint* endpoint = nullptr;
    Condition cond = ASC_openNetwork(NetworkRole::Acceptor, options.port, 30, &endpoint);
    if (cond.bad()) {
        std::fprintf(stderr, "cannot open network: %s\n", cond.text());
        return 10;
    }
    // The port is asked from the endpoint because options.port may be 0. The flush matters: on a
    // pipe, stdout is buffered and a waiting test would not see the line.
    std::printf("LISTENING %d\n", ASC_acceptorPort(endpoint));
    std::fflush(stdout);
    // A negative count makes the first condition true for good. Failed associations count as
    // served too, and a count of 0 opens the port, prints it and exits.
    for (int served = 0; options.associations < 0 || served < options.associations; ++served) {
        while (!ASC_isAssociationWaiting(endpoint, 1)) {
        }
        serveAssociation(endpoint, options);
    }
    (void)ASC_closeNetwork(&endpoint);  // exiting anyway
    return 0;
}
