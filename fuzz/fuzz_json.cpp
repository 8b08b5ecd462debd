// libFuzzer target for the JSON model and the key syntax: the input is read
// as a JSON dataset; what reads is written in both spellings and must read
// back, and written again, to the same text. Every line of the input is
// also parsed and applied as a key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/json/json_dataset.h"
#include "data/tree/dataset.h"
#include "data/tree/key_path.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DcmDataset dataset;
    if (readJsonDataset(text, dataset).good()) {
        for (JsonKeys keys : {JsonKeys::Tag, JsonKeys::Keyword}) {
            std::string written;
            if (writeJsonDataset(dataset, written, keys).bad()) continue;
            DcmDataset back;
            // What we write we must read, and write the same way again.
            if (readJsonDataset(written, back).bad()) std::abort();
            std::string again;
            if (writeJsonDataset(back, again, keys).bad() || again != written) std::abort();
        }
    }
    DcmDataset keyed;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        DcmKey key;
        if (parseKey(text.substr(start, end - start), key).good()) (void)applyKey(keyed, key);
        start = end + 1;
    }
    return 0;
}
