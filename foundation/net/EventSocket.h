#pragma once
// CEventSocket: the base of every non-blocking TCP connection that a worker
// thread drives by events. The owner creates the socket event, keeps it in
// its wait list, calls HandleNetworkEvents when it is signalled and
// CheckTimeouts from its timer; the socket turns what happened into calls of
// its virtual operations. It owns its socket, its session log, its buffers,
// its time-outs and an optional bandwidth limit. A socket belongs to one
// thread and takes no lock.
#include "foundation/log/SessionLog.h"
#include "foundation/net/ByteBuffer.h"
#include "foundation/text/Str.h"
#include "platform/Dns.h"
#include "platform/Socket.h"
#include "platform/SocketEvent.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One DNS question and its answer, as the session's look-ups hand it to
// OnDnsResult. `status` keeps the resolver's numbers (platform/Dns.h).
struct DnsQueryRequest {
    int kind = 0;                      // what the caller asked it for
    uint16_t type = 0;                 // record type asked for
    char name[256] = {};               // the name queried
    std::vector<qm::DnsRecord> answer; // answer and additional records
    int status = 0;                    // 0 success
};

// What a finished query passes to OnDnsResult.
struct DnsCompletion {
    DnsQueryRequest* request = nullptr;
    uintptr_t context = 0; // the caller's word
};

// Asks the resolver synchronously and fills answer and status.
void RunDnsQuery(DnsQueryRequest& request);

// The language text naming a socket error, in a buffer of the calling thread
// that stays valid until the thread calls again.
const char* DescribeSocketError(int error);

class CEventSocket {
public:
    enum State { Idle = 0, Connecting = 1, Connected = 2, Listening = 3, Closing = 4 };

    static constexpr int ErrorNoAddress = 9003; // no acceptable address left
    static constexpr int ErrorNoBuffer = 10055; // a buffer could not be grown
    static constexpr int ErrorTimedOut = 10060; // connect or idle time-out

    CEventSocket();
    // Closes a socket still open, without notice, and frees the buffers and
    // the event (owners call Close first when the peer should hear of it).
    virtual ~CEventSocket();
    CEventSocket(const CEventSocket&) = delete;
    CEventSocket& operator=(const CEventSocket&) = delete;

    virtual void CloseSocket();
    virtual void OnConnect(bool ok, int error);
    virtual void OnReceive(int fill);
    virtual void OnWritable();
    virtual void OnClose(int error);
    virtual void OnAccept();
    virtual void CheckTimeouts(unsigned int tick);
    virtual void OnDnsResult(DnsCompletion& completion);
    // Asked for every address before a connection attempt to it.
    virtual bool AcceptAddress(uint32_t address);
    virtual void Log(const char* text, int direction, int level);
    virtual void LogStr(const CStr& text, int direction, int level);
    virtual void FlushLog();
    virtual void Receive();
    virtual void Send();

    // A new socket event (the old one closed); the owner then puts
    // SocketEventHandle() into its wait list.
    void CreateSocketEvent();
    qm::Waitable* SocketEventHandle() const { return m_socketEvent.get(); }

    bool Connect(const char* host, int port);
    bool ConnectAddresses(int port, const std::vector<uint32_t>& addresses);
    void ConnectNext();
    bool RetryNextAddress();
    bool CreateSocket(int port);
    bool Listen(const char* address, int port, const char* name);
    // Takes over a socket accepted by a listener: connected, registered for
    // read, write and close, time-outs counting from now.
    void AttachAccepted(qm::UniqueFd socket);

    void HandleNetworkEvents();
    // While a helper of the owner runs, a connected socket reports only its
    // close: what the peer sends waits in the socket. False restores read,
    // write and close.
    void WatchCloseOnly(bool closeOnly);
    void QueueSend(const void* bytes, int count);
    void SendLine(const char* text);
    // Ends the sending side (the peer reads end of stream) while receiving
    // goes on. Call it only once QueuedSendBytes() is 0: Linux may take a
    // send in part, and what is still queued then would be lost.
    void ShutdownSending();
    void Close();
    void Throttle();

