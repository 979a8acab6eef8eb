/*
 * Runs TLS through two OpenSSL memory buffers, so the library itself never touches the socket.
 * Received bytes land in m_tlsInput, are fed to the session and come out decrypted in
 * m_receiveBuffer; text in m_sendBuffer is encrypted, and its records wait in m_tlsOutput for the
 * socket. Until m_handshakeDone is set, handshake bytes queue in m_sendBuffer behind any plain
 * text still unsent, which keeps the order on the wire. Credentials and StartTls must come before
 * the first Handshake, which creates the session on demand. While m_tlsActive is false, the same
 * Receive and Send carry plain text.
 */
#include "foundation/SSLSocket.h"

#include "platform/Tick.h"
#include "platform/WinsockErrors.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kReadReserve = 8192;
constexpr int kPlainRoom = 16384;  // the most one record decrypts to

// Buffers must come from malloc, as the old one goes to free. When the allocation fails, buffer,
// contents and capacity stay as they were; otherwise the first fill bytes are carried over.
bool GrowBuffer(char*& buffer, int& capacity, int fill, int needed) {
    if (capacity >= needed) return true;
    char* grown = static_cast<char*>(std::malloc(size_t(needed)));
    if (!grown) return false;
    if (fill > 0) std::memcpy(grown, buffer, size_t(fill));
    std::free(buffer);
    buffer = grown;
    capacity = needed;
    return true;
}

// An empty memory buffer makes BIO_read return zero or less, which ends the loop. A null bio gives
// an empty string.
std::string DrainBio(BIO* bio) {
    std::string out;
    char chunk[16384];
    for (int n; bio && (n = BIO_read(bio, chunk, sizeof chunk)) > 0;) out.append(chunk, size_t(n));
    return out;
}

// A host name cannot contain a colon, so one is enough to take the text for an IPv6 address.
bool IsAddressLiteral(const std::string& host) {
    uint32_t address;
    return qm::ParseDottedAddress(host, address) || host.find(':') != std::string::npos;
}

} // namespace

CSSLSocket::CSSLSocket() = default;

CSSLSocket::~CSSLSocket() {
    FreeTls();
    std::free(m_tlsInput);
}

void CSSLSocket::FreeTls() {
    if (m_tls) SSL_free(m_tls);  // frees both memory buffers with it
    // Handshake builds a new session when it finds this null.
    m_tls = nullptr;
    m_tlsOutput.clear();
}

bool CSSLSocket::AcquireCredentials(bool server) {
    TlsGlobals& globals = GetSspiFunctionTable();
    if (server) {
        m_credentials = globals.ServerCredentials();
    } else {
        // A negative m_verifyServer means the configured setting applies; 0 turns verification off
        // for this socket and a positive value turns it on.
        const bool verify = m_verifyServer < 0 ? TlsVerifyServerConfigured() : m_verifyServer != 0;
        m_credentials = LoadSecurityLibrary(globals) ? globals.ClientCredentials(verify) : nullptr;
    }
    return m_credentials != nullptr;
}

// Resets the state only; the session object is made by the first Handshake. Text still in
// m_sendBuffer is left there and goes out unencrypted ahead of the handshake.
void CSSLSocket::StartTls(bool server) {
    FreeTls();
    m_serverRole = server;
    m_tlsActive = true;
    m_handshakeDone = false;
    m_tlsInputFill = 0;
    qm::SetNoDelay(m_socket);
}

bool CSSLSocket::CreateTls() {
    // A context made for one role is refused for the other.
    if (!m_credentials || m_credentials->IsServer() != m_serverRole) return false;
    m_tls = SSL_new(m_credentials->Context());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!m_tls || !in || !out) {
        // BIO_free accepts null, so either buffer may be the one that failed. m_tls is left for
        // the caller, which runs FreeTls after a false result.
        BIO_free(in);
        BIO_free(out);
        return false;
    }
    // The session owns both buffers from here on, so the failure return further down must not free
    // them.
    SSL_set_bio(m_tls, in, out);
    if (m_serverRole) {
        SSL_set_accept_state(m_tls);
        return true;
    }
    SSL_set_connect_state(m_tls);
    if (!m_targetName.empty()) {
        const bool literal = IsAddressLiteral(m_targetName);
        // The server name extension carries DNS names, not addresses, so a literal is left out of
        // it.
        if (!literal) SSL_set_tlsext_host_name(m_tls, m_targetName.c_str());
        if (SSL_get_verify_mode(m_tls) & SSL_VERIFY_PEER) {
            X509_VERIFY_PARAM* param = SSL_get0_param(m_tls);
            // An address is compared with the certificate's IP entries and a name with its host
            // names. If the expected name cannot be set, creation fails instead of going on
            // without that check.
            if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, m_targetName.c_str()) != 1
                        : SSL_set1_host(m_tls, m_targetName.c_str()) != 1)
                return false;
        }
    }
    return true;
}

