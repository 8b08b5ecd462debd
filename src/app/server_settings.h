// The server's process-wide settings, written once by the start-up from the
// command line (taskfindMain) and only read afterwards by the accept loop,
// the command loop and the worklist database. Plain values without locks:
// nothing writes them once the server runs, with one exception that guards
// itself: the allow-list (CallerAllowList), which a SIGHUP re-reads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/audit_trail.h"
#include "http/http_options.h"
#include "net/tls_context.h"

// Program identity, used in the help header and in messages.
constexpr const char kProgramName[] = "taskfind";
constexpr const char kProgramDescription[] = "DICOM Basic Worklist Management SCP";
constexpr const char kProgramRevision[] = "$zarin: taskfind v3.5.1 2001-12-21 $";

constexpr const char kDefaultDatabasePath[] = "/home/www/wlist";
constexpr uint32_t kDefaultMaxReceivePdu = 16384;
constexpr uint32_t kMinimumMaxReceivePdu = 4096;
constexpr uint32_t kMaximumMaxReceivePdu = 131072;
// What one C-FIND identifier may cost: its bytes and its elements (at every
// level); more aborts the association.
constexpr uint32_t kDefaultMaxQueryBytes = 1024 * 1024;
constexpr uint32_t kMaxQueryElements = 10000;
constexpr uint32_t kDefaultCacheMegabytes = 256;
constexpr uint32_t kMinimumCacheMegabytes = 1;
constexpr uint32_t kMaximumCacheMegabytes = 1048576;
constexpr uint32_t kDefaultMaxAssociations = 1;
constexpr uint32_t kMaximumMaxAssociations = 1000;
constexpr uint32_t kDefaultAcseTimeout = 30;
// How long the audit trail may take at the end to send what it holds.
constexpr int64_t kAuditFlushMs = 400;
// One idle or trickling peer must not hold a slot (with the default of one
// association, the whole server) for ever.
constexpr uint32_t kDefaultDimseTimeout = 60;
constexpr uint32_t kMaximumLogRate = 10000;
constexpr uint32_t kMaximumTimeout = 0x7fffffff / 1000;  // seconds; keeps every deadline in range

// The calling AE titles allowed: replaced whole when a SIGHUP re-reads the
// --allow-callers files, while associations check callers against it.
// Guarded by its own mutex (held for a lookup and for the swap); copies take
// the titles under it.
class CallerAllowList {
public:
    CallerAllowList() = default;
    CallerAllowList(const CallerAllowList& other) : titles_(other.titles()) {}
    CallerAllowList& operator=(const CallerAllowList& other);

    void replace(std::vector<std::string> titles);
    // True when title (blanks around it aside) is on the list.
    bool contains(std::string_view title) const;
    std::vector<std::string> titles() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> titles_;
};

struct ServerSettings {
    uint32_t port = 0;
    std::string databasePath = kDefaultDatabasePath;
    // The worklist store's database (a PostgreSQL connection string or
    // URI); empty: the directory store below databasePath (server_store.h).
    std::string databaseUrl;
    uint32_t maxReceivePdu = kDefaultMaxReceivePdu;
    // A TransferSyntaxId: -1 none (explicit VR in the machine's byte order
    // preferred), 0 implicit little endian, 2 explicit little, 3 explicit big.
    int32_t networkTransferSyntax = -1;
    // A GroupLengthMode: 3 recalculate, 2 with, 1 without group lengths.
    int32_t groupLengthMode = 3;
    // A LengthEncoding: 0 explicit, 1 undefined lengths in sequences/items.
    int32_t sequenceLengthEncoding = 0;
    bool refuseAssociations = false;
    bool rejectWithoutImplementationUid = false;
    bool failOnInvalidQuery = true;
    uint32_t sleepAfterFind = 0;
    uint32_t sleepDuringFind = 0;
    uint32_t maxQueryBytes = kDefaultMaxQueryBytes;
    // Seconds a find waits for the worklist read lock; 0 waits as long as
    // a writer holds it.
    uint32_t lockTimeout = 0;
    bool verboseMode = false;
    bool debugMode = false;

    // Modality options, all off by default.
    // A find without a station title in its query matches the calling AE
    // title as the station.
    bool stationFromCaller = false;
    // When restrictCallers is set, only these calling AE titles are served:
    // those of --allow-caller and those read from the --allow-callers files
    // (re-read on SIGHUP).
    bool restrictCallers = false;
    std::vector<std::string> allowedCallerTitles;
    std::vector<std::string> allowedCallerFiles;
    CallerAllowList allowedCallers;
    // Person names match without case.
    bool namesIgnoreCase = false;
    // At most this many pending responses per find; 0: no limit.
    uint32_t maxAnswers = 0;
    // Step keys at the top level of a query are matched in the step item.
    bool lenientQuery = false;
    // No line per worklist file read (still listed with --verbose).
    bool quiet = false;
    // --tls-*: the files as given, and the server context made from them at
    // start-up (null: the port speaks plain TCP). The context is immutable
    // and shared by every association.
    TlsSettings tls;
    std::shared_ptr<const TlsContext> tlsContext;
    // --cache: worklist files kept between finds, within cacheMegabytes.
    bool cacheEnabled = false;
    uint32_t cacheMegabytes = kDefaultCacheMegabytes;
    // Associations served at once (each on its own thread when above 1).
    uint32_t maxAssociations = kDefaultMaxAssociations;
    // Seconds for a whole A-ASSOCIATE-RQ after the accept, and for the
    // peer's close after a release or an abort.
    uint32_t acseTimeout = kDefaultAcseTimeout;
    // Seconds for the next message to begin, and for the whole of a message
    // (command and data set, every PDU) once it has; 0: no limit.
    uint32_t dimseTimeout = kDefaultDimseTimeout;
    // --http-*: the HTTP server for health checks, metrics and the entries
    // API (port 0: none).
    HttpOptions http;
    // --audit-*: where audit messages go (none: no auditing).
    AuditSettings audit;
    // --mpps: the MPPS SOP class is accepted and served.
    bool mpps = false;
    // --hide-finished: step items COMPLETED or DISCONTINUED match no find.
    bool hideFinished = false;
    // --skip-bad-files: a worklist file (or stored entry) that cannot be
    // used is left out of the answer instead of failing the find.
    bool skipBadFiles = false;
    // --log-file: the console goes to this file (empty: the standard
    // streams).
    std::string logFile;
    // --log-rate: error blocks of failed associations written per second
    // and peer address (0: all).
    uint32_t logRate = 0;
};

// An AE title as a command line or allow-list may give it: 1 to 16
// characters, no backslash, no control character.
bool isAeTitle(std::string_view title);

// True when the calling AE title may associate: no allow-list, or the title
// is on it.
bool isCallerAllowed(const ServerSettings& settings, const std::string& callingTitle);

// Reads an allow-list file into titles: one AE title per line, "#" starts a
// comment, blanks around a title do not count, empty lines are skipped.
// False with the reason in errorText when the file cannot be read or a line
// holds something that is not an AE title (isAeTitle).
bool readCallerList(const std::string& path, std::vector<std::string>& titles, std::string& errorText);

// Builds the allow-list anew from the --allow-caller titles and the
// --allow-callers files, and puts it in force. A file that cannot be used
// keeps the list in force as it was: false with the file and the reason in
// problem.
bool rereadCallerLists(ServerSettings& settings, std::string& problem);

extern ServerSettings serverSettings;

// Writes "taskfind: ", the printf-formatted text and a newline as one line
// on the console's error stream.
void errorMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
