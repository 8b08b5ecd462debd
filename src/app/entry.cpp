/*
 * Declares the server's command line, turns the parsed options into the global serverSettings, and
 * carries the process from start-up to its exit code. taskfindMain() drives it: the options are
 * defined, the console is joined into one stream, and only then is the line parsed and evaluated.
 * TLS, the log file, hang-up handling, the worklist store and the audit trail follow in that
 * order, and runServer() comes last, so it finds everything ready. Some options also set
 * process-wide switches outside serverSettings. The hang-up callback reads the same settings later
 * to renew the allow-list.
 */
#include "app/entry.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "app/log_rate_limit.h"
#include "app/server.h"
#include "app/server_settings.h"
#include "app/server_store.h"
#include "app/service.h"
#include "foundation/command_line.h"
#include "foundation/console.h"
#include "foundation/console_application.h"
#include "foundation/hangup.h"
#include "foundation/log_file.h"
#include "foundation/platform_file.h"
#include "foundation/switches.h"
#include "http/http_options.h"
#include "net/tls_options.h"

namespace {

// SIGHUP: the allow-list (the log file and the audit trail register their
// own reopen). A file that cannot be used keeps the list, with one line.
void onServerHangup() {
    // Titles given with --allow-caller cannot change while the process runs, so without a list
    // file there is nothing to read again.
    if (serverSettings.allowedCallerFiles.empty()) return;
    std::string problem;
    if (!rereadCallerLists(serverSettings, problem))
        errorMessage("SIGHUP: cannot re-read --allow-callers %s; the allow-list stays as it was", problem.c_str());
    else if (serverSettings.verboseMode)
        serverOutput("SIGHUP: allow-list re-read (%zu calling AE titles)\n", serverSettings.allowedCallers.titles().size());
}

}  // namespace

