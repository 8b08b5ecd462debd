// The stores that every test of store readers runs against (the find's
// matching table, for one). Each factory makes a fresh, empty store that
// serves the given worklist. A store that needs a server of its own adds
// its factory here, skipping (GTEST_SKIP in the test) when it is absent.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/memory_worklist_store.h"
#include "worklist/worklist_store.h"

struct WorklistStoreFactory {
    const char* name;
    std::function<std::unique_ptr<WorklistStore>(const std::string& aeTitle)> make;
};

// The PostgreSQL tests' program runs the same tables on its store alone.
#ifdef TASKFIND_POSTGRES_TESTS
#include "postgres/postgres_store_factory.h"
#endif

inline void PrintTo(const WorklistStoreFactory& factory, std::ostream* os) { *os << factory.name; }

inline const std::vector<WorklistStoreFactory>& worklistStoreFactories() {
    static const std::vector<WorklistStoreFactory> factories = {
#ifdef TASKFIND_POSTGRES_TESTS
        postgresStoreFactory(),
#else
        {"memory",
         [](const std::string& aeTitle) {
             auto store = std::make_unique<MemoryWorklistStore>();
             store->serve(aeTitle);
             return std::unique_ptr<WorklistStore>(std::move(store));
         }},
#endif
    };
    return factories;
}
