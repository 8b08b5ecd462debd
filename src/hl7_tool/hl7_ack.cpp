/*
 * Builds acknowledgements by joining strings field by field. A parsed message is answered in its
 * own delimiters and in the ERR layout of its version, while text that could not be taken as a
 * message gets a v2.5.1 rejection with default delimiters. Both builders take the control ID and
 * the timestamp as arguments, and the two generators at the end can supply them. The only shared
 * state is the atomic counter behind the control IDs.
 */
#include "hl7_tool/hl7_ack.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

constexpr size_t kMaxAckText = 80;

// v2.5 moved the error's location to ERR-2 and its code to ERR-3, and
// gave MSH-9 the message structure.
bool isV25OrLater(std::string_view version) {
    // A version that is empty, too short or does not begin with "2." counts as new. "2.3.1" has
    // '3' followed by a dot and gives false; "2.10" has '1' followed by '0' and gives true, so it
    // is not mistaken for 2.1.
    if (version.size() < 3 || version[0] != '2' || version[1] != '.') return true;
    return !(version[2] >= '1' && version[2] <= '4' && (version.size() == 3 || version[3] == '.'));
}

// Callers cut first and escape afterwards, so the cut cannot split a sequence that hl7Escape adds;
// the escaped text may exceed the limit.
std::string limited(const std::string& text) { return text.size() > kMaxAckText ? text.substr(0, kMaxAckText) : text; }

}  // namespace

const char* hl7ErrorName(int code) {
    switch (code) {
        case 0: return "Message accepted";
        case 100: return "Segment sequence error";
        case 101: return "Required field missing";
        case 102: return "Data type error";
        case 103: return "Table value not found";
        case 200: return "Unsupported message type";
        case 201: return "Unsupported event code";
        case 202: return "Unsupported processing id";
        case 203: return "Unsupported version id";
        case 204: return "Unknown key identifier";
        case 205: return "Duplicate key identifier";
        case 206: return "Application record locked";
        // Unlisted codes get a name too, so the result is never null and can be appended directly.
        default: return "Application internal error";
    }
}

std::string buildHl7Ack(const Hl7Message& message, const Hl7Outcome& outcome, const std::string& controlId,
                        const std::string& timestamp) {
    const Hl7Delimiters& d = message.delimiters();
    const std::string f(1, d.field);
    const std::string version(message.fieldText(0, 12));
    const std::string event(hl7Value(message.fieldText(0, 9), d, 1, 2));
    std::string encoding{d.component, d.repetition, d.escape, d.subcomponent};
    std::string ack = "MSH" + f + encoding;
    // Sender and receiver swapped.
    for (size_t field : {5, 6, 3, 4}) ack += f + std::string(message.fieldText(0, field));
    // The second separator leaves MSH-8 empty, so that the type lands in MSH-9.
    ack += f + timestamp + f;
    ack += f + "ACK";
    if (!event.empty()) ack += std::string(1, d.component) + event;
    if (isV25OrLater(version)) ack += std::string(1, d.component) + "ACK";
    ack += f + controlId + f + std::string(message.fieldText(0, 11)) + f + version;
    const std::string_view charset = message.fieldText(0, 18);
    // MSH-12 was written last, so six separators lead to MSH-18.
    if (!charset.empty()) ack += f + f + f + f + f + f + std::string(charset);
    ack += '\r';
    ack += "MSA" + f + outcome.code + f + std::string(message.fieldText(0, 10));
    if (!outcome.text.empty()) ack += f + hl7Escape(limited(outcome.text), d);
    ack += '\r';
    if (outcome.code == "AA") return ack;
    const Hl7Location& at = outcome.location;
    const std::string c(1, d.component);
    const std::string s(1, d.subcomponent);
    const std::string code = std::to_string(outcome.error);
    if (isV25OrLater(version)) {
        // Without a field, its number and the repetition stay empty. Segment PID, sequence 1,
        // field 3 and no component give PID^1^3^1^ with default delimiters.
        std::string location = at.segment + c + std::to_string(at.sequence) + c +
                               (at.field > 0 ? std::to_string(at.field) : "") + c +
                               (at.field > 0 ? "1" : "") + c +
                               (at.component > 0 ? std::to_string(at.component) : "");
        ack += "ERR" + f + f + location + f + code + c + hl7ErrorName(outcome.error) + c + "HL70357" + f + "E";
        // Four separators after ERR-4 put the text in ERR-8.
        ack += f + f + f + f + hl7Escape(limited(outcome.text), d);
    } else {
        // The older form packs place and error into one field: error 101 there reads
        // PID^1^3^101&Required field missing&HL70357.
        ack += "ERR" + f + at.segment + c + std::to_string(at.sequence) + c +
               (at.field > 0 ? std::to_string(at.field) : "") + c + code + s + hl7ErrorName(outcome.error) + s +
               "HL70357";
    }
    ack += '\r';
    return ack;
}

std::string buildHl7Reject(const std::string& text, int code, const std::string& reason, const std::string& controlId,
                           const std::string& timestamp) {
    // A control ID from a message that starts like one, when it has it.
    std::string answered;
    if (text.compare(0, 4, "MSH|") == 0) {
        // Only the first line is searched, so a short MSH cannot pick up a value from a following
        // segment.
        const std::string header = text.substr(0, text.find_first_of("\r\n"));
        Hl7Delimiters d;
        // MSH itself is piece 1 and the encoding characters are piece 2, so piece numbers match
        // the MSH field numbers.
        answered = std::string(hl7Piece(header, '|', 10));
        answered = hl7Escape(answered.substr(0, 40), d);
    }
    const Hl7Delimiters d;
    std::string ack = "MSH|^~\\&|||||" + timestamp + "||ACK|" + controlId + "|P|2.5.1\r";
    ack += "MSA|AR|" + answered + "|" + hl7Escape(limited(reason), d) + "\r";
    ack += "ERR||MSH^1|" + std::to_string(code) + "^" + hl7ErrorName(code) + "^HL70357|E||||" + hl7Escape(limited(reason), d) +
           "\r";
    return ack;
}

std::string nextHl7ControlId() {
    static std::atomic<uint32_t> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    char suffix[8];
    // Four digits keep the length fixed: clock 1700000000000 and counter 12 give
    // TF17000000000000012, 19 characters.
    std::snprintf(suffix, sizeof suffix, "%04u", counter.fetch_add(1) % 10000);
    return "TF" + std::to_string(ms) + suffix;
}

std::string hl7Timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[20];
    std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
    return buffer;
}
