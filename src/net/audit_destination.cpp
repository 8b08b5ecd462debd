/*
 * Delivers audit messages to a syslog collector over UDP, TCP or TLS, or appends them to a local
 * file, all behind the AuditDestination interface. parseAuditUrl checks the configured text,
 * makeSyslogDestination picks the class for it, and syslogFrame builds the message that send()
 * then carries. Network destinations connect on the first send and again after a connection was
 * dropped, while a file is opened when its destination is made. Each transport adds its own
 * framing: none for a datagram, a leading byte count on a stream, a newline in a file. Failures
 * come back as false with a text in problem.
 */
#include "net/audit_destination.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "foundation/platform_file.h"
#include "foundation/platform_socket.h"
#include "net/tls_channel.h"

namespace {

// These two waits add up: a send that has to connect over TLS can take about 8 seconds, besides
// the name lookup and the sending itself.
constexpr int kConnectSeconds = 3;
constexpr int kHandshakeSeconds = 5;
// A collector that stops reading makes a send fail after this long rather
// than hold the sender for good.
constexpr int kSendTimeoutSeconds = 5;

// One header field: printable US-ASCII, at most `limit` characters, or "-".
void appendField(std::string& out, const std::string& value, size_t limit) {
    size_t written = 0;
    for (char c : value) {
        if (written == limit) break;
        // Dropped, not replaced, and not counted against the limit. The space goes as well,
        // because it separates the header fields: "my host" becomes "myhost".
        if (c < 33 || c > 126) continue;
        out += c;
        ++written;
    }
    if (written == 0) out += '-';
}

// Built from the parsed parts, so the port shows even when the configured text left it out.
std::string urlText(const AuditUrl& url) {
    const char* scheme = url.kind == AuditUrl::Kind::Udp ? "udp" : url.kind == AuditUrl::Kind::Tcp ? "tcp" : "tls";
    return std::string(scheme) + "://" + url.host + ":" + std::to_string(url.port);
}

// Sends each frame as one datagram. Success means only that the system took it, not that a
// collector got it.
class UdpDestination final : public AuditDestination {
public:
    explicit UdpDestination(AuditUrl url) : url_(std::move(url)) {}
    ~UdpDestination() override {
        if (socket_ >= 0) ::close(socket_);
    }

    bool send(std::string_view frame, std::string& problem) override {
        if (socket_ < 0 && !open(problem)) return false;
        // The socket is connected, so a refusal of an earlier datagram can surface here as
        // ECONNREFUSED.
        if (::send(socket_, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) return true;
        problem = "cannot send to " + description() + ": " + systemErrorText(errno);
        // A refused datagram (no collector) is reported once per send; the
        // socket itself stays good.
        if (errno != ECONNREFUSED) {
            ::close(socket_);
            socket_ = -1;
        }
        return false;
    }
    std::string description() const override { return urlText(url_); }

private:
    // The name is looked up only here, so a collector that moves to another address is found once
    // the socket has been dropped.
    bool open(std::string& problem) {
        Ipv4Address address;
        if (!resolveHostIpv4(url_.host.c_str(), &address)) {
            problem = "cannot resolve " + url_.host;
            return false;
        }
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(url_.port);
        std::memcpy(&target.sin_addr, address.bytes, 4);
        // Connecting a datagram socket sends nothing; it fixes the target for plain send(). On
        // failure socket_ goes back to -1, since send() takes any other value as ready for use.
        if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            problem = "cannot open " + description() + ": " + systemErrorText(errno);
            if (socket_ >= 0) ::close(socket_);
            socket_ = -1;
            return false;
        }
        return true;
    }

    AuditUrl url_;
    int socket_ = -1;
};

// TCP or TLS with octet-counting framing.
class StreamDestination final : public AuditDestination {
public:
    // A null tls makes this a plain TCP destination; connect() goes by that alone.
    StreamDestination(AuditUrl url, std::shared_ptr<const TlsContext> tls) : url_(std::move(url)), tls_(std::move(tls)) {}
    ~StreamDestination() override { disconnect(); }

