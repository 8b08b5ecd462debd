// What the end-to-end benchmarks share: a temporary worklist database, the
// real build/taskfind as a child process stopped by its pid, and our own
// requestor side (association control and DIMSE from src/net), over plain
// TCP or TLS.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_check.h"
#include "data/dictionary/tag_keys.h"
#include "data/tree/dataset.h"
#include "data/tree/element_factory.h"
#include "foundation/platform_file.h"
#include "foundation/platform_socket.h"
#include "net/asc_association.h"
#include "net/dimse_exchange.h"
#include "net/dimse_find.h"
#include "net/dimse_message.h"
#include "net/tls_channel.h"

namespace benchsupport {

inline constexpr const char kVerification[] = "1.2.840.10008.1.1";
inline constexpr const char kWorklistFind[] = "1.2.840.10008.5.1.4.31";
inline constexpr const char kExplicitLittle[] = "1.2.840.10008.1.2.1";
inline constexpr const char kCalledTitle[] = "BENCH";

// A temporary worklist database with one directory of `files` copies of a
// fixture; removed with the object. With distinctPatients, file n names
// patient "Q" + n in four digits (instead of the fixture's P1001), so a
// query on the patient ID selects one file. The fixture is the e2e one of
// 0.7 KB, or with largeFiles the in-process benchmarks' file of 1.5 KB
// (its patient ID made P1001 too).
class BenchDatabase {
public:
    explicit BenchDatabase(int files, bool distinctPatients = false, bool largeFiles = false) {
        char pattern[] = "/tmp/taskfind-bench-e2e-XXXXXX";
        base_ = mkdtemp(pattern);
        const std::string directory = base_ + "/" + kCalledTitle;
        std::filesystem::create_directory(directory);
        std::ofstream(directory + "/lockfile").close();
        std::ifstream source(std::string(TASKFIND_SOURCE_DIR) +
                                 (largeFiles ? "/tests/worklist/fixtures/typical_1500.wl" : "/tests/e2e/fixtures/ct1.wl"),
                             std::ios::binary);
        std::stringstream bytes;
        bytes << source.rdbuf();
        std::string content = bytes.str();
        if (largeFiles) {
            // (0010,0020) LO "1007" becomes "P1001 ", at the top level where
            // no length encloses it.
            const std::string id("\x10\x00\x20\x00LO\x04\x00" "1007", 12);
            const size_t at = content.find(id);
            if (at != std::string::npos) content.replace(at, id.size(), std::string("\x10\x00\x20\x00LO\x06\x00" "P1001 ", 14));
        }
        const size_t patient = content.find("P1001");
        for (int n = 0; n < files; ++n) {
            std::string file = content;
            if (distinctPatients && patient != std::string::npos) file.replace(patient, 5, patientId(n));
            std::ofstream(directory + "/wl" + std::to_string(n) + ".wl", std::ios::binary) << file;
        }
    }
    ~BenchDatabase() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    const std::string& base() const { return base_; }
    // The patient ID of file n in a database of distinct patients.
    static std::string patientId(int n) {
        char text[8];
        std::snprintf(text, sizeof text, "Q%04d", n % 10000);
        return text;
    }

private:
    std::string base_;
};

inline int freePort() {
    SocketHandle socket = socketCreateTcp();
    socketBindAny(socket, 0);
    const int port = socketLocalPort(socket);
    socketClose(socket);
    return port;
}

// build/taskfind (or another program of the build taking a port last) on
// a free port with its output dropped, on the directory store at
// databasePath (none when it is empty: the options name the store);
// stopped by pid.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& databasePath, std::vector<std::string> options = {},
                           const std::string& program = "taskfind")
        : port_(freePort()) {
        const std::string binary = std::string(TASKFIND_BINARY_DIR) + "/" + program;
        std::vector<std::string> arguments = {binary};
        if (!databasePath.empty()) arguments.insert(arguments.end(), {"--database-path", databasePath});
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(std::to_string(port_));
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    int port_;
    pid_t pid_ = -1;
};

// The requestor side: one network for the process; its associations may be
// used by different threads, one each. With a client TLS context every
// association goes over TLS.
class Requestor {
public:
    explicit Requestor(std::shared_ptr<const TlsContext> tls = nullptr) : secure_(tls != nullptr) {
        mustSucceed(ASC_openNetwork(NetworkRole::Requestor, 0, 30, &endpoint_), "open network");
        if (tls)
            mustSucceed(ASC_setTransportLayer(endpoint_, std::make_unique<DcmTlsTransportLayer>(std::move(tls), 30)),
                        "TLS layer");
    }
    ~Requestor() { (void)ASC_closeNetwork(&endpoint_); }  // at the end nobody is left to tell

    // Associates with both contexts proposed (Verification 1, FIND 3).
    Association* associate(int port) {
        AssociationParameters* params = nullptr;
        mustSucceed(ASC_createAssociationParameters(&params, 16384), "parameters");
        mustSucceed(ASC_putAPTitles(params, "BENCH-SCU", kCalledTitle, nullptr), "titles");
        const std::string address = "127.0.0.1:" + std::to_string(port);
        mustSucceed(ASC_putPresentationAddresses(params, "localhost", address.c_str()), "addresses");
        const char* const syntaxes[] = {kExplicitLittle};
        mustSucceed(ASC_addPresentationContext(params, 1, kVerification, syntaxes, 1), "context 1");
        mustSucceed(ASC_addPresentationContext(params, 3, kWorklistFind, syntaxes, 1), "context 3");
        mustSucceed(ASC_setSecureLayer(params, secure_), "secure layer");
        Association* association = nullptr;
        // A server not listening yet is retried by the caller.
        if (ASC_requestAssociation(endpoint_, params, &association).bad()) (void)ASC_freeAssociation(&association);
        return association;
    }

