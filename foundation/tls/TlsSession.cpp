/*
 * Wraps an OpenSSL session whose read and write sides are memory buffers, so no call here touches
 * a socket. The owner calls Create, feeds ciphertext, then steps Handshake or Read, and collects
 * TakeOutput after calls that may have produced bytes. The error queue is cleared before each
 * handshake, read and write, and the failure texts are built from what that call left in it.
 */
#include "foundation/tls/TlsSession.h"

#include "foundation/text/Str.h"

#include <openssl/err.h>
#include <openssl/x509.h>

// Replaces any earlier session.
bool TlsSession::Create(const TlsCredentials& credentials) {
    Free();
    ssl_ = SSL_new(credentials.Context());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Until SSL_set_bio hands them over, the session does not own the buffers, so they are freed
    // separately. BIO_free accepts null.
    if (!ssl_ || !in || !out) {
        BIO_free(in);
        BIO_free(out);
        Free();
        return false;
    }
    SSL_set_bio(ssl_, in, out);
    if (credentials.IsServer())
        SSL_set_accept_state(ssl_);
    else
        SSL_set_connect_state(ssl_);
    return true;
}

void TlsSession::Free() {
    if (ssl_) SSL_free(ssl_); // frees both memory buffers with it
    ssl_ = nullptr;
}

void TlsSession::Feed(const char* bytes, int count) {
    if (ssl_ && count > 0) BIO_write(SSL_get_rbio(ssl_), bytes, count);
}

bool TlsSession::HasUnreadInput() const { return ssl_ && BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0; }

// Reads until the buffer is empty: 40000 waiting bytes come out as 16384, 16384 and 7232.
std::string TlsSession::TakeOutput() {
    std::string out;
    char chunk[16384];
    for (int n; ssl_ && (n = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk)) > 0;) out.append(chunk, size_t(n));
    return out;
}

int TlsSession::Handshake() {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would turn a mere
    // wait for bytes into a failure.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    return rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
}

int TlsSession::Read(char* into, int room, int* error) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, into, room);
    if (n <= 0) *error = SSL_get_error(ssl_, n);
    return n;
}

// The plain bytes must not be empty. Of 6000 bytes, 5663 are encrypted and 337 stay; on an error
// nothing is consumed.
int TlsSession::WriteRecord(ByteBuffer& plain, int* error) {
    const int take = plain.Size() < size_t(kRecordPlainBytes) ? int(plain.Size()) : kRecordPlainBytes;
    ERR_clear_error();
    const int n = SSL_write(ssl_, plain.Data(), take);
    if (n <= 0) {
        *error = SSL_get_error(ssl_, n);
        return n;
    }
    plain.Consume(size_t(n));
    return n;
}

// Called once, this writes the close notice and does not wait for the peer's.
void TlsSession::Shutdown() {
    if (ssl_) SSL_shutdown(ssl_);
}

TlsSession::Failure TlsSession::HandshakeFailure(int status, bool withVerifyResult) const {
    unsigned long code = 0;
    std::string detail = TakeTlsErrorText(&code);
    if (withVerifyResult) {
        const long verifyResult = ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK;
        // A failed certificate check explains more than the queued error, so it replaces the text;
        // the status still comes from the queue.
        if (verifyResult != X509_V_OK) detail = X509_verify_cert_error_string(verifyResult);
    }
    if (detail.empty()) detail = ssl_ ? "the connection ended during the negotiation" : "no credentials";
    Failure failure;
    failure.status = code ? int(code & 0x7fffffff) : status;
    CStr why;
    why.Format("%s (%d)", detail.c_str(), failure.status);
    failure.reason = why;
    return failure;
}

// The queued code says more than the general SSL error, which is used only when the queue is
// empty.
std::string TlsSession::IoFailureText(int resource, int error) {
    unsigned long code = 0;
    TakeTlsErrorText(&code);
    CStr text;
    text.FormatResource(resource, unsigned(code ? code : unsigned(error)));
    return text;
}

// Without a negotiated cipher only the fixed text is returned.
std::string TlsSession::CipherLine(bool serverRole) const {
    CStr line;
    line.LoadStringId(1439);
    std::string text = line.c_str();
    const SSL_CIPHER* cipher = ssl_ ? SSL_get_current_cipher(ssl_) : nullptr;
    if (!cipher) return text;
    EVP_PKEY* exchange = nullptr;
    int exchangeBits = 0;
    // Either role reports the server's temporary key: its own as server, the peer's as client. The
    // bits stay 0 when there is none.
    if ((serverRole ? SSL_get_tmp_key(ssl_, &exchange) : SSL_get_peer_tmp_key(ssl_, &exchange)) == 1) {
        exchangeBits = EVP_PKEY_get_bits(exchange);
        EVP_PKEY_free(exchange);
    }
    const std::string name = std::string(SSL_get_version(ssl_)) + " " + SSL_CIPHER_get_name(cipher);
    CStr detail;
    detail.FormatResource(1090, exchangeBits, SSL_CIPHER_get_bits(cipher, nullptr), name.c_str());
    text += "; ";
    text += detail.c_str();
    return text;
}
