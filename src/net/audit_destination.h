// Where audit messages go: a syslog collector over UDP, TCP or TLS, or a
// local file, and the syslog frame each message travels in.
//
// A frame is one syslog message: "<PRI>1 TIMESTAMP HOSTNAME APP-NAME
// PROCID MSGID - " followed by a byte order mark and the XML. Over UDP one
// datagram carries one frame; over TCP and TLS each frame is preceded by
// its length in octets and a space; in a file each frame is one line.
//
// A destination is used by one thread (the trail's sender) except
// interrupt(), which another thread may call to cut a send short (the
// stop). A stream destination connects on the first send and again after
// a failure; the trail decides when to retry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/tls_context.h"

// --audit-syslog URL: udp://host[:port], tcp://host[:port] or
// tls://host[:port]; the ports default to 514 (UDP and TCP) and 6514 (TLS).
struct AuditUrl {
    enum class Kind { Udp, Tcp, Tls };
    Kind kind = Kind::Udp;
    std::string host;
    uint16_t port = 0;
};
bool parseAuditUrl(const std::string& text, AuditUrl& url, std::string& problem);

constexpr int kAuditFacility = 10;  // security/authorization
constexpr int kAuditSeverityNotice = 5;
constexpr int kAuditSeverityWarning = 4;

// The frame of one message (without the octet count of stream framing).
// Header fields that are empty or not printable ASCII become "-"; each is
// cut to the length the header allows.
std::string syslogFrame(int severity, const std::string& timestamp, const std::string& hostName,
                        const std::string& appName, const std::string& procId, std::string_view xml);

class AuditDestination {
public:
    virtual ~AuditDestination() = default;

    // Sends one frame; false with the reason when it did not go out (the
    // destination then closes what it had open).
    virtual bool send(std::string_view frame, std::string& problem) = 0;
    // True when a failed send is worth retrying after a pause (a lost
    // connection), false when a retry would fail the same way.
    virtual bool retries() const { return false; }
    // Makes a send blocked in another thread fail now. Thread-safe.
    virtual void interrupt() {}
    // Forces what was written to stable storage (files); true when done.
    virtual bool sync(std::string& /*problem*/) { return true; }
    // Closes and opens the file again under its name (log rotation).
    virtual bool reopen(std::string& /*problem*/) { return true; }
    // What it is, for messages: the URL or the path.
    virtual std::string description() const = 0;
};

// A syslog destination; tls needs a client context (verifying the
// collector), the other kinds none.
std::unique_ptr<AuditDestination> makeSyslogDestination(const AuditUrl& url,
                                                        std::shared_ptr<const TlsContext> tls);

// Whole lines appended to path (created 0640 when missing). Opening fails
// with the system's reason.
bool makeFileDestination(const std::string& path, std::unique_ptr<AuditDestination>& destination,
                         std::string& problem);
