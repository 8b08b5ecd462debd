// Audit messages: the events this system reports to a hospital's audit
// repository, and their XML form (schema/audit_message.rnc describes what
// is written).
//
// An AuditEvent is plain data that the caller fills on its own thread and
// hands to the trail (net/audit_trail.h); the XML is made later, on the
// trail's sender thread, so an association pays only for the copy of a few
// strings. Values are the system's own or a peer's text: the XML writer
// escapes them and replaces bytes that are not UTF-8, so a peer's bytes can
// never change the document's shape.
//
// The event builders at the end (Application Activity, Security Alert,
// Query, Procedure Record) fill the participants and objects each kind of
// event names; callers give only what they know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A coded value: code, coding scheme and meaning (the shown text).
struct AuditCode {
    const char* code = nullptr;  // null: absent
    const char* system = nullptr;
    const char* meaning = nullptr;
    bool present() const { return code != nullptr; }
};

namespace AuditCodes {
// Event IDs.
constexpr AuditCode kApplicationActivity{"110100", "DCM", "Application Activity"};
constexpr AuditCode kProcedureRecord{"110111", "DCM", "Procedure Record"};
constexpr AuditCode kQuery{"110112", "DCM", "Query"};
constexpr AuditCode kSecurityAlert{"110113", "DCM", "Security Alert"};
// Event types.
constexpr AuditCode kApplicationStart{"110120", "DCM", "Application Start"};
constexpr AuditCode kApplicationStop{"110121", "DCM", "Application Stop"};
constexpr AuditCode kNodeAuthentication{"110126", "DCM", "Node Authentication"};
constexpr AuditCode kUseOfRestrictedFunction{"110132", "DCM", "Use of Restricted Function"};
// Roles of participants.
constexpr AuditCode kApplication{"110150", "DCM", "Application"};
constexpr AuditCode kApplicationLauncher{"110151", "DCM", "Application Launcher"};
constexpr AuditCode kDestination{"110152", "DCM", "Destination Role ID"};
constexpr AuditCode kSource{"110153", "DCM", "Source Role ID"};
// Kinds of object IDs.
constexpr AuditCode kPatientNumber{"2", "RFC-3881", "Patient Number"};
constexpr AuditCode kUri{"12", "RFC-3881", "URI"};
constexpr AuditCode kStudyInstanceUid{"110180", "DCM", "Study Instance UID"};
constexpr AuditCode kSopClassUid{"110181", "DCM", "SOP Class UID"};
constexpr AuditCode kNodeId{"110182", "DCM", "Node ID"};
}  // namespace AuditCodes

// EventOutcomeIndicator values.
enum class AuditOutcome : int { Success = 0, MinorFailure = 4, SeriousFailure = 8, MajorFailure = 12 };

struct AuditParticipant {
    // The application writing the message: its UserID and network access
    // point are the AuditSource's, filled in when the XML is made.
    bool self = false;
    std::string userId;
    std::string alternativeUserId;  // "AETITLES=A;B" for a DICOM application
    std::string userName;
    bool requestor = false;
    std::string networkAccessPoint;  // an IPv4 address, or a host name
    AuditCode role;
};

// A ParticipantObjectDetail: type and value (written base64).
struct AuditDetail {
    std::string type;
    std::string value;
};

struct AuditObject {
    std::string id;
    int typeCode = 0;  // 1 person, 2 system object; 0: not written
    int typeRole = 0;  // 1 patient, 3 report, 13 security resource, 24 query; 0: not written
    AuditCode idType;
    std::string name;
    // With hasQuery, ParticipantObjectQuery (these bytes, base64) takes the
    // place of the name.
    bool hasQuery = false;
    std::string query;
    std::vector<AuditDetail> details;
    // ParticipantObjectDescription, written when either is set.
    std::string accessionNumber;
    std::string mppsUid;
};

struct AuditEvent {
    AuditCode id;
    char action = 'E';  // C, R, U, D or E
    AuditOutcome outcome = AuditOutcome::Success;
    AuditCode type;
    std::string outcomeDescription;
    std::string time;  // EventDateTime; the trail sets it when empty
    std::vector<AuditParticipant> participants;
    std::vector<AuditObject> objects;

    // Security alerts go out with severity 4 (warning), the rest with 5.
    bool isSecurityAlert() const;
};

// Who writes the messages: the AuditSourceIdentification and the system's
// own participant.
struct AuditSource {
    std::string sourceId;     // AuditSourceID, the host name
    std::string programName;  // the application's UserID
    std::string hostName;     // its network access point
};

// The AuditMessage document as one line of UTF-8 (no line break inside).
std::string auditMessageXml(const AuditEvent& event, const AuditSource& source);

// "YYYY-MM-DDThh:mm:ss.mmmZ" for a time in milliseconds since the epoch.
std::string auditTimestamp(int64_t unixMilliseconds);
int64_t auditNowMilliseconds();

// ---- The events this system reports.

// The application itself as a participant in role, known to peers by
// the AE titles given (none: no AlternativeUserID).
AuditParticipant selfParticipant(const AuditCode& role, const std::string& aeTitles = "");

// Start or stop of a program; the launcher is the user it runs as.
AuditEvent applicationActivityEvent(bool start, const std::string& launcher);

// Something refused: a peer at address (with its calling AE title when it
// got that far), what kind of alert, and why.
struct AuditAlert {
    AuditCode type = AuditCodes::kNodeAuthentication;
    std::string peerAddress;
    std::string peerUser;  // a calling AE title, or empty
    std::string reason;
    AuditOutcome outcome = AuditOutcome::MinorFailure;
};
AuditEvent securityAlertEvent(const AuditAlert& alert);

// One C-FIND as it arrived: its identifier's bytes and transfer syntax UID.
struct AuditFind {
    std::string callingAeTitle;
    std::string calledAeTitle;
    std::string peerAddress;
    std::string sopClassUid;
    std::string identifier;
    std::string transferSyntaxUid;
};
AuditEvent queryEvent(const AuditFind& find);

// A search that is not a C-FIND (the HTTP API's): who asked, from where,
// and the query text as given (a URI's path and query string).
struct AuditSearch {
    std::string user;  // who the caller is known as (never a token)
    std::string peerAddress;
    std::string query;
};
AuditEvent searchEvent(const AuditSearch& search);

// A change of a worklist entry or performed procedure step: what was
// changed and by whom.
struct AuditRecord {
    char action = 'C';  // C created, U updated, D removed or expired, R read
    std::string patientId;
    std::string patientName;
    std::string accessionNumber;
    std::string studyInstanceUid;
    std::string entry;    // "<worklist>/<name>" of the entry, when one
    std::string mppsUid;  // a performed procedure step's SOP Instance UID
    // Who asked: a user (login name), an AE title or an HL7 sender, and
    // where from when over a network.
    std::string byUser;
    std::string byAeTitle;
    std::string byAddress;
    AuditOutcome outcome = AuditOutcome::Success;
    std::string outcomeDescription;
};
AuditEvent procedureRecordEvent(const AuditRecord& record);
