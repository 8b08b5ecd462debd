/*
 * Carries an association's bytes over TLS: OpenSSL handles the records, and a small custom BIO
 * moves them to and from the socket. The channel and that BIO share glue_: the channel sets a
 * deadline or noWait before calling OpenSSL, and the callbacks leave timedOut or cancelled for it
 * to interpret afterwards. The handshake comes first and is tried once; after it, established_,
 * broken_ and peerClosed_ decide what reads, writes and waits may do. Failed reads and peeks go to
 * readEnd, which tells a cancelled wait, a close and a fatal error apart. SSL_get_error also
 * consults the thread's error queue, so stale entries would distort a later result.
 */
#include "net/tls_channel.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <ostream>

#include "foundation/platform_file.h"
#include "foundation/platform_socket.h"

namespace {

using Glue = DcmTlsChannel::Glue;

Glue* glueOf(BIO* bio) { return static_cast<Glue*>(BIO_get_data(bio)); }

// Our own socket glue instead of OpenSSL's socket BIO: sends go through the
// platform layer (no SIGPIPE) and reads honour the channel's deadline.
int glueWrite(BIO* bio, const char* data, int size) {
    // Flags from an earlier call would make OpenSSL take a hard failure for a retry.
    BIO_clear_retry_flags(bio);
    Glue* glue = glueOf(bio);
    if (glue == nullptr || size <= 0) return 0;
    const ssize_t sent = glue->noWait ? socketSendNow(glue->socket, data, size_t(size))
                                      : socketSend(glue->socket, data, size_t(size));
    // A short count is fine, as OpenSSL calls again for the rest. A failure sets no retry flag, so
    // SSL_write reports it as fatal.
    return sent < 0 ? -1 : int(sent);
}

int glueRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    Glue* glue = glueOf(bio);
    if (glue == nullptr || size <= 0) return 0;
    // A time-out or the process's stop is no failure of the session:
    // OpenSSL keeps what it has and resumes on the next call.
    if (glue->deadline >= 0) {
        // The deadline is an absolute time, so a peer that trickles bytes does not extend it: each
        // further receive waits only for what remains.
        const int ready = socketWaitReadableUntil(glue->socket, glue->deadline);
        if (ready == 0) {
            glue->timedOut = true;
            // The retry flag turns the -1 into SSL_ERROR_WANT_READ. Without it OpenSSL would
            // report SSL_ERROR_SYSCALL and the session would count as failed.
            BIO_set_retry_read(bio);
            return -1;
        }
        if (ready < 0) {
            if (errno == ECANCELED) {
                glue->cancelled = true;
                BIO_set_retry_read(bio);
            }
            return -1;
        }
    }
    // With no deadline this receive does the blocking itself, so cancellation has to be recognised
    // here as well as in the wait above.
    const ssize_t got = socketReceive(glue->socket, data, size_t(size));
    if (got < 0 && errno == ECANCELED) {
        glue->cancelled = true;
        BIO_set_retry_read(bio);
    }
    return got < 0 ? -1 : int(got);
}

// OpenSSL flushes the BIO after its handshake messages and takes a result of 0 or less as a
// failure, so flush must answer 1 although nothing is buffered here.
long glueControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// The BIO stays uninitialised, and OpenSSL refuses to read or write through it, until the
// channel's constructor has attached its Glue.
int glueCreate(BIO* bio) {
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

// Frees nothing: the Glue is a member of the channel, and the channel's close() closes the socket.
int glueDestroy(BIO*) { return 1; }

// Made once, kept for the life of the process.
BIO_METHOD* glueMethod() {
    // Initialising a function-local static is thread-safe, so channels made on different threads
    // share one method. A failed creation is kept as null too, and later channels then have no SSL
    // object.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "taskfind socket");
        if (made == nullptr) return made;
        BIO_meth_set_write(made, glueWrite);
        BIO_meth_set_read(made, glueRead);
        BIO_meth_set_ctrl(made, glueControl);
        BIO_meth_set_create(made, glueCreate);
        BIO_meth_set_destroy(made, glueDestroy);
        return made;
    }();
    return method;
}

