// Helpers for the tests of the PostgreSQL store: a database of their own in
// the private cluster that CTest starts (tests/postgres/cluster.sh), and
// worklist entries made from KEY=VALUE texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/file/file_format.h"
#include "worklist/postgres_client.h"
#include "worklist/worklist_postgres_store.h"
#include "worklist/worklist_entry.h"
#include "worklist/worklist_entry_text.h"

namespace pgtest {

// The directory of the cluster's socket (the fixture's, or PG_TEST_DIR).
inline std::string clusterDirectory() {
    const char* given = std::getenv("TASKFIND_PG_DIR");
    return given != nullptr ? given : std::string(TASKFIND_BINARY_DIR) + "/postgres";
}

inline std::string urlOf(const std::string& directory, const std::string& database) {
    return "host=" + directory + " user=taskfind dbname=" + database;
}

// A new, empty database `name` (a test's own, so tests run in parallel),
// with the schema when `withSchema`; its connection string.
inline std::string freshDatabase(const std::string& name, bool withSchema = true,
                                 const std::string& directory = clusterDirectory()) {
    PgConnection admin;
    Condition connected = PgConnection::connect(urlOf(directory, "postgres"), 10, admin);
    EXPECT_TRUE(connected.good()) << connected.text() << " (is the postgres_start fixture running?)";
    // The name is the test's own constant, never outside input.
    EXPECT_TRUE(admin.execScript(("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str()).good());
    Condition created = admin.execScript(("CREATE DATABASE " + name).c_str());
    EXPECT_TRUE(created.good()) << created.text();
    const std::string url = urlOf(directory, name);
    if (withSchema) {
        std::string report;
        Condition init = postgresSchemaInit(url, report);
        EXPECT_TRUE(init.good()) << init.text();
    }
    return url;
}

// A worklist entry's file bytes from KEY=VALUE texts (bare step keywords go
// into the first step item), as taskfind-worklist writes them.
inline std::vector<uint8_t> entryBytes(const std::vector<std::string>& keys) {
    DcmFileFormat file;
    std::string problem;
    EXPECT_TRUE(applyEntryKeys(keys, *file.dataset(), problem)) << problem;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(encodeEntry(file, bytes, problem)) << problem;
    return bytes;
}

}  // namespace pgtest
