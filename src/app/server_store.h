// The worklist store of the server process: one object for every
// association, thread and service (finds, performed steps), opened once
// from the settings (the directory store below --database-path unless a
// database URL is set).
//
// Threads: opened at the first call (at start-up) under a mutex, which
// every call takes briefly; the store documents its own threads.
#pragma once

#include <string>

class WorklistStore;

// The store, opened at the first call; null when it cannot be opened, with
// the reason in *problem (may be null) at every call.
WorklistStore* serverStore(std::string* problem = nullptr);

// Whether the store is the directory store, whose own scan serves finds.
bool serverStoreIsDirectory();
