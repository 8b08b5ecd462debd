// libFuzzer target for HL7 messages: the input is one message. What
// parses is read field by field (every repetition, component and
// subcomponent unescaped), applied to a scratch worklist through the
// directory store as taskfind-hl7 applies it, and answered; an answer is
// itself a message that must parse. The worklist is emptied after each
// input so inputs do not slow each other down.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/condition_codes.h"
#include "fuzz/fuzz_support.h"
#include "hl7_tool/hl7_ack.h"
#include "hl7_tool/hl7_mapping.h"
#include "hl7_tool/hl7_message.h"
#include "hl7_tool/hl7_order.h"
#include "worklist/worklist_store.h"

namespace {

constexpr const char* kWorklist = "FUZZ";

WorklistStore& store() {
    static std::unique_ptr<WorklistStore> opened = [] {
        const std::string directory = fuzz::scratchDirectory() + "/" + kWorklist;
        mkdir(directory.c_str(), 0700);
        Condition condition = EC_Normal;
        std::unique_ptr<WorklistStore> made = openWorklistStore(fuzz::scratchDirectory(), "", condition);
        if (!made) std::abort();
        return made;
    }();
    return *opened;
}

const Hl7Processor& processor() {
    static const Hl7Processor made = [] {
        Hl7ProcessorSettings settings;
        settings.worklist = kWorklist;
        settings.missingStart = MissingStart::Now;
        return Hl7Processor(store(), defaultHl7Mapping(), settings);
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietConsole();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Hl7Message message;
    std::string problem;
    if (!message.parse(text, problem)) {
        const std::string reject = buildHl7Reject(text, 102, problem, "ID", "20260101");
        Hl7Message answer;
        if (!answer.parse(reject, problem)) std::abort();
        return 0;
    }
    const Hl7Delimiters& d = message.delimiters();
    std::string value;
    for (size_t segment = 0; segment < message.segmentCount(); ++segment) {
        for (size_t field = 1; field <= message.fieldCount(segment) && field < 64; ++field) {
            const std::string_view raw = message.fieldText(segment, field);
            for (size_t repetition = 1; repetition <= 3; ++repetition) {
                for (size_t component = 0; component <= 6; ++component) {
                    for (size_t sub = 0; sub <= 2; ++sub)
                        (void)hl7Unescape(hl7Value(raw, d, repetition, component, sub), d, value, problem);
                }
            }
        }
    }
    const Hl7Outcome outcome = processor().apply(message);
    const std::string ack = buildHl7Ack(message, outcome, "ID", "20260101");
    Hl7Message answer;
    if (!answer.parse(ack, problem) || answer.findSegment("MSA") >= answer.segmentCount()) std::abort();
    (void)store().transact(kWorklist, [](WorklistStoreTransaction& transaction) {
        std::vector<std::string> names;
        Condition listed = transaction.listEntries(names);
        for (const std::string& name : names) {
            if (listed.good()) listed = transaction.removeEntry(name);
        }
        return listed;
    });
    return 0;
}
