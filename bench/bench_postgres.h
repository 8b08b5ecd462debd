// The benchmarks' private PostgreSQL clusters (tests/postgres/cluster.sh)
// in the build tree, on a Unix socket: started at their first use, stopped
// when the benchmark program ends. cluster() runs without fsync, as the
// tests' does (reads); durableCluster() with fsync, for figures of durable
// writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchsupport {

class BenchCluster {
public:
    explicit BenchCluster(const std::string& name = "bench-postgres", bool durable = false)
        : directory_(std::string(TASKFIND_BINARY_DIR) + "/" + name) {
        const std::string fsync = durable ? "PG_FSYNC=on " : "";
        if (std::system((fsync + "sh " + script() + " start " + directory_ + " >/dev/null").c_str()) != 0) {
            std::fprintf(stderr, "cannot start the PostgreSQL cluster in %s\n", directory_.c_str());
            std::abort();
        }
    }
    ~BenchCluster() {
        if (std::system(("sh " + script() + " stop " + directory_).c_str()) != 0)
            std::fprintf(stderr, "cannot stop the PostgreSQL cluster in %s\n", directory_.c_str());
    }
    std::string url(const std::string& database) const {
        return "host=" + directory_ + " user=taskfind dbname=" + database;
    }

private:
    static std::string script() { return std::string(TASKFIND_SOURCE_DIR) + "/tests/postgres/cluster.sh"; }
    std::string directory_;
};

inline BenchCluster& cluster() {
    static BenchCluster instance;
    return instance;
}

inline BenchCluster& durableCluster() {
    static BenchCluster instance("bench-postgres-durable", true);
    return instance;
}

}  // namespace benchsupport
