// The audit trail: message XML, syslog frames, URLs, the queue and its
// sender thread, the file and the TCP destination.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/json/base64.h"
#include "foundation/platform_file.h"
#include "foundation/platform_socket.h"
#include "metrics/metrics.h"
#include "net/audit_trail.h"
#include "support/console_capture.h"

namespace {

// Fixed names for the reporting side, so that tests can expect them literally: a query message,
// for instance, must show "taskfind" as the UserID of its second participant.
AuditSource testSource() {
    AuditSource source;
    source.sourceId = "host";
    source.programName = "taskfind";
    source.hostName = "host";
    return source;
}

// The value of attribute `name` of the n-th (from 0) element `element`.
std::string attributeOf(const std::string& xml, const std::string& element, const std::string& name, int n = 0) {
    // Each round after the first starts one character past the previous match, so n = 1 ends on
    // the second element. The blank in the pattern keeps an element whose name merely begins the
    // same from matching, and also means that an element without attributes is not found.
    size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = xml.find("<" + element + " ", i == 0 ? 0 : at + 1);
        if (at == std::string::npos) return "<no " + element + ">";
    }
    // The attribute must start before the tag's closing bracket, or a missing one would be taken
    // from a later element. This relies on '>' being escaped inside attribute values, which the
    // first message test checks.
    const size_t end = xml.find('>', at);
    const size_t attribute = xml.find(" " + name + "=\"", at);
    if (attribute == std::string::npos || attribute > end) return "<no " + name + ">";
    // The 3 covers the blank, the equals sign and the opening quote: with " UserID=" found at 10,
    // the value starts at 10 + 6 + 3 = 19.
    const size_t value = attribute + name.size() + 3;
    return xml.substr(value, xml.find('"', value) - value);
}

// The text of the first element `element`.
std::string textOf(const std::string& xml, const std::string& element) {
    // The bracket is part of the pattern, so an element that carries attributes is not found here.
    const size_t open = xml.find("<" + element + ">");
    if (open == std::string::npos) return "<no " + element + ">";
    const size_t start = open + element.size() + 2;
    // The text comes back as written, with its escapes, so expected values must be escaped too.
    return xml.substr(start, xml.find("</" + element + ">", start) - start);
}

// The bytes are returned as a string that may hold NULs. Bad input gives a marker with the input
// in it, so that a failing comparison prints what was there.
std::string decoded(const std::string& base64) {
    std::vector<uint8_t> bytes;
    if (!base64Decode(base64, bytes)) return "<not base64: " + base64 + ">";
    return std::string(bytes.begin(), bytes.end());
}

std::string scratchDirectory() {
    // mkdtemp overwrites the six X in place and therefore needs a writable buffer. A failure gives
    // an empty string, which callers assert against before they build paths from it; they also
    // remove the directory.
    std::string pattern = std::string(TASKFIND_BINARY_DIR) + "/audit-test-XXXXXX";
    return mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
}

