// TLS set-up shared by every program that speaks DICOM over TLS: the
// settings a command line gives (key, certificate, CA bundle, lowest
// version) and the OpenSSL context built from them, for the server side or
// the client side of a connection.
//
// What a context enforces, whichever side it is for:
//  - TLS 1.2 or 1.3 (1.3 only when the settings say so); TLS 1.2 offers only
//    ECDHE key exchange with AES-GCM or ChaCha20-Poly1305; TLS 1.3 keeps
//    OpenSSL's own suites. No compression, no renegotiation, no session
//    tickets.
//  - Server: key and certificate are required; with a CA bundle a client
//    must present a certificate that chains to it, without one no client
//    certificate is asked for.
//  - Client: the server's certificate must chain to the CA bundle (the
//    system's trust store when none is given) and, when checkPeerName is
//    on, name the host connected to. Key and certificate are optional (both
//    or neither) and are what a server with a CA bundle asks for.
//
// Files are PEM, read whole by us (bounded in size) and parsed from memory.
// Encrypted private keys are refused rather than prompted for. Failures are
// conditions whose text names the file and gives OpenSSL's reason; key
// material is never part of a text.
//
// Use: a server installs a DcmTlsTransportLayer (net/tls_channel.h) made
// from a Server context on its endpoint (ASC_setTransportLayer) and asks
// ASC_awaitAssociation for the secure layer; a requestor does the same with
// a Client context and ASC_setSecureLayer(params, true).
//
// Ownership and threads: a TlsContext owns its SSL_CTX and is immutable once
// made, so one context may be shared (std::shared_ptr) by every channel of
// every thread.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "foundation/condition.h"

enum class TlsRole { Server, Client };
enum class TlsVersion { Tls12, Tls13 };

struct TlsSettings {
    std::string keyFile;   // PEM private key, unencrypted
    std::string certFile;  // PEM certificate, optionally followed by its chain
    std::string caFile;    // PEM bundle of trusted certificates
    TlsVersion minVersion = TlsVersion::Tls12;
    bool checkPeerName = true;  // client: the server's certificate must name the host
};

// "1.2" or "1.3"; false for anything else.
bool parseTlsVersion(const std::string& text, TlsVersion* version);

// The TLS 1.2 cipher suites offered and accepted, in OpenSSL's notation.
extern const char* const kTls12CipherList;

class TlsContext {
public:
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Builds a context for role from settings. *context is null unless the
    // result is good; a failure (DUL_TlsError) says which file and why.
    static Condition create(TlsRole role, const TlsSettings& settings, std::shared_ptr<const TlsContext>* context);

    TlsRole role() const { return role_; }
    bool checkPeerName() const { return checkPeerName_; }
    SSL_CTX* native() const { return context_; }

private:
    TlsContext(TlsRole role, SSL_CTX* context, bool checkPeerName)
        : role_(role), context_(context), checkPeerName_(checkPeerName) {}

    TlsRole role_;
    SSL_CTX* context_;
    bool checkPeerName_;
};

// The reasons OpenSSL queued on this thread, joined by "; " (most specific
// last), and the queue emptied. Empty when nothing was queued.
std::string takeTlsErrorText();
