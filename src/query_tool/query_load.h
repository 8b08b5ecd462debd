// Load mode of taskfind-query: `repeat` finds (or echoes) one after the
// other on each of `concurrency` associations at once, each association on
// a thread of its own with its own client. Reports finds per second,
// responses per second and the p50/p90/p99 latency of one find.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query_tool/query_client.h"

class DcmDataset;

struct LoadReport {
    uint64_t finds = 0;         // finished, whatever their status
    uint64_t failedFinds = 0;   // final status not success
    uint64_t responses = 0;     // pending responses
    // From the first find to the last answer. Against a server that serves
    // one association at a time this includes the waits for the others.
    double seconds = 0;
    std::vector<double> latencyMs;  // one per find, sorted
    QueryResult failure;        // the first network or association failure
    std::string firstBadStatus; // statusLine of the first failed find
};

// Runs the load; identifier is null for echoes. Every worker gets a copy.
LoadReport runLoad(const QuerySettings& settings, QueryNetwork& network, const DcmDataset* identifier);

// Nearest-rank percentile (0 < fraction <= 1) of sorted values; 0 for none.
double percentile(const std::vector<double>& sorted, double fraction);

// The report's lines, as printed.
std::string loadReportText(const QuerySettings& settings, const LoadReport& report);
