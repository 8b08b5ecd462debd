// Shared pieces of the fuzz targets: a console that swallows every line (a
// target prints for each input otherwise, which costs more than the code
// under test), the split of one input into parts, and a scratch directory
// per process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <ostream>
#include <streambuf>
#include <string>

#include "foundation/console.h"

namespace fuzz {

class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline std::ostream& nullStream() {
    static NullBuffer buffer;
    static std::ostream stream(&buffer);
    return stream;
}

inline void quietConsole() { theConsole().setStreams(&nullStream(), &nullStream()); }

// Reads the input front to back; every read is bounded by what is left.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
    uint16_t word() { return uint16_t(byte() | (byte() << 8)); }
    // The next `count` bytes (fewer when the input ends first).
    std::string take(size_t count) {
        if (count > size_) count = size_;
        std::string part(reinterpret_cast<const char*>(data_), count);
        data_ += count;
        size_ -= count;
        return part;
    }
    std::string rest() { return take(size_); }
    size_t left() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// A directory of its own under TMPDIR (or /tmp) for this process; made
// once, and removed when the process exits.
inline const std::string& scratchDirectory() {
    struct Scratch {
        std::string path;
        Scratch() {
            const char* base = std::getenv("TMPDIR");
            path = std::string(base && *base ? base : "/tmp") + "/taskfind-fuzz-XXXXXX";
            if (mkdtemp(&path[0]) == nullptr) std::abort();
        }
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Scratch scratch;
    return scratch.path;
}

}  // namespace fuzz
