/*
 * Accepts connections and runs each on a detached thread that waits for input, reads it, feeds the
 * framer and drains the frames it gives. Each frame gets one answer in handleFrame(): oversize and
 * unparsable frames are rejected there, the rest go to the shared committer as a job that comes
 * back with its answer and summary. listen() must succeed before run(), which accepts on the
 * socket it opened. The threads use the server through `this`, so run() waits until the connection
 * count is zero before it stops the committer and returns.
 */
#include "hl7_tool/hl7_server.h"

#include <thread>

#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "foundation/server_stop.h"
#include "hl7_tool/hl7_ack.h"
#include "hl7_tool/hl7_answers.h"
#include "hl7_tool/hl7_committer.h"
#include "hl7_tool/hl7_message.h"
#include "hl7_tool/hl7_metrics.h"
#include "hl7_tool/hl7_order.h"
#include "hl7_tool/mllp_framer.h"
#include "net/audit_trail.h"
#include "net/tls_channel.h"
#include "net/transport.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLoggedValue = 64;

// A value of the message as the log shows it: printable, bounded.
std::string loggable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, kMaxLoggedValue)) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The unsigned copy keeps bytes from 0x80 up out of the control range where char is
        // signed. A line end in a value would split the one-line log entry: "A\rB" is shown as
        // "A?B".
        out += u < 0x20 || u == 0x7f ? '?' : c;
    }
    if (text.size() > kMaxLoggedValue) out += "...";
    return out.empty() ? "-" : out;
}

// A short write counts as a failure too; the false travels through handleFrame() to serve(), which
// then closes the connection.
bool sendAll(DcmTransportChannel& channel, const std::string& answer) {
    const std::string framed = MllpFramer::frame(answer);
    return channel.write(framed.data(), framed.size()) == ssize_t(framed.size());
}

// Waits for bytes, the peer's close, the stop or the idle time-out: true
// when the channel can be read.
bool waitForInput(DcmTransportChannel& channel, long long idleMilliseconds) {
    // Decrypted bytes may already sit in a TLS channel while its socket has nothing to read, so
    // waiting on the socket first could idle out with a message in hand.
    if (channel.waitForDataMs(0)) return true;  // bytes the channel holds already
    const SocketHandle sockets[2] = {channel.socket(), serverStopDescriptor()};
    bool readable[2] = {false, false};
    // Without a stop descriptor (a negative value) only the connection's socket is waited on.
    const size_t count = sockets[1] >= 0 ? 2 : 1;
    if (socketWaitAnyReadable(sockets, readable, count, idleMilliseconds) != 1) return false;
    if (serverStopping()) return false;
    // A TLS record may hold no whole data yet; the channel tells.
    return readable[0] && channel.waitForDataMs(idleMilliseconds);
}

}  // namespace

Hl7Server::Hl7Server(Hl7ServerSettings settings, const Hl7Processor& processor, Hl7Answers& answers)
    : settings_(std::move(settings)), committer_(std::make_unique<Hl7Committer>(processor, answers)) {}

Hl7Server::~Hl7Server() { socketClose(listener_); }

bool Hl7Server::listen(std::string& problem) {
    listener_ = socketCreateTcp();
    if (listener_ == kInvalidSocket) {
        problem = "cannot create a socket: " + systemErrorText(lastSocketError());
        return false;
    }
    (void)socketSetReuseAddress(listener_, 1);  // a restart must not wait for TIME_WAIT
    if (socketBindAny(listener_, settings_.port) != 0 || socketListen(listener_, 64) != 0) {
        problem = "cannot listen on port " + std::to_string(settings_.port) + ": " +
                  systemErrorText(lastSocketError());
        return false;
    }
    // With port 0 in the settings the system picks one at bind, so the real number is read back
    // from the socket.
    port_ = uint16_t(socketLocalPort(listener_));
    return true;
}

void Hl7Server::run() {
    const SocketHandle sockets[2] = {listener_, serverStopDescriptor()};
    const size_t count = sockets[1] >= 0 ? 2 : 1;
    while (!serverStopping()) {
        bool readable[2] = {false, false};
        // The wait has no time-out; a stop wakes it through the second descriptor, readable[0]
        // stays false and the loop condition is tested again.
        if (socketWaitAnyReadable(sockets, readable, count, -1) != 1 || !readable[0]) continue;
        Ipv4Address address;
        const SocketHandle socket = socketAccept(listener_, &address);
        if (socket == kInvalidSocket) continue;
        const std::string peer = dottedAddressText(address);
        {
            // Test and increment share one lock. The count rises here, not in the new thread, so
            // the final wait below also covers a thread that has not begun to run. With a limit of
            // 32, the 33rd connection is closed at once.
            std::lock_guard<std::mutex> hold(connectionsMutex_);
            if (connections_ >= settings_.maxConnections) {
                errorLine("warning: " + peer + ": refused, " + std::to_string(settings_.maxConnections) +
                          " connections are open already");
                socketClose(socket);
                continue;
            }
            ++connections_;
        }
        // The connections leave the stop signals to this thread.
        StopSignalsBlocked blocked;
        // Socket and peer are copied into the thread because the loop's own variables end with
        // this pass.
        std::thread([this, socket, peer] {
            serve(socket, peer);
            // Notifying with the lock held keeps run() from returning, and the server from being
            // destroyed, while this thread still uses the condition variable.
            std::lock_guard<std::mutex> hold(connectionsMutex_);
            --connections_;
            connectionsEnded_.notify_all();
        }).detach();
    }
    std::unique_lock<std::mutex> hold(connectionsMutex_);
    connectionsEnded_.wait(hold, [this] { return connections_ == 0; });
    hold.unlock();
    // The committer stops last, since a connection thread may be inside submit() until the count
    // is zero.
    committer_->stop();
}

