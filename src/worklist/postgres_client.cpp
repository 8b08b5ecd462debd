/*
 * Turns libpq calls into owned objects and store Conditions. A caller fills a PgParams, whose four
 * parallel vectors exec hands to PQexecParams as arrays; the outcome lands in a PgResult, and
 * checkResult translates its status into a Condition and keeps the SQLSTATE. Both exec and
 * execScript clear that SQLSTATE first, so it belongs to the latest statement alone. They need a
 * successful connect beforehand and otherwise answer Unavailable without contacting a server. The
 * URL helpers at the end only parse the string and open no connection.
 */
#include "worklist/postgres_client.h"

#include <libpq-fe.h>

#include <cstring>

#include "foundation/condition_codes.h"
#include "worklist/worklist_store.h"

namespace {

// Type OIDs of the parameters we bind (pg_type.dat).
constexpr unsigned kOidBytea = 17;
constexpr unsigned kOidInt8 = 20;
constexpr unsigned kOidText = 25;

// libpq's message on one line: its lines joined, the last newline gone.
std::string oneLine(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::string line;
    line.reserve(text.size());
    // Each inner newline becomes "; " and swallows the indentation after it, so "a\n\tb\n" comes
    // out as "a; b".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            line += text[i];
            continue;
        }
        line += "; ";
        while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
    }
    if (line.empty()) line = "no reason given";
    return line;
}

struct ConninfoFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Conninfo = std::unique_ptr<PQconninfoOption, ConninfoFree>;

Conninfo parseUrl(const std::string& url, std::string* problem) {
    char* error = nullptr;
    Conninfo options(PQconninfoParse(url.c_str(), &error));
    if (!options && problem != nullptr) *problem = oneLine(error);
    // The message is libpq's allocation, so it is released only after oneLine has copied it.
    if (error != nullptr) PQfreemem(error);
    return options;
}

}  // namespace

// Every adder pushes exactly one element onto all four vectors, so index i always describes
// parameter i + 1; a missed push would shift the types and formats of all later values. The value
// is copied, so the caller's buffer need not outlive this call.
PgParams& PgParams::text(std::string_view value) {
    values_.emplace_back(value);
    types_.push_back(kOidText);
    formats_.push_back(0);
    nulls_.push_back(false);
    return *this;
}

PgParams& PgParams::bytes(const uint8_t* data, size_t size) {
    values_.emplace_back(reinterpret_cast<const char*>(data), size);
    types_.push_back(kOidBytea);
    formats_.push_back(1);
    nulls_.push_back(false);
    return *this;
}

PgParams& PgParams::int64(int64_t value) {
    values_.push_back(std::to_string(value));
    types_.push_back(kOidInt8);
    formats_.push_back(0);
    nulls_.push_back(false);
    return *this;
}

PgParams& PgParams::null() {
    // The empty string only holds the slot; the null flag is what makes exec pass a null pointer,
    // which keeps SQL NULL distinct from an empty text.
    values_.emplace_back();
    types_.push_back(kOidText);
    formats_.push_back(0);
    nulls_.push_back(true);
    return *this;
}

void PgResult::Clear::operator()(pg_result* result) const { PQclear(result); }

int PgResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }

int PgResult::affectedRows() const {
    if (!result_) return 0;
    const char* count = PQcmdTuples(result_.get());
    // libpq gives an empty string for commands that have no row count, such as CREATE TABLE; that
    // reads as 0.
    return count != nullptr && *count != '\0' ? std::atoi(count) : 0;
}

// A missing result or an index past the end counts as null. The tests run left to right, so libpq
// is asked about the field only once the result and both upper bounds are checked.
bool PgResult::isNull(int row, int column) const {
    return !result_ || row >= rows() || column >= PQnfields(result_.get()) || PQgetisnull(result_.get(), row, column);
}

// The view points into memory owned by this PgResult and dies with it, or when exec reuses the
// object. NULL and an empty value look the same here; isNull tells them apart.
std::string_view PgResult::value(int row, int column) const {
    if (isNull(row, column)) return {};
    return std::string_view(PQgetvalue(result_.get(), row, column), size_t(PQgetlength(result_.get(), row, column)));
}

int64_t PgResult::int64(int row, int column) const {
    const std::string_view bytes = value(row, column);
    if (!binary_) return bytes.empty() ? 0 : std::strtoll(std::string(bytes).c_str(), nullptr, 10);
    if (bytes.size() != 8) return 0;
    uint64_t number = 0;
    // The most significant byte comes first: six zero bytes, then 1 and 2, give 1 * 256 + 2 = 258.
    // The uint8_t cast keeps bytes from 0x80 up from sign-extending over the bits already
    // gathered.
    for (char byte : bytes) number = (number << 8) | uint8_t(byte);
    return int64_t(number);
}

void PgConnection::Finish::operator()(pg_conn* connection) const { PQfinish(connection); }

