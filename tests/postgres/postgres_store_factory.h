// The PostgreSQL store as a factory of the store tables
// (support/worklist_store_factories.h), for the programs built with
// TASKFIND_POSTGRES_TESTS: one database per test process in the tests'
// cluster, the worklist emptied for every store made.
#pragma once

#include <unistd.h>

#include "foundation/condition_codes.h"
#include "postgres/postgres_test_support.h"

inline WorklistStoreFactory postgresStoreFactory() {
    return {"postgresql", [](const std::string& aeTitle) -> std::unique_ptr<WorklistStore> {
                static const std::string url = pgtest::freshDatabase("t_table_" + std::to_string(getpid()));
                Condition opened = EC_Normal;
                std::unique_ptr<WorklistPostgresStore> store = WorklistPostgresStore::open(url, opened);
                EXPECT_TRUE(store) << opened.text();
                if (!store) return nullptr;
                bool changed = false;
                EXPECT_TRUE(store->addWorklist(aeTitle, changed).good());
                std::vector<std::string> names;
                EXPECT_TRUE(store->listEntries(aeTitle, names).good());
                EXPECT_TRUE(store->remove(aeTitle, names).good());
                return store;
            }};
}
