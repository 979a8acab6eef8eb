/*
 * Carries the server side of TLS between the I/O port and the plain-text callbacks. Bytes read
 * from the socket land in m_tlsInput and are fed to m_tls, which yields handshake progress or
 * plain text for OnReadComplete; what TLS has to send gathers in m_tlsOutput and moves to
 * m_writing while a write runs. OnIoComplete drives both directions, and m_readRunning and
 * m_writeRunning keep one read and one TLS write in flight. Credentials must be acquired before
 * the handshake; until StartTls, reads and writes go to CIOCSocket.
 */
#include "foundation/tls/SSLIOCSocket.h"

#include "foundation/text/Str.h"
#include "platform/Socket.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int kReadSize = 8192;
constexpr int kSSLIOCSocketOutOfMemory = 8;

} // namespace

CSSLIOCSocket::CSSLIOCSocket(qm::UniqueFd socket) : CIOCSocket(std::move(socket)) {}

// A read still running lands in the TLS input: it ends before that goes.
CSSLIOCSocket::~CSSLIOCSocket() { CIOCSocket::Close(0); }

bool CSSLIOCSocket::AcquireCredentials() {
    m_credentials = GetSspiFunctionTable().ServerCredentials();
    return m_credentials != nullptr;
}

// Only prepares the state: the TLS session itself is created by Handshake when the first bytes
// arrive. Without delay on the socket, the small handshake messages are not held back waiting to
// be joined.
void CSSLIOCSocket::StartTls() {
    m_tls.Free();
    m_tlsActive = true;
    m_serverRole = true;
    m_handshakeDone = false;
    m_tlsInput.Clear();
    qm::SetNoDelay(SocketHandle());
}

bool CSSLIOCSocket::CreateTls() {
    // Without a prior successful AcquireCredentials this fails, and Handshake then ends the
    // connection through Fail.
    if (!m_credentials || !m_credentials->IsServer()) return false;
    return m_tls.Create(*m_credentials);
}

void CSSLIOCSocket::FeedInput() {
    m_tls.Feed(m_tlsInput.Data(), int(m_tlsInput.Size()));
    m_tlsInput.Clear();
}

void CSSLIOCSocket::TakeOutput() { m_tlsOutput += m_tls.TakeOutput(); }

