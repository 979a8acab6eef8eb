/*
 * Carries a connection's bytes between its two buffers and the completion port. IssueRead starts a
 * read behind the bytes held, and OnIoComplete later commits what arrived and passes it to
 * OnReadComplete. QueueSend appends and starts a write, whose completion removes the sent bytes
 * before OnWriteComplete. A request that cannot be started ends in the virtual Close.
 */
#include "foundation/net/IOCSocket.h"

#include "platform/Tick.h"

#include <utility>

namespace {
constexpr int kReadSize = 8192;
constexpr int kOutOfMemory = 8; // the system's "not enough memory"
} // namespace

CIOCSocket::CIOCSocket(qm::UniqueFd socket) : m_socket(std::move(socket)) {}

CIOCSocket::~CIOCSocket() { CIOCSocket::Close(0); }

bool CIOCSocket::BindToPort(qm::SocketCompletionPort& port) {
    m_port = &port;
    return port.Associate(m_socket.get(), this);
}

void CIOCSocket::NoteActivity() { m_lastActivity = qm::TickCount(); }

void CIOCSocket::OnConnect(int, int) {}

void CIOCSocket::OnReadComplete(int fill) {
    m_lastActivity = qm::TickCount();
    m_bytesReceived += fill;
}

void CIOCSocket::OnWriteComplete(int) {}

void CIOCSocket::Close(int) {
    // Makes a second Close harmless, such as the destructor's after an earlier one.
    if (!m_socket) return;
    // Pending requests end here, so no transfer touches the buffers after
    // the socket is gone and no completion of it is left in the queue.
    if (m_port) m_port->Cancel(m_socket.get());
    m_socket.reset();
}

void CIOCSocket::OnIoComplete(int bytes, int operation) {
    if (operation == qm::kIoRead) {
        if (bytes > 0) m_receiveBuffer.Commit(size_t(bytes));
        OnReadComplete(int(m_receiveBuffer.Size()));
        m_receiveBuffer.Clear();
    } else if (operation == qm::kIoWrite) {
        m_bytesSent += bytes;
        m_lastActivity = qm::TickCount();
        // If 600 of 1000 queued bytes went out, 400 stay in front; OnWriteComplete must issue the
        // next write for them.
        if (bytes > 0) m_sendBuffer.Consume(size_t(bytes));
        OnWriteComplete(bytes);
    }
}

void CIOCSocket::IssueRead() {
    m_readIssued = true;
    // Room for a full read must exist before Tail is taken: with 100 bytes held, this asks for
    // 8292.
    if (!m_receiveBuffer.Reserve(m_receiveBuffer.Size() + kReadSize)) {
        Close(kOutOfMemory);
        return;
    }
    if (!m_port || !m_socket) return;
    int rc = m_port->StartRead(m_socket.get(), &m_readRequest, m_receiveBuffer.Tail(), kReadSize);
    if (rc != 0 && rc != qm::kIoPending) Close(rc);
}

void CIOCSocket::IssueWrite() {
    m_readIssued = false;
    if (!m_port || !m_socket) return;
    int rc = m_port->StartWrite(m_socket.get(), &m_writeRequest, m_sendBuffer.Data(), m_sendBuffer.Size());
    if (rc != 0 && rc != qm::kIoPending) Close(rc);
}

// Call only while no write is outstanding: there is one write request, and it points into the
// buffer changed here.
void CIOCSocket::QueueSend(const void* bytes, int count) {
    if (count < 0) return;
    if (!m_sendBuffer.Append(bytes, size_t(count))) {
        Close(kOutOfMemory);
        return;
    }
    IssueWrite();
}

void CIOCSocket::Log(const char* text, int direction, int level) {
    m_sessionLog.Write(text ? text : "", direction, level);
}
