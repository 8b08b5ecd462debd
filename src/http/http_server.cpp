/*
 * Accepts connections on one listening socket and serves each admitted one on its own thread; the
 * library parses requests and writes answers, while routing, deadlines and limits are handled
 * here. start() opens the listener and the accept thread; acceptLoop() hands a socket to
 * serveConnection(), which wraps it in a ChannelStream and calls serveRequest() until the
 * connection ends. The library calls back into dispatch(), which walks routes_. The threads and
 * stop() share active_, sockets_ and stopping_ under mutex_; routes_ and readiness_ are read
 * without a lock, so they must be set before start().
 */
#include "http/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <system_error>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"
#include "metrics/metrics.h"
#include "net/audit_trail.h"
#include "net/tls_channel.h"
#include "net/transport.h"

// The library's parser and writer, with process_request reachable: our
// connections feed it requests one at a time.
class HttpServer::Engine final : public httplib::Server {
public:
    using httplib::Server::process_request;
};

namespace {

std::string jsonText(const nlohmann::json& value) {
    // Texts from a request may hold anything; the answer stays valid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A request's path as a log line may carry it: no control characters.
std::string printable(const std::string& text) {
    // At most 512 bytes are kept, so a very long path cannot swell the log. A line break in the
    // text becomes '?' and cannot begin a second log line.
    std::string out = text.substr(0, 512);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Cuts at each slash and keeps empty segments: "/a/b" gives "a", "b"; "/a/" gives "a", ""; "/"
// gives one empty segment. A trailing slash therefore makes a different path. Text that does not
// start with a slash gives no segments.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> segments;
    size_t start = 1;
    if (path.empty() || path[0] != '/') return {};
    while (start <= path.size()) {
        // For the last segment find() gives npos, which min() turns into the path's length; start
        // then passes the end and the loop stops.
        const size_t end = std::min(path.find('/', start), path.size());
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// The name between the braces is not looked at: captured segments are handed over by position
// only.
bool isCapture(const std::string& segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The reason of the library's own errors.
const char* statusReason(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "no such resource";
        case 408: return "request timed out";
        case 413: return "request body larger than allowed";
        case 414: return "request target too long";
        case 416: return "range not satisfiable";
        case 500: return "internal error";
        default: return "request failed";
    }
}

// Whatever is not known to be a read counts as a write, so an unusual method is logged even
// without verbose.
bool isWriteMethod(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// A connection's bytes for the parser, with the request's deadlines: the
// head within its time-out from the first wait, the body within its own
// once the head's blank line has been read.
class ChannelStream final : public httplib::Stream {
public:
    // The channel and the settings are held by reference and must exist for as long as the stream
    // is read from or written to.
    ChannelStream(DcmTransportChannel& channel, const HttpServerSettings& settings, std::string peer, int peerPort,
                  int localPort)
        : channel_(channel), settings_(settings), peer_(std::move(peer)), peerPort_(peerPort), localPort_(localPort) {}

    // Must run before each request: it starts the head's clock and forgets the previous head.
    // Without it deadline_ would still be 0 or belong to the last request. timedOut_ is
    // deliberately left alone, as it speaks for the whole connection.
    void beginRequest() {
        inHead_ = true;
        bodyless_ = false;
        head_.clear();
        ending_ = 0;
        deadline_ = monotonicMilliseconds() + settings_.headerTimeoutMs;
    }

    bool is_readable() const override {
        const long long left = deadline_ - monotonicMilliseconds();
        if (left > 0 && channel_.waitForDataMs(left)) return true;
        // The wait can also end without data before its time, for instance on a broken connection.
        // Only the clock tells the two apart, so it is read again here.
        timedOut_ = timedOut_ || deadline_ <= monotonicMilliseconds();
        return false;
    }
    // True once the head's or the body's time was up: the connection then
    // ends after the answer, so that a trickling client is not given a
    // fresh time-out for what it sends next.
    bool timedOut() const { return timedOut_; }
    bool is_writable() const override { return true; }  // sends are bounded by the socket's send time-out

    ssize_t read(char* buffer, size_t size) override {
        // A request without a length has no body; the library would read
        // one up to the connection's end.
        if (bodyless_) return 0;
        // Waiting here on every read applies the one deadline to the sum of all reads: each new
        // byte gets only what is left of the time, not a fresh time-out.
        if (!is_readable()) return -1;
        const ssize_t got = channel_.read(buffer, size);
        if (got > 0 && inHead_) noteHead(buffer, size_t(got));
        return got;
    }
    ssize_t write(const char* buffer, size_t size) override { return channel_.write(buffer, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_;
        port = peerPort_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        // This is the address as configured, which may be a host name; the port is the one really
        // bound.
        ip = settings_.address;
        port = localPort_;
    }
    socket_t socket() const override { return channel_.socket(); }

private:
    // Finds the blank line that ends the head ("\r\n\r\n", or "\n\n"),
    // and whether the head announces a body.
    void noteHead(const char* bytes, size_t size) {
        // In "Host: x\r\n\r\n" the first '\n' makes ending_ 1, the '\r' leaves it, and the second
        // '\n' makes it 2: the head is over. Any other character sets it back to 0. Bytes after
        // the blank line are not examined.
        for (size_t i = 0; i < size && inHead_; ++i) {
            const char c = bytes[i];
            // Lower case because header names may be written in any case. Past the limit the text
            // is no longer kept, but line ends are still counted.
            if (head_.size() < kMaxHeadBytes) head_ += char(std::tolower(static_cast<unsigned char>(c)));
            if (c == '\n') {
                if (++ending_ == 2) {
                    inHead_ = false;
                    deadline_ = monotonicMilliseconds() + settings_.bodyTimeoutMs;
                    // The leading '\n' ties the name to the start of a line, so
                    // "x-content-length:" does not count as a length. With neither header, read()
                    // reports the end of the data from now on.
                    bodyless_ = head_.find("\ncontent-length:") == std::string::npos &&
                                head_.find("\ntransfer-encoding:") == std::string::npos;
                }
            } else if (c != '\r') {
                ending_ = 0;
            }
        }
    }

    // The library refuses longer heads anyway.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;

    DcmTransportChannel& channel_;
    const HttpServerSettings& settings_;
    std::string peer_;
    int peerPort_;
    int localPort_;
    bool inHead_ = true;
    bool bodyless_ = false;
    std::string head_;  // lower case
    // Line feeds seen in a row, carriage returns not counted.
    int ending_ = 0;
    // On the monotonic clock, in milliseconds; first the head's end, then the body's.
    long long deadline_ = 0;
    // Mutable because is_readable(), const in the library's interface, is where a time-out is
    // noticed.
    mutable bool timedOut_ = false;
};

}  // namespace

// Leaves the status alone: the library sends 200 when the handler has set none.
void setJsonBody(httplib::Response& response, const std::string& json) {
    response.set_content(json, "application/json");
}

void setJsonError(httplib::Response& response, int status, const std::string& reason, const std::string& attribute) {
    nlohmann::json body = {{"error", reason}};
    if (!attribute.empty()) body["attribute"] = attribute;
    response.status = status;
    setJsonBody(response, jsonText(body));
}

HttpServer::HttpServer(HttpServerSettings settings) : settings_(std::move(settings)), engine_(new Engine) {
    engine_->set_payload_max_length(settings_.maxBodyBytes);
    // What the answers' Keep-Alive header announces; the loop enforces it.
    engine_->set_keep_alive_max_count(settings_.keepAliveRequests);
    // The library counts in whole seconds: 5000 ms gives 5, and 400 ms would give 0, so the result
    // is raised to 1.
    engine_->set_keep_alive_timeout(time_t(std::max<long long>(1, settings_.keepAliveTimeoutMs / 1000)));
    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
        this->dispatch(request, response);
    };
    // One catch-all pattern per method brings the requests to dispatch(), which can then tell an
    // unknown path (404) from a wrong method (405). The library passes HEAD to the Get handler.
    const std::string any = ".*";
    engine_->Get(any, dispatch);
    engine_->Post(any, dispatch);
    engine_->Put(any, dispatch);
    engine_->Patch(any, dispatch);
    engine_->Delete(any, dispatch);
    engine_->Options(any, dispatch);
    // A client that asks before sending a body too large is told at once.
    engine_->set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        // A missing or non-numeric length is let through with 100 and left to the library. More
        // than 12 digits is refused without converting, because stoull throws on a number that
        // does not fit. With the default limit, "1048576" gets 100 and "1048577" gets 413.
        const std::string length = request.get_header_value("Content-Length");
        const bool digits = !length.empty() && length.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || (length.size() <= 12 && std::stoull(length) <= settings_.maxBodyBytes)) return 100;
        // The library answers with the response's status, not the one returned.
        setJsonError(response, 413, statusReason(413));
        response.set_header("Connection", "close");
        return 413;
    });
    // The library's own errors (a bad request line, a body too large) get
    // the JSON body the routes give theirs.
    engine_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        // The library also calls this for error statuses set by a route, so a body that is already
        // there must be kept.
        if (response.body.empty())
            setJsonError(response, response.status, statusReason(response.status));
    });
    engine_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        // The exception's own text is not passed on to the client.
        setJsonError(response, 500, "internal error");
    });
    engine_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        logRequest(request, response);
    });

    route("GET", "/healthz", [](const httplib::Request&, httplib::Response& response, const HttpPathParameters&) {
        setJsonBody(response, "{\"status\":\"ok\"}");
    });
    route("GET", "/readyz", [this](const httplib::Request&, httplib::Response& response, const HttpPathParameters&) {
        // The function is asked anew for each request, on the connection's thread. With none set
        // the server counts as ready.
        const std::string problem = readiness_ ? readiness_() : std::string();
        if (problem.empty()) {
            setJsonBody(response, "{\"status\":\"ready\"}");
            return;
        }
        response.status = 503;
        setJsonBody(response, jsonText({{"status", "unavailable"}, {"reason", problem}}));
    });
    route("GET", "/metrics", [](const httplib::Request&, httplib::Response& response, const HttpPathParameters&) {
        response.set_content(metricsText(), "text/plain; version=0.0.4; charset=utf-8");
    });
}

