/*
 * Defines the HTTP command line options, reads them into HttpOptions and turns those into the
 * settings of the server. defineHttpOptions and evaluateHttpOptions take the same withTokens flag,
 * which decides whether the token file option exists for a program. httpServerSettings then works
 * on values whose ranges were checked during evaluation.
 */
#include "http/http_options.h"

#include "foundation/command_line.h"
#include "foundation/console.h"
#include "foundation/console_application.h"
#include "http/entries_api.h"
#include "http/http_server.h"

namespace {

// Keeps every deadline of the server in range.
constexpr uint32_t kMaximumHttpTimeout = 0x7fffffff / 1000;

}  // namespace

void defineHttpOptions(CommandLine& cmd, bool withTokens, int longColumns, int shortColumns) {
    cmd.addGroup("HTTP options:", longColumns, shortColumns);
    cmd.addOption("--http-port", 1, "[n]umber: integer",
                  withTokens ? "serve health checks, metrics and the entries\nAPI over HTTP on port n (default: none)"
                             : "serve health checks and metrics over HTTP\non port n (default: none)");
    cmd.addOption("--http-address", 1, "[a]ddress: string",
                  std::string("listen for HTTP on address a\n(default: ") + kDefaultHttpAddress + ")");
    cmd.addOption("--http-timeout", 1, "[s]econds: integer",
                  "time for a request's head, and for its body\n(default: " + std::to_string(kDefaultHttpTimeout) +
                      ")");
    cmd.addOption("--http-connections", 1, "[n]umber: integer [1.." + std::to_string(kMaximumHttpConnections) + "]",
                  "serve up to n HTTP connections at once\n(default: " + std::to_string(kDefaultHttpConnections) +
                      ")");
    if (withTokens)
        cmd.addOption("--http-token-file", 1, "[f]ile: string",
                      "bearer tokens for writes of the entries API,\none a line (default: none, read-only)");
}

void evaluateHttpOptions(ConsoleApplication& app, CommandLine& cmd, bool withTokens, HttpOptions& options) {
    // Read before the other options, because needsPort looks at the result. Port 0 stands for no
    // HTTP, so the lowest number accepted is 1.
    if (cmd.findOption("--http-port")) app.checkValue(cmd.getValueInRange(options.port, 1, 65535));
    auto needsPort = [&](const char* option) {
        if (options.port == 0) app.printError(std::string(option) + " needs --http-port");
    };
    if (cmd.findOption("--http-address")) {
        app.checkText(cmd.getValue(options.address));
        needsPort("--http-address");
    }
    if (cmd.findOption("--http-timeout")) {
        // The upper bound is 2147483 seconds; in milliseconds that is 2147483000, still below
        // 0x7fffffff.
        app.checkValue(cmd.getValueInRange(options.timeout, 1, kMaximumHttpTimeout));
        needsPort("--http-timeout");
    }
    // withTokens is tested first, so the option is looked up only where it was defined.
    if (withTokens && cmd.findOption("--http-token-file")) {
        std::string path, problem;
        app.checkText(cmd.getValue(path));
        needsPort("--http-token-file");
        // The file is read here, so an unreadable or empty one is reported while the options are
        // evaluated and not at the first write.
        if (!readTokenFile(path, options.tokens, problem)) app.printError(problem);
    }
    if (cmd.findOption("--http-connections")) {
        app.checkValue(cmd.getValueInRange(options.connections, 1, kMaximumHttpConnections));
        needsPort("--http-connections");
    }
}

HttpServerSettings httpServerSettings(const HttpOptions& options, std::shared_ptr<const TlsContext> tls,
                                      bool verbose) {
    HttpServerSettings http;
    http.address = options.address;
    // Fits 16 bits, as evaluation accepts 1 to 65535.
    http.port = uint16_t(options.port);
    http.tls = std::move(tls);
    http.verbose = verbose;
    // One option sets all three limits. The LL factor makes the product 64 bits wide: 30 seconds
    // become 30000 milliseconds.
    http.headerTimeoutMs = http.bodyTimeoutMs = http.writeTimeoutMs = options.timeout * 1000LL;
    http.maxConnections = options.connections;
    http.log = [](const std::string& line) { outputLine(line); };
    return http;
}
