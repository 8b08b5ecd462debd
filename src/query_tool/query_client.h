// QueryClient: one association of taskfind-query with a worklist server,
// on the toolkit's requestor side (association control and DIMSE).
//
// open() connects and negotiates Verification and Modality Worklist FIND
// (and the performed procedure step class with --mpps-create/--mpps-set)
// with the settings' transfer syntaxes; echo() and find() run one message
// exchange each; release() ends the association. Every failure comes back
// as a QueryResult naming the exit code class and the text of the `error:`
// line; after one the client aborts what is left of the association when it
// ends. The client prints nothing itself except in verbose mode.
//
// Ownership: the client owns its association; the network is the caller's
// and must outlive the client. Threads:
// a client is used by one thread; clients on different threads share
// nothing (load mode runs one per thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/dictionary/tag.h"
#include "foundation/condition.h"
#include "query_tool/query_settings.h"

class DcmDataset;
struct Association;
struct NetworkEndpoint;
struct DimseMessage;

struct QueryResult {
    int exitCode = kExitSuccess;
    std::string error;  // the text after "error: "
    bool ok() const { return exitCode == kExitSuccess; }
};

// What a find ended with.
struct FindSummary {
    uint16_t finalStatus = 0;
    uint32_t pendingResponses = 0;
    bool cancelSent = false;
    std::string errorComment;            // (0000,0902) of the final response
    std::vector<DcmTagId> offendingElements;  // (0000,0901)
};

// What an N-CREATE or N-SET of a performed procedure step was answered.
struct StepSummary {
    uint16_t status = 0;
    std::string instanceUid;          // (0000,1000) of the response
    std::string errorComment;         // (0000,0902)
    uint16_t errorId = 0;             // (0000,0903), 0 when absent
    std::vector<DcmTagId> attributes;  // (0000,1005)
};

// Called for every pending response; `identifier` may be null (a response
// without data set) and belongs to the client.
using PendingHandler = std::function<void(uint32_t number, uint16_t status, DcmDataset* identifier)>;

// The requestor network of the process (there is one per process). Its
// state is only read once open, so the clients of load mode share it.
class QueryNetwork {
public:
    QueryNetwork() = default;
    ~QueryNetwork();
    QueryNetwork(const QueryNetwork&) = delete;
    QueryNetwork& operator=(const QueryNetwork&) = delete;

    // With TLS, `tls` is the client context every association uses.
    QueryResult open(const QuerySettings& settings, std::shared_ptr<const TlsContext> tls);
    NetworkEndpoint* endpoint() const { return endpoint_; }
    bool secure() const { return secure_; }

private:
    NetworkEndpoint* endpoint_ = nullptr;
    bool secure_ = false;
};

class QueryClient {
public:
    QueryClient(const QuerySettings& settings, QueryNetwork& network);
    ~QueryClient();
    QueryClient(const QueryClient&) = delete;
    QueryClient& operator=(const QueryClient&) = delete;

    QueryResult open();
    QueryResult echo(uint16_t& status);
    // Sends the C-FIND and reads every response. Handler may be empty. A
    // final status that is not success is reported in `summary` only;
    // judging it is the caller's (see finalStatusResult).
    QueryResult find(DcmDataset& identifier, const PendingHandler& handler, FindSummary& summary);
    // With --mpps-create or --mpps-set: the one N-CREATE or N-SET and its
    // response; the status is the caller's to judge (stepStatusResult).
    QueryResult performedStep(DcmDataset& attributes, StepSummary& summary);
    QueryResult release();

private:
    QueryResult failed(int exitCode, const std::string& message);
    QueryResult receiveFailure(const char* what, const Condition& cond);
    bool contextAccepted(uint8_t id, std::string* transferSyntax);
    // The next command within the time-out, with its status detail.
    Condition receiveResponse(DimseMessage& response, std::unique_ptr<DcmDataset>& detail);

    const QuerySettings& settings_;
    QueryNetwork& network_;
    Association* association_ = nullptr;
    bool broken_ = false;  // abort instead of release when the client ends
};

// Exit code 4 with its message for a final status that is a failure or a
// cancel; success for success.
QueryResult finalStatusResult(const FindSummary& summary);

// Exit code 4 with its message for a status that is not success.
QueryResult stepStatusResult(const QuerySettings& settings, const StepSummary& summary);

// "Success", "Pending", ... for C-FIND statuses; for C-ECHO only success
// has a name.
std::string statusLine(uint16_t status);