HttpServer::~HttpServer() { (void)stop(); }

// The pattern is split once, here, the same way as the request paths it is later compared with.
// Routes are tried in the order they were added, so of two that match the same path and method the
// first wins.
void HttpServer::route(const std::string& method, const std::string& pattern, HttpHandler handler) {
    routes_.push_back(Route{method, splitPath(pattern), std::move(handler)});
}

void HttpServer::setReadiness(std::function<std::string()> readiness) { readiness_ = std::move(readiness); }

// Looks for a route whose path and method both fit. Routes that fit by path only are collected in
// `allowed`, which decides the answer when the search fails: empty means 404, otherwise 405. With
// GET and PUT routes on one path, a DELETE gets "Allow: GET, HEAD, PUT".
void HttpServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    const std::vector<std::string> segments = splitPath(request.path);
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    std::string allowed;
    HttpPathParameters parameters;
    for (const Route& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        // A route that failed halfway may have left captures behind.
        parameters.clear();
        bool matches = true;
        for (size_t i = 0; i < segments.size() && matches; ++i) {
            // A capture takes exactly one segment and not an empty one: "/ui//x" does not match
            // "/ui/{hash}/{file}".
            if (isCapture(route.segments[i]))
                matches = !segments[i].empty(), parameters.push_back(segments[i]);
            else
                matches = route.segments[i] == segments[i];
        }
        if (!matches) continue;
        if (route.method == method) {
            route.handler(request, response, parameters);
            return;
        }
        // Several patterns can match one path with the same method; it is listed once.
        if (allowed.find(route.method) == std::string::npos) {
            if (!allowed.empty()) allowed += ", ";
            allowed += route.method;
            if (route.method == "GET") allowed += ", HEAD";
        }
    }
    if (allowed.empty()) {
        setJsonError(response, 404, "no such resource");
        return;
    }
    response.set_header("Allow", allowed);
    setJsonError(response, 405, "method not allowed here; allowed: " + allowed);
}

