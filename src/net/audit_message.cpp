/*
 * Turns an audit event into one line of XML and builds the events of each kind reported. A builder
 * such as queryEvent() fills the participants and objects of an AuditEvent from the few facts its
 * caller has; auditMessageXml() later walks that event in document order and appends to one
 * string. Text values pass through appendEscaped(), by way of attribute() or textElement(), while
 * queries and details are made base64 first. The application's own participant carries only a flag
 * until then, and writeParticipant() takes its name and host from the AuditSource. Nothing here
 * keeps state between calls.
 */
#include "net/audit_message.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "data/json/base64.h"
#include "data/values/utf8.h"

namespace {

// Appends text escaped for XML content or attribute values. Line breaks
// and tabs become character references (a message stays one line); other
// control characters and bytes that are not UTF-8 become U+FFFD, which
// XML allows where they are not.
void appendEscaped(std::string& out, std::string_view text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    size_t i = 0;
    while (i < text.size()) {
        // Unsigned, because where char is signed a byte from 0x80 up would be negative and take
        // the ASCII branch below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                // Only the double quote needs this, not the apostrophe, since attribute() encloses
                // its values in double quotes.
                case '"': out += "&quot;"; break;
                // References also keep these characters intact in attributes, where an XML parser
                // turns a raw tab or line break into a space.
                case '\n': out += "&#10;"; break;
                case '\r': out += "&#13;"; break;
                case '\t': out += "&#9;"; break;
                default:
                    // Tab, line feed and carriage return have their own cases above, so this meets
                    // the remaining controls. NUL is one of them, since the loop goes by size and
                    // not by a terminator.
                    if (c < 0x20 || c == 0x7f)
                        out += kReplacement;
                    else
                        out += char(c);
            }
            ++i;
            continue;
        }
        // A whole, shortest-form UTF-8 sequence of a character XML allows,
        // or U+FFFD.
        uint32_t value = 0;
        const size_t length = utf8SequenceAt(text, i, &value);
        // U+FFFE and U+FFFF can be encoded in UTF-8, but XML does not allow them as characters.
        const bool whole = length != 0 && value != 0xFFFE && value != 0xFFFF;
        if (whole) {
            out.append(text.data() + i, length);
            i += length;
        } else {
            out += kReplacement;
            // Skips one byte only, so that a good character right after a bad byte is kept: 0xC3
            // followed by 'A' comes out as U+FFFD and then A.
            ++i;
        }
    }
}

// Writes its own leading space, so calls can follow the element name and each other directly. The
// name goes in unescaped and has to be a valid XML name.
void attribute(std::string& out, const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendEscaped(out, value);
    out += '"';
}

// All three texts of the code must be non-null, since each becomes a string_view. For an optional
// code the callers ask present() first; the event's ID and an object's ID type are written without
// that test, so whoever fills an event has to set them.
void codedElement(std::string& out, const char* element, const AuditCode& code) {
    out += '<';
    out += element;
    attribute(out, "csd-code", code.code);
    attribute(out, "codeSystemName", code.system);
    attribute(out, "originalText", code.meaning);
    out += "/>";
}

void textElement(std::string& out, const char* element, std::string_view text) {
    out += '<';
    out += element;
    out += '>';
    appendEscaped(out, text);
    out += "</";
    out += element;
    out += '>';
}

// Keeps bytes exactly as they came: the escaping would replace controls and non-UTF-8 bytes, but
// it leaves the base64 alphabet untouched.
std::string base64(std::string_view bytes) {
    return base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// For the application itself, userId and networkAccessPoint of the participant are ignored and the
// source's values used. The role is the only child element, so without one the element closes
// itself.
void writeParticipant(std::string& out, const AuditParticipant& participant, const AuditSource& source) {
    const std::string& userId = participant.self ? source.programName : participant.userId;
    const std::string& address = participant.self ? source.hostName : participant.networkAccessPoint;
    out += "<ActiveParticipant";
    // UserID is required; a peer that never said who it is stays unnamed.
    attribute(out, "UserID", userId.empty() ? std::string_view("unknown") : std::string_view(userId));
    if (!participant.alternativeUserId.empty()) attribute(out, "AlternativeUserID", participant.alternativeUserId);
    if (!participant.userName.empty()) attribute(out, "UserName", participant.userName);
    attribute(out, "UserIsRequestor", participant.requestor ? "true" : "false");
    if (!address.empty()) {
        // 2: an IP address; 1: a machine name.
        unsigned parts[4];
        char rest = 0;
        const bool dotted = std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                                        &rest) == 4;
        attribute(out, "NetworkAccessPointID", address);
        attribute(out, "NetworkAccessPointTypeCode", dotted ? "2" : "1");
    }
    if (participant.role.present()) {
        out += '>';
        codedElement(out, "RoleIDCode", participant.role);
        out += "</ActiveParticipant>";
    } else {
        out += "/>";
    }
}

