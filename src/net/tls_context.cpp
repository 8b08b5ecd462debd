/*
 * Turns TLS settings into a configured OpenSSL context that channels share, and turns OpenSSL's
 * error queue into readable text. TlsContext::create makes the native context and hands it to
 * configure, which sets protocol rules first, then loads the certificate chain, the private key
 * and the trusted certificates, and finally decides how peers are verified. Each loader reads its
 * PEM file into memory through readPem and parses it from there. The first failure ends the
 * sequence as a Condition that carries the file name and OpenSSL's reasons, and the caller gets no
 * context.
 */
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "foundation/condition_codes.h"
#include "foundation/platform_file.h"

// Applies to TLS 1.2 alone; OpenSSL configures TLS 1.3 suites separately. All entries use
// ephemeral ECDHE keys and an authenticated cipher. Order matters: with
// SSL_OP_CIPHER_SERVER_PREFERENCE a server picks the first entry that the client also offers.
const char* const kTls12CipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

namespace {

// Far above any real key, certificate chain or CA bundle, small enough that
// a wrong path (a disk image, say) is refused instead of read.
constexpr size_t kMaxPemFileBytes = 16u * 1024 * 1024;

Condition tlsFailure(const std::string& text) {
    return makeCondition(kModuleNet, NetCode::DUL_TlsError, ConditionStatus::Error, text);
}

// "<what> <file>: <reason>", with OpenSSL's queued reasons when it has any.
Condition fileFailure(const char* what, const std::string& file, const std::string& reason) {
    // Taking the reasons also empties the queue, so they do not turn up in a later message. A
    // typical result is "no certificate in TLS CA file ca.pem: expected PEM", followed by any
    // queued reasons in parentheses.
    std::string queued = takeTlsErrorText();
    std::string text = std::string(what) + " " + file + ": " + reason;
    if (!queued.empty()) text += " (" + queued + ")";
    return tlsFailure(text);
}

// An encrypted key must not make OpenSSL prompt on the terminal.
int refusePassword(char*, int, int, void*) { return -1; }

struct BioCloser {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPointer = std::unique_ptr<BIO, BioCloser>;

struct X509Closer {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Closer>;

// On success the BIO reads directly from content's memory without copying it. Content must
// therefore outlive the BIO and stay unchanged while parsing; callers declare it first so that it
// is destroyed last.
Condition readPem(const char* what, const std::string& file, std::string* content, BioPointer* bio) {
    std::string error;
    if (!readWholeFile(file, kMaxPemFileBytes, content, &error)) return fileFailure(what, file, error);
    // The cast to int cannot overflow, because readWholeFile is given a limit of 16 MiB.
    bio->reset(BIO_new_mem_buf(content->data(), int(content->size())));
    if (!*bio) return fileFailure(what, file, "out of memory");
    return EC_Normal;
}

// Every certificate of a PEM text, in order; stops at the first block that
// is not one.
std::vector<X509Pointer> readCertificates(BIO* bio) {
    // PEM_read_bio_X509 passes over blocks of other types, so a private key in the same file does
    // not end the list.
    std::vector<X509Pointer> certificates;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, refusePassword, nullptr))
        certificates.emplace_back(certificate);
    // Running out of blocks is the normal end, not an error worth keeping.
    unsigned long last = ERR_peek_last_error();
    // Only the "no start line" reason is dropped. Another parse error stays queued, so that
    // fileFailure can add it to its message.
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
    return certificates;
}

// The file's first certificate must be the one that matches the private key; those after it are
// sent as its chain, in file order.
Condition loadCertificateChain(SSL_CTX* context, const std::string& file) {
    std::string content;
    BioPointer bio;
    Condition cond = readPem("cannot read TLS certificate file", file, &content, &bio);
    if (cond.bad()) return cond;
    std::vector<X509Pointer> chain = readCertificates(bio.get());
    // The file may hold the key too (one PEM for both options).
    if (!content.empty()) OPENSSL_cleanse(&content[0], content.size());
    if (chain.empty()) return fileFailure("no certificate in TLS certificate file", file, "expected PEM");
    // This call takes its own reference, so chain[0] still frees ours. The add0 call below takes
    // over the caller's reference instead, which is why that pointer is released, and only after
    // success.
    if (SSL_CTX_use_certificate(context, chain[0].get()) != 1)
        return fileFailure("unusable certificate in TLS certificate file", file, "refused");
    for (size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add0_chain_cert(context, chain[i].get()) != 1)
            return fileFailure("unusable chain certificate in TLS certificate file", file, "refused");
        (void)chain[i].release();  // the context owns it now
    }
    return EC_Normal;
}

// Needs the certificate to be in the context already, because the check at the end compares the
// key with it.
Condition loadPrivateKey(SSL_CTX* context, const std::string& file, const std::string& certFile) {
    std::string content;
    BioPointer bio;
    Condition cond = readPem("cannot read TLS private key file", file, &content, &bio);
    if (cond.bad()) return cond;
    // With refusePassword as callback an encrypted key fails to decrypt and comes back as null,
    // like a missing one.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr);
    // The key's text is of no further use; do not leave it in freed memory.
    if (!content.empty()) OPENSSL_cleanse(&content[0], content.size());
    if (key == nullptr)
        return fileFailure("no usable private key in TLS private key file", file,
                           "expected an unencrypted PEM key");
    const int used = SSL_CTX_use_PrivateKey(context, key);
    // The context holds its own reference to the key, so ours is dropped whether or not the key
    // was accepted.
    EVP_PKEY_free(key);
    // OpenSSL compares key and certificate as it takes the key.
    if (used != 1 || SSL_CTX_check_private_key(context) != 1)
        return fileFailure("TLS private key file", file, "does not match the certificate in " + certFile);
    return EC_Normal;
}