    // Uses socket_ without the lock, so sends must come from one thread at a time; only
    // interrupt() is meant for another thread.
    bool send(std::string_view frame, std::string& problem) override {
        // Writing to a connection the peer has closed can still succeed locally, so this check has
        // to come before the write.
        if (socket_ >= 0 && peerClosed()) disconnect();
        if (socket_ < 0 && !connect(problem)) return false;
        // A frame of 300 bytes travels as "300 " and the frame, 304 bytes in total. The count
        // covers the frame alone, not the space.
        header_ = std::to_string(frame.size());
        header_ += ' ';
        // The count and the frame in one send (one record over TLS).
        const SendPart parts[2] = {{header_.data(), header_.size()}, {frame.data(), frame.size()}};
        const ssize_t total = ssize_t(header_.size() + frame.size());
        const bool sent = (channel_ ? channel_->writeParts(parts, 2) : socketSendParts(socket_, parts, 2)) == total;
        if (sent) return true;
        problem = "lost the connection to " + description() +
                  (channel_ ? std::string() : ": " + systemErrorText(lastSocketError()));
        // After a partial write the collector would take the next count for the rest of this
        // frame, so the stream cannot go on. This comes after the message, which depends on
        // channel_ and on the last error.
        disconnect();
        return false;
    }
    // The next send() makes a new connection, so sending a failed frame again can succeed.
    bool retries() const override { return true; }
    // Shuts the socket down, which wakes a sender blocked in it, but leaves closing to the sending
    // thread. Closing here could let the system give the same number to another file while the
    // sender still uses it.
    void interrupt() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    }
    std::string description() const override { return urlText(url_); }

private:
    bool connect(std::string& problem) {
        Ipv4Address address;
        if (!resolveHostIpv4(url_.host.c_str(), &address)) {
            problem = "cannot resolve " + url_.host;
            return false;
        }
        const SocketHandle socket = socketCreateTcp();
        if (socket == kInvalidSocket) {
            problem = "cannot make a socket: " + systemErrorText(lastSocketError());
            return false;
        }
        {
            // Made known before connecting, so that interrupt() can reach the socket during the
            // wait too.
            std::lock_guard<std::mutex> lock(mutex_);
            socket_ = socket;
        }
        if (socketConnectWithin(socket, address, url_.port, kConnectSeconds) != 0) {
            problem = "cannot connect to " + description() + ": " + systemErrorText(lastSocketError());
            disconnect();
            return false;
        }
        // Set before the handshake, so the limit already applies to what that sends.
        timeval timeout{kSendTimeoutSeconds, 0};
        (void)setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);  // without it a send may wait
        (void)socketSetKeepAlive(socket, 60, 10, 3);  // only finds a dead collector sooner
        if (tls_) {
            // Stays local until the handshake is done, so channel_ is never set to an unusable
            // channel. A failure resets socket_ by hand: with channel_ still empty, disconnect()
            // would close the same socket a second time.
            auto channel = std::make_unique<DcmTlsChannel>(socket, tls_, kHandshakeSeconds);
            if (channel->applySetting(url_.host.c_str()) != 0 || channel->clientSideHandshake() != 0) {
                problem = "TLS handshake with " + description() + " failed: " + channel->errorText(kTlsFailed);
                channel->close();  // closes the socket
                std::lock_guard<std::mutex> lock(mutex_);
                socket_ = -1;
                return false;
            }
            channel_ = std::move(channel);
        }
        return true;
    }

    // A collector that closed its end would take the next frame and lose
    // it; what it sends (nothing is expected) is read away.
    bool peerClosed() {
        // Reads until nothing is left, because a close shows up only behind the data sent before
        // it.
        char scrap[256];
        for (;;) {
            if (channel_) {
                if (!channel_->waitForDataMs(0)) return false;
                if (channel_->read(scrap, sizeof scrap) <= 0) return true;
                continue;
            }
            const ssize_t got = ::recv(socket_, scrap, sizeof scrap, MSG_DONTWAIT);
            if (got > 0) continue;
            // 0 is an orderly close. "Would block" means open and idle, and an interrupted call is
            // taken as open too; another error, such as a reset, counts as closed.
            return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
    }

    void disconnect() {
        // The mutex is not recursive, so no caller may hold it. A second call finds nothing to
        // close and does no harm.
        std::lock_guard<std::mutex> lock(mutex_);
        if (channel_) {
            // The channel owns the socket, so only one of the two branches may close it.
            channel_->close();
            channel_.reset();
        } else if (socket_ >= 0) {
            socketClose(socket_);
        }
        socket_ = -1;
    }

    AuditUrl url_;
    std::shared_ptr<const TlsContext> tls_;
    std::mutex mutex_;  // guards socket_ against interrupt()
    int socket_ = -1;
    std::unique_ptr<DcmTlsChannel> channel_;  // owns socket_ when set
    std::string header_;
};

