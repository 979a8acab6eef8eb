/*
 * Builds the OpenSSL contexts for both roles and keeps them in one process-wide object whose mutex
 * guards every member. Client contexts are made on first request, one per verification setting,
 * and only after LoadSecurityLibrary has succeeded. The server context arrives ready-made inside a
 * ServerCertificate. Callers get shared references, so replacing or forgetting a context leaves
 * running connections untouched.
 */
#include "foundation/tls/SSLSocketGlobals.h"

#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "platform/ConfigFile.h"

#include <openssl/err.h>

namespace {

// Only TLS 1.2 and 1.3: the older protocols are unsafe and Debian's library
// refuses them anyway.
bool LimitProtocols(SSL_CTX* context) {
    return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1;
}

// The context is freed here on each failure; on success TlsCredentials owns it and frees it.
TlsCredentialsPtr MakeClientCredentials(bool verifyServer) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    if (!LimitProtocols(context)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    if (verifyServer) {
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            SSL_CTX_free(context);
            return nullptr;
        }
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    return std::make_shared<TlsCredentials>(context, false);
}

} // namespace

bool TlsGlobals::IsLibraryLoaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loaded_;
}

void TlsGlobals::MarkLibraryLoaded() {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = true;
}

std::shared_ptr<const ServerCertificate> TlsGlobals::CurrentServerCertificate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
}

// Null unloads the certificate, after which ServerCredentials returns null.
void TlsGlobals::SetServerCertificate(std::shared_ptr<const ServerCertificate> certificate) {
    std::shared_ptr<const ServerCertificate> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(server_);
        server_ = std::move(certificate);
    }
    // The old one is released outside the lock (connections may still hold it).
}

TlsCredentialsPtr TlsGlobals::ServerCredentials() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_ ? server_->credentials : nullptr;
}

// Building under the lock keeps two threads from making the same context twice. A failed build
// leaves the slot null, so the next call tries again.
TlsCredentialsPtr TlsGlobals::ClientCredentials(bool verifyServer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) return nullptr;
    TlsCredentialsPtr& slot = verifyServer ? verifyingClient_ : client_;
    if (!slot) slot = MakeClientCredentials(verifyServer);
    return slot;
}

void TlsGlobals::ForgetClientCredentials() {
    // Declared before the lock, so they are destroyed after it is released and a context is not
    // freed while the mutex is held.
    TlsCredentialsPtr client, verifying;
    std::lock_guard<std::mutex> lock(mutex_);
    client.swap(client_);
    verifying.swap(verifyingClient_);
}

TlsGlobals& GetSspiFunctionTable() {
    static TlsGlobals* globals = new TlsGlobals(); // never freed: connections may outlive static destruction
    return *globals;
}

// Two threads may both get past the first test; OPENSSL_init_ssl tolerates repeated and concurrent
// calls. The flag is set only on success, so a failed start is tried again next time.
bool LoadSecurityLibrary(TlsGlobals& globals) {
    if (globals.IsLibraryLoaded()) return true;
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        CStr text;
        text.FormatResource(1180, int(ERR_get_error() & 0x7fffffff));
        LogLine(text);
        return false;
    }
    globals.MarkLibraryLoaded();
    return true;
}

// The caller keeps its own references to the certificate, key and chain, because the context takes
// additional ones. The certificate is set before the key so that the two can be matched.
TlsCredentialsPtr MakeServerCredentials(X509* certificate, EVP_PKEY* key, const std::vector<X509*>& chain, int* error) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    bool ok = context && LimitProtocols(context) && SSL_CTX_use_certificate(context, certificate) == 1 &&
              SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    for (X509* link : chain)
        if (ok) ok = SSL_CTX_add1_chain_cert(context, link) == 1;
    if (!ok) {
        // The code is read before the queue is cleared; the mask keeps it non-negative as an int.
        if (error) *error = int(ERR_peek_last_error() & 0x7fffffff);
        ERR_clear_error();
        SSL_CTX_free(context);
        return nullptr;
    }
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return std::make_shared<TlsCredentials>(context, true);
}

bool TlsVerifyServerConfigured() { return qm::ConfigFile().GetDword("TLSVerifyServer", 0) != 0; }

// The queue yields its oldest entry first, so firstCode is the earliest error. Two entries become
// "first; second".
std::string TakeTlsErrorText(unsigned long* firstCode) {
    std::string text;
    if (firstCode) *firstCode = 0;
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        if (firstCode && *firstCode == 0) *firstCode = code;
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}