TEST(AuditMessage, PeerTextCannotChangeTheDocumentsShape) {
    // Every byte that cannot stay becomes its own U+FFFD (EF BF BD): the cut-off E2 82 gives two
    // of them, the surrogate ED A0 80 three. The NUL case needs its explicit length of 9, since
    // the literal would otherwise end at the NUL.
    struct Case {
        std::string given;
        std::string written;
    } cases[] = {
        {"PLAIN", "PLAIN"},
        {"A\"/><Evil x=\"", "A&quot;/&gt;&lt;Evil x=&quot;"},
        {"a&b", "a&amp;b"},
        {"line\nbreak\ttab\r", "line&#10;break&#9;tab&#13;"},
        {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
        {"M\xC3\xBCller", "M\xC3\xBCller"},                   // UTF-8 stays
        {"M\xFCller", "M\xEF\xBF\xBDller"},                    // a Latin-1 byte does not
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // nor an overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // nor a surrogate
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        AuditAlert alert;
        // The same text goes into an attribute and into an element's content, and one expected
        // form serves both: quotes and line breaks are escaped in content as well.
        alert.peerUser = c.given;
        alert.peerAddress = "10.0.0.7";
        alert.reason = c.given;
        const std::string xml = auditMessageXml(securityAlertEvent(alert), testSource());
        // The reporter first, then the peer.
        EXPECT_EQ(c.written, attributeOf(xml, "ActiveParticipant", "UserID", 1)) << c.given;
        EXPECT_EQ(c.written, textOf(xml, "EventOutcomeDescription")) << c.given;
        // A line break in the input may leave only as a character reference. The audit file holds
        // one message per line, so a raw one would split a record.
        EXPECT_EQ(std::string::npos, xml.find('\n'));
    }
}

// One message of each kind, with the awkward values a peer or an entry may
// bring, for the schema check.
std::vector<AuditEvent> oneOfEachEvent() {
    std::vector<AuditEvent> events;
    events.push_back(applicationActivityEvent(true, "operator"));
    // An empty user name is among the values the schema check has to accept.
    events.push_back(applicationActivityEvent(false, ""));
    AuditAlert alert;
    alert.peerAddress = "127.0.0.1";
    alert.peerUser = "BAD<AE>";
    alert.reason = "calling AE title not allowed";
    events.push_back(securityAlertEvent(alert));
    // The alert is used again without user and address, so the second message covers a peer of
    // which nothing is known, under another alert type.
    alert.peerUser.clear();
    alert.peerAddress.clear();
    alert.type = AuditCodes::kUseOfRestrictedFunction;
    events.push_back(securityAlertEvent(alert));
    AuditFind find;
    find.callingAeTitle = "MOD1";
    find.calledAeTitle = "WLM";
    find.peerAddress = "127.0.0.1";
    find.sopClassUid = "1.2.840.10008.5.1.4.31";
    // The explicit length keeps the NUL bytes; without it the string would end after its first
    // byte.
    find.identifier = std::string("\x10\x00\x10\x00\x00\x00\0\0", 8);
    find.transferSyntaxUid = "1.2.840.10008.1.2";
    events.push_back(queryEvent(find));
    AuditSearch search;
    search.peerAddress = "127.0.0.1";
    // The ampersand and the angle brackets would break the XML if they went out unescaped.
    search.query = "/entries?PatientName=DOE*&x=<y>";
    events.push_back(searchEvent(search));
    AuditRecord record;
    record.patientId = "P1";
    // A lone Latin-1 byte is not valid UTF-8 and would make the whole document unreadable to the
    // validator if it were copied through.
    record.patientName = "M\xFCller^Hans";
    record.accessionNumber = "A 1";
    record.studyInstanceUid = "1.2.3";
    record.entry = "WLM/a.wl";
    record.byUser = "operator";
    events.push_back(procedureRecordEvent(record));
    // This record is known by its mppsUid and comes from an AE title and a host name, where the
    // one before had patient fields and a user.
    AuditRecord step;
    step.action = 'U';
    step.mppsUid = "1.2.3.4";
    step.byAeTitle = "MOD1";
    step.byAddress = "modality.example";
    events.push_back(procedureRecordEvent(step));
    // Apart from action and outcome everything keeps its default, so the message must validate
    // with no patient, no study and nobody named.
    AuditRecord bare;
    bare.action = 'D';
    bare.outcome = AuditOutcome::SeriousFailure;
    events.push_back(procedureRecordEvent(bare));
    return events;
}

TEST(AuditMessage, EveryKindOfEventValidatesAgainstTheSchema) {
    // The shell's status is non-zero when jing is not on the path; the test is then skipped
    // instead of failed.
    if (std::system("command -v jing >/dev/null 2>&1") != 0) GTEST_SKIP() << "jing is not installed";
    const std::string directory = scratchDirectory();
    ASSERT_FALSE(directory.empty());
    std::string files;
    const std::vector<AuditEvent> events = oneOfEachEvent();
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string path = directory + "/message" + std::to_string(i) + ".xml";
        // The temporary stream closes at the end of the statement, so each file is complete before
        // jing reads it.
        std::ofstream(path, std::ios::binary) << auditMessageXml(events[i], testSource());
        // The quotes keep a path with blanks in one piece when the shell splits the command.
        files += " '" + path + "'";
    }
    // The -c option tells jing that the schema is in RELAX NG compact syntax. One run takes all
    // the files, and its output is kept in jing.out for the failure text below.
    const std::string command = "jing -c '" + std::string(TASKFIND_SOURCE_DIR) + "/schema/audit_message.rnc'" + files +
                                " > '" + directory + "/jing.out' 2>/dev/null";
    const int status = std::system(command.c_str());
    std::ifstream report(directory + "/jing.out");
    std::stringstream text;
    text << report.rdbuf();
    EXPECT_EQ(0, status) << text.str();
    // With an error code argument remove_all does not throw for a failed removal, so cleaning up
    // cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

TEST(AuditMessage, QueryCarriesTheIdentifierAndItsTransferSyntaxInBase64) {
    AuditFind find;
    find.callingAeTitle = "MOD1";
    find.calledAeTitle = "WLM";
    find.peerAddress = "192.168.1.20";
    find.sopClassUid = "1.2.840.10008.5.1.4.31";
    // The NULs and the final FF show that the identifier travels as bytes: handled as text it
    // would be cut short or have its last byte replaced.
    find.identifier = std::string("\x08\x00\x50\x00\x00\x00\x00\x00\xff", 9);
    find.transferSyntaxUid = "1.2.840.10008.1.2.1";
    const std::string xml = auditMessageXml(queryEvent(find), testSource());
    // Comparing after decoding checks the content byte for byte, whatever the layout of the XML
    // around it.
    EXPECT_EQ(find.identifier, decoded(textOf(xml, "ParticipantObjectQuery")));
    EXPECT_EQ("TransferSyntax", attributeOf(xml, "ParticipantObjectDetail", "type"));
    EXPECT_EQ(find.transferSyntaxUid, decoded(attributeOf(xml, "ParticipantObjectDetail", "value")));
    EXPECT_EQ(find.sopClassUid, attributeOf(xml, "ParticipantObjectIdentification", "ParticipantObjectID"));
    // The caller asked: source and requestor; the server answered.
    EXPECT_EQ("MOD1", attributeOf(xml, "ActiveParticipant", "UserID", 0));
    EXPECT_EQ("true", attributeOf(xml, "ActiveParticipant", "UserIsRequestor", 0));
    EXPECT_EQ("192.168.1.20", attributeOf(xml, "ActiveParticipant", "NetworkAccessPointID", 0));
    // In DICOM audit messages type code 2 means an IP address and 1 a machine name. The caller is
    // known by its address, the server by the host name from testSource().
    EXPECT_EQ("2", attributeOf(xml, "ActiveParticipant", "NetworkAccessPointTypeCode", 0));
    // 110153 is the DICOM code for the source role and 110152 the one for the destination role.
    // The second RoleIDCode in the document belongs to the second participant.
    EXPECT_EQ("110153", attributeOf(xml, "RoleIDCode", "csd-code", 0));
    EXPECT_EQ("taskfind", attributeOf(xml, "ActiveParticipant", "UserID", 1));
    // The server's UserID is its program name, so the AE title that was called goes into the
    // alternative ID, behind the AETITLES= prefix.
    EXPECT_EQ("AETITLES=WLM", attributeOf(xml, "ActiveParticipant", "AlternativeUserID", 1));
    EXPECT_EQ("false", attributeOf(xml, "ActiveParticipant", "UserIsRequestor", 1));
    EXPECT_EQ("1", attributeOf(xml, "ActiveParticipant", "NetworkAccessPointTypeCode", 1));
    EXPECT_EQ("110152", attributeOf(xml, "RoleIDCode", "csd-code", 1));
}

TEST(AuditMessage, ProcedureRecordNamesPatientStudyAndWho) {
    AuditRecord record;
    record.action = 'D';
    record.patientId = "PID-7";
    record.patientName = "DOE^JANE";
    record.accessionNumber = "ACC-9";
    record.studyInstanceUid = "1.2.3.4";
    record.entry = "/db/WLM/x.wl";
    record.byUser = "nurse";
    record.outcomeDescription = "expired";
    const std::string xml = auditMessageXml(procedureRecordEvent(record), testSource());
    EXPECT_EQ("D", attributeOf(xml, "EventIdentification", "EventActionCode"));
    EXPECT_EQ("nurse", attributeOf(xml, "ActiveParticipant", "UserID", 0));
    EXPECT_EQ("true", attributeOf(xml, "ActiveParticipant", "UserIsRequestor", 0));
    // The study is written before the patient: index 0 finds the study UID and index 1 the patient
    // ID. Swapping the two objects in the message would fail here.
    EXPECT_EQ("1.2.3.4", attributeOf(xml, "ParticipantObjectIdentification", "ParticipantObjectID", 0));
    EXPECT_EQ("ACC-9", attributeOf(xml, "Accession", "Number"));
    EXPECT_EQ("PID-7", attributeOf(xml, "ParticipantObjectIdentification", "ParticipantObjectID", 1));
    // Role 1 marks the object as the patient.
    EXPECT_EQ("1", attributeOf(xml, "ParticipantObjectIdentification", "ParticipantObjectTypeCodeRole", 1));
    EXPECT_NE(std::string::npos, xml.find("<ParticipantObjectName>DOE^JANE</ParticipantObjectName>"));
}

TEST(SyslogFrame, HeaderFieldsAndPriority) {
    // The priority is facility times 8 plus severity, as syslog defines it. With facility 10,
    // severity 5 gives 10 * 8 + 5 = 85 and severity 4 gives 84. Blanks separate the header fields,
    // so "my host" has to lose its own and becomes "myhost".
    struct Case {
        int severity;
        std::string host, app, procId, header;
    } cases[] = {
        {5, "host", "taskfind", "42", "<85>1 2027-01-03T04:25:20.123Z host taskfind 42 IHE+RFC-3881 - "},
        {4, "host", "taskfind-worklist", "7", "<84>1 2027-01-03T04:25:20.123Z host taskfind-worklist 7 IHE+RFC-3881 - "},
        // Empty or unprintable fields are "-" or lose what is not printable.
        {5, "", "", "", "<85>1 2027-01-03T04:25:20.123Z - - - IHE+RFC-3881 - "},
        {5, "my host", "a\x01pp", "1", "<85>1 2027-01-03T04:25:20.123Z myhost app 1 IHE+RFC-3881 - "},
        // APP-NAME is at most 48 characters.
        {5, "h", std::string(60, 'a'), "1",
         "<85>1 2027-01-03T04:25:20.123Z h " + std::string(48, 'a') + " 1 IHE+RFC-3881 - "},
    };
    for (const Case& c : cases) {
        const std::string frame = syslogFrame(c.severity, "2027-01-03T04:25:20.123Z", c.host, c.app, c.procId, "<x/>");
        // The byte order mark stands between header and message; syslog uses it to mark the
        // message as UTF-8.
        EXPECT_EQ(c.header + "\xEF\xBB\xBF<x/>", frame);
    }
}

TEST(AuditUrl, ParsesSchemesHostsAndPorts) {
    // Without a port, udp and tcp get 514 and tls gets 6514, and one slash at the end is accepted.
    // A colon with nothing after it is refused and does not fall back to the default; 0 and 65536
    // lie just outside the valid ports.
    struct Case {
        const char* text;
        bool good;
        AuditUrl::Kind kind;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"udp://127.0.0.1:5514", true, AuditUrl::Kind::Udp, "127.0.0.1", 5514},
        {"tcp://collector.example:601", true, AuditUrl::Kind::Tcp, "collector.example", 601},
        {"tls://collector", true, AuditUrl::Kind::Tls, "collector", 6514},
        {"udp://collector/", true, AuditUrl::Kind::Udp, "collector", 514},
        {"tcp://collector", true, AuditUrl::Kind::Tcp, "collector", 514},
        {"http://collector:80", false, {}, "", 0},
        {"collector:514", false, {}, "", 0},
        {"tcp://:514", false, {}, "", 0},
        {"tcp://host:0", false, {}, "", 0},
        {"tcp://host:65536", false, {}, "", 0},
        {"tcp://host:", false, {}, "", 0},
        {"tcp://host:12a", false, {}, "", 0},
        {"tcp://ho st:514", false, {}, "", 0},
        {"tcp://user@host:514", false, {}, "", 0},
    };
    for (const Case& c : cases) {
        AuditUrl url;
        std::string problem;
        EXPECT_EQ(c.good, parseAuditUrl(c.text, url, problem)) << c.text;
        // A good URL that failed to parse has been reported above; skipping it here keeps its
        // unset fields out of the comparisons.
        if (!c.good || !parseAuditUrl(c.text, url, problem)) continue;
        EXPECT_EQ(c.kind, url.kind) << c.text;
        EXPECT_EQ(c.host, url.host) << c.text;
        EXPECT_EQ(c.port, url.port) << c.text;
    }
}

