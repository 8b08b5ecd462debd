#include "app/server_store.h"

#include <memory>
#include <mutex>
#include <vector>

#include "app/server_settings.h"
#include "foundation/condition_codes.h"
#include "worklist/worklist_directory_store.h"
#include "worklist/worklist_store.h"

namespace {

struct OpenedStore {
    std::string databasePath;
    std::string databaseUrl;
    std::unique_ptr<WorklistStore> store;
    std::string problem;
};

// The settings are written once at start-up; only the tests run servers
// of several settings in one process. A store opened for earlier settings
// stays alive, so that a pointer handed out never dangles.
std::mutex openedMutex;
std::vector<std::unique_ptr<OpenedStore>> opened;

const OpenedStore& currentStore() {
    std::lock_guard<std::mutex> guard(openedMutex);
    if (opened.empty() || opened.back()->databasePath != serverSettings.databasePath ||
        opened.back()->databaseUrl != serverSettings.databaseUrl) {
        auto fresh = std::make_unique<OpenedStore>();
        fresh->databasePath = serverSettings.databasePath;
        fresh->databaseUrl = serverSettings.databaseUrl;
        Condition cond = EC_Normal;
        fresh->store = openWorklistStore(fresh->databasePath, fresh->databaseUrl, cond);
        if (!fresh->store) fresh->problem = cond.text();
        opened.push_back(std::move(fresh));
    }
    return *opened.back();
}

}  // namespace

WorklistStore* serverStore(std::string* problem) {
    const OpenedStore& current = currentStore();
    if (problem != nullptr) *problem = current.problem;
    return current.store.get();
}

bool serverStoreIsDirectory() { return dynamic_cast<WorklistDirectoryStore*>(serverStore()) != nullptr; }