void HttpServer::logRequest(const httplib::Request& request, const httplib::Response& response) {
    if (!settings_.log || (!settings_.verbose && !isWriteMethod(request.method))) return;
    // A load balancer's probes would drown everything else.
    if (!isWriteMethod(request.method) && (request.path == "/healthz" || request.path == "/readyz")) return;
    std::string line = "HTTP " + printable(request.method) + " " + printable(request.path) + " " +
                       std::to_string(response.status);
    const std::string location = response.get_header_value("Location");
    if (!location.empty()) line += " " + printable(location);
    settings_.log(line);
}

bool HttpServer::serveRequest(httplib::Stream& stream, bool lastOnConnection) {
    bool closed = false;
    // `closed` is set by the library when the connection must not be used again. Passing
    // lastOnConnection lets it announce the close in the answer. The empty function is its hook
    // for preparing a request, not needed here.
    const bool ok = engine_->process_request(stream, lastOnConnection, closed, [](httplib::Request&) {});
    return ok && !closed && !lastOnConnection;
}

// The accept thread starts last, because it reads listen_ and stopRead_ as soon as it runs. After
// a failure the listener is closed at once, while pipe ends already opened are left for stop().
Condition HttpServer::start() {
    // Callers work out `what` before the call, so closing the socket here cannot overwrite the
    // system's error number.
    auto failed = [this](const std::string& what) {
        const std::string text = "cannot listen for HTTP on " + settings_.address + ":" +
                                 std::to_string(settings_.port) + ": " + what;
        if (listen_ != kInvalidSocket) socketClose(listen_);
        listen_ = kInvalidSocket;
        return makeCondition(kModuleNet, NetCode::DUL_TcpInitializationError, ConditionStatus::Error, text);
    };
    Ipv4Address address;
    if (!resolveHostIpv4(settings_.address.c_str(), &address)) return failed("unknown address");
    listen_ = socketCreateTcp();
    if (listen_ == kInvalidSocket) return failed(systemErrorText(lastSocketError()));
    (void)socketSetReuseAddress(listen_, 1);
    if (socketBind(listen_, address, settings_.port) != 0 || socketListen(listen_, 64) != 0)
        return failed(systemErrorText(lastSocketError()));
    // With port 0 in the settings the system picks one; this asks which.
    port_ = uint16_t(socketLocalPort(listen_));
    int pipeEnds[2];
    // The pipe's only use is to wake acceptLoop(), which waits without a time limit. O_CLOEXEC
    // keeps its ends out of programs started by this process.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return failed(systemErrorText(errno));
    stopRead_ = pipeEnds[0];
    stopWrite_ = pipeEnds[1];
    try {
        acceptor_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error&) {
        return failed("no thread for the listener");
    }
    return EC_Normal;
}

