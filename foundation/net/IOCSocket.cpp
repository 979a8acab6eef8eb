#include "foundation/net/IOCSocket.h"

#include "platform/Tick.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int kReadSize = 8192;
constexpr int kOutOfMemory = 8;  // the system's "not enough memory"
} // namespace

CIOCSocket::CIOCSocket(int socket) : m_socket(socket) {}

CIOCSocket::~CIOCSocket() {
    std::free(m_receiveBuffer);
    std::free(m_sendBuffer);
}

bool CIOCSocket::BindToPort(qm::SocketCompletionPort& port) {
    m_port = &port;
    return port.Associate(m_socket, this);
}

void CIOCSocket::OnConnect(int, int) {}

void CIOCSocket::OnReadComplete(int fill) {
    m_lastActivity = qm::TickCount();
    m_bytesReceived += fill;
}

void CIOCSocket::OnWriteComplete(int) {}

void CIOCSocket::Close(int) {
    if (m_socket == qm::kNoSocket) return;
    // Pending requests end here, so no transfer touches the buffers after
    // the socket is gone and no completion of it is left in the queue.
    if (m_port) m_port->Cancel(m_socket);
    qm::CloseSocketHandle(m_socket);
    m_socket = qm::kNoSocket;
}

void CIOCSocket::OnIoComplete(int bytes, int operation) {
    if (operation == qm::kIoRead) {
        m_receiveFill += bytes;
        OnReadComplete(m_receiveFill);
        m_receiveFill = 0;
    } else if (operation == qm::kIoWrite) {
        m_bytesSent += bytes;
        m_lastActivity = qm::TickCount();
        if (bytes >= m_sendLength) {
            m_sendLength = 0;
        } else if (bytes > 0) {
            std::memmove(m_sendBuffer, m_sendBuffer + bytes, size_t(m_sendLength - bytes));
            m_sendLength -= bytes;
        }
        OnWriteComplete(bytes);
    }
}

void CIOCSocket::IssueRead() {
    m_readIssued = true;
    if (m_receiveCapacity < m_receiveFill + kReadSize) {
        int capacity = m_receiveFill + kReadSize;
        char* grown = static_cast<char*>(std::malloc(size_t(capacity)));
        if (!grown) {
            Close(kOutOfMemory);
            return;
        }
        if (m_receiveFill > 0) std::memcpy(grown, m_receiveBuffer, size_t(m_receiveFill));
        std::free(m_receiveBuffer);
        m_receiveBuffer = grown;
        m_receiveCapacity = capacity;
    }
    if (!m_port || m_socket == qm::kNoSocket) return;
    int rc = m_port->StartRead(m_socket, &m_readRequest, m_receiveBuffer + m_receiveFill, kReadSize);
    if (rc != 0 && rc != qm::kIoPending) Close(rc);
}

void CIOCSocket::IssueWrite() {
    m_readIssued = false;
    if (!m_port || m_socket == qm::kNoSocket) return;
    int rc = m_port->StartWrite(m_socket, &m_writeRequest, m_sendBuffer, size_t(m_sendLength));
    if (rc != 0 && rc != qm::kIoPending) Close(rc);
}

void CIOCSocket::QueueSend(const void* bytes, int count) {
    if (count < 0) return;
    if (m_sendCapacity < m_sendLength + count) {
        char* grown = static_cast<char*>(std::realloc(m_sendBuffer, size_t(m_sendLength + count)));
        if (!grown) {
            Close(kOutOfMemory);
            return;
        }
        m_sendBuffer = grown;
        m_sendCapacity = m_sendLength + count;
    }
    if (count > 0) std::memcpy(m_sendBuffer + m_sendLength, bytes, size_t(count));
    m_sendLength += count;
    IssueWrite();
}

void CIOCSocket::Log(const char* text, int direction, int level) {
    m_sessionLog.Write(text ? text : "", direction, level);
}
