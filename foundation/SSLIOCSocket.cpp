/*
 * Runs the server side of TLS over a completion-based socket, with OpenSSL working on two memory
 * BIOs instead of the socket. OnIoComplete drives it: bytes read go through FeedInput to Handshake
 * and later to DecryptData, which passes plain text to OnReadComplete. In the other direction
 * IssueWrite encrypts the send buffer, TakeOutput collects the records in m_tlsOutput, and
 * StartTlsWrite sends them. One read and one TLS write may run at a time, tracked by m_readRunning
 * and m_writeRunning. Credentials must be acquired before the first handshake step; until
 * StartTls, reads and writes pass to CIOCSocket.
 */
#include "foundation/SSLIOCSocket.h"

#include "foundation/Str.h"
#include "platform/Socket.h"
#include "platform/Tick.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kReadSize = 8192;
constexpr int kPlainRoom = 16384;  // the most one record decrypts to
constexpr int kOutOfMemory = 8;

// Moves the first fill bytes to a new buffer of exactly the needed size, so older pointers into
// the buffer become invalid. On false the old buffer is unchanged and still in use.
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

} // namespace

CSSLIOCSocket::CSSLIOCSocket(int socket) : CIOCSocket(socket) {}

// SSL_free also frees the two BIOs, which belong to m_tls after SSL_set_bio.
CSSLIOCSocket::~CSSLIOCSocket() {
    if (m_tls) SSL_free(m_tls);
    std::free(m_tlsInput);
}

bool CSSLIOCSocket::AcquireCredentials() {
    m_credentials = GetSspiFunctionTable().ServerCredentials();
    return m_credentials != nullptr;
}

// Only resets the state: the first Handshake makes the new SSL object, once client bytes have
// arrived.
void CSSLIOCSocket::StartTls() {
    if (m_tls) SSL_free(m_tls);
    m_tls = nullptr;
    m_tlsActive = true;
    m_serverRole = true;
    m_handshakeDone = false;
    m_tlsInputFill = 0;
    qm::SetNoDelay(m_socket);
}

bool CSSLIOCSocket::CreateTls() {
    if (!m_credentials || !m_credentials->IsServer()) return false;
    m_tls = SSL_new(m_credentials->Context());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!m_tls || !in || !out) {
        // Nothing owns the BIOs before SSL_set_bio, so they are freed by hand here; BIO_free
        // accepts null.
        BIO_free(in);
        BIO_free(out);
        return false;
    }
    SSL_set_bio(m_tls, in, out);
    SSL_set_accept_state(m_tls);
    return true;
}

// BIO_write copies the bytes, so the next read can fill m_tlsInput from its start again.
void CSSLIOCSocket::FeedInput() {
    if (m_tls && m_tlsInputFill > 0) BIO_write(SSL_get_rbio(m_tls), m_tlsInput, m_tlsInputFill);
    m_tlsInputFill = 0;
}

void CSSLIOCSocket::TakeOutput() {
    char chunk[16384];
    for (int n; m_tls && (n = BIO_read(SSL_get_wbio(m_tls), chunk, sizeof chunk)) > 0;)
        m_tlsOutput.append(chunk, size_t(n));
}

bool CSSLIOCSocket::StartTlsWrite(bool subclassData) {
    // Not an error: what waits in m_tlsOutput is picked up when the running write completes.
    if (m_writeRunning) return true;
    if (m_tlsOutput.empty() || !m_port || m_socket == qm::kNoSocket) return false;
    // The bytes being sent must stay in place until completion, while TakeOutput may append to
    // m_tlsOutput at any time; hence two strings.
    m_writing.swap(m_tlsOutput);
    m_tlsOutput.clear();
    m_writingData = subclassData;
    m_writeRunning = true;
    const int rc = m_port->StartWrite(m_socket, &m_writeRequest, m_writing.data(), m_writing.size());
    // Both 0 and kIoPending count as started, and m_writeRunning then stays set until
    // OnIoComplete.
    if (rc != 0 && rc != qm::kIoPending) {
        m_writeRunning = false;
        Close(rc);
        return false;
    }
    return true;
}

// Logs the reason and sets m_failed, but leaves closing to OnIoComplete. The status kept is the
// library's error code if there is one, with the top bit cleared so that it is not negative, else
// the caller's value.
void CSSLIOCSocket::Fail(int status) {
    unsigned long code = 0;
    std::string detail = TakeTlsErrorText(&code);
    if (detail.empty()) detail = m_tls ? "the connection ended during the negotiation" : "no credentials";
    CStr line;
    line.LoadStringId(1438);
    Log(line.c_str(), CSessionLog::Note, 4);
    m_lastTlsStatus = code ? int(code & 0x7fffffff) : status;
    CStr why;
    why.Format("%s (%d)", detail.c_str(), m_lastTlsStatus);
    Log(why.c_str(), CSessionLog::Note, 4);
    m_failed = true;
}