// Only declares names, value counts and help text; nothing is checked or stored here. Each long
// name must be spelled exactly as evaluateServerOptions() asks for it, and a 1 after the names
// means that the option takes one value. A new option needs an entry in both functions.
void defineServerCommandLine(CommandLine& cmd) {
    cmd.setParameterColumnWidth(29);
    cmd.setOptionColumnWidths(21, 4);

    cmd.addParam("port", "tcp/ip port number to listen on");

    cmd.addGroup("general options:", 21, 6);
    cmd.addOption("--help", "-h", "print this help text and exit");
    cmd.addOption("--verbose", "-v", "verbose mode, print processing details");
    cmd.addOption("--debug", "-d", "debug mode, print debug information");
    cmd.addOption("--database-path", "-db", 1, "[p]ath: string",
                  std::string("path to worklist database files\n(default: ") + kDefaultDatabasePath + ")");

    cmd.addGroup("network options:");
    cmd.addSubGroup("preferred network transfer syntaxes:");
    cmd.addOption("--prefer-uncompr", "+x=", "prefer explicit VR local byte order (default)");
    cmd.addOption("--prefer-little", "+xe", "prefer explicit VR little endian TS");
    cmd.addOption("--prefer-big", "+xb", "prefer explicit VR big endian TS");
    cmd.addOption("--implicit", "+xi", "accept implicit VR little endian TS only");
    cmd.addSubGroup("other network options:");
    cmd.addOption("--refuse", "refuse association");
    cmd.addOption("--reject", "reject association if no implement. class UID");
    cmd.addOption("--no-fail", "don't fail on an invalid query");
    cmd.addOption("--sleep-after", 1, "[s]econds: integer", "sleep s seconds after find (default: 0)");
    cmd.addOption("--sleep-during", 1, "[s]econds: integer", "sleep s seconds during find (default: 0)");
    // The range and the default shown are built from constants, and evaluateServerOptions() checks
    // against the same two limits, so a changed constant moves the help text and the check
    // together.
    cmd.addOption("--max-pdu", "-pdu", 1,
                  "[n]umber of bytes: integer [" + std::to_string(kMinimumMaxReceivePdu) + ".." +
                      std::to_string(kMaximumMaxReceivePdu) + "]",
                  "set max receive pdu to n bytes (default: " + std::to_string(kDefaultMaxReceivePdu) + ")");
    cmd.addOption("--disable-host-lookup", "-dhl", "disable hostname lookup");
    cmd.addSubGroup("group length encoding (when sending C-FIND response data):");
    cmd.addOption("--group-length-recalc", "+g=", "recalculate group lengths if present (default)");
    cmd.addOption("--group-length-create", "+g", "always write with group length elements");
    cmd.addOption("--group-length-remove", "-g", "always write without group length elements");
    cmd.addSubGroup("length encoding in sequences and items (when sending C-FIND response data):");
    cmd.addOption("--length-explicit", "+e", "write with explicit lengths (default)");
    cmd.addOption("--length-undefined", "-e", "write with undefined lengths");

    cmd.addGroup("encoding options:");
    cmd.addSubGroup("post-1993 value representations:");
    cmd.addOption("--enable-new-vr", "+u", "enable support for new VRs (UN/UT) (default)");
    cmd.addOption("--disable-new-vr", "-u", "disable support for new VRs, convert to OB");

    cmd.addGroup("concurrency and time-out options:", 21, 6);
    cmd.addOption("--max-associations", "-ma", 1,
                  "[n]umber: integer [1.." + std::to_string(kMaximumMaxAssociations) + "]",
                  "serve up to n associations at once (default: " + std::to_string(kDefaultMaxAssociations) + ")");
    cmd.addOption("--acse-timeout", "-ta", 1, "[s]econds: integer",
                  "timeout for association request and close\n(default: " + std::to_string(kDefaultAcseTimeout) + ")");
    cmd.addOption("--dimse-timeout", "-td", 1, "[s]econds: integer",
                  "timeout for the next DIMSE message and for all\nof it (default: " +
                      std::to_string(kDefaultDimseTimeout) + ", so no idle peer holds the\nserver; 0 = unlimited)");

    defineServerTlsOptions(cmd);

    cmd.addGroup("modality options:", 21, 6);
    cmd.addOption("--station-from-caller", "match a query without station AE title\nagainst the calling AE title");
    cmd.addOption("--allow-caller", 1, "[a]etitle: string", "serve only calling AE title a (repeatable)");
    cmd.addOption("--allow-callers", 1, "[f]ilename: string", "serve only the calling AE titles listed in f");
    cmd.addOption("--names-ignore-case", "match person names without case");
    cmd.addOption("--max-answers", 1, "[n]umber: integer",
                  "end a find after n pending responses\nwith status A700 (default: no limit)");
    cmd.addOption("--lenient-query",
                  "match modality, station AE title and start\ndate and time at the top level of a query\n"
                  "as if they were in the scheduled step item");
    cmd.addOption("--quiet", "name worklist files read only when verbose");

    cmd.addGroup("cache options:", 21, 6);
    cmd.addOption("--cache", "keep parsed worklist files in memory between finds");
    cmd.addOption("--cache-mb", 1,
                  "[n]umber of MB: integer [" + std::to_string(kMinimumCacheMegabytes) + ".." +
                      std::to_string(kMaximumCacheMegabytes) + "]",
                  "memory for kept files (default: " + std::to_string(kDefaultCacheMegabytes) + ")");

    cmd.addGroup("limit options:", 21, 6);
    cmd.addOption("--max-query-bytes", 1, "[n]umber of bytes: integer",
                  "abort an association whose C-FIND identifier is\nlarger than n bytes or has more than " +
                      std::to_string(kMaxQueryElements) + "\nelements (default: " +
                      std::to_string(kDefaultMaxQueryBytes) + ")");
    cmd.addOption("--lock-timeout", 1, "[s]econds: integer",
                  "give up a find after waiting s seconds for the\nworklist lock (default: 0 = wait)");

    defineHttpOptions(cmd, true, 21, 6);

    defineAuditOptions(cmd, 21, 6);

    cmd.addGroup("performed procedure step options:", 21, 6);
    cmd.addOption("--mpps", "accept modality performed procedure steps\n(N-CREATE, N-SET) and mark the worklist");
    cmd.addOption("--hide-finished", "leave out scheduled steps that are COMPLETED\nor DISCONTINUED");

    cmd.addGroup("database options:", 21, 6);
    cmd.addOption("--database-url", 1, "[u]rl: string",
                  "serve the worklists of the PostgreSQL store at\nlibpq connection string or postgresql:// URI u\n"
                  "(instead of --database-path)");

    cmd.addGroup("worklist file options:", 21, 6);
    cmd.addOption("--skip-bad-files",
                  "answer finds without the worklist files that\ncannot be used, which are still reported\n(default: such a file fails the find, C000)");

    cmd.addGroup("log options:", 21, 6);
    cmd.addOption("--log-file", 1, "[f]ile: string",
                  "append the log (output and errors) to f\ninstead of the standard streams\n(reopened on SIGHUP)");
    cmd.addOption("--log-rate", 1, "[n]umber: integer [1.." + std::to_string(kMaximumLogRate) + "]",
                  "write the error lines of at most n failed\nassociations a second per peer address; one\n"
                  "line a minute counts the others");
}