bool isUnexpectedEof(unsigned long code) {
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

// Cannot report failure directly: without a context, BIO method, SSL object or BIO, ssl_ stays
// null and handshake() returns kTlsFailed.
DcmTlsChannel::DcmTlsChannel(SocketHandle socket, std::shared_ptr<const TlsContext> context, int handshakeSeconds)
    : DcmTransportChannel(socket), context_(std::move(context)), handshakeSeconds_(handshakeSeconds) {
    glue_.socket = socket;
    BIO_METHOD* method = glueMethod();
    if (!context_ || method == nullptr) return;
    ssl_ = SSL_new(context_->native());
    BIO* bio = ssl_ != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return;
    }
    // The BIO keeps the address of glue_, so the channel must stay at one place in memory while
    // ssl_ lives. The data goes in before the BIO is marked initialised.
    BIO_set_data(bio, &glue_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);  // the SSL object owns the BIO now
}

DcmTlsChannel::~DcmTlsChannel() {
    // Must precede SSL_free, because close() may still send close_notify through ssl_. After an
    // explicit close() it does nothing.
    close();
    SSL_free(ssl_);
}

int DcmTlsChannel::serverSideHandshake() { return handshake(true); }
int DcmTlsChannel::clientSideHandshake() { return handshake(false); }

int DcmTlsChannel::handshake(bool server) {
    if (ssl_ == nullptr) {
        failure_ = "cannot set up TLS on the connection: " + takeTlsErrorText();
        return kTlsFailed;
    }
    // One attempt per channel: success sets established_ and every other outcome sets broken_, so
    // a second call ends here.
    if (established_ || broken_ || socket_ == kInvalidSocket) return kTlsIllegalCall;
    glue_.timedOut = false;
    // One limit for the whole handshake, not for each receive: with 30 seconds and the clock at
    // 5000, the deadline is 35000. Zero or a negative setting means no limit.
    glue_.deadline = handshakeSeconds_ > 0 ? socketClockMilliseconds() + 1000LL * handshakeSeconds_ : -1;
    ERR_clear_error();
    errno = 0;
    const int result = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    glue_.deadline = -1;
    if (result == 1) {
        established_ = true;
        return 0;
    }
    // Must come before the error queue is emptied, since SSL_get_error reads it. errno is saved
    // because later calls may overwrite it.
    const int error = SSL_get_error(ssl_, result);
    const int systemError = errno;
    broken_ = true;
    // Time-out and stop are tested first; otherwise they would be reported with the general text
    // for a closed connection.
    if (glue_.timedOut) {
        ERR_clear_error();
        failure_ = "no TLS handshake within " + std::to_string(handshakeSeconds_) + " seconds";
        return kTlsFailed;
    }
    if (glue_.cancelled) {
        ERR_clear_error();
        failure_ = "the server is stopping";
        return kTlsFailed;
    }
    // Connected and gone without a byte: a probe, not a TLS peer. It reads
    // as closed, like the same probe on a plain port.
    if (server && BIO_number_read(SSL_get_rbio(ssl_)) == 0 &&
        (error == SSL_ERROR_SYSCALL || isUnexpectedEof(ERR_peek_last_error()))) {
        ERR_clear_error();
        peerClosed_ = true;
        return 0;
    }
    std::string reason = takeTlsErrorText();
    // OpenSSL's queue says only that verification failed; this adds why, for example "certificate
    // verify failed: unable to get local issuer certificate".
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) reason += std::string(reason.empty() ? "" : ": ") + X509_verify_cert_error_string(verify);
    if (reason.empty())
        reason = error == SSL_ERROR_SYSCALL && systemError != 0 ? systemErrorText(systemError)
                                                                : "connection closed during the TLS handshake";
    failure_ = reason;
    return kTlsFailed;
}

int DcmTlsChannel::applySetting(const char* setting) {
    // ssl_ is tested before context_ is used: the constructor creates ssl_ only when there is a
    // context, so a non-null ssl_ implies one.
    if (ssl_ == nullptr || setting == nullptr || established_ || broken_ || context_->role() != TlsRole::Client)
        return kTlsIllegalCall;
    Ipv4Address address;
    if (parseDottedAddress(setting, &address)) {
        // Addresses are checked, never sent as a server name.
        if (context_->checkPeerName() && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), setting) != 1)
            return kTlsFailed;
        return 0;
    }
    if (SSL_set_tlsext_host_name(ssl_, setting) != 1) return kTlsFailed;
    if (context_->checkPeerName() && SSL_set1_host(ssl_, setting) != 1) return kTlsFailed;
    return 0;
}