// A destination the test steers: sends block while `held`, fail while
// `failures` is above zero, and are kept.
class FakeDestination final : public AuditDestination {
public:
    // The trail owns the destination, so what the test steers and reads lives outside it. The
    // mutex guards all fields, and `changed` is signalled both ways: by send() for a new call, and
    // by the test or interrupt() to let a send go on.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        // send() waits for interrupt() and then fails, like a collector that never answers.
        bool blockUntilInterrupted = false;
        // Stays true once set, so later sends do not wait either.
        bool interrupted = false;
        int failures = 0;
        int calls = 0;
        // Only successful sends are kept, in the order in which they went out; `calls` counts the
        // failed ones too.
        std::vector<std::string> frames;
    };
    explicit FakeDestination(State& state) : state_(state) {}
    bool send(std::string_view frame, std::string& problem) override {
        std::unique_lock<std::mutex> lock(state_.mutex);
        // Counted before the wait, so a test can tell from `calls` that the sender has taken an
        // event and is held in its send.
        ++state_.calls;
        state_.changed.notify_all();
        // The wait gives up the mutex, which lets the test look at the state or clear `held`
        // meanwhile. An interrupt ends the hold as well.
        state_.changed.wait(lock, [&] { return !state_.held || state_.interrupted; });
        if (state_.blockUntilInterrupted) {
            state_.changed.wait(lock, [&] { return state_.interrupted; });
            problem = "interrupted";
            return false;
        }
        if (state_.failures > 0) {
            // Each failed call uses up one failure: with 4 set, the fifth call succeeds.
            --state_.failures;
            problem = "collector down";
            return false;
        }
        state_.frames.emplace_back(frame);
        return true;
    }
    // Lets the trail try a failed frame again, which the retry test below depends on.
    bool retries() const override { return true; }
    void interrupt() override {
        std::lock_guard<std::mutex> lock(state_.mutex);
        state_.interrupted = true;
        state_.changed.notify_all();
    }
    std::string description() const override { return "fake"; }