// The order matters: first the accept thread ends, so that no connection can be added, then the
// open ones are shut down, then their threads are awaited.
size_t HttpServer::stop(long long graceMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second call does not wait; it only tells how many connections are still counted.
        if (stopping_) return active_;
        stopping_ = true;
    }
    if (stopWrite_ >= 0) (void)!::write(stopWrite_, "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    // Shut down, not closed: a thread blocked on its socket wakes up and closes it itself. Closing
    // here would free the number while that thread still uses it.
    for (SocketHandle socket : sockets_) ::shutdown(socket, SHUT_RDWR);
    finished_.wait_for(lock, std::chrono::milliseconds(graceMs), [this] { return active_ == 0; });
    const size_t left = active_;
    lock.unlock();
    if (left == 0) {
        if (listen_ != kInvalidSocket) socketClose(listen_);
        if (stopRead_ >= 0) ::close(stopRead_);
        if (stopWrite_ >= 0) ::close(stopWrite_);
        listen_ = kInvalidSocket;
        stopRead_ = stopWrite_ = -1;
    }
    return left;
}

void HttpServer::acceptLoop() {
    const SocketHandle watched[2] = {listen_, stopRead_};
    for (;;) {
        bool readable[2] = {false, false};
        const int waited = socketWaitAnyReadable(watched, readable, 2, -1);
        // The pipe is looked at before the listener, so stopping wins over a connection that is
        // already waiting.
        if (readable[1]) return;
        if (waited < 0) {
            if (socketReceivesCancelled()) return;  // the process stops
            // An error that persists would otherwise turn this loop into a busy one.
            sleepSeconds(1);
            continue;
        }
        if (!readable[0]) continue;
        Ipv4Address peer;
        const SocketHandle socket = socketAccept(listen_, &peer);
        if (socket == kInvalidSocket) {
            // Out of descriptors, say: the listener stays readable, so pause.
            sleepSeconds(1);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                socketClose(socket);
                return;
            }
            if (active_ >= settings_.maxConnections) {
                refuse(socket);
                continue;
            }
            // Counted and registered before the thread exists, so that the cap also covers threads
            // about to start and stop() knows of them.
            ++active_;
            sockets_.insert(socket);
        }
        try {
            // Detached threads cannot be joined; stop() waits for active_ to reach 0 instead.
            std::thread([this, socket, peer] { serveConnection(socket, peer); }).detach();
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> lock(mutex_);
            // No thread will do the clean-up for this socket, so its registration is undone here.
            sockets_.erase(socket);
            --active_;
            refuse(socket);
        }
    }
}

