#pragma once
// The TLS state shared by the whole process: the TLS library, the contexts
// that client connections are made from, and the server certificate with
// the context that server connections are made from. A connection takes a
// reference to the credentials it starts with, so a certificate replaced
// meanwhile (under the globals' lock) applies to new connections only.
#include "foundation/tls/Certificate.h"

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One TLS context: every connection of one role and configuration is made
// from it.
class TlsCredentials {
public:
    TlsCredentials(SSL_CTX* context, bool server) : context_(context), server_(server) {}
    ~TlsCredentials() { SSL_CTX_free(context_); }
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    SSL_CTX* Context() const { return context_; }
    bool IsServer() const { return server_; }

private:
    SSL_CTX* context_;
    bool server_;
};
using TlsCredentialsPtr = std::shared_ptr<const TlsCredentials>;

// The loaded server certificate.
struct ServerCertificate {
    StoredCertificatePtr certificate;
    std::string storeFolder;
    TlsCredentialsPtr credentials;
};

class TlsGlobals {
public:
    TlsGlobals() = default;
    TlsGlobals(const TlsGlobals&) = delete;
    TlsGlobals& operator=(const TlsGlobals&) = delete;

    bool IsLibraryLoaded() const;
    void MarkLibraryLoaded();

    // The current server certificate (null when none is loaded).
    std::shared_ptr<const ServerCertificate> CurrentServerCertificate() const;
    void SetServerCertificate(std::shared_ptr<const ServerCertificate> certificate);
    bool HasServerCertificate() const { return CurrentServerCertificate() != nullptr; }

    // The server credentials of the current certificate; null without one.
    TlsCredentialsPtr ServerCredentials() const;
    // The client credentials: with verification of the server's certificate
    // against the system's CA bundle, or without (as opportunistic mail
    // transport does); null when the context cannot be made.
    TlsCredentialsPtr ClientCredentials(bool verifyServer);
    // New client connections build their contexts afresh (after the CA
    // bundle changed).
    void ForgetClientCredentials();

private:
    mutable std::mutex mutex_;
    bool loaded_ = false;
    std::shared_ptr<const ServerCertificate> server_;
    TlsCredentialsPtr client_;
    TlsCredentialsPtr verifyingClient_;
};

// The process's TLS globals, created on first use.
TlsGlobals& GetSspiFunctionTable();

// Initialises the TLS library once; false (logged) when it cannot start.
bool LoadSecurityLibrary(TlsGlobals& globals);

// A server context over the certificate, its key and the certificates that
// complete its chain; null (with *error) when they do not fit together.
TlsCredentialsPtr MakeServerCredentials(X509* certificate, EVP_PKEY* key, const std::vector<X509*>& chain, int* error);

// Whether the configuration file asks client connections to verify the
// server's certificate ("TLSVerifyServer", 0 when missing).
bool TlsVerifyServerConfigured();

// The OpenSSL error queue as one text, emptied ("" when nothing is queued).
std::string TakeTlsErrorText(unsigned long* firstCode = nullptr);
