// Upper layer round trips over loopback: associate + release, and P-DATA
// of 16 KB and 4 MB answered by a 1-byte acknowledgement, against two plain
// sockets moving the same 4 MB in the same run.
//
// One network ("AE BOTH") serves both sides: an acceptor thread answers
// every association, reads P-DATA until a last fragment and then sends the
// acknowledgement; the benchmark thread is the requestor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_check.h"
#include "foundation/condition_codes.h"
#include "foundation/platform_socket.h"
#include "foundation/switches.h"
#include "net/dul_association.h"

namespace {

constexpr uint32_t kMaxPdu = 131072;
const char* const kVerification = "1.2.840.10008.1.1";
const char* const kImplicitLittle = "1.2.840.10008.1.2";

DulNetwork* network = nullptr;
int port = 0;
std::atomic<bool> stopping{false};
std::thread acceptorThread;

void sendAck(DulAssociation* association) {
    static const uint8_t ack = 1;
    DulPdv pdv;
    pdv.fragmentLength = 1;
    pdv.presentationContextId = 1;
    pdv.pdvType = PdvType::Command;
    pdv.lastPdv = true;
    pdv.data = &ack;
    DulPdvList list{1, &pdv};
    // A lost answer shows as the requestor's failed receive.
    (void)DUL_SendPData(association, &list);
}

void serveOne(DulAssociation* association) {
    for (;;) {
        Condition cond = DUL_ReceivePData(association, BlockMode::NonBlocking, 10);
        if (cond == DUL_PDataPduArrived) {
            DulPdv pdv;
            bool last = false;
            while (DUL_TakeNextPDV(association, &pdv).good()) last = last || pdv.lastPdv;
            if (last) sendAck(association);
        } else if (cond == DUL_PeerRequestedRelease) {
            // Only the release timing matters; the peer's close ends the read.
            (void)DUL_SendReleaseRP(association);
            (void)DUL_ReceivePData(association, BlockMode::NonBlocking, 10);
            return;
        } else {
            return;
        }
    }
}

void acceptorLoop() {
    while (!stopping) {
        DulServiceParameters params;
        params.maxPdu = kMaxPdu;
        DulAssociation* association = nullptr;
        Condition cond = DUL_ReceiveAssociationRQ(network, BlockMode::NonBlocking, 1, &params, &association, false);
        if (cond.good() && association->state == 3) {
            std::vector<DulPresentationContext> accepted;
            for (const DulPresentationContext& proposed : *params.requestedPresentationContexts) {
                DulPresentationContext answer = proposed;
                answer.result = kContextAcceptance;
                answer.acceptedTransferSyntax = proposed.proposedTransferSyntaxes.front();
                accepted.push_back(answer);
            }
            params.acceptedPresentationContexts = accepted;
            params.calledImplementationClassUid = "1.2.3.4.6";
            if (DUL_SendAssociationAC(association, &params, false).good()) serveOne(association);
        }
        (void)DUL_CloseAssociation(&association);  // fails only on a null handle
    }
}

void startNetwork() {
    if (network) return;
    hostLookupDisabled.set(true);
    Condition cond = DUL_OpenNetwork("AE BOTH", 0, 30, 2, &network);
    if (cond.bad()) {
        printCondition(cond);
        std::abort();
    }
    port = socketLocalPort(DUL_ListenSocket(network));
    acceptorThread = std::thread(acceptorLoop);
}

void stopNetwork() {
    if (!network) return;
    stopping = true;
    acceptorThread.join();
    mustSucceed(DUL_CloseNetwork(&network), "close network");
}

DulServiceParameters requestParams() {
    DulServiceParameters params;
    params.applicationContextName = "1.2.840.10008.3.1.1.1";
    params.callingApTitle = "BENCH";
    params.calledApTitle = "ACCEPTOR";
    params.calledPresentationAddress = "127.0.0.1:" + std::to_string(port);
    params.maxPdu = kMaxPdu;
    params.callingImplementationClassUid = "1.2.3.4.5";
    DulPresentationContext context;
    context.presentationContextId = 1;
    context.abstractSyntax = kVerification;
    context.proposedTransferSyntaxes = {kImplicitLittle};
    params.requestedPresentationContexts.emplace({context});
    return params;
}

DulAssociation* associate(benchmark::State& state) {
    DulServiceParameters params = requestParams();
    DulAssociation* association = nullptr;
    Condition cond = DUL_RequestAssociation(network, &params, &association);
    if (cond.bad()) {
        state.SkipWithError(cond.text());
        (void)DUL_CloseAssociation(&association);  // the request's failure is the one reported
    }
    return association;
}

void release(DulAssociation* association) {
    mustSucceed(DUL_ReleaseAssociation(association), "release");
    mustSucceed(DUL_CloseAssociation(&association), "close");
}

void BM_AssociateRelease(benchmark::State& state) {
    startNetwork();
    for (auto _ : state) {
        DulAssociation* association = associate(state);
        if (!association) break;
        release(association);
    }
}
BENCHMARK(BM_AssociateRelease)->UseRealTime();

// Sends range(0) bytes as one PDV (split by the stack) and waits for the
// ack. range(1) is TCP_BUFFER_LENGTH for both ends (0: unset, so the
// default of 32768).
void BM_PDataRoundTrip(benchmark::State& state) {
    startNetwork();
    std::vector<uint8_t> data(size_t(state.range(0)), 0x5a);
    // Set before connecting: both ends read it when their socket is made.
    if (state.range(1) != 0)
        setenv("TCP_BUFFER_LENGTH", std::to_string(state.range(1)).c_str(), 1);
    else
        unsetenv("TCP_BUFFER_LENGTH");
    DulAssociation* association = associate(state);
    if (!association) return;
    DulPdv pdv;
    pdv.fragmentLength = uint32_t(data.size());
    pdv.presentationContextId = 1;
    pdv.pdvType = PdvType::Dataset;
    pdv.lastPdv = true;
    pdv.data = data.data();
    DulPdvList list{1, &pdv};
    for (auto _ : state) {
        Condition cond = DUL_SendPData(association, &list);
        if (cond.good()) cond = DUL_ReceivePData(association, BlockMode::NonBlocking, 10);
        if (cond != DUL_PDataPduArrived) {
            state.SkipWithError(cond.text());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    release(association);
}
BENCHMARK(BM_PDataRoundTrip)
    ->Args({16 * 1024, 0})
    ->Args({4 * 1024 * 1024, 0})
    ->Args({4 * 1024 * 1024, 1024 * 1024})
    ->UseRealTime();

// The same 4 MB and 1-byte answer through two plain sockets: with the
// system's default options (second argument 0), or with the send and
// receive buffers the upper layer gives its connections by default.
void BM_PlainSocketRoundTrip(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const int buffers = int(state.range(1));
    auto configure = [buffers](SocketHandle socket) {
        socketSetNoDelay(socket, 1);
        if (buffers == 0) return;
        socketSetSendBuffer(socket, buffers);
        socketSetReceiveBuffer(socket, buffers);
    };
    SocketHandle listener = socketCreateTcp();
    socketSetReuseAddress(listener, 1);
    socketBindAny(listener, 0);
    socketListen(listener, 1);
    int listenPort = socketLocalPort(listener);
    std::thread server([&] {
        SocketHandle socket = socketAccept(listener, nullptr);
        configure(socket);
        std::vector<uint8_t> buffer(size);
        for (;;) {
            size_t done = 0;
            while (done < size) {
                ssize_t got = socketReceive(socket, buffer.data() + done, size - done);
                if (got <= 0) {
                    socketClose(socket);
                    return;
                }
                done += size_t(got);
            }
            uint8_t ack = 1;
            socketSend(socket, &ack, 1);
        }
    });
    SocketHandle client = socketCreateTcp();
    configure(client);
    Ipv4Address loopback;
    parseDottedAddress("127.0.0.1", &loopback);
    socketConnect(client, loopback, uint16_t(listenPort));
    std::vector<uint8_t> data(size, 0x5a);
    for (auto _ : state) {
        uint8_t ack = 0;
        if (socketSend(client, data.data(), size) != ssize_t(size) || socketReceive(client, &ack, 1) != 1) {
            state.SkipWithError("plain socket round trip failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    socketClose(client);
    server.join();
    socketClose(listener);
}
BENCHMARK(BM_PlainSocketRoundTrip)
    ->Args({4 * 1024 * 1024, 0})
    ->Args({4 * 1024 * 1024, 32768})
    ->Args({4 * 1024 * 1024, 1024 * 1024})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    stopNetwork();
    benchmark::Shutdown();
    return 0;
}
