/*
 * Runs TLS for an event-driven socket by moving bytes between the wire, an OpenSSL session on
 * memory buffers and the plain send and receive buffers. AcquireCredentials and StartTls come
 * first; the session itself is made by the first Handshake step. Receive hands ciphertext to
 * Handshake until that completes and to DecryptData afterwards, while Send drains m_tlsOutput
 * before it encrypts more plain text. The flags m_tlsActive and m_handshakeDone together decide
 * which path a byte takes, and both directions share m_tls.
 */
#include "foundation/tls/SSLSocket.h"

#include "platform/WinsockErrors.h"

#include <openssl/x509v3.h>

namespace {

constexpr int kReadReserve = 8192;

// A host name cannot contain a colon, so one is enough to treat the text as an IPv6 address.
bool IsAddressLiteral(const std::string& host) {
    uint32_t address;
    return qm::ParseDottedAddress(host, address) || host.find(':') != std::string::npos;
}

} // namespace

CSSLSocket::CSSLSocket() = default;

CSSLSocket::~CSSLSocket() { FreeTls(); }

void CSSLSocket::FreeTls() {
    m_tls.Free();
    m_tlsOutput.clear();
}

// A client loads the library first because ClientCredentials gives null until it is marked loaded.
// The credentials only take effect when CreateTls makes the session, so this must run before the
// first handshake step.
bool CSSLSocket::AcquireCredentials(bool server) {
    TlsGlobals& globals = GetSspiFunctionTable();
    if (server) {
        m_credentials = globals.ServerCredentials();
    } else {
        const bool verify = m_verifyServer < 0 ? TlsVerifyServerConfigured() : m_verifyServer != 0;
        m_credentials = LoadSecurityLibrary(globals) ? globals.ClientCredentials(verify) : nullptr;
    }
    return m_credentials != nullptr;
}

// Only resets state and sets flags. Unread ciphertext and output of an earlier session are dropped
// so that they cannot mix with the new one.
void CSSLSocket::StartTls(bool server) {
    FreeTls();
    m_serverRole = server;
    m_tlsActive = true;
    m_handshakeDone = false;
    m_tlsInput.Clear();
    qm::SetNoDelay(SocketHandle());
}

void CSSLSocket::ResetTls() {
    FreeTls();
    m_tlsActive = false;
    m_handshakeDone = false;
    m_tlsInput.Clear();
}

// Credentials of the other role are refused, so AcquireCredentials and StartTls must be called
// with the same role.
bool CSSLSocket::CreateTls() {
    if (!m_credentials || m_credentials->IsServer() != m_serverRole) return false;
    if (!m_tls.Create(*m_credentials)) return false;
    if (m_serverRole) return true;
    SSL* tls = m_tls.Ssl();
    if (!m_targetName.empty()) {
        const bool literal = IsAddressLiteral(m_targetName);
        // The server name extension is defined for host names only, so an address literal is not
        // sent.
        if (!literal) SSL_set_tlsext_host_name(tls, m_targetName.c_str());
        if (SSL_get_verify_mode(tls) & SSL_VERIFY_PEER) {
            X509_VERIFY_PARAM* param = SSL_get0_param(tls);
            // An address is compared with the certificate's IP entries and a name with its DNS
            // entries, hence the two calls. If the expectation cannot be set, the session is
            // refused rather than run without the check.
            if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, m_targetName.c_str()) != 1
                        : SSL_set1_host(tls, m_targetName.c_str()) != 1)
                return false;
        }
    }
    return true;
}

void CSSLSocket::FeedInput() {
    m_tls.Feed(m_tlsInput.Data(), int(m_tlsInput.Size()));
    m_tlsInput.Clear();
}

// During the handshake the output goes through the send buffer, so it follows plain bytes queued
// earlier, such as a reply that announces TLS. Without a session there is nothing to take.
void CSSLSocket::CollectOutput() {
    if (!m_tls) return;
    const std::string out = m_tls.TakeOutput();
    if (out.empty()) return;
    if (m_handshakeDone) {
        m_tlsOutput += out;
    } else if (!SendBuffer().Append(out.data(), out.size())) {
        CloseWithError(ErrorNoBuffer);
        return;
    }
    Send();
}

// The reason is taken from the error queue before anything else is sent. m_tlsActive is cleared
// last, and Receive closes the socket when it finds it off after a handshake step.
void CSSLSocket::HandshakeFailed(int status) {
    const TlsSession::Failure failure = m_tls.HandshakeFailure(status, true);
    // Tell the peer why (the alert the library wrote), then stop.
    CollectOutput();
    CStr line;
    line.LoadStringId(1438);
    Log(line.c_str(), CSessionLog::Note, 4);
    m_lastTlsStatus = failure.status;
    Log(failure.reason.c_str(), CSessionLog::Note, 4);
    m_tlsActive = false;
    m_tlsInput.Clear();
    ReceiveBuffer().Clear();
}

