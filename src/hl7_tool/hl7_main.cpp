/*
 * Runs the HL7 order server from command line to exit. The options are read into one Hl7Settings,
 * then the log, hang-up handling, mapping, TLS, worklist store, kept answers and audit trail are
 * set up in that order before the MLLP port opens. The optional HTTP server for health and metrics
 * starts next, and the main thread then stays in server.run() until the stop. Setup errors mostly
 * go through printError or checkCondition, and the code after them relies on their not returning.
 */
#include "hl7_tool/hl7_main.h"

#include <csignal>
#include <memory>

#include "foundation/command_line.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/console_application.h"
#include "foundation/hangup.h"
#include "foundation/log_file.h"
#include "foundation/platform_file.h"
#include "foundation/server_stop.h"
#include "hl7_tool/hl7_answers.h"
#include "hl7_tool/hl7_charset.h"
#include "hl7_tool/hl7_mapping.h"
#include "hl7_tool/hl7_metrics.h"
#include "hl7_tool/hl7_order.h"
#include "hl7_tool/hl7_server.h"
#include "http/http_options.h"
#include "http/http_server.h"
#include "net/audit_trail.h"
#include "net/tls_options.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_store.h"

namespace {

constexpr char kProgramName[] = "taskfind-hl7";
constexpr char kProgramDescription[] = "turn HL7 v2 orders received over MLLP into worklist entries";

constexpr uint32_t kMinMessageBytes = 1024;
constexpr uint32_t kMaxMessageBytes = 64u << 20;
constexpr uint32_t kDefaultAnswerLimit = 100000;

// Filled by evaluateCommandLine(); a member whose option is absent keeps the default it starts
// with, except answerFile, which may be derived.
struct Hl7Settings {
    uint32_t port = 0;
    std::string databasePath;
    std::string databaseUrl;
    std::string mappingFile;
    std::string answerFile;
    uint32_t answerLimit = kDefaultAnswerLimit;
    Hl7ProcessorSettings processor;
    Hl7ServerSettings server;
    TlsSettings tls;
    AuditSettings audit;
    HttpOptions http;  // health checks and metrics (port 0: none)
    std::string logFile;  // --log-file (empty: the standard streams)
};

// What the end may take to deliver the audit messages still queued.
constexpr int64_t kAuditFlushMs = 1000;

// Declares the options; evaluateCommandLine() looks them up by the same strings, so a name changed
// here must be changed there too.
void defineCommandLine(CommandLine& cmd) {
    cmd.setParameterColumnWidth(29);
    cmd.setOptionColumnWidths(21, 6);
    cmd.addParam("port", "tcp/ip port number to listen on for MLLP");

    cmd.addGroup("general options:");
    cmd.addOption("--help", "-h", "print this help text and exit");
    cmd.addOption("--verbose", "-v", "log every message and answer whole");

    cmd.addGroup("worklist options:");
    cmd.addOption("--database-path", 1, "[d]irectory: string", "the worklist directory store's base directory");
    cmd.addOption("--database-url", 1, "[u]rl: string", "the PostgreSQL store (postgresql://...)");
    cmd.addOption("--worklist", 1, "[a]etitle: string", "the worklist (called AE title) orders go to");
    cmd.addOption("--mapping", 1, "[f]ile: string", "JSON rows and value tables over the default\nmapping");
    cmd.addOption("--entry-charset", 1, "[t]erm: string",
                  "character set of new entries, a DICOM term such\nas \"ISO_IR 192\" (default: the message's)");
    cmd.addOption("--missing-start", 1, "[w]hat: refuse|now",
                  "an order without a start date: refuse it (AE,\ndefault) or schedule it now");
    cmd.addOption("--answer-file", 1, "[f]ile: string",
                  "where the answers given are kept, to tell\nmessages sent again (default: beside the\n"
                  "worklist directory, <base>/<aetitle>.hl7-answers)");
    cmd.addOption("--answer-limit", 1, "[n]umber: integer",
                  "answers kept (default: " + std::to_string(kDefaultAnswerLimit) + ")");

    cmd.addGroup("connection options:");
    cmd.addOption("--max-message-bytes", 1,
                  "[n]umber: integer [" + std::to_string(kMinMessageBytes) + ".." + std::to_string(kMaxMessageBytes) + "]",
                  "refuse a message longer than n bytes (AR)\n(default: 1048576)");
    cmd.addOption("--idle-timeout", 1, "[s]econds: integer",
                  "close a connection after s seconds without\na message (default: 600)");
    cmd.addOption("--max-connections", 1, "[n]umber: integer [1..1024]",
                  "serve up to n connections at once (default: 32)");

    defineServerTlsOptions(cmd);
    defineAuditOptions(cmd, 0, 0);
    defineHttpOptions(cmd, false, 0, 0);

    cmd.addGroup("log options:");
    cmd.addOption("--log-file", 1, "[f]ile: string",
                  "append the log (output and errors) to f\ninstead of the standard streams\n(reopened on SIGHUP)");
}

// Checks as well as reads. Values that depend on one another are settled in order: the store and
// the worklist come before the answer file, whose default path is built from them.
void evaluateCommandLine(ConsoleApplication& app, CommandLine& cmd, Hl7Settings& settings) {
    if (cmd.findOption("--help")) app.printUsage();
    // The range 0..65535 makes the narrowing to uint16_t below lossless.
    app.checkParam(cmd.getParamInRange(1, settings.port, 0, 65535));
    settings.server.port = uint16_t(settings.port);
    if (cmd.findOption("--verbose")) settings.server.verbose = true;

    if (cmd.findOption("--database-path")) app.checkText(cmd.getValue(settings.databasePath));
    if (cmd.findOption("--database-url")) app.checkText(cmd.getValue(settings.databaseUrl));
    // The two tests are equal when both are empty or both are given, so neither store and two
    // stores are refused alike.
    if (settings.databasePath.empty() == settings.databaseUrl.empty())
        app.printError("give one of --database-path and --database-url");
    if (!cmd.findOption("--worklist")) app.printError("--worklist is needed: the AE title orders go to");
    // getValue() names no option: it reads the one findOption() has just found, so no other lookup
    // may come between.
    app.checkText(cmd.getValue(settings.processor.worklist));
    // An AE title in DICOM has at most 16 characters; an empty one is refused as well.
    if (settings.processor.worklist.empty() || settings.processor.worklist.size() > 16)
        app.printError(CommandLine::invalidValueMessage("--worklist", settings.processor.worklist));
    if (cmd.findOption("--mapping")) app.checkText(cmd.getValue(settings.mappingFile));
    if (cmd.findOption("--entry-charset")) {
        app.checkText(cmd.getValue(settings.processor.entryCharset));
        settings.processor.entryCharsetGiven = true;
        if (iconvNameOfDicomTerm(settings.processor.entryCharset) == nullptr)
            app.printError(CommandLine::invalidValueMessage("--entry-charset", settings.processor.entryCharset) +
                           ": no character set an entry can be written in");
    }
    if (cmd.findOption("--missing-start")) {
        std::string what;
        app.checkText(cmd.getValue(what));
        // The word "refuse" leaves missingStart at its default; any other word but "now" is an
        // error.
        if (what == "now") settings.processor.missingStart = MissingStart::Now;
        else if (what != "refuse") app.printError(CommandLine::invalidValueMessage("--missing-start", what));
    }
    if (cmd.findOption("--answer-file")) app.checkText(cmd.getValue(settings.answerFile));
    if (settings.answerFile.empty()) {
        if (settings.databasePath.empty()) app.printError("--answer-file is needed with --database-url");
        // The AE title names a file here: only one that can name its folder.
        std::string folder;
        if (!worklistDirectoryPath(settings.databasePath, settings.processor.worklist, folder))
            app.printError(CommandLine::invalidValueMessage("--worklist", settings.processor.worklist));
        // A folder of /wl/CT1 gives /wl/CT1.hl7-answers, a file beside the worklist's folder
        // rather than in it.
        settings.answerFile = folder + ".hl7-answers";
    }
    if (cmd.findOption("--answer-limit")) app.checkValue(cmd.getValueInRange(settings.answerLimit, 1, 10000000));

    uint32_t number = 0;
    if (cmd.findOption("--max-message-bytes")) {
        app.checkValue(cmd.getValueInRange(number, kMinMessageBytes, kMaxMessageBytes));
        settings.server.maxMessageBytes = number;
    }
    if (cmd.findOption("--idle-timeout")) app.checkValue(cmd.getValueInRange(settings.server.idleSeconds, 1, 86400));
    if (cmd.findOption("--max-connections"))
        app.checkValue(cmd.getValueInRange(settings.server.maxConnections, 1, 1024));

    evaluateServerTlsOptions(app, cmd, settings.tls);
    evaluateAuditOptions(app, cmd, settings.audit);
    evaluateHttpOptions(app, cmd, false, settings.http);
    if (cmd.findOption("--log-file")) app.checkText(cmd.getValue(settings.logFile));
}

}  // namespace