// Writes one line per frame. The frame goes in unchanged, so one with a newline inside would take
// up several lines.
class FileDestination final : public AuditDestination {
public:
    explicit FileDestination(std::string path) : path_(std::move(path)) {}
    ~FileDestination() override {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    // Overwrites descriptor_ without closing it, so it may be called only while that is -1. The
    // mode applies just when the file is created, less the umask.
    bool open(std::string& problem) {
        descriptor_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (descriptor_ >= 0) return true;
        problem = "cannot open audit file " + path_ + ": " + systemErrorText(errno);
        return false;
    }

    bool send(std::string_view frame, std::string& problem) override {
        // Tries again after a reopen() that failed, so the destination recovers once the path can
        // be opened.
        if (descriptor_ < 0 && !open(problem)) return false;
        line_.assign(frame.data(), frame.size());
        line_ += '\n';
        // One write for the whole line: with O_APPEND it lands whole even
        // beside another writer of the same file.
        size_t done = 0;
        while (done < line_.size()) {
            // Normally runs once. After a short write, say 200 of 500 bytes, the next round writes
            // the other 300.
            const ssize_t wrote = ::write(descriptor_, line_.data() + done, line_.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                problem = "cannot write audit file " + path_ + ": " + systemErrorText(errno);
                return false;
            }
            done += size_t(wrote);
        }
        return true;
    }
    // With no file open there is nothing to flush, which counts as success.
    bool sync(std::string& problem) override {
        if (descriptor_ < 0 || ::fsync(descriptor_) == 0) return true;
        problem = "cannot sync audit file " + path_ + ": " + systemErrorText(errno);
        return false;
    }
    // After the file has been renamed, the descriptor still writes to the old one; opening the
    // path again creates or finds the new one.
    bool reopen(std::string& problem) override {
        if (descriptor_ >= 0) {
            (void)::fsync(descriptor_);  // the old file is done with; a failure changes nothing now
            ::close(descriptor_);
            descriptor_ = -1;
        }
        return open(problem);
    }
    std::string description() const override { return path_; }

private:
    std::string path_;
    int descriptor_ = -1;
    std::string line_;
};

}  // namespace

// The text in problem is set first, so each early return carries it, and only success clears it. A
// failed call may have changed url.kind already, while host and port are written at the end.
bool parseAuditUrl(const std::string& text, AuditUrl& url, std::string& problem) {
    problem = "not an audit syslog URL (udp://, tcp:// or tls://host[:port]): " + text;
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return false;
    const std::string scheme = text.substr(0, schemeEnd);
    // Compared exactly, so "UDP" in capitals is refused.
    if (scheme == "udp")
        url.kind = AuditUrl::Kind::Udp;
    else if (scheme == "tcp")
        url.kind = AuditUrl::Kind::Tcp;
    else if (scheme == "tls")
        url.kind = AuditUrl::Kind::Tls;
    else
        return false;
    std::string rest = text.substr(schemeEnd + 3);
    // Takes off a single slash; what a second one leaves behind fails the host check below.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    uint32_t port = url.kind == AuditUrl::Kind::Tls ? 6514 : 514;
    // The last colon starts the port. An IPv6 address still has colons left after that, so the
    // host check refuses it.
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = rest.substr(colon + 1);
        // Digits only and at most five of them, so stoul cannot throw. 99999 gets past this and
        // fails the range check.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = uint32_t(std::stoul(digits));
        if (port == 0 || port > 65535) return false;
        rest.erase(colon);
    }
    // 253 characters is the longest a DNS name can be.
    if (rest.empty() || rest.size() > 253 ||
        rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos)
        return false;
    url.host = rest;
    url.port = uint16_t(port);
    problem.clear();
    return true;
}

// Builds an RFC 5424 message without transport framing, which the destinations add. The xml is
// appended as it is and has to be UTF-8, as the byte order mark before it says.
std::string syslogFrame(int severity, const std::string& timestamp, const std::string& hostName,
                        const std::string& appName, const std::string& procId, std::string_view xml) {
    std::string frame;
    frame.reserve(96 + xml.size());
    frame += '<';
    // Severity has to be 0 to 7, or it would spill into the facility: facility 10 with severity 5
    // gives 85.
    frame += std::to_string(kAuditFacility * 8 + severity);
    frame += ">1 ";
    appendField(frame, timestamp, 32);
    frame += ' ';
    appendField(frame, hostName, 255);
    frame += ' ';
    appendField(frame, appName, 48);
    frame += ' ';
    appendField(frame, procId, 128);
    // After the message id, "-" says there is no structured data.
    frame += " IHE+RFC-3881 - \xEF\xBB\xBF";
    frame.append(xml.data(), xml.size());
    return frame;
}

// Does not connect yet, so an unreachable collector shows only at the first send. A context given
// with a tcp URL is ignored; a tls URL needs one that is not null, as the stream class takes null
// for plain TCP.
std::unique_ptr<AuditDestination> makeSyslogDestination(const AuditUrl& url, std::shared_ptr<const TlsContext> tls) {
    if (url.kind == AuditUrl::Kind::Udp) return std::make_unique<UdpDestination>(url);
    return std::make_unique<StreamDestination>(url, url.kind == AuditUrl::Kind::Tls ? std::move(tls) : nullptr);
}

// Opens the file at once, so a bad path is reported here. On failure destination keeps what it
// held.
bool makeFileDestination(const std::string& path, std::unique_ptr<AuditDestination>& destination,
                         std::string& problem) {
    auto file = std::make_unique<FileDestination>(path);
    if (!file->open(problem)) return false;
    destination = std::move(file);
    return true;
}
