// The metrics of taskfind-hl7, served at /metrics of its --http-port with
// the registry of metrics/metrics_registry.h:
//   taskfind_hl7_messages_total{type, ack}   messages answered, by message
//       type (MSH-9 code^trigger, "other" when it is no such pair) and the
//       acknowledgement code sent (MSA-1: AA, AE, AR, ...)
//   taskfind_hl7_ack_latency_seconds          from a whole frame read to its
//       answer sent
// Labels come from the sender: only the well-formed ones are kept, so a
// hostile sender cannot grow the series without bound.
//
// Threads: any thread (the registry guards itself, values are atomics).
#pragma once

#include <string>
#include <string_view>

// One message answered: its type (MSH-9 as received), the answer sent and
// the seconds from the frame to the answer.
void countHl7Message(std::string_view messageType, const std::string& answer, double seconds);

// The families, at zero, before any message (a scrape sees them all).
void registerHl7Metrics();
