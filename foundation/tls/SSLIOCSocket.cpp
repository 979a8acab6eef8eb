#include "foundation/tls/SSLIOCSocket.h"

#include "foundation/text/Str.h"
#include "platform/Socket.h"
#include "platform/Tick.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kReadSize = 8192;
constexpr int kOutOfMemory = 8;

} // namespace

CSSLIOCSocket::CSSLIOCSocket(int socket) : CIOCSocket(socket) {}

CSSLIOCSocket::~CSSLIOCSocket() {
    m_tls.Free();
    std::free(m_tlsInput);
}

bool CSSLIOCSocket::AcquireCredentials() {
    m_credentials = GetSspiFunctionTable().ServerCredentials();
    return m_credentials != nullptr;
}

void CSSLIOCSocket::StartTls() {
    m_tls.Free();
    m_tlsActive = true;
    m_serverRole = true;
    m_handshakeDone = false;
    m_tlsInputFill = 0;
    qm::SetNoDelay(m_socket);
}

bool CSSLIOCSocket::CreateTls() {
    if (!m_credentials || !m_credentials->IsServer()) return false;
    return m_tls.Create(*m_credentials);
}

void CSSLIOCSocket::FeedInput() {
    m_tls.Feed(m_tlsInput, m_tlsInputFill);
    m_tlsInputFill = 0;
}

void CSSLIOCSocket::TakeOutput() { m_tlsOutput += m_tls.TakeOutput(); }

bool CSSLIOCSocket::StartTlsWrite(bool subclassData) {
    if (m_writeRunning) return true;
    if (m_tlsOutput.empty() || !m_port || m_socket == qm::kNoSocket) return false;
    m_writing.swap(m_tlsOutput);
    m_tlsOutput.clear();
    m_writingData = subclassData;
    m_writeRunning = true;
    const int rc = m_port->StartWrite(m_socket, &m_writeRequest, m_writing.data(), m_writing.size());
    if (rc != 0 && rc != qm::kIoPending) {
        m_writeRunning = false;
        Close(rc);
        return false;
    }
    return true;
}

void CSSLIOCSocket::Fail(int status) {
    const TlsSession::Failure failure = m_tls.HandshakeFailure(status, false);
    CStr line;
    line.LoadStringId(1438);
    Log(line.c_str(), CSessionLog::Note, 4);
    m_lastTlsStatus = failure.status;
    Log(failure.reason.c_str(), CSessionLog::Note, 4);
    m_failed = true;
}

bool CSSLIOCSocket::Handshake() {
    if (!m_tls && !CreateTls()) {
        Fail(SSL_ERROR_SSL);
        return false;
    }
    FeedInput();
    const int error = m_tls.Handshake();
    if (error == SSL_ERROR_NONE) {
        m_handshakeDone = true;
        TakeOutput();
        OnTlsEstablished();
        if (!m_tlsOutput.empty()) {
            m_tokenWritten = true;
            StartTlsWrite(false);
        }
        // A request that came in the same read as the client's Finished
        // (TLS 1.3 clients send it right behind) is read now.
        if (!m_failed && m_tls.HasUnreadInput()) DecryptData();
        return true;
    }
    if (TlsSession::WantsMore(error)) {
        TakeOutput();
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

void CSSLIOCSocket::DecryptData() {
    FeedInput();
    bool ended = false;
    while (m_tls && !ended) {
        if (!GrowTlsBuffer(m_receiveBuffer, m_receiveCapacity, m_receiveFill,
                           m_receiveFill + TlsSession::kPlainRoom)) {
            Close(kOutOfMemory);
            return;
        }
        int error = 0;
        const int n = m_tls.Read(m_receiveBuffer + m_receiveFill, m_receiveCapacity - m_receiveFill, &error);
        if (n > 0) {
            m_receiveFill += n;
            continue;
        }
        if (TlsSession::WantsMore(error)) break;
        ended = true;
        if (error == SSL_ERROR_ZERO_RETURN) {
            // The client ended TLS: the connection ends with it.
            m_tlsActive = false;
            m_failed = true;
        } else {
            Log(TlsSession::IoFailureText(1245, error).c_str(), CSessionLog::Note, 4);
            m_failed = true;
        }
    }
    // Messages the library answers by itself after the handshake.
    TakeOutput();
    if (!m_tlsOutput.empty() && !m_writeRunning) {
        m_tokenWritten = true;
        StartTlsWrite(false);
    }
    if (m_receiveFill > 0) {
        OnReadComplete(m_receiveFill);
        m_receiveFill = 0;
    }
}

void CSSLIOCSocket::OnIoComplete(int bytes, int operation) {
    if (operation == qm::kIoRead) {
        m_readRunning = false;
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
    m_writing.erase(0, std::min(m_writing.size(), size_t(bytes)));
    if (!m_writing.empty()) {
        // The rest of the same write.
        m_tlsOutput.insert(0, m_writing);
        m_writing.clear();
        StartTlsWrite(m_writingData);
        return;
    }
    if (m_writingData) {
        m_writingData = false;
        OnWriteComplete(bytes);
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
    if (m_readRunning) return;
    if (!m_tlsActive) {
        m_readRunning = true;
        CIOCSocket::IssueRead();
        if (m_socket == qm::kNoSocket) m_readRunning = false;
        return;
    }
    if (!GrowTlsBuffer(m_tlsInput, m_tlsInputCapacity, m_tlsInputFill, m_tlsInputFill + kReadSize)) {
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
    if (m_tlsOutput.empty() && m_handshakeDone && m_sendLength > 0 && m_tls) {
        int error = 0;
        const int n = m_tls.WriteRecord(m_sendBuffer, m_sendLength, &error);
        if (n <= 0) {
            Log(TlsSession::IoFailureText(1246, error).c_str(), CSessionLog::Note, 4);
            Close(1);
            return;
        }
        m_bytesSent += n;
        TakeOutput();
        data = true;
    }
    StartTlsWrite(data);
}

void CSSLIOCSocket::OnTlsEstablished() { LogCipher(); }

void CSSLIOCSocket::LogCipher() { Log(m_tls.CipherLine(m_serverRole).c_str(), CSessionLog::Note, 1); }
