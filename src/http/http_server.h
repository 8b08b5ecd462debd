// A small HTTP server for a program's health checks, metrics and API.
//
// HttpServer owns a listening socket on one IPv4 address and serves each
// accepted connection on a thread of its own, up to maxConnections at
// once; a connection beyond the cap gets "503" (plain HTTP) or is closed
// (HTTPS) at once. A connection is a DcmTransportChannel of the net layer:
// plain TCP, or TLS with the program's own server context (the same
// set-up, versions and suites as its DICOM port; a context with a CA
// bundle asks clients for a certificate).
//
// Parsing and writing HTTP/1.1 is cpp-httplib's (process_request on a
// stream of ours); what a slow or hostile client may cost is bounded here:
//  - the request head must arrive within headerTimeoutMs of its first
//    wait, the body within bodyTimeoutMs after the head, however steadily
//    a client trickles bytes;
//  - every send is bounded by writeTimeoutMs;
//  - a body over maxBodyBytes is answered 413 unread;
//  - a connection serves at most keepAliveRequests requests and waits at
//    most keepAliveTimeoutMs for the next one.
//
// Routes: exact paths with "{name}" segments, by method. A path that no
// route has gives 404, a method the path has no route for 405 with
// "Allow"; HEAD is served by GET's route. Every built-in answer and error
// carries a JSON body ({"error": ...}). Built in: GET /healthz (200 while
// the process serves), GET /readyz (200 when the readiness function has
// no complaint, else 503 with its reason), GET /metrics (metricsText()).
// Neither health route writes a line.
//
// Log lines (through settings.log): one per write request (method, path,
// status, and the Location of a created resource), reads only when
// settings.verbose. No header is ever logged, so no token either.
//
// Threads: route() and setReadiness() before start(); the handlers run on
// the connection threads, several at once, and must guard what they share.
// stop() (or the destructor) closes the listener, shuts every open
// connection down and waits for their threads.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/condition.h"
#include "foundation/platform_socket.h"

class TlsContext;

struct HttpServerSettings {
    std::string address = "127.0.0.1";  // dotted IPv4 address or host name
    uint16_t port = 0;                  // 0: a free port (port() tells which)
    std::shared_ptr<const TlsContext> tls;  // null: plain HTTP
    unsigned maxConnections = 64;
    long long headerTimeoutMs = 10000;
    long long bodyTimeoutMs = 30000;
    long long writeTimeoutMs = 10000;
    long long keepAliveTimeoutMs = 5000;
    unsigned keepAliveRequests = 100;
    size_t maxBodyBytes = size_t(1) << 20;
    bool verbose = false;
    // Where the request lines go (one whole line per call); none: nowhere.
    std::function<void(const std::string&)> log;
};

// The "{name}" segments of the matched route, in order.
using HttpPathParameters = std::vector<std::string>;
using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&, const HttpPathParameters&)>;

// Sets a JSON body and its media type.
void setJsonBody(httplib::Response& response, const std::string& json);
// Sets status and the body {"error": reason} (with "attribute" when given).
void setJsonError(httplib::Response& response, int status, const std::string& reason,
                  const std::string& attribute = "");

class HttpServer {
public:
    explicit HttpServer(HttpServerSettings settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Adds a route: method "GET", "POST", ...; pattern "/api/v1/worklists/{aet}".
    void route(const std::string& method, const std::string& pattern, HttpHandler handler);
    // Empty text: ready; else why not (the 503's reason).
    void setReadiness(std::function<std::string()> readiness);

    // Binds, listens and starts accepting; a failure says which address.
    Condition start();
    uint16_t port() const { return port_; }
    // Ends accepting and every connection; waits up to graceMs for their
    // threads and answers how many still run (their HttpServer must then
    // be left alive: the process is about to exit).
    size_t stop(long long graceMs = 2000);

    // Reads one request from stream and answers it (also for tests and the
    // fuzz target). False when the connection is to end.
    bool serveRequest(httplib::Stream& stream, bool lastOnConnection);

private:
    class Engine;
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{...}" captures one
        HttpHandler handler;
    };
    void dispatch(const httplib::Request& request, httplib::Response& response);
    void logRequest(const httplib::Request& request, const httplib::Response& response);
    void acceptLoop();
    void serveConnection(SocketHandle socket, Ipv4Address peer);
    void refuse(SocketHandle socket);

    HttpServerSettings settings_;
    std::unique_ptr<Engine> engine_;
    std::vector<Route> routes_;
    std::function<std::string()> readiness_;
    SocketHandle listen_ = kInvalidSocket;
    int stopRead_ = -1;
    int stopWrite_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;

    // The connection threads: their count and sockets, under mutex_.
    std::mutex mutex_;
    std::condition_variable finished_;
    unsigned active_ = 0;
    bool stopping_ = false;
    std::set<SocketHandle> sockets_;
};