bool CSSLSocket::Handshake() {
    if (!m_tlsActive) return false;
    // Made on the first step only; later steps continue the same session.
    if (!m_tls && !CreateTls()) {
        FreeTls();
        HandshakeFailed(SSL_ERROR_SSL);
        return false;
    }
    FeedInput();
    const int error = m_tls.Handshake();
    if (error == SSL_ERROR_NONE) {
        // Whatever still waits in the send buffer went out in the clear
        // before TLS; it stays ahead of the records.
        m_tlsOutput.assign(SendBuffer().Data(), SendBuffer().Size());
        SendBuffer().Clear();
        m_handshakeDone = true;
        // The library's last handshake bytes go behind the clear bytes but ahead of any record,
        // because Send encrypts only once m_tlsOutput is empty.
        m_tlsOutput += m_tls.TakeOutput();
        // An override may close the socket or end TLS, which is why both are tested again below.
        OnTlsEstablished();
        if (SocketHandle() != qm::kNoSocket) Send();
        // A request that came in the same read as the peer's last handshake
        // message is read now, not when the peer sends again.
        if (m_tlsActive && SocketHandle() != qm::kNoSocket && m_tls.HasUnreadInput()) DecryptData();
        return true;
    }
    if (TlsSession::WantsMore(error)) {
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

// Each pass delivers one successful read. The loop condition is tested again each time because
// OnReceive may close the socket or drop the session.
void CSSLSocket::DecryptData() {
    FeedInput();
    ByteBuffer& plain = ReceiveBuffer();
    while (m_tls && m_tlsActive && SocketHandle() != qm::kNoSocket) {
        // Room for the largest record, so a single read can take it whole.
        if (!plain.Reserve(plain.Size() + TlsSession::kPlainRoom)) {
            CloseWithError(ErrorNoBuffer);
            return;
        }
        int error = 0;
        const int n = m_tls.Read(plain.Tail(), int(plain.TailRoom()), &error);
        if (n > 0) {
            CountReceived(n);
            plain.Commit(size_t(n));
            // Passes everything in the buffer, not just the new bytes: 100 left over plus 50
            // decrypted gives 150.
            OnReceive(int(plain.Size()));
            continue;
        }
        if (TlsSession::WantsMore(error)) {
            CollectOutput(); // answers to the peer's messages after the handshake
            return;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            PeerEndedTls();
            return;
        }
        Log(TlsSession::IoFailureText(1245, error).c_str(), CSessionLog::Note, 4);
        Close();
        return;
    }
}

void CSSLSocket::Receive() {
    // Remembered before the read, because Handshake can switch m_tlsActive off while this call
    // still has to follow the TLS path.
    const bool tls = m_tlsActive;
    ByteBuffer& buffer = tls ? m_tlsInput : ReceiveBuffer();
    if (!buffer.Reserve(buffer.Size() + kReadReserve)) {
        CloseWithError(ErrorNoBuffer);
        return;
    }
    if (BandwidthLimit()) Throttle();
    const long n = ReadSome(buffer);
    if (n > 0) {
        NoteActivity();
        if (tls) {
            if (m_handshakeDone) {
                DecryptData();
            } else {
                Handshake();
                if (!m_tlsActive) Close();
            }
        } else {
            CountReceived(int(n));
            OnReceive(int(buffer.Size()));
        }
    }
    if (BandwidthLimit()) Throttle();
}

// Plain bytes are counted here only without TLS. Handshake bytes in the send buffer are not
// counted, and record contents are counted in Send when they are encrypted.
void CSSLSocket::DropSent(long count, bool record) {
    if (record) {
        m_tlsOutput.erase(0, size_t(count));
        return;
    }
    if (!m_tlsActive) CountSent(int(count));
    SendBuffer().Consume(size_t(count));
}

// One call finishes the waiting ciphertext, then encrypts and sends at most one new record. With
// 12000 plain bytes queued the records carry 5663, 5663 and 674 bytes.
void CSSLSocket::Send() {
    if (SocketHandle() == qm::kNoSocket) return;
    ByteBuffer& plain = SendBuffer();
    const bool records = m_tlsActive && m_handshakeDone;
    if (records) {
        if (!m_tlsOutput.empty()) {
            if (BandwidthLimit()) Throttle();
            int error = 0;
            const long n = qm::SendBytes(SocketHandle(), m_tlsOutput.data(), m_tlsOutput.size(), &error);
            if (n > 0) {
                NoteActivity();
                DropSent(n, true);
            }
            // No new record is made while part of the old one waits; the remainder must leave
            // first to keep the stream in order.
            if (n <= 0 || !m_tlsOutput.empty()) {
                UpdateWriteInterest();
                return;
            }
        }
        if (!plain.Empty() && m_tls) {
            int error = 0;
            const int n = m_tls.WriteRecord(plain, &error);
            if (n > 0) {
                // Counts plain bytes, not the larger record, at the moment they leave the send
                // buffer.
                CountSent(n);
            } else if (!TlsSession::WantsMore(error)) {
                Log(TlsSession::IoFailureText(1246, error).c_str(), CSessionLog::Note, 4);
                Close();
                return;
            }
            m_tlsOutput += m_tls.TakeOutput();
        }
        if (m_tlsOutput.empty()) {
            UpdateWriteInterest();
            return;
        }
    } else if (plain.Empty()) {
        return;
    }
    if (BandwidthLimit()) Throttle();
    int error = 0;
    const char* bytes = records ? m_tlsOutput.data() : plain.Data();
    const size_t count = records ? m_tlsOutput.size() : plain.Size();
    const long n = qm::SendBytes(SocketHandle(), bytes, count, &error);
    if (n > 0) {
        NoteActivity();
        DropSent(n, records);
    }
    UpdateWriteInterest();
}

// The close notice is appended behind any unsent record, since the peer can only read records in
// sequence. There is one send attempt, and what the socket does not take is discarded.
void CSSLSocket::BeforeClose() {
    if (!m_tls || !m_tlsActive || !m_handshakeDone) return;
    m_tls.Shutdown();
    m_tlsOutput += m_tls.TakeOutput();
    int error = 0;
    if (!m_tlsOutput.empty()) qm::SendBytes(SocketHandle(), m_tlsOutput.data(), m_tlsOutput.size(), &error);
    m_tlsOutput.clear();
    m_tlsActive = false;
}

void CSSLSocket::OnTlsEstablished() { LogCipher(); }

void CSSLSocket::LogCipher() { Log(m_tls.CipherLine(m_serverRole).c_str(), CSessionLog::Note, 2); }
