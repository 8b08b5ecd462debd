// The acceptor side of the server for fuzz targets: a network endpoint
// whose transport layer hands out channels that read the current fuzz
// input and keep what the server writes. Each run connects once to the
// endpoint on 127.0.0.1 so that the real accept path runs; the channel
// made for the accepted socket then serves the input instead of it, and
// the client side resets its end, leaving no connection behind.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/server.h"
#include "app/server_settings.h"
#include "app/service.h"
#include "data/dictionary/dictionary.h"
#include "foundation/switches.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_support.h"
#include "net/asc_association.h"
#include "net/transport.h"

namespace fuzz {

// The endpoint, a database directory "WLM" with one worklist file, and the
// server's settings for it (performed steps accepted); made once per
// process.
struct Acceptor {
    NetworkEndpoint* endpoint = nullptr;
    int port = 0;

    static Acceptor& instance() {
        static Acceptor acceptor;
        return acceptor;
    }

private:
    Acceptor() {
        quietConsole();
        (void)dataDictionary.isLoaded();
        hostLookupDisabled.set(true);
        const std::string base = scratchDirectory();
        const std::string directory = base + "/WLM";
        if (::mkdir(directory.c_str(), 0700) != 0) std::abort();
        writeFile(directory + "/lockfile", "");
        writeFile(directory + "/entry.wl", kWorklistFile, sizeof kWorklistFile);
        serverSettings.databasePath = base;
        serverSettings.mpps = true;
        directory_ = directory;
        if (ASC_openNetwork(NetworkRole::Acceptor, 0, 30, &endpoint).bad()) std::abort();
        if (ASC_setTransportLayer(endpoint, std::make_unique<InputTransportLayer>()).bad()) std::abort();
        port = ASC_acceptorPort(endpoint);
    }

public:
    // Each input starts from the same worklist: the performed steps an
    // input made go, and the entry they marked is written anew.
    void resetWorklist() const {
        const std::string steps = directory_ + "/mpps";
        if (DIR* folder = ::opendir(steps.c_str())) {
            while (dirent* item = ::readdir(folder)) {
                if (item->d_name[0] != '.') (void)::unlink((steps + "/" + item->d_name).c_str());
            }
            ::closedir(folder);
        }
        writeFile(directory_ + "/entry.wl", kWorklistFile, sizeof kWorklistFile);
    }

private:
    std::string directory_;

    static void writeFile(const std::string& path, const void* bytes, size_t size = 0) {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) std::abort();
        if (size > 0 && std::fwrite(bytes, 1, size, file) != size) std::abort();
        std::fclose(file);
    }
    static void writeFile(const std::string& path, const char* text) { writeFile(path, text, std::strlen(text)); }

    // A worklist file in explicit VR little endian without meta header:
    // Patient's Name, Patient ID, Study Instance UID 1.2.3 and one procedure
    // step (CT, station AE, step ID SPS1, which a performed step may name).
    static constexpr uint8_t kWorklistFile[] = {
        0x10, 0x00, 0x10, 0x00, 'P',  'N',  0x08, 0x00, 'D', 'O', 'E', '^', 'J', 'O', 'H', 'N',
        0x10, 0x00, 0x20, 0x00, 'L',  'O',  0x04, 0x00, '1', '0', '0', '1',
        0x20, 0x00, 0x0d, 0x00, 'U',  'I',  0x06, 0x00, '1', '.', '2', '.', '3', 0x00,
        0x40, 0x00, 0x00, 0x01, 'S',  'Q',  0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
        0xfe, 0xff, 0x00, 0xe0, 0xff, 0xff, 0xff, 0xff,
        0x08, 0x00, 0x60, 0x00, 'C',  'S',  0x02, 0x00, 'C', 'T',
        0x40, 0x00, 0x01, 0x00, 'A',  'E',  0x04, 0x00, 'C', 'T', '0', '1',
        0x40, 0x00, 0x02, 0x00, 'D',  'A',  0x08, 0x00, '2', '0', '2', '6', '1', '2', '2', '0',
        0x40, 0x00, 0x09, 0x00, 'S',  'H',  0x04, 0x00, 'S', 'P', 'S', '1',
        0xfe, 0xff, 0x0d, 0xe0, 0x00, 0x00, 0x00, 0x00,
        0xfe, 0xff, 0xdd, 0xe0, 0x00, 0x00, 0x00, 0x00,
    };
};

// A connection to the endpoint that the accept takes; reset when it goes.
class Client {
public:
    explicit Client(int port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) std::abort();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Another process may hold the local ports for a moment; the
        // connection is not what is under test.
        for (int attempt = 0; ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
             ++attempt) {
            if (attempt == 1000) {
                std::perror("fuzz client connect");
                std::abort();
            }
            ::usleep(1000);
        }
    }
    ~Client() {
        // A reset instead of a close: no TIME_WAIT, so a long run never
        // runs out of local ports.
        linger reset{1, 0};
        (void)::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(socket_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

private:
    int socket_ = -1;
};

// Receives an association request from `data` as the server does. Null
// when the request did not become an association to answer (then freed).
inline Association* receiveRequest(const uint8_t* data, size_t size) {
    Acceptor& acceptor = Acceptor::instance();
    exchange().start(data, size);
    Client client(acceptor.port);
    Association* association = nullptr;
    Condition cond = ASC_awaitAssociation(acceptor.endpoint, &association, int32_t(kDefaultMaxReceivePdu), nullptr,
                                          nullptr, false, BlockMode::Blocking, 0);
    if (cond.bad()) {
        (void)dropAssociation(&association);
        return nullptr;
    }
    return association;
}

}  // namespace fuzz
