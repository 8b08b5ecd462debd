// The --http-* options of a program with an HTTP port (taskfind and
// taskfind-hl7): one help group, one evaluation, one way from the options
// to the HttpServer's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CommandLine;
class ConsoleApplication;
class TlsContext;
struct HttpServerSettings;  // http/http_server.h

constexpr const char kDefaultHttpAddress[] = "127.0.0.1";
constexpr uint32_t kDefaultHttpTimeout = 10;
constexpr uint32_t kDefaultHttpConnections = 64;
constexpr uint32_t kMaximumHttpConnections = 1000;

struct HttpOptions {
    uint32_t port = 0;  // 0: no HTTP port
    std::string address = kDefaultHttpAddress;
    uint32_t timeout = kDefaultHttpTimeout;  // seconds for a head, and for a body
    uint32_t connections = kDefaultHttpConnections;
    // --http-token-file (withTokens): the write tokens of the entries API.
    // Secrets: never printed.
    std::vector<std::string> tokens;
};

// Adds the group "HTTP options:" (columns as CommandLine::addGroup takes
// them): --http-port, --http-address, --http-timeout, --http-connections
// and, withTokens, --http-token-file.
void defineHttpOptions(CommandLine& cmd, bool withTokens, int longColumns, int shortColumns);

// Reads them; a bad value, an option without --http-port or a token file
// that cannot be used ends the program through `app` (code 1).
void evaluateHttpOptions(ConsoleApplication& app, CommandLine& cmd, bool withTokens, HttpOptions& options);

// The HttpServer's settings: the address and port, the time-outs, the
// connection cap, TLS (null: plain) and whether reads are logged.
HttpServerSettings httpServerSettings(const HttpOptions& options, std::shared_ptr<const TlsContext> tls,
                                      bool verbose);
