// The taskfind-query program (see query_settings.h for its exit codes).
#pragma once

class DcmDataset;
class QueryNetwork;
struct QuerySettings;

int queryMain(int argc, char** argv);

// The program's runs on an open network, each on one association of its
// own: they print what came back and their `error:` line, and answer the
// exit code. Also what the fuzz target for server answers runs.
int runEcho(const QuerySettings& settings, QueryNetwork& network);
int runFind(const QuerySettings& settings, QueryNetwork& network, DcmDataset& identifier);
int runPerformedStep(const QuerySettings& settings, QueryNetwork& network, DcmDataset& attributes);