// Returns 1 when the MLLP port or the HTTP server cannot start, and 0 after a normal stop. Locals
// are destroyed in reverse order, so the server goes before the processor, answers and store it
// works with.
int hl7Main(int argc, char** argv) {
    // A sender that closes its end must make our writes fail, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    ConsoleApplication app(kProgramName, kProgramDescription, "");
    CommandLine cmd;
    defineCommandLine(cmd);
    app.parseCommandLine(cmd, argc, argv, 0, 1);
    Hl7Settings settings;
    evaluateCommandLine(app, cmd, settings);
    std::string problem;
    if (!settings.logFile.empty() && !startLogFile(settings.logFile, kProgramName, problem)) app.printError(problem);
    // Before the threads start: they leave SIGHUP to the hang-up thread,
    // and a hang-up (log rotation) reopens the log and audit files instead
    // of ending the program.
    const HangupHandlingStopper hangupStopper;
    // Failure is only a warning: orders can be served without log rotation.
    if (!startHangupHandling(problem)) errorLine("warning: " + problem);

    // The file changes the built-in mapping rather than replacing it, so a small file with a
    // single row is enough.
    Hl7Mapping mapping = defaultHl7Mapping();
    if (!settings.mappingFile.empty() && !loadHl7Mapping(settings.mappingFile, mapping, problem))
        app.printError(problem);
    // Without a key file settings.server.tls stays unset, which the start-up line below shows by
    // leaving out "(TLS)".
    if (!settings.tls.keyFile.empty())
        app.checkCondition(TlsContext::create(TlsRole::Server, settings.tls, &settings.server.tls));
    if (!settings.databasePath.empty() && !isDirectory(settings.databasePath))
        app.printError("the worklist base directory " + settings.databasePath + " does not exist");

    Condition opened = EC_Normal;
    // opened receives the reason when no store comes back. The lines after this use store
    // unchecked, so printError() must end the program.
    std::unique_ptr<WorklistStore> store = openWorklistStore(settings.databasePath, settings.databaseUrl, opened);
    if (!store) app.printError(opened.text());
    app.checkCondition(store->isServed(settings.processor.worklist));

    Hl7Answers answers;
    // Loaded before the port opens, so that a message answered in an earlier run is recognised
    // from the start.
    if (!answers.open(settings.answerFile, settings.answerLimit, problem)) app.printError(problem);
    if (!installStopHandlers()) errorLine("warning: no clean stop on SIGTERM: the handlers cannot be installed");

    if (!startAudit(settings.audit, kProgramName, problem)) app.printError(problem);
    Hl7Processor processor(*store, std::move(mapping), settings.processor);
    Hl7Server server(settings.server, processor, answers);
    if (!server.listen(problem)) {
        errorLine("error: " + problem);
        // 0 gives the audit queue no time to deliver, unlike the kAuditFlushMs of a normal stop.
        stopAudit(0);
        return 1;
    }
    // Health checks and metrics: ready while the MLLP port serves and the
    // store answers.
    std::unique_ptr<HttpServer> http;
    if (settings.http.port != 0) {
        registerHl7Metrics();
        // A plain pointer is enough for the callback: store is declared before http and so
        // destroyed after it.
        WorklistStore* storeUsed = store.get();
        http = std::make_unique<HttpServer>(httpServerSettings(settings.http, settings.server.tls, settings.server.verbose));
        // An empty string means ready; other text is the reason it is not. The stop flag is tested
        // first, so a stopping server is not ready even when the store answers.
        http->setReadiness([storeUsed]() -> std::string {
            if (serverStopping()) return "the MLLP port is closing";
            const Condition answered = storeUsed->ping();
            return answered.good() ? std::string() : answered.text();
        });
        // The HTTP threads leave the stop signals to this thread.
        StopSignalsBlocked blocked;
        // New threads inherit the signal mask of the thread that creates them, so start() must run
        // while blocked is in scope.
        const Condition started = http->start();
        if (started.bad()) {
            errorLine(std::string("error: ") + started.text());
            stopAudit(0);
            return 1;
        }
    }
    // Reported once the ports are open; the matching stop event follows run().
    if (auditing()) audit(applicationActivityEvent(true, processUserName()));
    outputLine("taskfind-hl7: listening on port " + std::to_string(server.port()) + (settings.server.tls ? " (TLS)" : "") +
               " for worklist " + settings.processor.worklist + " in " + store->description());
    server.run();
    // Threads still inside a request use the server: leave it to the exit.
    if (http && http->stop() > 0) (void)http.release();
    if (auditing()) audit(applicationActivityEvent(false, processUserName()));
    // Called after the stop event is queued, so that this event too has up to 1000 ms to go out.
    stopAudit(kAuditFlushMs);
    outputLine("taskfind-hl7: stopped");
    return 0;
}
