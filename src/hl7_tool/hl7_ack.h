// Acknowledgements in original mode: the ACK message that answers one
// received message.
//
// MSH has the sender and the receiver of the message swapped, its own
// control ID, the message's processing ID, version and character set;
// MSA-1 is AA, AE or AR and MSA-2 the message's control ID; AE and AR add
// an ERR segment with the error code (table 0357) and where it was found,
// in the form of the message's version (v2.3.1 and v2.4: ERR-1; v2.5 on:
// ERR-2, ERR-3 and ERR-4). Pure functions.
#pragma once

#include <string>

#include "hl7_tool/hl7_message.h"
#include "hl7_tool/hl7_order.h"

// The name of an error code of table 0357.
const char* hl7ErrorName(int code);

// The ACK for `message` (parsed) with `outcome`; `controlId` is the ACK's
// own MSH-10 and `timestamp` its MSH-7.
std::string buildHl7Ack(const Hl7Message& message, const Hl7Outcome& outcome, const std::string& controlId,
                        const std::string& timestamp);

// The answer to bytes that are no message (or too long to take): an AR
// with error `code` and default delimiters, answering the control ID when
// one can be read from an MSH at the start.
std::string buildHl7Reject(const std::string& text, int code, const std::string& reason, const std::string& controlId,
                           const std::string& timestamp);

// A control ID for an ACK: unique within this process and across restarts
// (milliseconds of the clock and a counter), at most 20 characters.
std::string nextHl7ControlId();
// The current local time as an HL7 TS (YYYYMMDDHHMMSS).
std::string hl7Timestamp();