namespace {

// Joins standard error to standard output, both unbuffered, so that every
// diagnostic reaches one stream in the order written. The C++ streams stay
// synchronised with stdio, so making the stdio streams unbuffered (and
// std::cout unit-buffered) covers them too. Failures are reported, not fatal.
void prepareConsole() {
    // dup2() returns the new descriptor on success, so any other result means standard error still
    // goes where it went before. The complaint is written to standard output, which this call does
    // not touch.
    if (dup2(STDOUT_FILENO, STDERR_FILENO) != STDERR_FILENO)
        outputLine("INTERNAL ERROR: cannot map stderr to stdout: " + systemErrorText(errno));
    if (std::setvbuf(stdout, nullptr, _IONBF, 0) != 0)
        outputLine("INTERNAL ERROR: cannot unbuffer stdout: " + systemErrorText(errno));
    if (std::setvbuf(stderr, nullptr, _IONBF, 0) != 0)
        outputLine("INTERNAL ERROR: cannot unbuffer stderr: " + systemErrorText(errno));
    std::cout << std::unitbuf;
    std::cerr << std::unitbuf;
}

}  // namespace

// Copies the options into the global serverSettings. An option that is not given leaves its field
// alone, so defaults are whatever ServerSettings starts with. It has to run after
// parseCommandLine() and before anything that reads the settings, which in taskfindMain() is
// everything from the TLS context onwards.
void evaluateServerOptions(ConsoleApplication& app, CommandLine& cmd) {
    ServerSettings& settings = serverSettings;
    if (cmd.findOption("--help")) app.printUsage();

    // Port 0 is refused because binding to it would let the system pick a port that no modality
    // knows; 65535 is the highest a TCP port can be.
    app.checkParam(cmd.getParamInRange(1, settings.port, 1, 65535));

    if (cmd.findOption("--verbose")) settings.verboseMode = true;
    // Debug output has three switches: the server's own flag and those of the DUL and DIMSE
    // layers. Verbose mode is not implied; --debug alone leaves verboseMode as it was.
    if (cmd.findOption("--debug")) {
        settings.debugMode = true;
        DUL_SetDebug(true);
        setDimseDebug(true);
    }
    if (cmd.findOption("--database-path")) app.checkValue(cmd.getValue(settings.databasePath));

    // These four exclude one another and share one field: -1 is local byte order, 2 explicit
    // little endian, 3 explicit big endian and 0 implicit only. So 0 is a real choice here and
    // cannot be used to mean "not given".
    cmd.startExclusiveBlock();
    if (cmd.findOption("--prefer-uncompr")) settings.networkTransferSyntax = -1;
    if (cmd.findOption("--prefer-little")) settings.networkTransferSyntax = 2;
    if (cmd.findOption("--prefer-big")) settings.networkTransferSyntax = 3;
    if (cmd.findOption("--implicit")) settings.networkTransferSyntax = 0;
    cmd.finishExclusiveBlock();

    if (cmd.findOption("--refuse")) settings.refuseAssociations = true;
    if (cmd.findOption("--reject")) settings.rejectWithoutImplementationUid = true;
    if (cmd.findOption("--no-fail")) settings.failOnInvalidQuery = false;

    if (cmd.findOption("--sleep-after")) app.checkValue(cmd.getValueAtLeast(settings.sleepAfterFind, 0));
    if (cmd.findOption("--sleep-during")) app.checkValue(cmd.getValueAtLeast(settings.sleepDuringFind, 0));
    if (cmd.findOption("--max-pdu"))
        app.checkValue(cmd.getValueInRange(settings.maxReceivePdu, kMinimumMaxReceivePdu, kMaximumMaxReceivePdu));
    if (cmd.findOption("--disable-host-lookup")) hostLookupDisabled.set(true);

    // The modes count down in the order of the help text: 3 recalculates, 2 creates, 1 removes.
    cmd.startExclusiveBlock();
    if (cmd.findOption("--group-length-recalc")) settings.groupLengthMode = 3;
    if (cmd.findOption("--group-length-create")) settings.groupLengthMode = 2;
    if (cmd.findOption("--group-length-remove")) settings.groupLengthMode = 1;
    cmd.finishExclusiveBlock();
    // A block of its own, so that a length encoding can be combined with a group length option: -g
    // together with -e gives mode 1 and encoding 1.
    cmd.startExclusiveBlock();
    if (cmd.findOption("--length-explicit")) settings.sequenceLengthEncoding = 0;
    if (cmd.findOption("--length-undefined")) settings.sequenceLengthEncoding = 1;
    cmd.finishExclusiveBlock();

    // UN and UT are switched together, and in process-wide switches rather than in the settings,
    // so the choice holds for all data sets the process writes and not just for one association.
    cmd.startExclusiveBlock();
    if (cmd.findOption("--enable-new-vr")) {
        unVrGeneration.set(true);
        utVrGeneration.set(true);
    }
    if (cmd.findOption("--disable-new-vr")) {
        unVrGeneration.set(false);
        utVrGeneration.set(false);
    }
    cmd.finishExclusiveBlock();

    if (cmd.findOption("--max-associations"))
        app.checkValue(cmd.getValueInRange(settings.maxAssociations, 1, kMaximumMaxAssociations));
    // Starts at 1, unlike the DIMSE timeout below, where 0 is accepted and means unlimited.
    // Waiting for an association request or a close therefore always has a limit.
    if (cmd.findOption("--acse-timeout"))
        app.checkValue(cmd.getValueInRange(settings.acseTimeout, 1, kMaximumTimeout));
    if (cmd.findOption("--dimse-timeout"))
        app.checkValue(cmd.getValueInRange(settings.dimseTimeout, 0, kMaximumTimeout));

    if (cmd.findOption("--station-from-caller")) settings.stationFromCaller = true;
    // Every occurrence of these counts; titles from both are allowed.
    std::vector<std::string> allowed;
    // findOption() finds one occurrence and findEarlierOption() steps back to the one before it,
    // with getValue() reading the value of the occurrence just found. For "--allow-caller A
    // --allow-caller B" the titles are thus collected as B, then A; order does not matter for an
    // allow-list.
    if (cmd.findOption("--allow-caller")) {
        do {
            std::string title;
            app.checkText(cmd.getValue(title));
            if (!isAeTitle(title)) app.printError(CommandLine::invalidValueMessage("--allow-caller", title));
            settings.allowedCallerTitles.push_back(title);
        } while (cmd.findEarlierOption("--allow-caller"));
        // The files below add to this copy, so it must be made before they are read; assigned
        // afterwards it would wipe out their titles. settings.allowedCallerTitles itself keeps the
        // command line's titles apart from those of the files.
        allowed = settings.allowedCallerTitles;
        // Whether callers are restricted is a flag of its own and is not derived from the list
        // having entries.
        settings.restrictCallers = true;
    }
    if (cmd.findOption("--allow-callers")) {
        do {
            std::string path, errorText;
            app.checkText(cmd.getValue(path));
            if (!readCallerList(path, allowed, errorText))
                app.printError(CommandLine::invalidValueMessage("--allow-callers", path) + ": " + errorText);
            // Kept for SIGHUP: onServerHangup() does nothing while this list of paths is empty.
            settings.allowedCallerFiles.push_back(path);
        } while (cmd.findEarlierOption("--allow-callers"));
        settings.restrictCallers = true;
    }
    // Runs even when neither option was given; the list is then empty and restrictCallers is left
    // untouched. The local list has been moved from and must not be used below.
    settings.allowedCallers.replace(std::move(allowed));
    if (cmd.findOption("--names-ignore-case")) settings.namesIgnoreCase = true;
    // At least 1, so "no limit" cannot be asked for with 0; it is what leaving the option out
    // gives.
    if (cmd.findOption("--max-answers")) app.checkValue(cmd.getValueAtLeast(settings.maxAnswers, 1));
    if (cmd.findOption("--lenient-query")) settings.lenientQuery = true;
    if (cmd.findOption("--quiet")) settings.quiet = true;

    if (cmd.findOption("--cache")) settings.cacheEnabled = true;
    // Sets the size only. Without --cache the number is checked and stored, but the cache stays
    // off.
    if (cmd.findOption("--cache-mb")) {
        app.checkValue(cmd.getValueInRange(settings.cacheMegabytes, kMinimumCacheMegabytes, kMaximumCacheMegabytes));
    }

    if (cmd.findOption("--max-query-bytes")) app.checkValue(cmd.getValueAtLeast(settings.maxQueryBytes, 1));
    // The upper limit is one day, 24 x 60 x 60 = 86400 seconds; 0 waits for the lock without
    // limit.
    if (cmd.findOption("--lock-timeout")) app.checkValue(cmd.getValueInRange(settings.lockTimeout, 0, 86400));
    if (cmd.findOption("--mpps")) settings.mpps = true;
    if (cmd.findOption("--hide-finished")) settings.hideFinished = true;
    if (cmd.findOption("--skip-bad-files")) settings.skipBadFiles = true;

    evaluateHttpOptions(app, cmd, true, settings.http);

    evaluateServerTlsOptions(app, cmd, settings.tls);

    evaluateAuditOptions(app, cmd, settings.audit);

    // The conflict is looked for on the command line because the settings cannot show it:
    // databasePath has a default, so a filled path does not tell whether the user gave one.
    if (cmd.findOption("--database-url")) {
        app.checkText(cmd.getValue(settings.databaseUrl));
        if (cmd.findOption("--database-path")) app.printError("--database-path and --database-url exclude each other");
    }

    if (cmd.findOption("--log-file")) app.checkText(cmd.getValue(settings.logFile));
    if (cmd.findOption("--log-rate")) app.checkValue(cmd.getValueInRange(settings.logRate, 1, kMaximumLogRate));
}

