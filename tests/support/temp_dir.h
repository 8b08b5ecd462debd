// A fresh directory below /tmp for one test, removed with everything in it
// afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/taskfind-platform-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file of the directory; its full path.
    std::string file(const std::string& name, const std::string& content = "") const {
        const std::string full = path_ + "/" + name;
        std::ofstream(full) << content;
        return full;
    }

private:
    std::string path_;
};
