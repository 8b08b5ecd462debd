// The commands of taskfind-worklist that set up a PostgreSQL store:
// db-init (create or migrate its schema) and ae (the served AE titles).
// Each writes what it did on the output stream, one line per change, and
// its problems on the error stream; the answer is the exit code.
#pragma once

#include <string>
#include <vector>

// db-init URL.
int runDatabaseInit(const std::string& url);
// ae add|remove TITLE... and ae list, on the database at `url`.
int runServedTitles(const std::string& action, const std::vector<std::string>& titles, const std::string& url);