bool CSSLIOCSocket::StartTlsWrite(bool subclassData) {
    // Output that arrives while a write runs stays in m_tlsOutput; the completion of that write
    // picks it up.
    if (m_writeRunning) return true;
    if (m_tlsOutput.empty() || !Port() || SocketHandle() == qm::kNoSocket) return false;
    // The running write reads from m_writing, so that string must stay untouched until completion,
    // while m_tlsOutput is free to grow.
    m_writing.swap(m_tlsOutput);
    m_tlsOutput.clear();
    m_writingData = subclassData;
    // Set before the write is started, because OnIoComplete treats a write completion without this
    // flag as a plain one.
    m_writeRunning = true;
    const int rc = Port()->StartWrite(SocketHandle(), WriteRequest(), m_writing.data(), m_writing.size());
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
    // Nothing is closed here; OnIoComplete sees the flag once the handler has returned and closes
    // the socket.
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
        // Tells OnIoComplete that the next step is already arranged, so it does not issue a read
        // of its own.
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

// Reads records until TLS wants more input or the session ends, gathering the plain text of
// several records in one buffer. The subclass therefore gets a single OnReadComplete with the
// total, and text that came ahead of an error is still delivered before the socket is closed.
void CSSLIOCSocket::DecryptData() {
    FeedInput();
    ByteBuffer& plain = ReceiveBuffer();
    bool ended = false;
    while (m_tls && !ended) {
        if (!plain.Reserve(plain.Size() + TlsSession::kPlainRoom)) {
            Close(kSSLIOCSocketOutOfMemory);
            return;
        }
        int error = 0;
        const int n = m_tls.Read(plain.Tail(), int(plain.TailRoom()), &error);
        if (n > 0) {
            plain.Commit(size_t(n));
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
    if (!plain.Empty()) {
        OnReadComplete(int(plain.Size()));
        plain.Clear();
    }
}

void CSSLIOCSocket::OnIoComplete(int bytes, int operation) {
    if (operation == qm::kIoRead) {
        m_readRunning = false;
        // Cleared before the handlers run; if it is still false afterwards, none of them issued
        // I/O and the next read is issued below.
        m_ioIssued = false;
        if (m_tlsActive) {
            if (bytes > 0) m_tlsInput.Commit(size_t(bytes));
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
        if (!m_ioIssued && SocketHandle() != qm::kNoSocket) IssueRead();
        return;
    }
    if (operation != qm::kIoWrite) return;
    if (!m_writeRunning) {
        CIOCSocket::OnIoComplete(bytes, operation); // a plain write
        return;
    }
    m_writeRunning = false;
    NoteActivity();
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
        // OnWriteComplete may have started the next write itself; only if not is waiting TLS
        // output sent here.
        if (!m_writeRunning && SocketHandle() != qm::kNoSocket && !m_tlsOutput.empty()) StartTlsWrite(false);
        return;
    }
    // A write of the TLS layer's own: more of it, then the subclass's data
    // that waited for it, else the next read.
    m_tokenWritten = false;
    if (SocketHandle() == qm::kNoSocket) return;
    if (!m_tlsOutput.empty()) {
        StartTlsWrite(false);
    } else if (m_handshakeDone && QueuedSendBytes() > 0) {
        IssueWrite();
    } else if (!m_readRunning) {
        IssueRead();
    }
}

void CSSLIOCSocket::IssueRead() {
    m_ioIssued = true;
    SetReadIssued(true);
    // A read is already filling the buffer; reserving more room now could move the memory under
    // it.
    if (m_readRunning) return;
    if (!m_tlsActive) {
        m_readRunning = true;
        CIOCSocket::IssueRead();
        if (SocketHandle() == qm::kNoSocket) m_readRunning = false;
        return;
    }
    if (!m_tlsInput.Reserve(m_tlsInput.Size() + kReadSize)) {
        Close(kSSLIOCSocketOutOfMemory);
        return;
    }
    if (!Port() || SocketHandle() == qm::kNoSocket) return;
    m_readRunning = true;
    const int rc = Port()->StartRead(SocketHandle(), ReadRequest(), m_tlsInput.Tail(), m_tlsInput.TailRoom());
    if (rc != 0 && rc != qm::kIoPending) {
        m_readRunning = false;
        Close(rc);
    }
}

void CSSLIOCSocket::IssueWrite() {
    m_ioIssued = true;
    SetReadIssued(false);
    if (!m_tlsActive) {
        CIOCSocket::IssueWrite();
        return;
    }
    // A write already running goes first; this one follows from its completion.
    if (m_writeRunning) return;
    bool data = false;
    // New data is encrypted only when no TLS output waits. Otherwise that output goes out first,
    // marked as not the subclass's, and its completion calls IssueWrite again for the queued
    // bytes.
    if (m_tlsOutput.empty() && m_handshakeDone && QueuedSendBytes() > 0 && m_tls) {
        int error = 0;
        const int n = m_tls.WriteRecord(SendBuffer(), &error);
        if (n <= 0) {
            Log(TlsSession::IoFailureText(1246, error).c_str(), CSessionLog::Note, 4);
            Close(1);
            return;
        }
        CountSent(n);
        TakeOutput();
        data = true;
    }
    StartTlsWrite(data);
}

// Runs inside Handshake when the last handshake bytes are in m_tlsOutput but not yet written, so a
// write issued from here sends those first.
void CSSLIOCSocket::OnTlsEstablished() { LogCipher(); }

void CSSLIOCSocket::LogCipher() { Log(m_tls.CipherLine(m_serverRole).c_str(), CSessionLog::Note, 1); }
