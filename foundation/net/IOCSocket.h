#pragma once
// CIOCSocket: the base of connections served through the completion port.
// It starts reads and writes on its socket and is told through virtual
// operations when they complete; every completion is handled on some worker
// under the connection's own lock. At most one read and one write are
// outstanding: a subclass issues a write only when none is running and
// continues from OnWriteComplete.
#include "foundation/log/SessionLog.h"
#include "foundation/net/ByteBuffer.h"
#include "foundation/threads/Lock.h"
#include "platform/Socket.h"
#include "platform/SocketCompletionPort.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <string>

class CIOCThread;

class CIOCSocket {
public:
    explicit CIOCSocket(qm::UniqueFd socket);
    // Cancels and closes a socket still open (as Close does, without the
    // subclass hearing of it), then frees the buffers. The port must still
    // be there.
    virtual ~CIOCSocket();
    CIOCSocket(const CIOCSocket&) = delete;
    CIOCSocket& operator=(const CIOCSocket&) = delete;

    virtual void OnConnect(int a, int b);
    // Base: last activity = now; bytes received += fill.
    virtual void OnReadComplete(int fill);
    virtual void OnWriteComplete(int bytes);
    // Cancels the socket's pending requests and closes it.
    virtual void Close(int error);
    virtual void OnIoComplete(int bytes, int operation);
    virtual void IssueRead();
    virtual void IssueWrite();

    // Binds the socket to the port with this object as key.
    bool BindToPort(qm::SocketCompletionPort& port);
    void QueueSend(const void* bytes, int count);
    void Log(const char* text, int direction, int level);
    CCriticalSection& ConnectionLock() { return m_lock; }

    // The socket's handle (kNoSocket once closed), for calls that only use it.
    int SocketHandle() const { return m_socket.get(); }
    // The request records its completions carry.
    qm::IoRequest* ReadRequest() { return &m_readRequest; }
    qm::IoRequest* WriteRequest() { return &m_writeRequest; }
    // The worker handling the latest completion.
    CIOCThread* Worker() const { return m_worker; }
    void SetWorker(CIOCThread* worker) { m_worker = worker; }
    // The last request issued was a read.
    bool ReadIssued() const { return m_readIssued; }
    int BytesReceived() const { return m_bytesReceived; }
    int BytesSent() const { return m_bytesSent; }
    // Bytes queued and not yet written.
    int QueuedSendBytes() const { return int(m_sendBuffer.Size()); }
    unsigned int LastActivity() const { return m_lastActivity; }
    CSessionLog& SessionLog() { return m_sessionLog; }
    const CSessionLog& SessionLog() const { return m_sessionLog; }
    const std::string& PeerName() const { return m_peerName; }
    void SetPeerName(const std::string& name) { m_peerName = name; }

protected:
    // The bytes of the completed read; OnReadComplete takes them, and they
    // are dropped after it. A handler that issues the next read itself
    // consumes them first: that read lands behind the bytes still held.
    ByteBuffer& ReceiveBuffer() { return m_receiveBuffer; }
    // The bytes queued to write, front first.
    ByteBuffer& SendBuffer() { return m_sendBuffer; }
    qm::SocketCompletionPort* Port() const { return m_port; }
    void SetReadIssued(bool read) { m_readIssued = read; }
    void NoteActivity();
    void CountSent(int bytes) { m_bytesSent += bytes; }

private:
    qm::UniqueFd m_socket;
    qm::IoRequest m_readRequest{qm::kIoRead};
    qm::IoRequest m_writeRequest{qm::kIoWrite};
    CIOCThread* m_worker = nullptr;
    bool m_readIssued = false;
    ByteBuffer m_receiveBuffer;
    ByteBuffer m_sendBuffer;
    int m_bytesReceived = 0;
    int m_bytesSent = 0;
    CSessionLog m_sessionLog;
    unsigned int m_lastActivity = 0; // tick
    std::string m_peerName;
    qm::SocketCompletionPort* m_port = nullptr;
    CCriticalSection m_lock;
};