Condition loadTrustedCertificates(SSL_CTX* context, TlsRole role, const std::string& file) {
    std::string content;
    BioPointer bio;
    Condition cond = readPem("cannot read TLS CA file", file, &content, &bio);
    if (cond.bad()) return cond;
    std::vector<X509Pointer> certificates = readCertificates(bio.get());
    if (certificates.empty()) return fileFailure("no certificate in TLS CA file", file, "expected PEM");
    // The store belongs to the context and takes its own reference to each certificate, so the
    // vector can free its copies on return.
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const X509Pointer& certificate : certificates) {
        if (X509_STORE_add_cert(store, certificate.get()) != 1)
            return fileFailure("unusable certificate in TLS CA file", file, "refused");
        // Tell clients which authorities we accept, so they pick the right
        // certificate.
        if (role == TlsRole::Server && SSL_CTX_add_client_CA(context, certificate.get()) != 1)
            return fileFailure("unusable certificate in TLS CA file", file, "refused");
    }
    return EC_Normal;
}

Condition configure(SSL_CTX* context, TlsRole role, const TlsSettings& settings) {
    // Sets just the lower bound; TLS 1.3 can still be negotiated when the minimum is 1.2.
    const int lowest = settings.minVersion == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    if (SSL_CTX_set_min_proto_version(context, lowest) != 1) return tlsFailure("cannot set the TLS version");
    if (SSL_CTX_set_cipher_list(context, kTls12CipherList) != 1)
        return tlsFailure("cannot set the TLS 1.2 cipher suites: " + takeTlsErrorText());
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Take whatever the socket holds in one receive instead of a record
    // header and its body in two: a train of small C-FIND responses is
    // many records.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_passwd_cb(context, refusePassword);
    // SSL_OP_NO_TICKET does not stop a TLS 1.3 server from sending session tickets after the
    // handshake; a count of zero does. They would be useless with session caching off.
    if (role == TlsRole::Server) (void)SSL_CTX_set_num_tickets(context, 0);

    const bool haveKey = !settings.keyFile.empty();
    const bool haveCert = !settings.certFile.empty();
    if (role == TlsRole::Server && (!haveKey || !haveCert))
        return tlsFailure("a TLS server needs both a private key and a certificate");
    // Reached with unequal flags only by a client, which may have both files or neither.
    if (haveKey != haveCert) return tlsFailure("a TLS private key and its certificate go together");
    if (haveCert) {
        Condition cond = loadCertificateChain(context, settings.certFile);
        if (cond.bad()) return cond;
        cond = loadPrivateKey(context, settings.keyFile, settings.certFile);
        if (cond.bad()) return cond;
    }

    // A CA file replaces the system's trusted certificates for a client instead of adding to them.
    // A server without one loads nothing, since it will not ask clients for a certificate.
    if (!settings.caFile.empty()) {
        Condition cond = loadTrustedCertificates(context, role, settings.caFile);
        if (cond.bad()) return cond;
    } else if (role == TlsRole::Client && SSL_CTX_set_default_verify_paths(context) != 1) {
        return tlsFailure("cannot load the system's trusted certificates: " + takeTlsErrorText());
    }

    // With a CA file a server demands a client certificate and refuses clients that send none;
    // without one it does not ask. A client verifies the server's chain in all cases, while the
    // host name check is set per channel in applySetting.
    if (role == TlsRole::Server)
        SSL_CTX_set_verify(context,
                           settings.caFile.empty() ? SSL_VERIFY_NONE
                                                   : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           nullptr);
    else
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return EC_Normal;
}

}  // namespace

// Accepts exactly "1.2" or "1.3"; for other text, such as "TLSv1.2", it returns false and leaves
// *version untouched.
bool parseTlsVersion(const std::string& text, TlsVersion* version) {
    if (text == "1.2") {
        *version = TlsVersion::Tls12;
        return true;
    }
    if (text == "1.3") {
        *version = TlsVersion::Tls13;
        return true;
    }
    return false;
}

// Empties the calling thread's error queue, oldest entry first, and joins the reasons with "; ".
// The result is empty when nothing was queued, and callers then supply their own text.
std::string takeTlsErrorText() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        std::string part;
        if (reason != nullptr) {
            part = reason;
        } else if (ERR_SYSTEM_ERROR(code)) {
            part = systemErrorText(int(ERR_GET_REASON(code)));
        } else {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            part = buffer;
        }
        if (!text.empty()) text += "; ";
        text += part;
    }
    return text;
}

// SSL_CTX is reference counted and each SSL object made from it holds a reference, so this drops
// only our own.
TlsContext::~TlsContext() { SSL_CTX_free(context_); }

Condition TlsContext::create(TlsRole role, const TlsSettings& settings, std::shared_ptr<const TlsContext>* context) {
    // Cleared first, so after a failure the caller holds null and not an earlier context.
    context->reset();
    ERR_clear_error();
    SSL_CTX* native = SSL_CTX_new(role == TlsRole::Server ? TLS_server_method() : TLS_client_method());
    if (native == nullptr) return tlsFailure("cannot create a TLS context: " + takeTlsErrorText());
    // The new object owns native from here on, so a failure in configure frees it on return. Name
    // checking is forced off for servers, whatever the settings say.
    std::shared_ptr<const TlsContext> made(
        new TlsContext(role, native, role == TlsRole::Client && settings.checkPeerName));
    Condition cond = configure(native, role, settings);
    if (cond.bad()) return cond;
    *context = std::move(made);
    return EC_Normal;
}