private:
    State& state_;
};

AuditIdentity testIdentity() {
    AuditIdentity identity;
    identity.source = testSource();
    identity.procId = "1";
    return identity;
}

// taskfind_audit_events_dropped_total as /metrics shows it now.
double droppedMetric() {
    // Registered first, so that the counter can be found in the text even if no other test has
    // done so.
    registerServerMetrics();
    const std::string text = metricsText();
    // The newline before and the blank after the name match the sample line only; in the HELP and
    // TYPE lines the name follows other words.
    const std::string name = "\ntaskfind_audit_events_dropped_total ";
    const size_t at = text.find(name);
    // A counter is never negative, so -1 tells a missing metric from one at zero.
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size()));
}

size_t lineCount(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

TEST(AuditTrail, AFullQueueDropsCountsAndWarnsOnce) {
    ConsoleCapture console;
    // Declared before the trail and so destroyed after it: the sender thread uses the state
    // through a reference.
    FakeDestination::State state;
    state.held = true;
    AuditTrailOptions options;
    options.capacity = 3;
    AuditTrail trail(std::make_unique<FakeDestination>(state), testIdentity(), options);
    ASSERT_TRUE(trail.post(applicationActivityEvent(true, "")));
    {
        // The sender holds the first event in its send; the queue is empty.
        std::unique_lock<std::mutex> lock(state.mutex);
        // Without this wait the first event might still sit in the queue, and only two of the next
        // posts would find room.
        ASSERT_TRUE(state.changed.wait_for(lock, std::chrono::seconds(10), [&] { return state.calls == 1; }));
    }
    // The exported counter may already hold drops from other trails, so only its increase is
    // compared; dropped() belongs to this trail and is compared as it is.
    const double droppedBefore = droppedMetric();
    int accepted = 0;
    for (int i = 0; i < 20; ++i) accepted += trail.post(applicationActivityEvent(true, "")) ? 1 : 0;
    // Twenty posts meet three free places, which leaves 17 to be dropped.
    EXPECT_EQ(3, accepted);
    EXPECT_EQ(17u, trail.dropped());
    EXPECT_EQ(droppedBefore + 17, droppedMetric());
    EXPECT_EQ(1u, lineCount(console.error())) << console.error();
    EXPECT_NE(std::string::npos, console.error().find("taskfind: audit queue for fake full")) << console.error();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.held = false;
        state.changed.notify_all();
    }
    // Once released, the sender has up to ten seconds to empty the queue: the event it held plus
    // the three waiting make four.
    trail.stop(10000);
    EXPECT_EQ(4u, trail.sent());
    // Read without the mutex, which relies on stop() having ended the sender.
    EXPECT_EQ(4u, state.frames.size());
    EXPECT_FALSE(trail.post(applicationActivityEvent(false, "")));  // stopped
    EXPECT_EQ(1u, lineCount(console.error())) << console.error();
}

