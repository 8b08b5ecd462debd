// The PostgreSQL client library (libpq) in RAII types, for the PostgreSQL
// entry store and the tools that set its database up. Nothing else in the
// project includes libpq.
//
// PgConnection owns one connection (PQfinish), PgResult one result
// (PQclear). Every statement goes through PgConnection::exec with its
// values bound as parameters (PQexecParams), never spliced into the SQL
// text. Failures are store Conditions (worklist_store.h): Unavailable when
// the server cannot be reached or the connection broke, Failed for an
// error the server reported, with libpq's message; the SQLSTATE of the
// last error is kept for callers that tell errors apart (unique
// violations). libpq's messages name host, port and user, never the
// password; connectionDescription() gives the same without one.
//
// Threads: a connection serves one thread at a time; the store keeps a
// pool of them (worklist_postgres_store.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/condition.h"

struct pg_conn;
struct pg_result;

// The values of one statement, $1, $2, ... in the order added. Text goes
// as text; bytes go binary (bytea), with no escaping anywhere.
class PgParams {
public:
    PgParams& text(std::string_view value);
    PgParams& bytes(const uint8_t* data, size_t size);
    PgParams& bytes(const std::vector<uint8_t>& value) { return bytes(value.data(), value.size()); }
    PgParams& int64(int64_t value);
    // SQL NULL of type text.
    PgParams& null();
    size_t size() const { return types_.size(); }

private:
    friend class PgConnection;
    std::vector<std::string> values_;
    std::vector<unsigned> types_;  // type OIDs
    std::vector<int> formats_;     // 0 text, 1 binary
    std::vector<bool> nulls_;
};

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* result) : result_(result) {}

    int rows() const;
    int affectedRows() const;  // of INSERT, UPDATE, DELETE
    bool isNull(int row, int column) const;
    // The value's bytes: text, or a bytea's raw bytes when the result was
    // asked for in binary.
    std::string_view value(int row, int column) const;
    // An int8 column of a binary result, or a text result's digits.
    int64_t int64(int row, int column) const;

private:
    struct Clear {
        void operator()(pg_result* result) const;
    };
    std::unique_ptr<pg_result, Clear> result_;
    bool binary_ = false;
    friend class PgConnection;
};

class PgConnection {
public:
    PgConnection() = default;

    // Connects with a libpq connection string or postgresql:// URI (the
    // password from it, PGPASSFILE or the environment, as libpq takes it).
    // `timeoutSeconds` bounds the connect when the URL sets none.
    static Condition connect(const std::string& url, int timeoutSeconds, PgConnection& connection);

    bool isOpen() const { return connection_ != nullptr; }
    // Whether the connection is usable and outside a transaction.
    bool isIdle() const;

    // Runs one statement with its parameters; binary asks for the result
    // in binary (raw bytea, network-order integers).
    Condition exec(const char* sql, const PgParams& params, PgResult& result, bool binary = false);
    Condition exec(const char* sql, const PgParams& params = PgParams());
    // Several statements of the program's own text with no values at
    // all (the schema); anything with a value goes through exec.
    Condition execScript(const char* sql);
    // The SQLSTATE of the last failed exec ("23505" a unique violation),
    // empty when it had none.
    const std::string& lastSqlState() const { return sqlState_; }

private:
    Condition checkResult(const PgResult& result);
    struct Finish {
        void operator()(pg_conn* connection) const;
    };
    std::unique_ptr<pg_conn, Finish> connection_;
    std::string sqlState_;
};

// The URL's host (or socket directory), port, database and user, as
// "host:port/database as user", without the password; the text given when
// libpq cannot parse it names no part of it.
std::string connectionDescription(const std::string& url);
// Checks that libpq can parse the URL; false with libpq's reason.
bool checkConnectionUrl(const std::string& url, std::string& problem);
