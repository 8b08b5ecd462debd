// The server's HTTP side (--http-port): the HttpServer (http/http_server.h)
// with the readiness of this server and the entries API (http/entries_api.h).
//
// Ready means: the DICOM port still listens and the server's entry store
// answers (WorklistStore::ping: a readable base directory, a confirmed
// PostgreSQL connection). The entries API writes through the same store. The HTTP threads never hold
// anything the DICOM side waits for; they block the stop signals, which
// stay with the accept loop's thread.
//
// Threads: start and stop belong to runServer's thread.
#pragma once

#include "app/server_settings.h"
#include "foundation/condition.h"

struct NetworkEndpoint;

// Starts listening on settings.http's address and port; a failure names the
// address and the reason.
Condition startServerHttp(const ServerSettings& settings, NetworkEndpoint* endpoint);
// Ends the HTTP server, if one runs.
void stopServerHttp();