TEST(AuditTrail, AFailedSendIsRetriedUntilItGoesOutWithOneLineEachWay) {
    ConsoleCapture console;
    FakeDestination::State state;
    state.failures = 4;
    AuditTrailOptions options;
    // Very short waits between tries keep the test quick.
    options.firstRetryMs = 1;
    options.longestRetryMs = 4;
    AuditTrail trail(std::make_unique<FakeDestination>(state), testIdentity(), options);
    ASSERT_TRUE(trail.post(applicationActivityEvent(true, "")));
    ASSERT_TRUE(trail.post(applicationActivityEvent(false, "")));
    trail.stop(10000);
    // Four failures and a success for the first event, then one call for the second.
    EXPECT_EQ(6, state.calls);
    ASSERT_EQ(2u, state.frames.size());
    EXPECT_NE(std::string::npos, state.frames[0].find("110120"));  // in order: the start first
    EXPECT_NE(std::string::npos, state.frames[1].find("110121"));
    // The first failure writes a line and the three after it none; the success that follows writes
    // the second line.
    EXPECT_EQ("taskfind: audit: collector down; retrying\ntaskfind: audit: fake reachable again\n", console.error());
}

TEST(AuditTrail, StopCutsASendShortThatWouldNeverEnd) {
    ConsoleCapture console;
    FakeDestination::State state;
    state.blockUntilInterrupted = true;
    AuditTrail trail(std::make_unique<FakeDestination>(state), testIdentity());
    ASSERT_TRUE(trail.post(applicationActivityEvent(true, "")));
    ASSERT_TRUE(trail.post(applicationActivityEvent(false, "")));
    const long long started = monotonicMilliseconds();
    // The sender is stuck in the first event, so the 100 ms pass without progress and only
    // interrupt() can end the send.
    trail.stop(100);
    // Far more than the 100 ms, to leave room for a slow machine.
    EXPECT_LT(monotonicMilliseconds() - started, 3000);
    EXPECT_TRUE(state.interrupted);
    EXPECT_EQ(0u, trail.sent());
    EXPECT_EQ(2u, trail.dropped());  // the one cut short and the one never tried
}