Condition PgConnection::connect(const std::string& url, int timeoutSeconds, PgConnection& connection) {
    connection.connection_.reset();
    // The URL comes last so that what it says wins over our defaults.
    const std::string timeout = std::to_string(timeoutSeconds);
    // No JIT: our statements are small, and compiling costs more than they.
    // A statement that hangs (a database that stopped answering) ends
    // after a minute instead of holding its association for ever; a peer
    // gone silent on TCP is noticed within about a minute and a half.
    const char* keywords[] = {"connect_timeout", "fallback_application_name", "options", "keepalives_idle",
                              "keepalives_interval", "keepalives_count", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "taskfind", "-c jit=off -c statement_timeout=60s", "30", "10", "6",
                            url.c_str(), nullptr};
    // The final 1 lets libpq expand dbname as a full connection string. A URL with its own
    // "options" replaces ours whole, the JIT and statement timeout settings included. libpq
    // returns an object even when connecting fails, so it is owned at once and the early returns
    // below close it.
    std::unique_ptr<pg_conn, Finish> opened(PQconnectdbParams(keywords, values, 1));
    if (!opened) return storeCondition(StoreCode::Unavailable, "PostgreSQL: out of memory");
    if (PQstatus(opened.get()) != CONNECTION_OK)
        return storeCondition(StoreCode::Unavailable,
                              "PostgreSQL " + connectionDescription(url) + ": " + oneLine(PQerrorMessage(opened.get())));
    // Server notices (a table that exists already) are not ours to print.
    PQsetNoticeProcessor(opened.get(), [](void*, const char*) {}, nullptr);
    connection.connection_ = std::move(opened);
    return EC_Normal;
}

// Reads libpq's local state without a round trip, so a connection the server has dropped can look
// idle until its next use. An open or failed transaction answers false.
bool PgConnection::isIdle() const {
    return connection_ && PQstatus(connection_.get()) == CONNECTION_OK &&
           PQtransactionStatus(connection_.get()) == PQTRANS_IDLE;
}

Condition PgConnection::exec(const char* sql, const PgParams& params, PgResult& result, bool binary) {
    sqlState_.clear();
    result.result_.reset();
    if (!connection_) return storeCondition(StoreCode::Unavailable, "PostgreSQL: not connected");
    const size_t count = params.size();
    std::vector<const char*> values(count);
    std::vector<int> lengths(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = params.nulls_[i] ? nullptr : params.values_[i].data();
        // libpq uses lengths for binary parameters only; text is read up to its terminating zero.
        lengths[i] = int(params.values_[i].size());
    }
    result.result_.reset(PQexecParams(connection_.get(), sql, int(count), params.types_.data(), values.data(),
                                      lengths.data(), params.formats_.data(), binary ? 1 : 0));
    result.binary_ = binary;
    return checkResult(result);
}

Condition PgConnection::execScript(const char* sql) {
    sqlState_.clear();
    if (!connection_) return storeCondition(StoreCode::Unavailable, "PostgreSQL: not connected");
    PgResult result;
    // Unlike PQexecParams, PQexec accepts several statements separated by semicolons. It stops at
    // the first error and returns only the last result.
    result.result_.reset(PQexec(connection_.get(), sql));
    return checkResult(result);
}

Condition PgConnection::checkResult(const PgResult& result) {
    // With no result at all, libpq's explanation is on the connection, so the message below is
    // taken from there.
    const ExecStatusType status = result.result_ ? PQresultStatus(result.result_.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return EC_Normal;

    const char* state = result.result_ ? PQresultErrorField(result.result_.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (state != nullptr) sqlState_ = state;
    const std::string message =
        oneLine(result.result_ ? PQresultErrorMessage(result.result_.get()) : PQerrorMessage(connection_.get()));
    // A broken connection, or a server going down, is the store being
    // unreachable rather than the statement being wrong.
    const bool lost = PQstatus(connection_.get()) != CONNECTION_OK || sqlState_.rfind("08", 0) == 0 ||
                      sqlState_ == "57P01" || sqlState_ == "57P02" || sqlState_ == "57P03";
    // A unique violation (23505) on a live connection is Failed; 57P01, an administrator's
    // shutdown, is Unavailable.
    return storeCondition(lost ? StoreCode::Unavailable : StoreCode::Failed, "PostgreSQL: " + message);
}

Condition PgConnection::exec(const char* sql, const PgParams& params) {
    PgResult ignored;
    return exec(sql, params, ignored);
}

std::string connectionDescription(const std::string& url) {
    Conninfo options = parseUrl(url, nullptr);
    if (!options) return "(unparsable connection string)";
    std::string host, port, database, user;
    for (PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr) continue;
        if (std::strcmp(option->keyword, "host") == 0) host = option->val;
        // host wins over hostaddr in whichever order the options come, since a later host
        // overwrites it.
        if (std::strcmp(option->keyword, "hostaddr") == 0 && host.empty()) host = option->val;
        if (std::strcmp(option->keyword, "port") == 0) port = option->val;
        if (std::strcmp(option->keyword, "dbname") == 0) database = option->val;
        if (std::strcmp(option->keyword, "user") == 0) user = option->val;
    }
    std::string text = host.empty() ? "localhost" : host;
    if (!port.empty()) text += ":" + port;
    text += "/" + database;
    if (!user.empty()) text += " as " + user;
    return text;
}

bool checkConnectionUrl(const std::string& url, std::string& problem) {
    return parseUrl(url, &problem) != nullptr;
}