bool CSSLIOCSocket::Handshake() {
    if (!m_tls && !CreateTls()) {
        Fail(SSL_ERROR_SSL);
        return false;
    }
    FeedInput();
    ERR_clear_error();
    const int rc = SSL_do_handshake(m_tls);
    if (rc == 1) {
        m_handshakeDone = true;
        TakeOutput();
        OnTlsEstablished();
        if (!m_tlsOutput.empty()) {
            m_tokenWritten = true;
            StartTlsWrite(false);
        }
        // A request that came in the same read as the client's Finished
        // (TLS 1.3 clients send it right behind) is read now.
        if (m_tls && !m_failed && BIO_ctrl_pending(SSL_get_rbio(m_tls)) > 0) DecryptData();
        return true;
    }
    const int error = SSL_get_error(m_tls, rc);
    // An empty input BIO is reported as SSL_ERROR_WANT_READ: the client's next bytes are needed,
    // and nothing has failed.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        TakeOutput();
        // Tells OnIoComplete that the next step is already chosen, so it does not issue a read of
        // its own.
        m_ioIssued = true;
        if (!m_tlsOutput.empty()) {
            // The next read is issued when this write completes.
            m_tokenWritten = true;
            StartTlsWrite(false);
        } else {
            IssueRead();
        }
        return false;
    }
    Fail(error);
    return false;
}