ssize_t DcmTlsChannel::readEnd(int result) {
    const int error = SSL_get_error(ssl_, result);
    // Clearing the flag and leaving broken_ unset keeps the session usable, so a later read or
    // write can continue on it.
    if (error == SSL_ERROR_WANT_READ && glue_.cancelled) {
        glue_.cancelled = false;
        errno = ECANCELED;
        return -1;
    }
    // The peer's close shows up in three ways: close_notify gives SSL_ERROR_ZERO_RETURN, a bare
    // end of stream gives the unexpected-EOF reason, or SSL_ERROR_SYSCALL comes with an empty
    // queue.
    const unsigned long queued = ERR_peek_last_error();
    if (error == SSL_ERROR_ZERO_RETURN || isUnexpectedEof(queued) ||
        (error == SSL_ERROR_SYSCALL && queued == 0)) {
        ERR_clear_error();
        peerClosed_ = true;
        return 0;
    }
    broken_ = true;
    failure_ = takeTlsErrorText();
    if (failure_.empty()) failure_ = "TLS read failed";
    errno = EIO;
    return -1;
}

ssize_t DcmTlsChannel::read(void* buffer, size_t size) {
    // Tested before broken_, because a probe found in handshake() sets both flags and must read as
    // an orderly end, not as EIO.
    if (peerClosed_) return 0;
    if (ssl_ == nullptr || !established_ || broken_ || socket_ == kInvalidSocket) {
        errno = EIO;
        return -1;
    }
    if (size == 0) return 0;
    // No ERR_clear_error() on the way in: every failure path empties the
    // queue, and clearing costs measurably per small PDU.
    const int got = SSL_read(ssl_, buffer, size > size_t(INT_MAX) ? INT_MAX : int(size));
    if (got > 0) return got;
    return readEnd(got);
}

ssize_t DcmTlsChannel::write(const void* buffer, size_t size) {
    if (ssl_ == nullptr || !established_ || broken_ || socket_ == kInvalidSocket) {
        errno = EPIPE;
        return -1;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const size_t left = size - done;
        // SSL_write takes an int, so larger buffers go in slices: 3000000000 bytes are sent as
        // 2147483647 and then 852516353.
        const int sent = SSL_write(ssl_, bytes + done, left > size_t(INT_MAX) ? INT_MAX : int(left));
        if (sent <= 0) {
            // Part of a record may already be on the wire, so the session cannot continue after a
            // failed send.
            broken_ = true;
            failure_ = takeTlsErrorText();
            if (failure_.empty()) failure_ = "TLS write failed";
            errno = EPIPE;
            return -1;
        }
        done += size_t(sent);
    }
    return ssize_t(size);
}

ssize_t DcmTlsChannel::writeParts(const SendPart* parts, size_t count) {
    // One TLS record per PDU instead of one per piece: the small PDU heads
    // would otherwise each cost a record of their own.
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += parts[i].size;
    // The vector keeps its capacity between calls, so PDUs of similar size need no new allocation.
    // Parts of 12, 0 and 500 bytes give a total of 512, copied to offsets 0 and 12.
    gather_.resize(total);
    size_t position = 0;
    for (size_t i = 0; i < count; ++i) {
        // Keeps an empty part's pointer, which may be null, away from memcpy.
        if (parts[i].size == 0) continue;
        std::memcpy(gather_.data() + position, parts[i].data, parts[i].size);
        position += parts[i].size;
    }
    return write(gather_.data(), total);
}

