#include "foundation/tls/SSLSocket.h"

#include "platform/Tick.h"
#include "platform/WinsockErrors.h"

#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kReadReserve = 8192;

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
    m_tls.Free();
    m_tlsOutput.clear();
}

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

void CSSLSocket::StartTls(bool server) {
    FreeTls();
    m_serverRole = server;
    m_tlsActive = true;
    m_handshakeDone = false;
    m_tlsInputFill = 0;
    qm::SetNoDelay(m_socket);
}

bool CSSLSocket::CreateTls() {
    if (!m_credentials || m_credentials->IsServer() != m_serverRole) return false;
    if (!m_tls.Create(*m_credentials)) return false;
    if (m_serverRole) return true;
    SSL* tls = m_tls.Ssl();
    if (!m_targetName.empty()) {
        const bool literal = IsAddressLiteral(m_targetName);
        if (!literal) SSL_set_tlsext_host_name(tls, m_targetName.c_str());
        if (SSL_get_verify_mode(tls) & SSL_VERIFY_PEER) {
            X509_VERIFY_PARAM* param = SSL_get0_param(tls);
            if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, m_targetName.c_str()) != 1
                        : SSL_set1_host(tls, m_targetName.c_str()) != 1)
                return false;
        }
    }
    return true;
}

void CSSLSocket::FeedInput() {
    m_tls.Feed(m_tlsInput, m_tlsInputFill);
    m_tlsInputFill = 0;
}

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
    const std::string out = m_tls.TakeOutput();
    if (out.empty()) return;
    if (m_handshakeDone) {
        m_tlsOutput += out;
    } else if (!AppendToSendBuffer(out.data(), out.size())) {
        CloseWithError(ErrorNoBuffer);
        return;
    }
    Send();
}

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
    m_tlsInputFill = 0;
    m_receiveFill = 0;
}

bool CSSLSocket::Handshake() {
    if (!m_tlsActive) return false;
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
        m_tlsOutput.assign(m_sendBuffer ? m_sendBuffer : "", size_t(m_sendLength));
        m_sendLength = 0;
        m_handshakeDone = true;
        m_tlsOutput += m_tls.TakeOutput();
        OnTlsEstablished();
        if (m_socket != qm::kNoSocket) Send();
        // A request that came in the same read as the peer's last handshake
        // message is read now, not when the peer sends again.
        if (m_tlsActive && m_socket != qm::kNoSocket && m_tls.HasUnreadInput()) DecryptData();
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

void CSSLSocket::DecryptData() {
    FeedInput();
    while (m_tls && m_tlsActive && m_socket != qm::kNoSocket) {
        if (!GrowTlsBuffer(m_receiveBuffer, m_receiveCapacity, m_receiveFill,
                           m_receiveFill + TlsSession::kPlainRoom)) {
            CloseWithError(ErrorNoBuffer);
            return;
        }
        int error = 0;
        const int n = m_tls.Read(m_receiveBuffer + m_receiveFill, m_receiveCapacity - m_receiveFill, &error);
        if (n > 0) {
            m_bytesReceived += n;
            m_receiveFill += n;
            OnReceive(m_receiveFill);
            continue;
        }
        if (TlsSession::WantsMore(error)) {
            CollectOutput();  // answers to the peer's messages after the handshake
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
    const bool tls = m_tlsActive;
    char*& buffer = tls ? m_tlsInput : m_receiveBuffer;
    int& fill = tls ? m_tlsInputFill : m_receiveFill;
    int& capacity = tls ? m_tlsInputCapacity : m_receiveCapacity;
    if (!GrowTlsBuffer(buffer, capacity, fill, fill + kReadReserve)) {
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
                if (!m_tlsActive) Close();
            }
        } else {
            m_bytesReceived += int(n);
            OnReceive(m_receiveFill);
        }
    }
    if (m_bandwidthLimit) Throttle();
}

void CSSLSocket::DropSent(long count, bool record) {
    if (record) {
        m_tlsOutput.erase(0, size_t(count));
        return;
    }
    if (!m_tlsActive) m_bytesSent += int(count);
    m_sendLength -= int(count);
    if (m_sendLength > 0) std::memmove(m_sendBuffer, m_sendBuffer + count, size_t(m_sendLength));
}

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
            if (n <= 0 || !m_tlsOutput.empty()) {
                UpdateWriteInterest();
                return;
            }
        }
        if (m_sendLength > 0 && m_tls) {
            int error = 0;
            const int n = m_tls.WriteRecord(m_sendBuffer, m_sendLength, &error);
            if (n > 0) {
                m_bytesSent += n;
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

void CSSLSocket::BeforeClose() {
    if (!m_tls || !m_tlsActive || !m_handshakeDone) return;
    m_tls.Shutdown();
    m_tlsOutput += m_tls.TakeOutput();
    int error = 0;
    if (!m_tlsOutput.empty()) qm::SendBytes(m_socket, m_tlsOutput.data(), m_tlsOutput.size(), &error);
    m_tlsOutput.clear();
    m_tlsActive = false;
}

void CSSLSocket::OnTlsEstablished() { LogCipher(); }

void CSSLSocket::LogCipher() { Log(m_tls.CipherLine(m_serverRole).c_str(), CSessionLog::Note, 2); }