void writeObject(std::string& out, const AuditObject& object) {
    out += "<ParticipantObjectIdentification";
    attribute(out, "ParticipantObjectID", object.id);
    if (object.typeCode != 0) attribute(out, "ParticipantObjectTypeCode", std::to_string(object.typeCode));
    if (object.typeRole != 0) attribute(out, "ParticipantObjectTypeCodeRole", std::to_string(object.typeRole));
    out += '>';
    codedElement(out, "ParticipantObjectIDTypeCode", object.idType);
    // Decided by the flag and not by whether the query is empty, so an empty query still goes out
    // as a query element.
    if (object.hasQuery)
        textElement(out, "ParticipantObjectQuery", base64(object.query));
    else
        textElement(out, "ParticipantObjectName", object.name);
    for (const AuditDetail& detail : object.details) {
        out += "<ParticipantObjectDetail";
        attribute(out, "type", detail.type);
        attribute(out, "value", base64(detail.value));
        out += "/>";
    }
    if (!object.accessionNumber.empty() || !object.mppsUid.empty()) {
        out += "<ParticipantObjectDescription>";
        if (!object.mppsUid.empty()) {
            out += "<MPPS";
            attribute(out, "UID", object.mppsUid);
            out += "/>";
        }
        if (!object.accessionNumber.empty()) {
            out += "<Accession";
            attribute(out, "Number", object.accessionNumber);
            out += "/>";
        }
        out += "</ParticipantObjectDescription>";
    }
    out += "</ParticipantObjectIdentification>";
}

AuditParticipant peerParticipant(const std::string& user, const std::string& aeTitle, const std::string& address,
                                 const AuditCode& role) {
    AuditParticipant peer;
    peer.userId = !user.empty() ? user : !aeTitle.empty() ? aeTitle : address;
    if (!aeTitle.empty()) peer.alternativeUserId = "AETITLES=" + aeTitle;
    peer.requestor = true;
    peer.networkAccessPoint = address;
    peer.role = role;
    return peer;
}

// The object of a Query event: what was searched (a system object) and
// the query's bytes.
AuditObject queryObject(const std::string& id, int role, const AuditCode& idType, const std::string& bytes) {
    AuditObject query;
    query.id = id;
    query.typeCode = 2;
    query.typeRole = role;
    query.idType = idType;
    // The name stays unset, because writeObject() writes the query in its place.
    query.hasQuery = true;
    query.query = bytes;
    return query;
}

}  // namespace

// Compares the text, since equal string literals need not share an address. present() comes first
// because a string_view must not be made from a null pointer.
bool AuditEvent::isSecurityAlert() const { return id.present() && std::string_view(id.code) == AuditCodes::kSecurityAlert.code; }

std::string auditMessageXml(const AuditEvent& event, const AuditSource& source) {
    std::string out;
    // Only an estimate to save reallocations, 1536 bytes for two objects; a longer message still
    // grows the string.
    out.reserve(1024 + event.objects.size() * 256);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AuditMessage><EventIdentification";
    // The action is a single char without a terminator, so the length of 1 has to be given.
    attribute(out, "EventActionCode", std::string_view(&event.action, 1));
    // Events that come through AuditTrail::post() already have their time; the current time serves
    // a caller that writes an event directly.
    attribute(out, "EventDateTime", event.time.empty() ? auditTimestamp(auditNowMilliseconds()) : event.time);
    attribute(out, "EventOutcomeIndicator", std::to_string(int(event.outcome)));
    out += '>';
    codedElement(out, "EventID", event.id);
    if (event.type.present()) codedElement(out, "EventTypeCode", event.type);
    if (!event.outcomeDescription.empty()) textElement(out, "EventOutcomeDescription", event.outcomeDescription);
    out += "</EventIdentification>";
    for (const AuditParticipant& participant : event.participants) writeParticipant(out, participant, source);
    out += "<AuditSourceIdentification";
    attribute(out, "AuditSourceID", source.sourceId.empty() ? std::string_view("unknown") : source.sourceId);
    out += '>';
    codedElement(out, "AuditSourceTypeCode", {"4", "DCM", "Application Server"});
    out += "</AuditSourceIdentification>";
    for (const AuditObject& object : event.objects) writeObject(out, object);
    out += "</AuditMessage>";
    return out;
}

// Splits the time into whole seconds for the calendar fields and the remaining milliseconds: 1500
// gives second 1 and 500 ms, so "1970-01-01T00:00:01.500Z". gmtime_r fills a local struct, which
// matters because posting threads call this side by side.
std::string auditTimestamp(int64_t unixMilliseconds) {
    const time_t seconds = time_t(unixMilliseconds / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(unixMilliseconds % 1000));
    return text;
}

// Wall clock time, which can jump when the system clock is set. It suits timestamps; the trail
// measures its waits with monotonicMilliseconds() instead.
int64_t auditNowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Leaves the user ID and address empty, as writeParticipant() fills them from the source. The
// requestor flag stays false.
AuditParticipant selfParticipant(const AuditCode& role, const std::string& aeTitles) {
    AuditParticipant self;
    self.self = true;
    if (!aeTitles.empty()) self.alternativeUserId = "AETITLES=" + aeTitles;
    self.role = role;
    return self;
}

