// The settings of one taskfind-query run, its command line definitions and
// their evaluation.
//
// Exit codes (each failure also prints an `error:` line): 0 success, 1 a bad
// command line (the program header and the error, as taskfind's), 2 no
// connection or a network error, 3 the association rejected or aborted, 4 a
// final status that is a failure or a cancel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/command_line.h"
#include "net/tls_context.h"

class ConsoleApplication;

inline constexpr char kQueryProgramName[] = "taskfind-query";
inline constexpr char kQueryProgramDescription[] = "query a worklist server with C-ECHO and C-FIND";
inline constexpr char kMppsSopClass[] = "1.2.840.10008.3.1.2.3.3";

enum QueryExit : int { kExitSuccess = 0, kExitCommandLine = 1, kExitNetwork = 2, kExitAssociation = 3, kExitStatus = 4 };

enum class QueryOutput { Dump, Json, Quiet };

constexpr uint32_t kQueryMinMaxPdu = 4096;
constexpr uint32_t kQueryMaxMaxPdu = 131072;
// What one response data set may cost: its bytes (settable) and its
// elements at every level; more ends the run with exit 2.
constexpr uint32_t kDefaultMaxResponseBytes = 64u * 1024 * 1024;
constexpr uint32_t kMaxResponseElements = 100000;

struct QuerySettings {
    std::string host;
    uint32_t port = 0;
    std::string callingTitle = "TASKFIND-SCU";
    std::string calledTitle = "ANY-SCP";
    bool echoOnly = false;
    bool verbose = false;
    // Bounds the association set-up and each whole PDU and message.
    uint32_t timeoutSeconds = 30;
    uint32_t maxResponseBytes = kDefaultMaxResponseBytes;
    uint32_t maxPdu = 16384;
    // Transfer syntax UIDs in the order proposed: by default explicit VR
    // little endian, explicit VR big endian, implicit VR little endian.
    std::vector<std::string> transferSyntaxes = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2"};
    // -k arguments in command line order.
    std::vector<std::string> keys;
    std::string queryFile;
    QueryOutput output = QueryOutput::Dump;
    uint32_t cancelAfter = 0;  // 0: never
    // Load mode: `repeat` finds on each of `concurrency` associations.
    bool loadMode = false;
    uint32_t repeat = 1;
    uint32_t concurrency = 1;
    // --mpps-create FILE or --mpps-set UID FILE: one N-CREATE or N-SET of a
    // performed procedure step instead of a find (mppsUid empty: create).
    bool mppsMode = false;
    std::string mppsUid;
    std::string mppsFile;
    // TLS when any of --tls-ca, --tls-cert, --tls-key is given.
    bool useTls = false;
    TlsSettings tls;
};

void defineQueryCommandLine(CommandLine& cmd);
// Fills `settings`; a bad option ends the program through `app` (code 1).
void evaluateQueryOptions(ConsoleApplication& app, CommandLine& cmd, QuerySettings& settings);