// Reads until the library asks for more input, because records left in the BIO would otherwise
// wait until the client sends again. The plain text of all of them goes to the subclass in one
// call.
void CSSLIOCSocket::DecryptData() {
    FeedInput();
    bool ended = false;
    while (m_tls && !ended) {
        // Leaves room for a full record behind the data already there: with 5000 bytes held, the
        // capacity must be at least 21384.
        if (!GrowBuffer(m_receiveBuffer, m_receiveCapacity, m_receiveFill, m_receiveFill + kPlainRoom)) {
            Close(kOutOfMemory);
            return;
        }
        ERR_clear_error();
        const int n = SSL_read(m_tls, m_receiveBuffer + m_receiveFill, m_receiveCapacity - m_receiveFill);
        if (n > 0) {
            m_receiveFill += n;
            continue;
        }
        const int error = SSL_get_error(m_tls, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        ended = true;
        if (error == SSL_ERROR_ZERO_RETURN) {
            // The client ended TLS: the connection ends with it.
            m_tlsActive = false;
            m_failed = true;
        } else {
            unsigned long code = 0;
            TakeTlsErrorText(&code);
            CStr text;
            text.FormatResource(1245, unsigned(code ? code : unsigned(error)));
            Log(text.c_str(), CSessionLog::Note, 4);
            m_failed = true;
        }
    }
    // Messages the library answers by itself after the handshake.
    TakeOutput();
    if (!m_tlsOutput.empty() && !m_writeRunning) {
        m_tokenWritten = true;
        StartTlsWrite(false);
    }
    // Reached after a failure or the client's close as well, so data that came before it is still
    // delivered. OnReadComplete has to use the data before it returns, since the next decryption
    // starts at the front of the buffer.
    if (m_receiveFill > 0) {
        OnReadComplete(m_receiveFill);
        m_receiveFill = 0;
    }
}

void CSSLIOCSocket::OnIoComplete(int bytes, int operation) {
    if (operation == qm::kIoRead) {
        m_readRunning = false;
        // The handlers below set this again when they issue a read or write. If none does, the
        // IssueRead at the end keeps the connection going.
        m_ioIssued = false;
        if (m_tlsActive) {
            m_tlsInputFill += bytes;
            if (m_handshakeDone)
                DecryptData();
            else
                Handshake();
            if (m_failed) {
                Close(1);
                return;
            }
        } else {
            CIOCSocket::OnIoComplete(bytes, operation);
        }
        if (!m_ioIssued && m_socket != qm::kNoSocket) IssueRead();
        return;
    }
    if (operation != qm::kIoWrite) return;
    if (!m_writeRunning) {
        CIOCSocket::OnIoComplete(bytes, operation);  // a plain write
        return;
    }
    m_writeRunning = false;
    m_lastActivity = qm::TickCount();
    // After a short write the rest goes back in front of newer output, as TLS records must leave
    // in the order they were made. With 1000 of 1500 bytes written, the last 500 go first.
    m_writing.erase(0, std::min(m_writing.size(), size_t(bytes)));
    if (!m_writing.empty()) {
        // The rest of the same write.
        m_tlsOutput.insert(0, m_writing);
        m_writing.clear();
        StartTlsWrite(m_writingData);
        return;
    }
    if (m_writingData) {
        // Cleared before the call, because OnWriteComplete may start the next write, which sets it
        // again.
        m_writingData = false;
        OnWriteComplete(bytes);
        // Sends what DecryptData queued while this write was running, unless the subclass has just
        // started another.
        if (!m_writeRunning && m_socket != qm::kNoSocket && !m_tlsOutput.empty()) StartTlsWrite(false);
        return;
    }
    // A write of the TLS layer's own: more of it, then the subclass's data
    // that waited for it, else the next read.
    m_tokenWritten = false;
    if (m_socket == qm::kNoSocket) return;
    if (!m_tlsOutput.empty()) {
        StartTlsWrite(false);
    } else if (m_handshakeDone && m_sendLength > 0) {
        IssueWrite();
    } else if (!m_readRunning) {
        IssueRead();
    }
}

void CSSLIOCSocket::IssueRead() {
    m_ioIssued = true;
    m_readIssued = true;
    // The running read is filling the buffer, so it must not be moved by GrowBuffer or handed out
    // twice.
    if (m_readRunning) return;
    if (!m_tlsActive) {
        m_readRunning = true;
        CIOCSocket::IssueRead();
        // The flag must not outlast a socket that the base class has closed, or later reads would
        // be refused.
        if (m_socket == qm::kNoSocket) m_readRunning = false;
        return;
    }
    if (!GrowBuffer(m_tlsInput, m_tlsInputCapacity, m_tlsInputFill, m_tlsInputFill + kReadSize)) {
        Close(kOutOfMemory);
        return;
    }
    if (!m_port || m_socket == qm::kNoSocket) return;
    m_readRunning = true;
    const int rc = m_port->StartRead(m_socket, &m_readRequest, m_tlsInput + m_tlsInputFill,
                                     size_t(m_tlsInputCapacity - m_tlsInputFill));
    if (rc != 0 && rc != qm::kIoPending) {
        m_readRunning = false;
        Close(rc);
    }
}

void CSSLIOCSocket::IssueWrite() {
    m_ioIssued = true;
    m_readIssued = false;
    if (!m_tlsActive) {
        CIOCSocket::IssueWrite();
        return;
    }
    // A write already running goes first; this one follows from its completion.
    if (m_writeRunning) return;
    bool data = false;
    // Encrypts one piece, and only if no earlier output waits. Otherwise that output goes out
    // first, and its completion calls IssueWrite again for the data.
    if (m_tlsOutput.empty() && m_handshakeDone && m_sendLength > 0 && m_tls) {
        const int take = std::min(m_sendLength, kRecordPlainBytes);
        ERR_clear_error();
        const int n = SSL_write(m_tls, m_sendBuffer, take);
        if (n <= 0) {
            unsigned long code = 0;
            TakeTlsErrorText(&code);
            CStr text;
            text.FormatResource(1246, unsigned(code ? code : unsigned(SSL_get_error(m_tls, n))));
            Log(text.c_str(), CSessionLog::Note, 4);
            Close(1);
            return;
        }
        // Counts plain bytes, not the larger encrypted size. Whatever was not taken moves to the
        // front of the buffer for the next call.
        m_bytesSent += n;
        m_sendLength -= n;
        if (m_sendLength > 0) std::memmove(m_sendBuffer, m_sendBuffer + n, size_t(m_sendLength));
        TakeOutput();
        data = true;
    }
    StartTlsWrite(data);
}

void CSSLIOCSocket::OnTlsEstablished() { LogCipher(); }

void CSSLIOCSocket::LogCipher() {
    CStr line;
    line.LoadStringId(1439);
    std::string text = line.c_str();
    if (m_tls) {
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(m_tls)) {
            EVP_PKEY* exchange = nullptr;
            int exchangeBits = 0;
            // The key is handed over with a reference that must be freed. Without an ephemeral key
            // the logged size stays 0.
            if (SSL_get_tmp_key(m_tls, &exchange) == 1) {
                exchangeBits = EVP_PKEY_get_bits(exchange);
                EVP_PKEY_free(exchange);
            }
            // Gives, for example, "TLSv1.3 TLS_AES_256_GCM_SHA384".
            const std::string name = std::string(SSL_get_version(m_tls)) + " " + SSL_CIPHER_get_name(cipher);
            CStr detail;
            detail.FormatResource(1090, exchangeBits, SSL_CIPHER_get_bits(cipher, nullptr), name.c_str());
            text += "; ";
            text += detail.c_str();
        }
    }
    Log(text.c_str(), CSessionLog::Note, 1);
}