// A file that cannot be opened gives no lines, so the wait for rotation below can poll it freely.
std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

TEST(AuditFile, AppendsWholeLinesAndReopensAfterRotation) {
    const std::string directory = scratchDirectory();
    ASSERT_FALSE(directory.empty());
    const std::string path = directory + "/audit.log";
    // A line from before shows that the destination appends and does not truncate.
    std::ofstream(path) << "kept\n";
    std::unique_ptr<AuditDestination> file;
    std::string problem;
    ASSERT_TRUE(makeFileDestination(path, file, problem)) << problem;
    AuditTrail trail(std::move(file), testIdentity());
    AuditRecord record;
    record.patientName = "two\nlines";
    ASSERT_TRUE(trail.post(procedureRecordEvent(record)));
    ASSERT_TRUE(trail.post(applicationActivityEvent(true, "")));
    // Rotation: the file is renamed, then the trail told.
    for (int i = 0; i < 500 && fileLines(path).size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A rename leaves the open file as it is, so the trail would go on writing to audit.log.1.
    // Both records must be in before this point, as the old file is expected to hold exactly them
    // and the kept line.
    ASSERT_EQ(0, std::rename(path.c_str(), (path + ".1").c_str()));
    // Comes before the next post, so that the stop event can only belong in a new file under the
    // old path.
    trail.reopen();
    ASSERT_TRUE(trail.post(applicationActivityEvent(false, "")));
    trail.stop(10000);
    const std::vector<std::string> old = fileLines(path + ".1");
    ASSERT_EQ(3u, old.size());
    EXPECT_EQ("kept", old[0]);
    EXPECT_EQ(0u, old[1].find("<85>1 ")) << old[1];
    // The line break in the patient name became a reference, which keeps the record on one line.
    EXPECT_NE(std::string::npos, old[1].find("two&#10;lines"));
    EXPECT_NE(std::string::npos, old[2].find("110120"));
    const std::vector<std::string> fresh = fileLines(path);
    ASSERT_EQ(1u, fresh.size());
    EXPECT_NE(std::string::npos, fresh[0].find("110121"));
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

TEST(AuditFile, AFileThatCannotBeOpenedIsAStartFailure) {
    AuditSettings settings;
    settings.filePath = "/nonexistent-directory/audit.log";
    std::string problem;
    EXPECT_FALSE(startAudit(settings, "taskfind", problem));
    EXPECT_NE(std::string::npos, problem.find("/nonexistent-directory/audit.log")) << problem;
    // A failed start leaves auditing switched off.
    EXPECT_FALSE(auditing());
}

// A loopback listener standing in for a TCP collector.
class Listener {
public:
    // Binds to port 0, so the system picks a free port, and getsockname reads back which. If a
    // step fails, port() stays 0, which the test asserts against.
    Listener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(socket_, 4) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(socket_); }
    uint16_t port() const { return port_; }
    // The next connection, or -1 after 10 seconds.
    int accept() {
        // A listening socket becomes readable when a connection waits, so accept() cannot block
        // for good. The caller closes the descriptor it gets.
        if (socketWaitReadable(socket_, 10) != 1) return -1;
        return ::accept(socket_, nullptr, nullptr);
    }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// Reads one octet-counted frame: "<length> <frame>".
std::string readCountedFrame(int connection) {
    // The count is read byte by byte up to its blank, so that nothing of the frame behind it is
    // consumed.
    std::string data;
    char byte;
    while (data.empty() || data.back() != ' ') {
        if (socketWaitReadable(connection, 10) != 1 || ::recv(connection, &byte, 1, 0) != 1) return "<cut count>";
        data += byte;
    }
    // stoul stops at the blank: "12 " gives a frame of 12 bytes.
    std::string frame(std::stoul(data), '\0');
    size_t got = 0;
    while (got < frame.size()) {
        if (socketWaitReadable(connection, 10) != 1) return "<cut frame>";
        // recv may deliver less than asked for, hence the loop; 0 means that the peer closed
        // before the frame was complete.
        const ssize_t n = ::recv(connection, &frame[got], frame.size() - got, 0);
        if (n <= 0) return "<cut frame>";
        got += size_t(n);
    }
    return frame;
}

TEST(AuditSyslog, TcpCountsOctetsAndReconnectsToACollectorThatClosed) {
    Listener collector;
    ASSERT_NE(0, collector.port());
    AuditUrl url;
    std::string problem;
    ASSERT_TRUE(parseAuditUrl("tcp://127.0.0.1:" + std::to_string(collector.port()), url, problem));
    std::unique_ptr<AuditDestination> destination = makeSyslogDestination(url, nullptr);
    const std::string first = syslogFrame(5, "-", "h", "a", "1", "<first/>");
    // This succeeds before accept() is called, because the system completes connections into the
    // listener's backlog.
    ASSERT_TRUE(destination->send(first, problem)) << problem;
    int connection = collector.accept();
    ASSERT_GE(connection, 0);
    EXPECT_EQ(first, readCountedFrame(connection));
    ::close(connection);  // the collector restarts
    // Give the close time to arrive: the next send must see it and connect
    // again rather than lose its frame on the dead connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string second = syslogFrame(5, "-", "h", "a", "1", "<second/>");
    ASSERT_TRUE(destination->send(second, problem)) << problem;
    // A second connection must be waiting; had the frame gone to the closed one, this would time
    // out with -1.
    connection = collector.accept();
    ASSERT_GE(connection, 0);
    EXPECT_EQ(second, readCountedFrame(connection));
    ::close(connection);
}

}  // namespace
