/*
 * Declares the options of a run and turns a parsed command line into QuerySettings.
 * defineQueryCommandLine gives each option its names, its number of values and its help text;
 * evaluateQueryOptions looks the same names up again, so the two have to change together. An
 * option that is not given leaves its member alone, which makes the initial values of
 * QuerySettings the defaults. Checks that concern several options at once come after the options
 * they compare have been read, so the order on the command line does not matter to them.
 */
#include "query_tool/query_settings.h"

#include "data/tree/key_path.h"
#include "foundation/console_application.h"
#include "worklist/performed_step.h"
#include "worklist/worklist_keys.h"

namespace {

constexpr char kExplicitBig[] = "1.2.840.10008.1.2.2";
constexpr char kImplicitLittle[] = "1.2.840.10008.1.2";

// The largest --repeat and --concurrency; far beyond any sensible load,
// small enough that the latency table and the threads stay affordable.
constexpr uint32_t kMaxRepeat = 10000000;
// With both options at their limit a run makes 10,000,000 x 256 = 2,560,000,000 finds, more than a
// signed 32-bit count holds but still within the 4,294,967,295 of uint32_t.
constexpr uint32_t kMaxConcurrency = 256;

}  // namespace

// The defaults for the titles, the time-out and the PDU size are typed into the help text and have
// to follow QuerySettings by hand; the PDU bounds and the response limit come from the constants,
// 64 x 1024 x 1024 showing as 67108864.
void defineQueryCommandLine(CommandLine& cmd) {
    cmd.setParameterColumnWidth(29);
    cmd.setOptionColumnWidths(21, 6);

    cmd.addParam("peer", "hostname of the worklist server");
    cmd.addParam("port", "tcp/ip port number of the server");

    cmd.addGroup("general options:");
    cmd.addOption("--help", "-h", "print this help text and exit");
    cmd.addOption("--verbose", "-v", "verbose mode, print the association and messages");

    cmd.addGroup("network options:");
    cmd.addOption("--aetitle", "-aet", 1, "[a]etitle: string", "set my calling AE title (default: TASKFIND-SCU)");
    cmd.addOption("--call", "-aec", 1, "[a]etitle: string", "set the called AE title (default: ANY-SCP)");
    cmd.addOption("--timeout", "-to", 1, "[s]econds: integer",
                  "time-out for the association and each response\n(default: 30)");
    cmd.addOption("--max-pdu", "-pdu", 1,
                  "[n]umber of bytes: integer [" + std::to_string(kQueryMinMaxPdu) + ".." +
                      std::to_string(kQueryMaxMaxPdu) + "]",
                  "set max receive pdu to n bytes (default: 16384)");
    cmd.addSubGroup("proposed transfer syntaxes:");
    cmd.addOption("--propose-little", "+xe",
                  "explicit VR little endian, then big, then implicit\n(default)");
    cmd.addOption("--propose-big", "+xb", "explicit VR big endian, then implicit");
    cmd.addOption("--propose-implicit", "+xi", "implicit VR little endian only");

    cmd.addGroup("query options:");
    cmd.addOption("--echo", "-e", "send a C-ECHO only");
    cmd.addOption("--key", "-k", 1, "[k]ey: keyword, tag or path[=value]",
                  "add a key: PatientName=DOE*, (0010,0020),\n"
                  "ScheduledProcedureStepSequence[0].Modality=MR;\n"
                  "a bare step keyword (Modality) goes into the\nstep item; may be given more than once");
    cmd.addOption("--query", "-q", 1, "[f]ilename: string",
                  "read the identifier from a DICOM or DICOM JSON\nfile (keys are applied on top)");
    cmd.addOption("--cancel-after", 1, "[n]umber: integer", "send C-CANCEL after n responses");

    cmd.addGroup("output options:");
    cmd.addOption("--json", "print each response as DICOM JSON, one a line");
    cmd.addOption("--quiet", "print only the number of responses");

    cmd.addGroup("load options:");
    cmd.addOption("--repeat", 1, "[n]umber: integer", "send n finds on each association");
    cmd.addOption("--concurrency", 1, "[c]ount: integer", "run c associations at once");

    cmd.addGroup("TLS options:");
    cmd.addOption("--tls-ca", 1, "[f]ile: string",
                  "speak TLS; trust servers whose certificate\nchains to this PEM bundle (default: the system's)");
    cmd.addOption("--tls-cert", 1, "[f]ile: string", "client certificate (PEM), for servers that ask");
    cmd.addOption("--tls-key", 1, "[f]ile: string", "private key of the client certificate (PEM)");

    cmd.addGroup("performed procedure step options:");
    cmd.addOption("--mpps-create", 1, "[f]ile: string",
                  "send the N-CREATE of the performed procedure step\nin f (DICOM JSON or DICOM file; its SOP Instance\nUID, if any, names the step)");
    cmd.addOption("--mpps-set", 2, "[u]id: string, [f]ile: string",
                  "send the N-SET of the performed procedure step u\nwith the attributes in f");

    cmd.addGroup("limit options:");
    cmd.addOption("--max-response-bytes", 1, "[n]umber of bytes: integer",
                  "end the run when a response data set is larger\nthan n bytes (default: " +
                      std::to_string(kDefaultMaxResponseBytes) + ")");
}