// Leaves ssl_ in place until the destructor, so the peer certificate, version and cipher can still
// be queried afterwards. SSL_shutdown is skipped after a fatal error, where OpenSSL forbids it.
void DcmTlsChannel::close() {
    if (socket_ == kInvalidSocket) return;
    if (ssl_ != nullptr && established_ && !broken_) {
        // Our close_notify; neither a full send buffer nor the peer's
        // answer is waited for.
        ERR_clear_error();
        glue_.noWait = true;
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    socketShutdownSend(socket_);
    socketClose(socket_);
    socket_ = kInvalidSocket;
    // The glue holds its own copy of the handle; clearing it keeps the BIO from using a number the
    // system may give to another connection.
    glue_.socket = kInvalidSocket;
}

size_t DcmTlsChannel::peerCredentialsLength() {
    // The get0 call returns a borrowed pointer that belongs to the SSL object, so it is not freed
    // here.
    X509* certificate = ssl_ != nullptr ? SSL_get0_peer_certificate(ssl_) : nullptr;
    if (certificate == nullptr) return 0;
    const int length = i2d_X509(certificate, nullptr);
    return length > 0 ? size_t(length) : 0;
}

size_t DcmTlsChannel::copyPeerCredentials(void* buffer, size_t size) {
    X509* certificate = ssl_ != nullptr ? SSL_get0_peer_certificate(ssl_) : nullptr;
    if (certificate == nullptr || buffer == nullptr) return 0;
    unsigned char* encoded = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // below.
    const int length = i2d_X509(certificate, &encoded);
    if (length <= 0) return 0;
    // A short buffer gets a truncated certificate: 1200 encoded bytes into 1000 copies 1000 and
    // returns 1000. Ask peerCredentialsLength() first.
    const size_t copied = size < size_t(length) ? size : size_t(length);
    std::memcpy(buffer, encoded, copied);
    OPENSSL_free(encoded);
    return copied;
}

bool DcmTlsChannel::waitForData(int seconds) { return waitForDataMs(1000LL * (seconds < 0 ? 0 : seconds)); }

bool DcmTlsChannel::waitForDataMs(long long milliseconds) {
    if (ssl_ == nullptr || socket_ == kInvalidSocket) return false;
    // A closed or failed channel has its answer ready: the read tells it.
    if (peerClosed_ || broken_ || !established_) return peerClosed_ || broken_;
    if (SSL_pending(ssl_) > 0) return true;
    glue_.timedOut = false;
    glue_.cancelled = false;
    // A negative wait counts as zero, which polls for what has already arrived.
    glue_.deadline = socketClockMilliseconds() + (milliseconds < 0 ? 0 : milliseconds);
    unsigned char byte;
    // Peeking decrypts a record without consuming it. Polling the socket would not do: the context
    // reads ahead, so a whole record may already sit undecrypted in OpenSSL's buffer, where
    // SSL_pending does not count it.
    const int got = SSL_peek(ssl_, &byte, 1);
    // Back to no deadline, or the next read() would time out instead of blocking.
    glue_.deadline = -1;
    if (got > 0) return true;
    // Includes the case where just part of a record came in time; OpenSSL keeps that part for the
    // next call.
    if ((glue_.timedOut || glue_.cancelled) && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        glue_.cancelled = false;
        return false;
    }
    (void)readEnd(got);  // close or failure, kept for the next read
    return true;
}

void DcmTlsChannel::printConnectionParameters(std::ostream& stream) {
    if (!established_ || peerClosed_) return;  // a probe that never spoke TLS
    stream << "Transport connection: TLS over TCP/IP, " << protocolVersion() << ", cipher " << cipherName() << "."
           << std::endl;
}

std::string DcmTlsChannel::protocolVersion() const {
    return ssl_ != nullptr && established_ ? SSL_get_version(ssl_) : "";
}

std::string DcmTlsChannel::cipherName() const {
    const char* name = ssl_ != nullptr && established_ ? SSL_get_cipher_name(ssl_) : nullptr;
    return name != nullptr ? name : "";
}

// For kTlsFailed the pointer refers to failure_ itself, so it holds only until the next failure
// replaces the text or the channel is destroyed.
const char* DcmTlsChannel::errorText(int code) {
    switch (code) {
        case 0: return "no error";
        case kTlsNotConnected: return "no secure connection in place";
        case kTlsFailed: return failure_.empty() ? "TLS error" : failure_.c_str();
        case kTlsIllegalCall: return "illegal call";
        case 4: return "unspecified error";
        default: return "unknown error code";
    }
}

std::unique_ptr<DcmTransportChannel> DcmTlsTransportLayer::createTransportChannel(SocketHandle socket,
                                                                                 bool useSecureLayer) {
    if (!useSecureLayer) return std::make_unique<DcmTcpChannel>(socket);
    // Asking for TLS without a context yields no channel; it never falls back to plain TCP.
    if (!context_) return nullptr;
    return std::make_unique<DcmTlsChannel>(socket, context_, handshakeSeconds_);
}
