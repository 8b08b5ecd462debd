// The commands of taskfind-worklist that set up a PostgreSQL store:
// db-init (create or migrate its schema) and ae (the served AE titles).
// import and export copy every worklist between a directory store and a
// PostgreSQL store.
// Each writes what it did on the output stream, one line per change, and
// its problems on the error stream; the answer is the exit code.
#pragma once

#include <string>
#include <vector>

// db-init URL.
int runDatabaseInit(const std::string& url);
// ae add|remove TITLE... and ae list, on the database at `url`.
int runServedTitles(const std::string& action, const std::vector<std::string>& titles, const std::string& url);
// import BASE / export BASE: every worklist (AE title) with its entries
// and performed steps, from the directory store below BASE into the
// database or back. What is there already with the same bytes is left;
// what differs is left too and reported (exit 1), unless `replace`.
int runStoreCopy(bool import, const std::string& basePath, const std::string& url, bool replace);
