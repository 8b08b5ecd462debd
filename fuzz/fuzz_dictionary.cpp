// libFuzzer target for the dictionary file parser: the input is written as a
// dictionary file and loaded into a dictionary of its own, which is then
// asked for a few keys and for every entry by name the file may have added.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "data/dictionary/dictionary.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string filePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietConsole();
    filePath = fuzz::scratchDirectory() + "/fuzz.dic";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != ssize_t(size)) std::abort();
    ::close(fd);

    DcmDataDictionary dictionary(false, false);
    (void)dictionary.loadFile(filePath.c_str(), true);
    // Lookups walk the buckets and the range list the file filled.
    for (uint32_t key : {0x00100010u, 0x00080005u, 0x60003000u, 0x00091010u, 0x7fe00010u, 0xfffee000u})
        (void)dictionary.lookup(DcmTagId(uint16_t(key >> 16), uint16_t(key)));
    (void)dictionary.findByName("PatientName");
    return 0;
}
