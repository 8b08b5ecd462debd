#include "worklist_tool/worklist_database_commands.h"

#include "foundation/condition_codes.h"
#include "foundation/console.h"
#include "worklist/postgres_client.h"
#include "worklist/worklist_postgres_store.h"

namespace {

int fail(const Condition& condition) {
    errorLine(std::string("error: ") + condition.text());
    return 1;
}

}  // namespace

int runDatabaseInit(const std::string& url) {
    std::string report;
    Condition done = postgresSchemaInit(url, report);
    if (done.bad()) return fail(done);
    outputLine("postgresql " + connectionDescription(url) + ": " + report);
    return 0;
}

int runServedTitles(const std::string& action, const std::vector<std::string>& titles, const std::string& url) {
    Condition opened = EC_Normal;
    std::unique_ptr<WorklistPostgresStore> store = WorklistPostgresStore::open(url, opened);
    if (!store) return fail(opened);
    if (action == "list") {
        std::vector<std::string> served;
        Condition listed = store->listWorklists(served);
        if (listed.bad()) return fail(listed);
        for (const std::string& title : served) outputLine(title);
        return 0;
    }
    // Each title on its own: one that cannot be changed leaves the others.
    int status = 0;
    for (const std::string& title : titles) {
        bool changed = false;
        Condition done = action == "add" ? store->addWorklist(title, changed) : store->removeWorklist(title, changed);
        if (done.bad()) {
            status = fail(done);
            continue;
        }
        if (action == "add")
            outputLine(changed ? "added " + title : title + " is served already");
        else
            outputLine(changed ? "removed " + title : title + " is not served");
    }
    return status;
}