void CSSLSocket::FeedInput() {
    if (m_tls && m_tlsInputFill > 0) BIO_write(SSL_get_rbio(m_tls), m_tlsInput, m_tlsInputFill);
    m_tlsInputFill = 0;
}

// Grows to exactly what is needed: with 100 bytes held, room for 120 and 50 more to add, the
// capacity becomes 150. A failed realloc leaves the old block valid, hence the separate pointer.
bool CSSLSocket::AppendToSendBuffer(const char* bytes, size_t count) {
    if (count == 0) return true;
    if (m_sendCapacity < m_sendLength + int(count)) {
        char* grown = static_cast<char*>(std::realloc(m_sendBuffer, size_t(m_sendLength) + count));
        if (!grown) return false;
        m_sendBuffer = grown;
        m_sendCapacity = m_sendLength + int(count);
    }
    std::memcpy(m_sendBuffer + m_sendLength, bytes, count);
    m_sendLength += int(count);
    return true;
}

void CSSLSocket::CollectOutput() {
    if (!m_tls) return;
    const std::string out = DrainBio(SSL_get_wbio(m_tls));
    if (out.empty()) return;
    // After the handshake m_sendBuffer holds text still to be encrypted, so finished records must
    // not be put there.
    if (m_handshakeDone) {
        m_tlsOutput += out;
    } else if (!AppendToSendBuffer(out.data(), out.size())) {
        CloseWithError(ErrorNoBuffer);
        return;
    }
    Send();
}

// Leaves the socket open; Receive closes it when it finds m_tlsActive cleared after Handshake.
void CSSLSocket::HandshakeFailed(int status) {
    unsigned long code = 0;
    std::string detail = TakeTlsErrorText(&code);
    const long verifyResult = m_tls ? SSL_get_verify_result(m_tls) : X509_V_OK;
    // A failed certificate check says more than the library's general error text, so it takes
    // precedence.
    if (verifyResult != X509_V_OK) detail = X509_verify_cert_error_string(verifyResult);
    if (detail.empty()) detail = m_tls ? "the connection ended during the negotiation" : "no credentials";
    // Tell the peer why (the alert the library wrote), then stop.
    CollectOutput();
    CStr line;
    line.LoadStringId(1438);
    Log(line.c_str(), CSessionLog::Note, 4);
    // The mask keeps the code a non-negative int: 0x80000002 becomes 2. Without a library code the
    // SSL_get_error value is reported.
    m_lastTlsStatus = code ? int(code & 0x7fffffff) : status;
    CStr why;
    why.Format("%s (%d)", detail.c_str(), m_lastTlsStatus);
    Log(why.c_str(), CSessionLog::Note, 4);
    m_tlsActive = false;
    m_tlsInputFill = 0;
    m_receiveFill = 0;
}

// Receive calls this for each piece of handshake input. On a client, a first call with no input
// produces the opening message. False means either waiting or failed; m_tlsActive is still set
// when it is waiting.
bool CSSLSocket::Handshake() {
    if (!m_tlsActive) return false;
    if (!m_tls && !CreateTls()) {
        // Drops a half-built session first, so that HandshakeFailed does not ask it for a verify
        // result.
        FreeTls();
        HandshakeFailed(SSL_ERROR_SSL);
        return false;
    }
    FeedInput();
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could turn a mere wait into a failure.
    ERR_clear_error();
    const int rc = SSL_do_handshake(m_tls);
    if (rc == 1) {
        // Whatever still waits in the send buffer went out in the clear
        // before TLS; it stays ahead of the records.
        m_tlsOutput.assign(m_sendBuffer ? m_sendBuffer : "", size_t(m_sendLength));
        // Must be emptied before Send runs with m_handshakeDone set, or these bytes would be sent
        // a second time, encrypted.
        m_sendLength = 0;
        m_handshakeDone = true;
        // The last handshake message may still be in the session's write buffer; it goes behind
        // the earlier bytes.
        m_tlsOutput += DrainBio(SSL_get_wbio(m_tls));
        OnTlsEstablished();
        if (m_socket != qm::kNoSocket) Send();
        // A request that came in the same read as the peer's last handshake
        // message is read now, not when the peer sends again.
        if (m_tls && m_tlsActive && m_socket != qm::kNoSocket && BIO_ctrl_pending(SSL_get_rbio(m_tls)) > 0)
            DecryptData();
        return true;
    }
    const int error = SSL_get_error(m_tls, rc);
    // Not a failure: our part of the exchange is sent and the next call goes on from here.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        CollectOutput();
        return false;
    }
    HandshakeFailed(error);
    return false;
}

