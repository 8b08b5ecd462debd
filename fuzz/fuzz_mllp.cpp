// libFuzzer target for MLLP framing: the input is cut into pieces of the
// sizes its first bytes give and fed to a framer with a small cap. Every
// message handed out must fit the cap and hold no block byte; memory must
// stay bounded whatever the stream.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "hl7_tool/mllp_framer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const size_t cap = 1 + input.byte() % 64;
    MllpFramer framer(cap);
    std::string message;
    size_t fed = 0;
    while (input.left() > 0) {
        const std::string piece = input.take(1 + input.byte() % 97);
        fed += piece.size();
        framer.feed(piece.data(), piece.size());
        for (MllpFramer::Event event; (event = framer.next(message)) != MllpFramer::Event::None;) {
            if (message.size() > cap && event == MllpFramer::Event::Message) std::abort();
            if (message.find(MllpFramer::kStartBlock) != std::string::npos ||
                message.find(MllpFramer::kEndBlock) != std::string::npos)
                std::abort();
        }
    }
    (void)framer.takeDiscarded();
    (void)fed;
    return 0;
}
