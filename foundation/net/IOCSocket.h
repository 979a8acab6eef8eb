#pragma once
// CIOCSocket: the base of connections served through the completion port.
// It starts reads and writes on its socket and is told through virtual
// operations when they complete; every completion is handled on some worker
// under the connection's own lock. At most one read and one write are
// outstanding: a subclass issues a write only when none is running and
// continues from OnWriteComplete.
#include "foundation/threads/Lock.h"
#include "foundation/log/SessionLog.h"
#include "platform/Socket.h"
#include "platform/SocketCompletionPort.h"

#include <cstdint>
#include <string>

class CIOCThread;

class CIOCSocket {
public:
    explicit CIOCSocket(int socket);
    // Frees the buffers; does not close the socket.
    virtual ~CIOCSocket();
    CIOCSocket(const CIOCSocket&) = delete;
    CIOCSocket& operator=(const CIOCSocket&) = delete;

    virtual void OnConnect(int a, int b);
    // Base: last activity = now; bytes received += fill.
    virtual void OnReadComplete(int fill);
    virtual void OnWriteComplete(int bytes);
    // Cancels the socket's pending requests, closes it, handle -1.
    virtual void Close(int error);
    virtual void OnIoComplete(int bytes, int operation);
    virtual void IssueRead();
    virtual void IssueWrite();

    // Binds the socket to the port with this object as key.
    bool BindToPort(qm::SocketCompletionPort& port);
    void QueueSend(const void* bytes, int count);
    void Log(const char* text, int direction, int level);
    CCriticalSection& ConnectionLock() { return m_lock; }

    // Fields.
    int m_socket = qm::kNoSocket;
    qm::IoRequest m_readRequest{qm::kIoRead};
    qm::IoRequest m_writeRequest{qm::kIoWrite};
    CIOCThread* m_worker = nullptr;      // handling the latest completion
    bool m_readIssued = false;           // the last request issued was a read
    char* m_receiveBuffer = nullptr;
    int m_receiveFill = 0;
    int m_receiveCapacity = 0;
    int m_sendCapacity = 0;
    char* m_sendBuffer = nullptr;
    int m_sendLength = 0;
    int m_bytesReceived = 0;
    int m_bytesSent = 0;
    CSessionLog m_sessionLog;
    unsigned int m_lastActivity = 0;     // tick
    std::string m_peerName;

protected:
    qm::SocketCompletionPort* m_port = nullptr;
    CCriticalSection m_lock;
};
