// The HTTP side's routing and the entries API behind it: each input is the
// bytes of one connection (requests back to back), parsed and answered by
// the server's own request path, with writes going to a directory store in
// a scratch directory (emptied after every input, so inputs do not build on
// each other).
#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/entries_api.h"
#include "http/http_server.h"
#include "worklist/worklist_directory_store.h"

namespace {

constexpr char kToken[] = "fuzz-token";
constexpr int kMaxRequestsPerInput = 8;

// One connection's bytes in, answers out (kept only up to a bound).
class MemoryStream final : public httplib::Stream {
public:
    MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool is_readable() const override { return offset_ < size_; }
    bool is_writable() const override { return true; }
    ssize_t read(char* buffer, size_t size) override {
        const size_t count = std::min(size, size_ - offset_);
        std::copy(data_ + offset_, data_ + offset_ + count, buffer);
        offset_ += count;
        return ssize_t(count);
    }
    ssize_t write(const char* buffer, size_t size) override {
        if (written_.size() < 65536) written_.append(buffer, std::min<size_t>(size, 65536 - written_.size()));
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }
    bool consumed() const { return offset_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
    std::string written_;
};

struct Fixture {
    std::string base = fuzz::scratchDirectory() + "/db";
    std::unique_ptr<WorklistDirectoryStore> store;
    std::unique_ptr<HttpServer> server;

    Fixture() {
        fuzz::quietConsole();
        (void)::mkdir(base.c_str(), 0700);
        (void)::mkdir((base + "/WLM").c_str(), 0700);
        store = std::make_unique<WorklistDirectoryStore>(base);
        HttpServerSettings settings;
        settings.verbose = true;  // the log lines of reads are built too
        settings.log = [](const std::string&) {};
        server = std::make_unique<HttpServer>(settings);
        EntriesApiSettings api;
        api.store = store.get();
        api.databasePath = base;
        api.tokens = {kToken};
        addEntriesApi(*server, std::move(api));
    }

    // Whatever an input wrote goes again.
    void reset() {
        std::vector<std::string> names;
        if (store->listEntries("WLM", names).good() && !names.empty()) (void)store->remove("WLM", names);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    MemoryStream stream(data, size);
    for (int n = 0; n < kMaxRequestsPerInput && !stream.consumed(); ++n) {
        if (!fixture.server->serveRequest(stream, n + 1 == kMaxRequestsPerInput)) break;
    }
    fixture.reset();
    return 0;
}