void Hl7Server::serve(SocketHandle socket, std::string peer) {
    (void)socketSetNoDelay(socket, 1);  // an ACK is one small write; waiting for more only adds latency
    std::unique_ptr<DcmTransportChannel> channel;
    if (settings_.tls) {
        auto secure = std::make_unique<DcmTlsChannel>(socket, settings_.tls, int(settings_.handshakeSeconds));
        // The handshake runs on the connection's thread, so a slow peer does not hold up the
        // accept loop.
        if (secure->serverSideHandshake() != 0) {
            const std::string reason = secure->errorText(kTlsFailed);
            errorLine("warning: " + peer + ": TLS handshake failed: " + reason);
            if (auditing()) {
                AuditAlert alert;
                alert.peerAddress = peer;
                alert.reason = "TLS handshake failed: " + reason;
                audit(securityAlertEvent(alert));
            }
            return;
        }
        channel = std::move(secure);
    } else {
        channel = std::make_unique<DcmTcpChannel>(socket);
    }
    MllpFramer framer(settings_.maxMessageBytes);
    std::string frame;
    std::vector<char> buffer(kReadChunk);
    bool warnedOutside = false;
    const long long idle = (long long)settings_.idleSeconds * 1000;
    while (!serverStopping()) {
        if (!waitForInput(*channel, idle)) {
            // The wait also fails on a stop, which is no fault of the peer; the warning is kept
            // for a connection that is still silent now.
            if (!serverStopping() && !channel->waitForDataMs(0))
                errorLine("warning: " + peer + ": closed after " + std::to_string(settings_.idleSeconds) +
                          " seconds without a message");
            break;
        }
        const ssize_t got = channel->read(buffer.data(), buffer.size());
        // Zero is the peer's close and a negative value an error; both end the connection without
        // a warning.
        if (got <= 0) break;
        framer.feed(buffer.data(), size_t(got));
        // One read can complete several frames, so all of them are answered before the next wait;
        // otherwise a finished message would sit in the framer until more bytes came.
        for (;;) {
            const MllpFramer::Event event = framer.next(frame);
            if (event == MllpFramer::Event::None) break;
            if (!handleFrame(*channel, peer, int(event), frame)) {
                channel->close();
                return;
            }
        }
        // takeDiscarded() stands first so that the count is reset on each pass, even after the one
        // warning was given.
        if (framer.takeDiscarded() > 0 && !warnedOutside) {
            warnedOutside = true;
            errorLine("warning: " + peer + ": bytes outside an MLLP frame were discarded");
        }
    }
    channel->close();
}

// Returns whether the answer was sent, not whether the message was accepted: a rejected message
// leaves the connection open.
bool Hl7Server::handleFrame(DcmTransportChannel& channel, const std::string& peer, int event, std::string& frame) {
    const long long received = monotonicMilliseconds();
    // Sends the answer and counts it with the time it took.
    auto answerWith = [&](std::string_view type, const std::string& answer) {
        // The message is counted even when sending fails. The time includes the send, in seconds:
        // 250 ms is counted as 0.25.
        const bool sent = sendAll(channel, answer);
        countHl7Message(type, answer, double(monotonicMilliseconds() - received) / 1000.0);
        return sent;
    };
    const std::string where = peer + ": message ";
    if (event == int(MllpFramer::Event::Oversize)) {
        const std::string reason = "the message is longer than " + std::to_string(settings_.maxMessageBytes) + " bytes";
        // Nothing is parsed here: the frame holds just the bounded first segment, and the control
        // ID is cut from it at the '|' signs.
        outputLine(where + loggable(std::string(hl7Piece(frame, '|', 10))) + ": AR " + reason);
        return answerWith("", buildHl7Reject(frame, 207, reason, nextHl7ControlId(), hl7Timestamp()));
    }
    if (settings_.verbose) {
        ConsoleGuard dump(ConsoleChannel::Output);
        dump << peer << ": received\n" << hl7Readable(frame) << "\n";
    }
    Hl7Message message;
    std::string problem;
    if (!message.parse(frame, problem)) {
        outputLine(where + loggable(std::string(hl7Piece(firstSegmentOf(frame, 4096), '|', 10))) + ": AR " + problem);
        return answerWith("", buildHl7Reject(frame, 102, problem, nextHl7ControlId(), hl7Timestamp()));
    }
    const std::string controlId(message.fieldText(0, 10));
    Hl7Job job;
    job.message = &message;
    job.peer = peer;
    // Without a control ID the key stays unset; otherwise different messages of one sender would
    // share a key and look like repeats.
    if (!controlId.empty())
        job.key = Hl7Answers::keyOf(std::string(message.fieldText(0, 3)), std::string(message.fieldText(0, 4)), controlId);
    // The job points to `message`, a local of this call, and its summary and answer are read next,
    // so submit() must not return before the job is finished.
    committer_->submit(job);
    const std::string line = where + loggable(controlId) + " " + loggable(message.fieldText(0, 9)) + ": " + job.summary;
    const std::string& answer = job.answer;
    // Logged before the send, so the outcome is on record even if the peer has gone.
    outputLine(line);
    if (settings_.verbose) {
        ConsoleGuard dump(ConsoleChannel::Output);
        dump << peer << ": answered\n" << hl7Readable(answer) << "\n";
    }
    return answerWith(message.fieldText(0, 9), answer);
}