    int State() const { return m_state; }
    // The socket's handle (kNoSocket when closed), for calls that only use it.
    int SocketHandle() const { return m_socket.get(); }
    const qm::SocketAddress& RemoteAddress() const { return m_remoteAddress; }
    const qm::SocketAddress& LocalAddress() const { return m_localAddress; }
    int LastError() const { return m_lastError; }
    // Addresses still to try, network order.
    const std::vector<uint32_t>& PendingAddresses() const { return m_addresses; }
    int BytesReceived() const { return m_bytesReceived; }
    int BytesSent() const { return m_bytesSent; }
    // Bytes queued and not yet sent.
    int QueuedSendBytes() const { return int(m_sendBuffer.Size()); }
    unsigned int LastActivity() const { return m_lastActivity; }
    unsigned int ConnectStart() const { return m_connectStart; }
    CSessionLog& SessionLog() { return m_sessionLog; }
    const CSessionLog& SessionLog() const { return m_sessionLog; }

    // What the owner sets up.
    unsigned int IdleTimeout() const { return m_idleTimeout; }
    void SetIdleTimeout(unsigned int seconds) { m_idleTimeout = seconds; }
    unsigned int ConnectTimeout() const { return m_connectTimeout; }
    void SetConnectTimeout(unsigned int seconds) { m_connectTimeout = seconds; }
    unsigned int BandwidthLimit() const { return m_bandwidthLimit; }
    // Bytes per second; 0 for none.
    void SetBandwidthLimit(unsigned int bytesPerSecond) { m_bandwidthLimit = bytesPerSecond; }
    int LogType() const { return m_logType; }
    void SetLogType(int logType) { m_logType = logType; }
    CSessionLog* ParentLog() const { return m_parentLog; }
    void SetParentLog(CSessionLog* parent) { m_parentLog = parent; }
    unsigned int OwnerThread() const { return m_ownerThread; }
    void SetOwnerThread(unsigned int threadId) { m_ownerThread = threadId; }

protected:
    // The bytes received and not yet taken: OnReceive reads them here and
    // consumes what it has handled.
    ByteBuffer& ReceiveBuffer() { return m_receiveBuffer; }
    // The bytes queued to send, front first.
    ByteBuffer& SendBuffer() { return m_sendBuffer; }
    void NoteActivity();
    void CountReceived(int bytes) { m_bytesReceived += bytes; }
    void CountSent(int bytes) { m_bytesSent += bytes; }

    // Closes the handle, without notice; the event stops watching it.
    void CloseHandle();
    // Closes the handle and reports the close when the socket was not idle.
    void CloseWithError(int error);
    // Reads into the room behind the buffer's bytes and keeps what came;
    // -1 with the close noted when the peer closed or the connection failed,
    // 0 when nothing more is there now.
    long ReadSome(ByteBuffer& into);
    void UpdateWriteInterest();
    // Whether bytes wait to be sent; a subclass that keeps bytes of its own
    // (TLS records) answers for them too, so the write event keeps coming.
    virtual bool HasDataToSend() const { return !m_sendBuffer.Empty(); }
    // Called by Close while the socket is still open: last bytes of a
    // protocol below the subclass's (the TLS close notice) go out here.
    virtual void BeforeClose() {}

private:
    int m_state = Idle;
    unsigned int m_idleTimeout = 180;  // seconds
    unsigned int m_lastActivity = 0;   // tick
    std::vector<uint32_t> m_addresses; // still to try, network order
    qm::UniqueFd m_socket;
    qm::SocketAddress m_remoteAddress;
    qm::SocketAddress m_localAddress;
    int m_lastError = 10053;
    ByteBuffer m_receiveBuffer;
    ByteBuffer m_sendBuffer;
    unsigned int m_connectTimeout = 30; // seconds
    unsigned int m_connectStart = 0;    // tick
    unsigned int m_ownerThread = 0;
    int m_logType = 0;
    int m_bytesReceived = 0;
    int m_bytesSent = 0;
    CSessionLog m_sessionLog;
    CSessionLog* m_parentLog = nullptr;
    unsigned int m_throttleStart = 0;  // tick
    unsigned int m_bandwidthLimit = 0; // bytes per second; 0 none

    std::unique_ptr<qm::SocketEvent> m_socketEvent;
    bool m_writeNoticeDue = false; // the one write notice after a connect
    int m_pendingClose = -1;       // close seen while reading: its error
};