    // Retries until the freshly started server listens.
    Association* associateWhenReady(int port) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (Association* association = associate(port)) return association;
            usleep(25000);
        }
        return nullptr;
    }

private:
    NetworkEndpoint* endpoint_ = nullptr;
    bool secure_;
};

inline void release(Association*& association) {
    mustSucceed(ASC_releaseAssociation(association), "release");
    mustSucceed(ASC_freeAssociation(&association), "free");
}

inline bool echo(Association* association, uint16_t messageId) {
    DimseMessage request;
    request.CommandField = DIMSE_C_ECHO_RQ;
    request.msg.CEchoRQ.MessageID = messageId;
    std::snprintf(request.msg.CEchoRQ.AffectedSOPClassUID, kDimseUidSize, "%s", kVerification);
    request.msg.CEchoRQ.DataSetType = DataSetNull;
    if (sendMessage(association, 1, &request, nullptr, nullptr).bad()) return false;
    DimseMessage response;
    uint8_t presID = 0;
    return receiveCommand(association, BlockMode::Blocking, 0, &presID, &response).good() &&
           response.CommandField == DIMSE_C_ECHO_RSP && response.msg.CEchoRSP.Status == 0;
}

inline std::unique_ptr<DcmDataset> universalQuery() {
    auto query = std::make_unique<DcmDataset>();
    for (DcmTagId key : {DCM_PatientsName, DCM_PatientID}) {
        DcmElement* element = nullptr;
        mustSucceed(newElementForTag(element, DcmTag(key), 0), "new element");
        mustSucceed(query->insert(element), "insert");
    }
    return query;
}

// The patient's name asked for one patient ID: a selective find.
inline std::unique_ptr<DcmDataset> patientQuery(const std::string& patientId) {
    auto query = std::make_unique<DcmDataset>();
    DcmElement* element = nullptr;
    mustSucceed(newElementForTag(element, DcmTag(DCM_PatientID), 0), "new element");
    mustSucceed(element->putString(patientId.c_str()), "patient ID");
    mustSucceed(query->insert(element), "insert");
    mustSucceed(newElementForTag(element, DcmTag(DCM_PatientsName), 0), "new element");
    mustSucceed(query->insert(element), "insert");
    return query;
}

// One C-FIND; the number of pending responses, or -1 on a failure or a
// final status other than success.
inline long find(Association* association, uint16_t messageId, DcmDataset* query) {
    DimseMessage request;
    request.CommandField = DIMSE_C_FIND_RQ;
    request.msg.CFindRQ.MessageID = messageId;
    std::snprintf(request.msg.CFindRQ.AffectedSOPClassUID, kDimseUidSize, "%s", kWorklistFind);
    request.msg.CFindRQ.Priority = DIMSE_PRIORITY_MEDIUM;
    request.msg.CFindRQ.DataSetType = DataSetPresent;
    if (sendMessage(association, 3, &request, nullptr, query).bad()) return -1;
    long pending = 0;
    for (;;) {
        DimseMessage response;
        uint8_t presID = 0;
        if (receiveCommand(association, BlockMode::Blocking, 0, &presID, &response).bad()) return -1;
        if (response.CommandField != DIMSE_C_FIND_RSP) return -1;
        if (isDataSetPresent(&response)) {
            DcmDataset* identifier = nullptr;
            if (DIMSE_receiveDataSetInMemory(association, BlockMode::Blocking, 0, &presID, &identifier).bad())
                return -1;
            delete identifier;
        }
        const uint16_t status = response.msg.CFindRSP.Status;
        if (!DimseStatus::isPending(status)) return status == DimseStatus::Success ? pending : -1;
        ++pending;
    }
}

// A database of `files` worklist files, the server over it (started with
// serverOptions), and a first association to it from a requestor with the
// given TLS context (plain TCP without one); null when the server did not
// answer.
struct BenchSession {
    explicit BenchSession(int files, std::vector<std::string> serverOptions = {},
                          std::shared_ptr<const TlsContext> tls = nullptr)
        : database(files), server(database.base(), std::move(serverOptions)), requestor(std::move(tls)) {
        association = requestor.associateWhenReady(server.port());
    }
    ~BenchSession() {
        if (association != nullptr) release(association);
    }
    BenchDatabase database;
    ServerProcess server;
    Requestor requestor;
    Association* association = nullptr;
};

// Associate, one C-ECHO, release, per iteration; items/s is associations
// per second.
inline void runAssociateEchoRelease(benchmark::State& state, BenchSession& session) {
    if (session.association == nullptr) {
        state.SkipWithError("taskfind did not answer");
        return;
    }
    release(session.association);
    uint16_t messageId = 1;
    for (auto _ : state) {
        Association* association = session.requestor.associate(session.server.port());
        if (association == nullptr || !echo(association, messageId++)) {
            state.SkipWithError("association or C-ECHO failed");
            break;
        }
        release(association);
    }
    state.SetItemsProcessed(state.iterations());
}

// One universal C-FIND over the session's `files` files per iteration;
// time_per_file is the wall time per file.
inline void runFind(benchmark::State& state, BenchSession& session, int files) {
    if (session.association == nullptr) {
        state.SkipWithError("taskfind did not answer");
        return;
    }
    std::unique_ptr<DcmDataset> query = universalQuery();
    uint16_t messageId = 1;
    for (auto _ : state) {
        if (find(session.association, messageId++, query.get()) != files) {
            state.SkipWithError("C-FIND failed or gave the wrong number of matches");
            break;
        }
    }
    state.counters["time_per_file"] = benchmark::Counter(double(state.iterations()) * files,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace benchsupport