// Builds the server's TLS context from the --tls-* files; a key, certificate
// or CA file that cannot be used ends the program with 1, naming the file.
void prepareServerTls(ConsoleApplication& app, ServerSettings& settings) {
    // An empty key file name means that TLS was not asked for; tlsContext is then left as it was.
    if (settings.tls.keyFile.empty()) return;
    app.checkCondition(TlsContext::create(TlsRole::Server, settings.tls, &settings.tlsContext));
}

// Returns what runServer() returned, or 10 when the worklist directory or the store cannot be
// used. The order of the steps matters, as most of them rely on an earlier one.
int taskfindMain(int argc, char** argv) {
    // Set for the whole process before any data set is read. The notice goes out before the
    // command line is parsed, so it also precedes a usage text or an option error.
    inputAutoCorrection.set(false);
    outputLine("NOTICE: Datakit auto correction disabled!!");
    // A peer that closes its end must make our writes fail, not end us.
    std::signal(SIGPIPE, SIG_IGN);

    ConsoleApplication app(kProgramName, kProgramDescription, kProgramRevision);
    CommandLine cmd;
    defineServerCommandLine(cmd);

    // Before parsing, so that complaints about the command line already go to the joined,
    // unbuffered stream.
    prepareConsole();

    app.parseCommandLine(cmd, argc, argv, CommandLine::kExpandWildcards, 1);
    evaluateServerOptions(app, cmd);
    // The TLS files are read before the log file is opened, so a bad key or certificate is
    // reported on the standard streams, where whoever starts the server sees it.
    prepareServerTls(app, serverSettings);
    if (!serverSettings.logFile.empty()) {
        std::string problem;
        if (!startLogFile(serverSettings.logFile, kProgramName, problem)) app.printError(problem);
    }
    // Before the threads start: they leave SIGHUP to the hang-up thread.
    std::string hangupProblem;
    // Made before the handling is started, and as a local object it covers each way out of this
    // function, the early returns with 10 included. Locals are destroyed only after the return
    // value is ready, so on the normal path stopAudit() has already run by then.
    const HangupHandlingStopper hangupStopper;  // last: the audit trail's callback goes first
    // A failure here is only a warning: the server still runs, but a SIGHUP will not renew the
    // allow-list. The callback reads serverSettings, so it may be added only once the options have
    // been evaluated.
    if (startHangupHandling(hangupProblem))
        (void)addHangupCallback(onServerHangup);  // for the whole run
    else
        errorMessage("warning: %s", hangupProblem.c_str());

    std::string accessError;
    // With a database URL the directory plays no part, so it is not checked; otherwise the default
    // path would have to exist on a server that never reads it.
    if (serverSettings.databaseUrl.empty() &&
        !hasAccess(serverSettings.databasePath, FileAccess::Readable, &accessError)) {
        errorMessage("cannot access base worklist db directory");
        errorMessage("%s: %s", serverSettings.databasePath.c_str(), accessError.c_str());
        return 10;
    }
    // The store every association reads and writes through, opened now so
    // that one that cannot be opened stops the start.
    std::string storeProblem;
    // This return and the one above come before the audit trail and the log rate limit are
    // started, so neither has to be stopped on the way out. A step that is started earlier would
    // need its own clean-up here.
    if (serverStore(&storeProblem) == nullptr) {
        errorMessage("cannot open the worklist store: %s", storeProblem.c_str());
        return 10;
    }
    std::string auditProblem;
    if (!startAudit(serverSettings.audit, kProgramName, auditProblem)) app.printError(auditProblem);
    if (serverSettings.logRate > 0) startServerLogRate(serverSettings.logRate);
    // Holds this thread until the server has ended. The result is kept rather than returned at
    // once because the limiter and the audit trail must be stopped afterwards, when the server no
    // longer produces work for them.
    const int result = runServer(serverSettings);
    // Reached with or without --log-rate, while the start above depends on it, so stopping has to
    // be harmless when nothing was started.
    stopServerLogRate();
    // Within the time a stop may take; what is still queued then is lost.
    stopAudit(kAuditFlushMs);
    return result;
}
