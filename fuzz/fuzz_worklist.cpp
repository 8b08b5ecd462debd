// libFuzzer target for the worklist scan: the input is taken apart into a
// query identifier and a worklist file; the file is written into a database
// directory of its own and one find runs over it as the server runs it
// (query check, file load, structure check, match, responses), once
// without and once through a cache, which must answer alike.
// Input: a flags byte, the query's length (16 bits), the query (implicit VR
// little endian), the file. Flag bit 0 replaces the query with a fixed one
// asking for every return key, so that mutations of the file alone reach
// the matching.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "data/codec/buffer_stream.h"
#include "data/dictionary/dictionary.h"
#include "data/tree/dataset.h"
#include "fuzz/fuzz_support.h"
#include "worklist/worklist_cache.h"
#include "worklist/worklist_database.h"
#include "worklist/worklist_status.h"

namespace {

std::string directory;
std::string filePath;

// Patient's Name "*", Patient ID and a Scheduled Procedure Step Sequence
// with Modality, Station AE Title and Start Date, in implicit VR little
// endian: the query a modality sends most.
const uint8_t kDefaultQuery[] = {
    0x10, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, '*',  ' ',                          // (0010,0010) "*"
    0x10, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,                                    // (0010,0020)
    0x40, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff,                                    // (0040,0100) SQ
    0xfe, 0xff, 0x00, 0xe0, 0xff, 0xff, 0xff, 0xff,                                    // item
    0x08, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00,                                    // (0008,0060)
    0x40, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,                                    // (0040,0001)
    0x40, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,                                    // (0040,0002)
    0xfe, 0xff, 0x0d, 0xe0, 0x00, 0x00, 0x00, 0x00,                                    // item end
    0xfe, 0xff, 0xdd, 0xe0, 0x00, 0x00, 0x00, 0x00,                                    // sequence end
};

bool decodeQuery(const std::string& bytes, DcmDataset& query) {
    DcmBufferByteStream stream(true);
    query.beginTransfer();
    const size_t size = bytes.size() & ~size_t(1);
    stream.setBuffer(bytes.data(), uint32_t(size));
    stream.setEndOfStream();
    const Condition read = query.read(stream, TransferSyntaxId::LittleEndianImplicit, GroupLengthMode::NoChange, 4096);
    stream.releaseBuffer();
    return read.good();
}

void writeFile(const std::string& bytes) {
    const int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietConsole();
    (void)dataDictionary.isLoaded();
    directory = fuzz::scratchDirectory() + "/WLM";
    if (::mkdir(directory.c_str(), 0700) != 0) std::abort();
    const int lock = ::open((directory + "/lockfile").c_str(), O_WRONLY | O_CREAT, 0600);
    if (lock < 0) std::abort();
    ::close(lock);
    filePath = directory + "/entry.wl";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fuzz::Input input(data, size);
    const uint8_t flags = input.byte();
    std::string queryBytes = input.take(input.word());
    if (flags & 1) queryBytes.assign(reinterpret_cast<const char*>(kDefaultQuery), sizeof kDefaultQuery);
    writeFile(input.rest());

    DcmDataset query;
    if (!decodeQuery(queryBytes, query)) return 0;
    // Without a cache a find reads the file first without what matching
    // does not look at; a cache always reads it in full. Both must answer
    // the same, response for response.
    WorklistCache cache(size_t(64) << 20, 0);
    std::string answers[2];
    for (int way = 0; way < 2; ++way) {
        WorklistDatabase database(directory);
        database.setFailOnInvalidQuery((flags & 2) == 0);
        if (way == 1) database.setCache(&cache);
        std::ostringstream answer;
        uint16_t status = database.startFindRequest(query);
        answer << status << '\n';
        // One response per match, then the final status; bounded by the one file.
        for (int responses = 0; WorklistStatus::isPending(status) && responses < 4; ++responses) {
            std::unique_ptr<DcmDataset> response = database.nextFindResponse(status);
            answer << status << '\n';
            if (response) response->print(answer, true, 0, nullptr, nullptr);
        }
        answers[way] = answer.str();
    }
    if (answers[0] != answers[1]) std::abort();
    return 0;
}