AuditEvent applicationActivityEvent(bool start, const std::string& launcher) {
    AuditEvent event;
    event.id = AuditCodes::kApplicationActivity;
    event.type = start ? AuditCodes::kApplicationStart : AuditCodes::kApplicationStop;
    event.participants.push_back(selfParticipant(AuditCodes::kApplication));
    // An empty launcher leaves the application as the only participant.
    if (!launcher.empty()) {
        AuditParticipant user;
        user.userId = launcher;
        user.requestor = true;
        user.role = AuditCodes::kApplicationLauncher;
        event.participants.push_back(std::move(user));
    }
    return event;
}

AuditEvent securityAlertEvent(const AuditAlert& alert) {
    AuditEvent event;
    event.id = AuditCodes::kSecurityAlert;
    event.type = alert.type;
    event.outcome = alert.outcome;
    event.outcomeDescription = alert.reason;
    // The reporter is the application; the peer performed what was refused.
    event.participants.push_back(selfParticipant(AuditCode{}));
    // The calling AE title goes in as the AE title, so it becomes both the UserID and the
    // "AETITLES=" entry; when empty, the address names the peer. The helper marks each peer as
    // requestor, which is undone on the next line.
    AuditParticipant peer = peerParticipant("", alert.peerUser, alert.peerAddress, AuditCode{});
    peer.requestor = false;
    event.participants.push_back(std::move(peer));
    AuditObject node;
    node.id = alert.peerAddress.empty() ? std::string("unknown") : alert.peerAddress;
    node.typeCode = 2;
    node.typeRole = 13;
    node.idType = AuditCodes::kNodeId;
    node.name = node.id;
    // The reason is thus written twice: readable as the outcome description and in base64 as this
    // detail. An empty reason drops the description, but the detail is still written.
    node.details.push_back({"Alert Description", alert.reason});
    event.objects.push_back(std::move(node));
    return event;
}

AuditEvent queryEvent(const AuditFind& find) {
    AuditEvent event;
    event.id = AuditCodes::kQuery;
    event.participants.push_back(peerParticipant("", find.callingAeTitle, find.peerAddress, AuditCodes::kSource));
    event.participants.push_back(selfParticipant(AuditCodes::kDestination, find.calledAeTitle));
    AuditObject query = queryObject(find.sopClassUid, 3, AuditCodes::kSopClassUid, find.identifier);
    // The identifier is recorded as raw bytes, and a DICOM data set can only be decoded by a
    // reader who knows its transfer syntax.
    query.details.push_back({"TransferSyntax", find.transferSyntaxUid});
    event.objects.push_back(std::move(query));
    return event;
}

AuditEvent searchEvent(const AuditSearch& search) {
    AuditEvent event;
    event.id = AuditCodes::kQuery;
    event.participants.push_back(peerParticipant(search.user, "", search.peerAddress, AuditCodes::kSource));
    event.participants.push_back(selfParticipant(AuditCodes::kDestination));
    // The same text serves as the readable object ID and, in base64, as the query.
    AuditObject query = queryObject(search.query, 24, AuditCodes::kUri, search.query);
    event.objects.push_back(std::move(query));
    return event;
}

AuditEvent procedureRecordEvent(const AuditRecord& record) {
    AuditEvent event;
    event.id = AuditCodes::kProcedureRecord;
    event.action = record.action;
    event.outcome = record.outcome;
    event.outcomeDescription = record.outcomeDescription;
    // A change with no user, AE title or address behind it, such as an expiry, names only the
    // application.
    const bool byPeer = !record.byUser.empty() || !record.byAeTitle.empty() || !record.byAddress.empty();
    if (byPeer)
        event.participants.push_back(peerParticipant(record.byUser, record.byAeTitle, record.byAddress, AuditCode{}));
    event.participants.push_back(selfParticipant(AuditCode{}));
    // The study (when known) carries the entry's name, accession number
    // and performed step.
    if (!record.studyInstanceUid.empty() || !record.entry.empty() || !record.accessionNumber.empty() ||
        !record.mppsUid.empty()) {
        // Any one of the four fields is enough for this object, so the study UID may be empty in
        // it.
        AuditObject study;
        study.id = record.studyInstanceUid;
        study.typeCode = 2;
        study.typeRole = 3;
        study.idType = AuditCodes::kStudyInstanceUid;
        study.name = record.entry;
        study.accessionNumber = record.accessionNumber;
        study.mppsUid = record.mppsUid;
        event.objects.push_back(std::move(study));
    }
    // Added unconditionally, even when the record has no patient ID or name.
    AuditObject patient;
    patient.id = record.patientId;
    patient.typeCode = 1;
    patient.typeRole = 1;
    patient.idType = AuditCodes::kPatientNumber;
    patient.name = record.patientName;
    event.objects.push_back(std::move(patient));
    return event;
}
