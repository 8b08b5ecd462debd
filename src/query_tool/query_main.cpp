/*
 * Carries one command line through to its exit code: options become settings, then an identifier
 * and a TLS context where needed, then an open network, on which one kind of run is started. The
 * single runs share one sequence of open, one exchange and release. A failed exchange ends a run
 * at once, while a bad status from the server is judged only after the release, so the association
 * still ends in order. Each single run's client is local to its function and therefore gone before
 * queryMain() destroys the network.
 */
#include "query_tool/query_main.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include "data/tree/dataset.h"
#include "foundation/console.h"
#include "foundation/console_application.h"
#include "net/dimse_find.h"
#include "net/dimse_nservice.h"
#include "net/tls_context.h"
#include "query_tool/query_client.h"
#include "query_tool/query_identifier.h"
#include "query_tool/query_load.h"
#include "query_tool/query_output.h"
#include "query_tool/query_settings.h"

namespace {

// Success prints nothing, so callers can end with the return value of report() whatever the
// outcome.
int report(const QueryResult& result) {
    if (!result.ok()) errorLine("error: " + result.error);
    return result.exitCode;
}

std::string tagList(const std::vector<DcmTagId>& tags) {
    std::string text;
    char one[16];
    for (DcmTagId tag : tags) {
        // One tag takes 11 characters and the terminator, which fits the 16 bytes. Two tags give
        // "(0010,0010) (0010,0020)".
        std::snprintf(one, sizeof one, "(%04x,%04x)", unsigned(tag.group()), unsigned(tag.element()));
        text += (text.empty() ? "" : " ") + std::string(one);
    }
    return text;
}

int runLoadMode(const QuerySettings& settings, QueryNetwork& network, const DcmDataset* identifier) {
    const LoadReport load = runLoad(settings, network, identifier);
    // Printed before any failure is looked at, so the measurements of a load that broke off are
    // still shown. A network or association failure then outranks finds that merely ended with a
    // bad status.
    outputText(loadReportText(settings, load));
    if (!load.failure.ok()) return report(load.failure);
    if (load.failedFinds > 0)
        return report({kExitStatus, std::to_string(load.failedFinds) + " of " + std::to_string(load.finds) +
                                        " ended with a failure status, the first " + load.firstBadStatus});
    return kExitSuccess;
}

}  // namespace

int runEcho(const QuerySettings& settings, QueryNetwork& network) {
    QueryClient client(settings, network);
    QueryResult result = client.open();
    if (!result.ok()) return report(result);
    uint16_t status = 0;
    result = client.echo(status);
    if (!result.ok()) return report(result);
    result = client.release();
    if (!result.ok()) return report(result);
    // Only the six characters of the hex value are kept, such as "0x0122", because the text
    // statusLine() adds is meant for C-FIND statuses.
    if (settings.output != QueryOutput::Quiet)
        outputLine("C-ECHO status: " + statusLine(status).substr(0, 6) +
                   (status == DimseStatus::Success ? " Success" : ""));
    if (status != DimseStatus::Success) return report({kExitStatus, "C-ECHO answered with status " + statusLine(status).substr(0, 6)});
    return kExitSuccess;
}

int runFind(const QuerySettings& settings, QueryNetwork& network, DcmDataset& identifier) {
    QueryClient client(settings, network);
    QueryResult result = client.open();
    if (!result.ok()) return report(result);
    ResponsePrinter printer(settings.output);
    FindSummary summary;
    result = client.find(
        identifier,
        [&printer](uint32_t number, uint16_t status, DcmDataset* dataset) { printer.pending(number, status, dataset); },
        summary);
    if (!result.ok()) return report(result);
    // The outcome of the release is held back until the summary is printed, so a failed release
    // does not hide what the find returned. It still takes precedence over the find's status for
    // the exit code.
    result = client.release();
    printer.final(summary);
    if (!result.ok()) return report(result);
    return report(finalStatusResult(summary));
}

int runPerformedStep(const QuerySettings& settings, QueryNetwork& network, DcmDataset& attributes) {
    QueryClient client(settings, network);
    QueryResult result = client.open();
    if (!result.ok()) return report(result);
    StepSummary summary;
    result = client.performedStep(attributes, summary);
    if (!result.ok()) return report(result);
    result = client.release();
    if (settings.output != QueryOutput::Quiet) {
        char status[8];
        // The buffer holds "0x" with four digits and the terminator, and is used again for the
        // error ID below; the status line has been printed by then.
        std::snprintf(status, sizeof status, "0x%04x", unsigned(summary.status));
        outputLine(std::string(settings.mppsUid.empty() ? "N-CREATE" : "N-SET") + " status: " + status + " " +
                   nServiceStatusText(summary.status));
        if (!summary.instanceUid.empty()) outputLine("Affected SOP Instance UID: " + summary.instanceUid);
        if (!summary.attributes.empty()) outputLine("Attribute Identifier List: " + tagList(summary.attributes));
        if (!summary.errorComment.empty()) outputLine("Error Comment: " + summary.errorComment);
        // 0 stands for an absent or unreadable error ID, so no line is printed for it.
        if (summary.errorId != 0) {
            std::snprintf(status, sizeof status, "0x%04x", unsigned(summary.errorId));
            outputLine(std::string("Error ID: ") + status);
        }
    }
    if (!result.ok()) return report(result);
    return report(stepStatusResult(settings, summary));
}

int queryMain(int argc, char** argv) {
    // A server that closes its end must make our writes fail, not end us.
    std::signal(SIGPIPE, SIG_IGN);

    ConsoleApplication app(kQueryProgramName, kQueryProgramDescription, "");
    CommandLine cmd;
    defineQueryCommandLine(cmd);
    app.parseCommandLine(cmd, argc, argv, 0, 1);
    QuerySettings settings;
    evaluateQueryOptions(app, cmd, settings);

    // Stays null for an echo, which runLoad() takes as the sign to echo. The two dereferences at
    // the end come after the echoOnly branch for that reason.
    std::unique_ptr<DcmDataset> identifier;
    if (!settings.echoOnly) {
        const std::string& file = settings.mppsMode ? settings.mppsFile : settings.queryFile;
        app.checkCondition(buildIdentifier(file, settings.keys, identifier));
    }
    // Left null without TLS, which makes network.open() skip the secure layer.
    std::shared_ptr<const TlsContext> tls;
    if (settings.useTls) app.checkCondition(TlsContext::create(TlsRole::Client, settings.tls, &tls));
    QueryNetwork network;
    QueryResult opened = network.open(settings, tls);
    if (!opened.ok()) return report(opened);
    if (settings.loadMode) return runLoadMode(settings, network, identifier.get());
    if (settings.echoOnly) return runEcho(settings, network);
    if (settings.mppsMode) return runPerformedStep(settings, network, *identifier);
    return runFind(settings, network, *identifier);
}