void evaluateQueryOptions(ConsoleApplication& app, CommandLine& cmd, QuerySettings& settings) {
    if (cmd.findOption("--help")) app.printUsage();

    cmd.getParam(1, settings.host);
    app.checkParam(cmd.getParamInRange(2, settings.port, 1, 65535));

    if (cmd.findOption("--verbose")) settings.verbose = true;
    // An AE title has 1 to 16 characters.
    if (cmd.findOption("--aetitle")) {
        app.checkText(cmd.getValue(settings.callingTitle));
        if (settings.callingTitle.size() > 16)
            app.printError(CommandLine::invalidValueMessage("--aetitle", settings.callingTitle));
    }
    if (cmd.findOption("--call")) {
        app.checkText(cmd.getValue(settings.calledTitle));
        if (settings.calledTitle.size() > 16)
            app.printError(CommandLine::invalidValueMessage("--call", settings.calledTitle));
    }
    if (cmd.findOption("--timeout")) app.checkValue(cmd.getValueInRange(settings.timeoutSeconds, 1, 86400));
    if (cmd.findOption("--max-pdu"))
        app.checkValue(cmd.getValueInRange(settings.maxPdu, kQueryMinMaxPdu, kQueryMaxMaxPdu));

    cmd.startExclusiveBlock();
    // Takes the list from a fresh QuerySettings, so the default order is written in one place.
    if (cmd.findOption("--propose-little")) settings.transferSyntaxes = QuerySettings().transferSyntaxes;
    // Implicit VR little endian stays in the list as the last choice, being the transfer syntax
    // DICOM applications have in common.
    if (cmd.findOption("--propose-big")) settings.transferSyntaxes = {kExplicitBig, kImplicitLittle};
    if (cmd.findOption("--propose-implicit")) settings.transferSyntaxes = {kImplicitLittle};
    cmd.finishExclusiveBlock();

    if (cmd.findOption("--echo")) settings.echoOnly = true;
    settings.keys = cmd.valuesOfEvery("--key");
    for (const std::string& text : settings.keys) {
        // Parsed only to refuse a bad key here; the result is dropped and settings.keys keeps the
        // texts. The shorthand table is passed so that a bare `Modality=MR` is judged as a key of
        // the step item.
        DcmKey key;
        const Condition parsed = parseKey(text, key, &kScheduledStepShorthand);
        if (parsed.bad()) app.printError(CommandLine::invalidValueMessage("--key", text) + ": " + parsed.text());
    }
    if (cmd.findOption("--query")) app.checkText(cmd.getValue(settings.queryFile));
    // Starts at 1 because 0 in the settings means that no C-CANCEL is sent.
    if (cmd.findOption("--cancel-after")) app.checkValue(cmd.getValueInRange(settings.cancelAfter, 1, 65535));

    cmd.startExclusiveBlock();
    if (cmd.findOption("--json")) settings.output = QueryOutput::Json;
    if (cmd.findOption("--quiet")) settings.output = QueryOutput::Quiet;
    cmd.finishExclusiveBlock();

    // Load mode depends on the option being given, not on its number: `--repeat 1` turns it on as
    // well.
    if (cmd.findOption("--repeat")) {
        app.checkValue(cmd.getValueInRange(settings.repeat, 1, kMaxRepeat));
        settings.loadMode = true;
    }
    if (cmd.findOption("--concurrency")) {
        app.checkValue(cmd.getValueInRange(settings.concurrency, 1, kMaxConcurrency));
        settings.loadMode = true;
    }
    // One of the three is enough for TLS, so a CA file alone gives TLS without a client
    // certificate.
    for (const char* option : {"--tls-ca", "--tls-cert", "--tls-key"})
        if (cmd.wasGiven(option)) settings.useTls = true;
    if (cmd.findOption("--tls-ca")) app.checkText(cmd.getValue(settings.tls.caFile));
    if (cmd.findOption("--tls-cert")) app.checkText(cmd.getValue(settings.tls.certFile));
    if (cmd.findOption("--tls-key")) app.checkText(cmd.getValue(settings.tls.keyFile));
    // True when exactly one of the two is set: a certificate is of no use without its key, nor the
    // key without its certificate. Both or neither pass.
    if (settings.tls.certFile.empty() != settings.tls.keyFile.empty())
        app.printError("--tls-cert and --tls-key go together");

    cmd.startExclusiveBlock();
    if (cmd.findOption("--mpps-create")) {
        // mppsUid stays empty here, which is how a create is told from a set later on.
        app.checkText(cmd.getValue(settings.mppsFile));
        settings.mppsMode = true;
    }
    if (cmd.findOption("--mpps-set")) {
        // The two values are read in the order in which the option declares them, UID first;
        // swapped calls would take the file name for the UID.
        app.checkText(cmd.getValue(settings.mppsUid));
        if (!isValidUid(settings.mppsUid))
            app.printError(CommandLine::invalidValueMessage("--mpps-set", settings.mppsUid) + ": not a UID");
        app.checkText(cmd.getValue(settings.mppsFile));
        settings.mppsMode = true;
    }
    cmd.finishExclusiveBlock();
    // Compared only now, when the echo, load mode, query file and cancel settings have their final
    // values.
    if (settings.mppsMode && (settings.echoOnly || settings.loadMode || !settings.queryFile.empty() ||
                              settings.cancelAfter > 0))
        app.printError("--mpps-create and --mpps-set send no query");
    // There is no value for "unlimited": 0 is refused.
    if (cmd.findOption("--max-response-bytes")) app.checkValue(cmd.getValueAtLeast(settings.maxResponseBytes, 1));

    if (settings.echoOnly && (!settings.keys.empty() || !settings.queryFile.empty()))
        app.printError("--echo takes no query keys");
    if (settings.loadMode && settings.cancelAfter > 0) app.printError("--cancel-after does not go with load mode");
}
