// libFuzzer target for what a worklist server sends taskfind-query: after
// a selector byte, the input is everything the server sends on one
// connection (an A-ASSOCIATE-AC or -RJ, then P-DATA PDUs with the
// responses, and the release reply). The program's own runs read it (the
// find with its response printer, the echo, the performed step's N-CREATE
// and N-SET), through a real connect to a loopback listener whose channel
// is then fed the input; what the program sends is kept and dropped.
//
// Selector: bits 0-1 the run (find, find, echo, performed step), bit 2
// N-SET instead of N-CREATE, bits 3-4 a cancel after that many pending
// responses (0: none), bits 5-7 the output (dump, JSON, quiet) of a find.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "data/dictionary/dictionary.h"
#include "data/tree/dataset.h"
#include "foundation/switches.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_support.h"
#include "net/asc_association.h"
#include "query_tool/query_client.h"
#include "query_tool/query_identifier.h"
#include "query_tool/query_main.h"
#include "query_tool/query_settings.h"

namespace {

// A loopback listener the program connects to, its network with the input
// channels, and the messages it sends; made once per process.
struct Peer {
    int listener = -1;
    QuerySettings settings;
    QueryNetwork network;
    std::unique_ptr<DcmDataset> identifier;
    std::unique_ptr<DcmDataset> stepAttributes;

    static Peer& instance() {
        static Peer peer;
        return peer;
    }

    // Closes the connections the runs left in the listen queue (the
    // program's side was reset).
    void drain() const {
        for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(accepted);
    }

private:
    Peer() {
        fuzz::quietConsole();
        (void)dataDictionary.isLoaded();
        hostLookupDisabled.set(true);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        settings.host = "127.0.0.1";
        settings.port = ntohs(address.sin_port);
        settings.calledTitle = "WLM";
        settings.timeoutSeconds = 5;
        if (!network.open(settings, nullptr).ok()) std::abort();
        if (ASC_setTransportLayer(network.endpoint(), std::make_unique<fuzz::InputTransportLayer>(true)).bad())
            std::abort();
        // The default query, and a performed step's attributes as a file
        // would give them.
        if (buildIdentifier("", {}, identifier).bad() ||
            buildIdentifier("", {"PatientID=1001", "SOPInstanceUID=1.2.3.4"}, stepAttributes).bad())
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)Peer::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    Peer& peer = Peer::instance();
    const uint8_t selector = data[0];
    fuzz::exchange().start(data + 1, size - 1);

    QuerySettings settings = peer.settings;
    settings.cancelAfter = (selector >> 3) & 3;
    constexpr QueryOutput kOutputs[] = {QueryOutput::Dump, QueryOutput::Json, QueryOutput::Quiet};
    settings.output = kOutputs[(selector >> 5) % 3];
    switch (selector & 3) {
        case 2:
            settings.echoOnly = true;
            (void)runEcho(settings, peer.network);
            break;
        case 3: {
            settings.mppsMode = true;
            if (selector & 4) settings.mppsUid = "1.2.3.4";
            // A run may change what it sends (N-CREATE takes the UID out).
            DcmDataset attributes(*peer.stepAttributes);
            (void)runPerformedStep(settings, peer.network, attributes);
            break;
        }
        default: {
            DcmDataset identifier(*peer.identifier);
            (void)runFind(settings, peer.network, identifier);
            break;
        }
    }
    peer.drain();
    return 0;
}
