/*
 * Counts answered messages by type and acknowledgement code and records their latency in the
 * shared metrics registry. countHl7Message() derives both labels from message text, folding values
 * of an unexpected form into "other" so that malformed input cannot create a new time series for
 * each odd value. Both metrics are built together on the first call of families().
 */
#include "hl7_tool/hl7_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <cctype>

#include "hl7_tool/hl7_message.h"
#include "metrics/metrics_registry.h"

namespace {

// Holds references only; the registry owns the objects behind them.
struct Hl7Families {
    prometheus::Family<prometheus::Counter>& messages;
    prometheus::Histogram& latency;
};

Hl7Families& families() {
    // A function-local static is initialized once even when several threads arrive together, so
    // each metric is registered a single time.
    static Hl7Families made{
        prometheus::BuildCounter()
            .Name("taskfind_hl7_messages_total")
            .Help("HL7 messages answered, by message type and acknowledgement code")
            .Register(metricsRegistry()),
        prometheus::BuildHistogram()
            .Name("taskfind_hl7_ack_latency_seconds")
            .Help("Time from a whole MLLP frame to its acknowledgement sent")
            .Register(metricsRegistry())
            .Add({}, prometheus::Histogram::BucketBoundaries{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5, 1, 2.5, 5, 10}),
    };
    return made;
}

bool isCodePart(std::string_view text) {
    if (text.size() != 3) return false;
    // The cast matters: passing a negative char to isupper() or isdigit() is undefined.
    for (char c : text)
        if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "ORM^O01" of "ORM^O01^ORM_O01"; "other" for anything else.
std::string typeLabel(std::string_view type) {
    const std::string_view code = hl7Piece(type, '^', 1);
    const std::string_view trigger = hl7Piece(type, '^', 2);
    if (!isCodePart(code)) return "other";
    // A type without a trigger, such as "ACK", keeps its code alone.
    if (trigger.empty()) return std::string(code);
    if (!isCodePart(trigger)) return "other";
    return std::string(code) + "^" + std::string(trigger);
}

// MSA-1 of the answer.
std::string ackLabel(const std::string& answer) {
    // The leading CR ties the match to a segment start; the code begins five characters after it.
    const size_t msa = answer.find("\rMSA|");
    if (msa == std::string::npos) return "other";
    const std::string_view code = std::string_view(answer).substr(msa + 5, 2);
    static const char* const kCodes[] = {"AA", "AE", "AR", "CA", "CE", "CR"};
    for (const char* known : kCodes)
        if (code == known) return known;
    return "other";
}

}  // namespace

void countHl7Message(std::string_view messageType, const std::string& answer, double seconds) {
    Hl7Families& f = families();
    f.messages.Add({{"type", typeLabel(messageType)}, {"ack", ackLabel(answer)}}).Increment();
    f.latency.Observe(seconds);
}

// Building the metrics ahead of traffic makes the histogram present before the first message.
void registerHl7Metrics() { (void)families(); }