// acceptLoop() calls this with mutex_ held, so nothing in it may wait for the client. Over TLS the
// socket is just closed: a client expecting a handshake could not read a plain answer.
void HttpServer::refuse(SocketHandle socket) {
    if (!settings_.tls) {
        // The Content-Length must be kept equal to the body: 32 characters of JSON and the line
        // feed make 33.
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
            "Connection: close\r\n\r\n{\"error\":\"too many connections\"}\n";
        (void)socketSendNow(socket, kBusy, sizeof kBusy - 1);
        // What the client sent already is read away: closed unread, the
        // connection would be reset and the answer lost.
        socketShutdownSend(socket);
        char discard[4096];
        // Stops when nothing more has arrived yet or the client has closed its side.
        while (::recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0) {
        }
    }
    socketClose(socket);
}

void HttpServer::serveConnection(SocketHandle socket, Ipv4Address peer) {
    (void)socketSetSendTimeout(socket, settings_.writeTimeoutMs);
    (void)socketSetNoDelay(socket, 1);
    std::unique_ptr<DcmTransportChannel> channel;
    if (settings_.tls) {
        // Rounded up to whole seconds, at least 1: 10000 ms gives 10, 1500 ms gives 2.
        const int seconds = int(std::max<long long>(1, (settings_.headerTimeoutMs + 999) / 1000));
        channel = std::make_unique<DcmTlsChannel>(socket, settings_.tls, seconds);
    } else {
        channel = std::make_unique<DcmTcpChannel>(socket);
    }
    const std::string peerText = dottedAddressText(peer);
    bool handshaken = channel->serverSideHandshake() == 0;
    // No early return: the loop below is skipped, but the clean-up at the end must run or active_
    // would never fall again.
    if (!handshaken) {
        countTlsHandshakeFailure();
        if (settings_.log) settings_.log("HTTP TLS handshake with " + peerText + " failed");
        if (auditing()) {
            AuditAlert alert;
            alert.peerAddress = peerText;
            alert.reason = std::string("HTTP TLS handshake failed: ") + channel->errorText(kTlsFailed);
            audit(securityAlertEvent(alert));
        }
    }
    ChannelStream stream(*channel, settings_, peerText, 0, port_);
    for (unsigned served = 0; handshaken && served < settings_.keepAliveRequests; ++served) {
        // A new connection gets the head's time-out for its first byte, a used one the keep-alive
        // time-out. The wait comes before beginRequest(), so idle time is not taken from the next
        // head's time.
        if (!channel->waitForDataMs(served == 0 ? settings_.headerTimeoutMs : settings_.keepAliveTimeoutMs)) break;
        stream.beginRequest();
        if (!serveRequest(stream, served + 1 == settings_.keepAliveRequests) || stream.timedOut()) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must come before the close: the system may give the freed number to another connection,
        // which stop() would then shut down by mistake.
        sockets_.erase(socket);
    }
    channel->close();
    channel.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    // The last use of the server by this thread. Once active_ is 0 the HttpServer may be
    // destroyed, so the channel is gone by then, and the notice is given under mutex_ so that
    // stop() cannot return before it.
    --active_;
    finished_.notify_all();
}