void CSSLSocket::PeerEndedTls() {
    // The peer closed TLS: answer its notice and end the connection; it never
    // goes on in plain text.
    Close();
}

// Reads until the session wants more input, because one socket read can bring several records and
// the socket does not report those already taken from it. The loop condition is checked again each
// time, since handling the data may close the connection.
void CSSLSocket::DecryptData() {
    FeedInput();
    while (m_tls && m_tlsActive && m_socket != qm::kNoSocket) {
        // Each pass has room for a full record behind unconsumed text: with 100 bytes held, the
        // buffer is at least 16484 bytes.
        if (!GrowBuffer(m_receiveBuffer, m_receiveCapacity, m_receiveFill, m_receiveFill + kPlainRoom)) {
            CloseWithError(ErrorNoBuffer);
            return;
        }
        ERR_clear_error();
        const int n = SSL_read(m_tls, m_receiveBuffer + m_receiveFill, m_receiveCapacity - m_receiveFill);
        if (n > 0) {
            m_bytesReceived += n;
            m_receiveFill += n;
            OnReceive(m_receiveFill);
            continue;
        }
        const int error = SSL_get_error(m_tls, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            CollectOutput();  // answers to the peer's messages after the handshake
            return;
        }
        // The peer has sent its closing notice, the orderly end of a TLS stream.
        if (error == SSL_ERROR_ZERO_RETURN) {
            PeerEndedTls();
            return;
        }
        unsigned long code = 0;
        TakeTlsErrorText(&code);
        CStr text;
        text.FormatResource(1245, unsigned(code ? code : unsigned(error)));
        Log(text.c_str(), CSessionLog::Note, 4);
        Close();
        return;
    }
}

void CSSLSocket::Receive() {
    // Taken once, so a change of m_tlsActive during the callbacks does not alter how this read is
    // treated.
    const bool tls = m_tlsActive;
    char*& buffer = tls ? m_tlsInput : m_receiveBuffer;
    int& fill = tls ? m_tlsInputFill : m_receiveFill;
    int& capacity = tls ? m_tlsInputCapacity : m_receiveCapacity;
    if (!GrowBuffer(buffer, capacity, fill, fill + kReadReserve)) {
        CloseWithError(ErrorNoBuffer);
        return;
    }
    if (m_bandwidthLimit) Throttle();
    const long n = ReadSome(buffer + fill, capacity - fill);
    if (n > 0) {
        m_lastActivity = qm::TickCount();
        fill += int(n);
        if (tls) {
            if (m_handshakeDone) {
                DecryptData();
            } else {
                Handshake();
                // A handshake that merely waits leaves m_tlsActive set; a failed one has cleared
                // it, and the connection ends here.
                if (!m_tlsActive) Close();
            }
        } else {
            m_bytesReceived += int(n);
            OnReceive(m_receiveFill);
        }
    }
    if (m_bandwidthLimit) Throttle();
}

// Takes sent bytes off the front of the queue they came from. Records are not counted here,
// because Send counted their plain text at encryption. If 5 of 12 bytes in m_sendBuffer went out,
// the other 7 move to the front.
void CSSLSocket::DropSent(long count, bool record) {
    if (record) {
        m_tlsOutput.erase(0, size_t(count));
        return;
    }
    if (!m_tlsActive) m_bytesSent += int(count);
    m_sendLength -= int(count);
    if (m_sendLength > 0) std::memmove(m_sendBuffer, m_sendBuffer + count, size_t(m_sendLength));
}

