// The entries API under /api/v1, on an HttpServer: the served worklists and
// their entries in DICOM JSON (data/json/json_dataset.h, the same code as
// the tools).
//
//   GET    /api/v1/worklists                          {"worklists": ["WLM", ...]}
//   GET    /api/v1/worklists/{aet}/entries?Key=value&limit=&offset=
//          the entries a C-FIND with those keys matches, by the server's
//          own find engine (same keys, same entries, same order); a step
//          key may be given without the sequence (Modality=CT). Answer:
//          {"total": n, "offset": o, "limit": l,
//           "entries": [{"name": "a.wl", "dataset": {DICOM JSON}}, ...]}
//   POST   /api/v1/worklists/{aet}/entries            add (201, Location)
//   GET    /api/v1/worklists/{aet}/entries/{name}     one entry's DICOM JSON
//   PUT    /api/v1/worklists/{aet}/entries/{name}     add or replace (201 / 200)
//   DELETE /api/v1/worklists/{aet}/entries/{name}     remove (204)
//   GET    /api/v1/worklists/{aet}/entries/{name}/performed-steps
//          {"performedSteps": [{"uid", "status", "stationAeTitle", "startDate",
//           "startTime", "endDate", "endTime"}, ...]}: the MPPS naming its steps
//   POST   /api/v1/worklists/{aet}/entries/{name}/status   {"status": "STARTED"}
//          sets the status of every scheduled step (200)
//
// Entries are prepared exactly as taskfind-worklist add prepares them
// (prepareEntry, worklist_entry.h) and written through the entry store in
// one transaction each, so the next C-FIND answers them and whatever the
// other writers wrote is seen here.
//
// Access: reads are open; a write needs "Authorization: Bearer <token>"
// with one of the tokens (compared in constant time: digests of equal
// length). No tokens: the API is read-only and every write is 403; a
// missing or wrong token is 401.
//
// Errors are JSON: {"error": reason, "attribute": name} (400 for bad JSON,
// an invalid entry or query; 404 no such worklist or entry; 409 an entry
// of that name exists; 415 a body that is not JSON; 503 the store busy or
// unavailable; 500 a store failure).
//
// Threads: the handlers run on the HTTP connection threads; the store and
// the find cache are shared and guard themselves, everything else belongs
// to the request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/condition.h"

class HttpServer;
class WorklistCache;
class WorklistDatabase;
class WorklistStore;

struct EntriesApiSettings {
    WorklistStore* store = nullptr;
    // The server's base directory: the find engine reads the worklists here.
    std::string databasePath;
    // The server's find cache, shared with its associations (null: none).
    WorklistCache* cache = nullptr;
    // Sets a find of the worklist up as the server's associations set
    // theirs up (names without case, lenient query, lock time-out, the
    // store it reads).
    std::function<void(WorklistDatabase&, const std::string& aeTitle)> configureFind;
    // The write tokens; empty: read-only.
    std::vector<std::string> tokens;
};

// The largest page of a search, and the page when none is asked for.
constexpr size_t kMaxEntriesPage = 10000;
constexpr size_t kDefaultEntriesPage = 100;

void addEntriesApi(HttpServer& server, EntriesApiSettings settings);

// Reads a token file: one token a line, blanks around it and empty lines
// and lines starting with "#" ignored. False with the reason (never a
// token) when the file cannot be read or holds no token.
bool readTokenFile(const std::string& path, std::vector<std::string>& tokens, std::string& problem);
