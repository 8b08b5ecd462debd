#include "app/server_http.h"

#include <memory>

#include "app/server.h"
#include "app/server_store.h"
#include "app/service.h"
#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "foundation/platform_file.h"
#include "foundation/server_stop.h"
#include "http/entries_api.h"
#include "http/http_server.h"
#include "http/web_page.h"
#include "metrics/metrics.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_store.h"

namespace {

std::unique_ptr<HttpServer> httpServer;

// "3.5.1" of "$zarin: taskfind v3.5.1 2001-12-21 $".
std::string programVersion() {
    const std::string revision = kProgramRevision;
    const size_t start = revision.find(" v");
    if (start == std::string::npos) return "unknown";
    const size_t end = revision.find(' ', start + 2);
    return revision.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
}

}  // namespace

Condition startServerHttp(const ServerSettings& settings, NetworkEndpoint* endpoint) {
    registerServerMetrics();
    setBuildInfo(kProgramName, programVersion());

    HttpServerSettings http = httpServerSettings(settings.http, settings.tlsContext, settings.verboseMode);
    std::string problem;
    WorklistStore* storeUsed = serverStore(&problem);
    if (storeUsed == nullptr)
        return makeCondition(kModuleNet, NetCode::DUL_TcpInitializationError, ConditionStatus::Error, problem);
    auto server = std::make_unique<HttpServer>(std::move(http));
    addWebPageRoutes(*server);
    server->setReadiness([endpoint, storeUsed]() -> std::string {
        if (!endpointUsable(endpoint)) return "the DICOM port is not listening";
        const Condition answered = storeUsed->ping();
        return answered.good() ? std::string() : answered.text();
    });
    EntriesApiSettings api;
    api.store = storeUsed;
    api.databasePath = settings.databasePath;
    api.cache = sharedWorklistCache();
    api.configureFind = [](WorklistDatabase& database, const std::string& aeTitle) {
        applyFindSettings(database);
        if (!serverStoreIsDirectory()) database.setStore(serverStore(), aeTitle);
    };
    api.tokens = settings.http.tokens;
    addEntriesApi(*server, std::move(api));
    // The HTTP threads leave the stop signals to the accept loop's thread.
    StopSignalsBlocked blocked;
    Condition cond = server->start();
    if (cond.good()) httpServer = std::move(server);
    return cond;
}

void stopServerHttp() {
    if (!httpServer) return;
    // Threads still inside a handler use the server: leave it to the exit.
    if (httpServer->stop() > 0) (void)httpServer.release();
    httpServer.reset();
}