// Once the handshake is done, one call first flushes waiting records, then encrypts at most
// kRecordPlainBytes and tries to send the result.
void CSSLSocket::Send() {
    if (m_socket == qm::kNoSocket) return;
    const bool records = m_tlsActive && m_handshakeDone;
    if (records) {
        if (!m_tlsOutput.empty()) {
            if (m_bandwidthLimit) Throttle();
            int error = 0;
            const long n = qm::SendBytes(m_socket, m_tlsOutput.data(), m_tlsOutput.size(), &error);
            if (n > 0) {
                m_lastActivity = qm::TickCount();
                DropSent(n, true);
            }
            // While old records remain, nothing more is encrypted, so m_tlsOutput does not pile up
            // behind a slow peer.
            if (n <= 0 || !m_tlsOutput.empty()) {
                UpdateWriteInterest();
                return;
            }
        }
        if (m_sendLength > 0 && m_tls) {
            const int take = std::min(m_sendLength, kRecordPlainBytes);
            ERR_clear_error();
            const int n = SSL_write(m_tls, m_sendBuffer, take);
            if (n <= 0) {
                const int error = SSL_get_error(m_tls, n);
                // When the session only wants more input or output, the text stays in m_sendBuffer
                // for a later call.
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    unsigned long code = 0;
                    TakeTlsErrorText(&code);
                    CStr text;
                    text.FormatResource(1246, unsigned(code ? code : unsigned(error)));
                    Log(text.c_str(), CSessionLog::Note, 4);
                    Close();
                    return;
                }
            } else {
                // Counts plain text, not the larger records. The text can go now, since its
                // records are kept in m_tlsOutput until sent.
                m_bytesSent += n;
                m_sendLength -= n;
                if (m_sendLength > 0) std::memmove(m_sendBuffer, m_sendBuffer + n, size_t(m_sendLength));
            }
            m_tlsOutput += DrainBio(SSL_get_wbio(m_tls));
        }
        if (m_tlsOutput.empty()) {
            UpdateWriteInterest();
            return;
        }
    } else if (m_sendLength <= 0) {
        return;
    }
    if (m_bandwidthLimit) Throttle();
    int error = 0;
    const char* bytes = records ? m_tlsOutput.data() : m_sendBuffer;
    const size_t count = records ? m_tlsOutput.size() : size_t(m_sendLength);
    const long n = qm::SendBytes(m_socket, bytes, count, &error);
    if (n > 0) {
        m_lastActivity = qm::TickCount();
        DropSent(n, records);
    }
    UpdateWriteInterest();
}

// Makes a single attempt to send waiting records and the closing notice; what the socket does not
// take is dropped. SSL_shutdown is an error during a handshake, hence the first test, and clearing
// m_tlsActive makes a second call do nothing.
void CSSLSocket::BeforeClose() {
    if (!m_tls || !m_tlsActive || !m_handshakeDone) return;
    SSL_shutdown(m_tls);
    m_tlsOutput += DrainBio(SSL_get_wbio(m_tls));
    int error = 0;
    if (!m_tlsOutput.empty()) qm::SendBytes(m_socket, m_tlsOutput.data(), m_tlsOutput.size(), &error);
    m_tlsOutput.clear();
    m_tlsActive = false;
}

void CSSLSocket::OnTlsEstablished() { LogCipher(); }

void CSSLSocket::LogCipher() {
    CStr line;
    line.LoadStringId(1439);
    std::string text = line.c_str();
    if (m_tls) {
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(m_tls)) {
            EVP_PKEY* exchange = nullptr;
            int exchangeBits = 0;
            // The server reports its own temporary key and the client the peer's. Without one, the
            // size stays 0. The caller owns the returned key and must free it.
            if ((m_serverRole ? SSL_get_tmp_key(m_tls, &exchange) : SSL_get_peer_tmp_key(m_tls, &exchange)) == 1) {
                exchangeBits = EVP_PKEY_get_bits(exchange);
                EVP_PKEY_free(exchange);
            }
            const std::string name = std::string(SSL_get_version(m_tls)) + " " + SSL_CIPHER_get_name(cipher);
            CStr detail;
            detail.FormatResource(1090, exchangeBits, SSL_CIPHER_get_bits(cipher, nullptr), name.c_str());
            text += "; ";
            text += detail.c_str();
        }
    }
    Log(text.c_str(), CSessionLog::Note, 2);
}
