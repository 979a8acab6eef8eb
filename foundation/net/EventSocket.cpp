/*
 * Runs one TCP socket as a state machine that reports through hooks such as OnConnect, OnReceive
 * and OnClose. Connect and ConnectAddresses fill a list of addresses and ConnectNext starts the
 * first acceptable one; HandleNetworkEvents later learns the outcome, then reads, sends and
 * closes. m_pendingClose carries a reason from a read to the close: -1 for none, 0 for an orderly
 * end, otherwise the error. A hook may close the socket, so m_socket is tested again after hooks
 * before it is used.
 */
#include "foundation/net/EventSocket.h"

#include "foundation/config/EngineServices.h"
#include "platform/Tick.h"
#include "platform/WinsockErrors.h"

#include <cstdio>
#include <map>
#include <utility>

namespace {

constexpr int kReadReserve = 8192;
constexpr int kListenBacklog = 200;

int SocketErrorText(int error) {
    static const std::map<int, int> texts = {
        {10004, 1585}, {10009, 1586}, {10013, 1587}, {10014, 1588}, {10022, 1589}, {10024, 1590}, {10035, 1591},
        {10036, 1592}, {10037, 1593}, {10038, 1595}, {10039, 1594}, {10040, 1596}, {10041, 1583}, {10042, 1597},
        {10043, 1598}, {10044, 1599}, {10045, 1600}, {10046, 1601}, {10047, 1602}, {10048, 1603}, {10049, 1604},
        {10050, 1605}, {10051, 1606}, {10052, 1607}, {10053, 1608}, {10054, 1609}, {10055, 1610}, {10056, 1611},
        {10057, 1612}, {10058, 1613}, {10059, 1614}, {10060, 1615}, {10061, 1616}, {10062, 1617}, {10063, 1618},
        {10064, 1619}, {10065, 1620}, {10091, 1621}, {10092, 1622}, {10093, 1623}, {10101, 1624}, {11001, 1629},
        {11002, 1625}, {11003, 1626}, {11004, 1627},
    };
    auto it = texts.find(error);
    return it == texts.end() ? 0 : it->second;
}

} // namespace

const char* DescribeSocketError(int error) {
    // One buffer per thread: the text lasts until the next call on the same thread. Numbers
    // missing from the table get text 1628 with the number filled in.
    thread_local char buffer[512];
    CStr text;
    if (int id = SocketErrorText(error))
        text.LoadStringId(id);
    else
        text.FormatResource(1628, error);
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return buffer;
}

void RunDnsQuery(DnsQueryRequest& request) {
    request.status = qm::DnsQuery(request.name, request.type, request.answer);
}

CEventSocket::CEventSocket() = default;

CEventSocket::~CEventSocket() = default;

void CEventSocket::NoteActivity() { m_lastActivity = qm::TickCount(); }

// Leaves m_state alone and calls no hook; both are up to the caller.
void CEventSocket::CloseHandle() {
    m_socket.reset();
    if (m_socketEvent) m_socketEvent->Select(qm::kNoSocket, 0);
}

void CEventSocket::CloseWithError(int error) {
    CloseHandle();
    if (m_state != Idle) OnClose(error);
    m_state = Idle;
}

void CEventSocket::CloseSocket() { CloseHandle(); }

void CEventSocket::OnConnect(bool, int) {}
void CEventSocket::OnReceive(int) {}
void CEventSocket::OnWritable() {}
void CEventSocket::OnClose(int) {}
void CEventSocket::OnAccept() {}
void CEventSocket::OnDnsResult(DnsCompletion&) {}
bool CEventSocket::AcceptAddress(uint32_t) { return true; }

void CEventSocket::CreateSocketEvent() {
    m_socketEvent = std::make_unique<qm::SocketEvent>();
    if (m_socket) m_socketEvent->Select(m_socket.get(), 0);
}

bool CEventSocket::CreateSocket(int port) {
    // A failure here leaves an earlier socket open, and has been reported through OnConnect when
    // false is returned.
    qm::UniqueFd s = qm::CreateTcpSocket();
    if (!s) {
        int error = qm::LastSocketError();
        CStr text;
        text.FormatResource(1431, DescribeSocketError(error));
        Log(text.c_str(), CSessionLog::Note, 4);
        OnConnect(false, error);
        return false;
    }
    // A socket still open from an earlier use is closed first.
    if (m_socket) CloseHandle();
    m_socket = std::move(s);
    m_state = Connecting;
    m_connectStart = qm::TickCount();
    m_remoteAddress = qm::SocketAddress{0, qm::HostToNetworkPort(uint16_t(port))};
    m_pendingClose = -1;
    m_writeNoticeDue = false;
    if (!m_socketEvent) CreateSocketEvent();
    m_socketEvent->Select(m_socket.get(), 0);
    return true;
}

// True does not mean connected: the result comes through OnConnect, possibly before this returns.
// For a name the calling thread waits for the resolver. A failed lookup leaves the list empty, so
// ConnectNext reports ErrorNoAddress and the resolver's error stays in m_lastError.
bool CEventSocket::Connect(const char* host, int port) {
    m_addresses.clear();
    if (!CreateSocket(port)) return false;
    const std::string name = host ? host : "";
    uint32_t address;
    if (qm::ParseDottedAddress(name, address)) {
        m_addresses.push_back(address);
    } else {
        CStr text;
        text.FormatResource(1152, name.c_str());
        Log(text.c_str(), CSessionLog::Note, 1);
        std::vector<uint32_t> found;
        int error = qm::ResolveHostAddresses(name, found);
        if (error == 0 && !found.empty()) {
            for (uint32_t a : found) {
                m_addresses.push_back(a);
                CStr line;
                line.FormatResource(1289, name.c_str(), qm::DottedAddress(a).c_str());
                Log(line.c_str(), CSessionLog::Note, 1);
            }
        } else {
            m_lastError = error ? error : qm::WSANO_DATA;
            CStr line;
            line.FormatResource(1431, DescribeSocketError(m_lastError));
            Log(line.c_str(), CSessionLog::Note, 4);
        }
    }
    ConnectNext();
    return true;
}

bool CEventSocket::ConnectAddresses(int port, const std::vector<uint32_t>& addresses) {
    if (!CreateSocket(port)) {
        m_addresses.clear();
        return false;
    }
    if (&addresses != &m_addresses) m_addresses = addresses;
    ConnectNext();
    return true;
}

// Takes addresses off the front until AcceptAddress allows one and leaves the rest for
// RetryNextAddress: with A, B, C and A refused, B is tried and C remains. The connect timeout
// starts afresh with each call.
void CEventSocket::ConnectNext() {
    m_connectStart = qm::TickCount();
    for (;;) {
        if (m_addresses.empty()) {
            m_state = Idle;
            CloseHandle();
            OnConnect(false, ErrorNoAddress);
            return;
        }
        uint32_t address = m_addresses.front();
        m_addresses.erase(m_addresses.begin());
        m_remoteAddress.address = address;
        if (AcceptAddress(address)) break;
    }
    CStr text;
    text.FormatResource(1156, "TCP", qm::DottedAddress(m_remoteAddress.address).c_str(),
                        int(qm::NetworkToHostPort(m_remoteAddress.port)));
    Log(text.c_str(), CSessionLog::Note, 2);

    if (!m_socketEvent) CreateSocketEvent();
    m_socketEvent->Select(m_socket.get(), qm::kNetConnect);
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect under way. On a real failure
    // the state and handle are settled before OnConnect and nothing here runs after it, so the
    // hook can start another attempt.
    int error = qm::StartConnect(m_socket.get(), m_remoteAddress);
    // Connected at once (possible on loopback): the connect event still
    // comes, since the socket is writable.
    if (error != 0 && error != qm::WSAEWOULDBLOCK) {
        m_state = Idle;
        CloseHandle();
        m_lastError = error;
        CStr line;
        line.FormatResource(1431, DescribeSocketError(error));
        Log(line.c_str(), CSessionLog::Note, 4);
        OnConnect(false, error);
    }
}

// Each address gets a fresh socket, as one whose connect failed cannot dependably be reused; the
// port stays in m_remoteAddress. False means no attempt was made and no hook called.
bool CEventSocket::RetryNextAddress() {
    if (m_addresses.empty()) return false;
    qm::UniqueFd s = qm::CreateTcpSocket();
    if (!s) return false;
    if (m_socket) CloseHandle();
    m_socket = std::move(s);
    m_state = Connecting;
    ConnectNext();
    return true;
}

// A failed bind still closes the earlier socket; failing to create the new one leaves it open.
bool CEventSocket::Listen(const char* address, int port, const char* name) {
    qm::UniqueFd s = qm::CreateTcpSocket();
    if (!s) {
        CStr text;
        text.FormatResource(1433, DescribeSocketError(qm::LastSocketError()));
        Log(text.c_str(), CSessionLog::Note, 4);
        return false;
    }
    const std::string addressText = address ? address : "";
    uint32_t ip = 0;
    int error = qm::ParseDottedAddress(addressText, ip) ? 0 : qm::WSAEINVAL;
    if (!error) error = qm::BindSocket(s.get(), qm::SocketAddress{ip, qm::HostToNetworkPort(uint16_t(port))});
    // A socket still open from an earlier use is closed either way.
    if (m_socket) CloseHandle();
    if (error) {
        CStr text;
        text.FormatResource(1428, port, addressText.c_str(), DescribeSocketError(error));
        Log(text.c_str(), CSessionLog::Note, 4);
        return false;
    }
    qm::ListenSocket(s.get(), kListenBacklog);
    m_socket = std::move(s);
    if (!m_socketEvent) CreateSocketEvent();
    m_socketEvent->Select(m_socket.get(), qm::kNetAccept);
    qm::LocalAddressOf(m_socket.get(), m_localAddress);
    CStr text;
    text.FormatResource(1297, name ? name : "", addressText.c_str(), port);
    Log(text.c_str(), CSessionLog::Note, 2);
    m_state = Listening;
    return true;
}

// Takes over the descriptor and starts in Connected without calling OnConnect. Unlike a finished
// connect it sets no write notice, so OnWritable comes only once data is waiting to go out.
void CEventSocket::AttachAccepted(qm::UniqueFd socket) {
    if (m_socket) CloseHandle();
    m_socket = std::move(socket);
    m_state = Connected;
    m_lastActivity = qm::TickCount();
    m_throttleStart = m_lastActivity;
    m_receiveBuffer.Clear();
    m_sendBuffer.Clear();
    m_pendingClose = -1;
    m_writeNoticeDue = false;
    qm::PeerAddressOf(m_socket.get(), m_remoteAddress);
    qm::LocalAddressOf(m_socket.get(), m_localAddress);
    if (!m_socketEvent) CreateSocketEvent();
    m_socketEvent->Select(m_socket.get(), qm::kNetRead | qm::kNetWrite | qm::kNetClose);
    UpdateWriteInterest();
}

// An idle connection is writable nearly all the time, so asking for write events without need
// would wake the wait over and over.
void CEventSocket::UpdateWriteInterest() {
    if (m_socketEvent) m_socketEvent->SetWantWrite(HasDataToSend() || m_writeNoticeDue);
}

// Works in a fixed order: accept, connect, read, write, close. Reading comes before the close so
// that bytes which arrived together with a hang-up still reach OnReceive.
void CEventSocket::HandleNetworkEvents() {
    if (!m_socketEvent || !m_socket) return;
    // What the wait saw and what is there now (the event's reset and the
    // enumeration of network events in one).
    const unsigned events = m_socketEvent->Events();
    short ready = m_socketEvent->TakeReady();
    ready |= qm::PollSocketNow(m_socket.get(), m_socketEvent->WaitInterest());
    const short anything = qm::kWaitReadable | qm::kWaitError | qm::kWaitHangup;

    if ((events & qm::kNetAccept) && (ready & qm::kWaitReadable)) {
        m_throttleStart = qm::TickCount();
        OnAccept();
    }

    if ((events & qm::kNetConnect) && m_state == Connecting && (ready & (qm::kWaitWritable | anything))) {
        int error = qm::PendingSocketError(m_socket.get());
        if (error) {
            m_lastError = error;
            CStr text;
            text.FormatResource(1431, DescribeSocketError(error));
            Log(text.c_str(), CSessionLog::Note, 4);
            m_state = Idle;
            CloseHandle();
            OnConnect(false, m_lastError);
            return;
        }
        m_state = Connected;
        m_lastActivity = qm::TickCount();
        m_receiveBuffer.Clear();
        m_pendingClose = -1;
        // Makes the first writable event call OnWritable even with nothing queued.
        m_writeNoticeDue = true;
        m_socketEvent->Select(m_socket.get(), qm::kNetRead | qm::kNetWrite | qm::kNetClose);
        UpdateWriteInterest();
        qm::LocalAddressOf(m_socket.get(), m_localAddress);
        CStr text;
        text.FormatResource(
            1430, qm::DottedAddress(m_localAddress.address).c_str(), int(qm::NetworkToHostPort(m_localAddress.port)),
            qm::DottedAddress(m_remoteAddress.address).c_str(), int(qm::NetworkToHostPort(m_remoteAddress.port)));
        Log(text.c_str(), CSessionLog::Note, 2);
        OnConnect(true, 0);
        m_throttleStart = m_lastActivity;
        // OnConnect may have closed the socket, so both are checked again. Bytes already there are
        // read now, and a close found by that read is carried out in the same pass.
        if (m_socket && m_state == Connected) Receive();
        if (m_pendingClose >= 0) CloseWithError(m_pendingClose);
        m_pendingClose = -1;
        return;
    }

    if ((events & qm::kNetRead) && (ready & anything) && m_socket) Receive();

    if ((events & qm::kNetWrite) && (ready & qm::kWaitWritable) && m_socket && m_pendingClose < 0 &&
        (HasDataToSend() || m_writeNoticeDue)) {
        m_writeNoticeDue = false;
        Send();
        OnWritable();
    }

    // The close: end of stream or a failure seen while reading, or an error
    // or hang-up that no read reported.
    if (m_socket && m_pendingClose < 0 && (ready & (qm::kWaitError | qm::kWaitHangup)) && (events & qm::kNetClose)) {
        // A hang-up without an error stores 0, an orderly end. The test for a negative
        // m_pendingClose keeps a reason that a read already found.
        int error = qm::PendingSocketError(m_socket.get());
        if (error || (ready & qm::kWaitHangup)) m_pendingClose = error;
    }
    // Watching the close alone: the peer's end of sending is the close.
    if (m_socket && m_pendingClose < 0 && events == qm::kNetClose && (ready & qm::kWaitPeerClosed))
        m_pendingClose = qm::PendingSocketError(m_socket.get());
    if (m_pendingClose >= 0) {
        int error = m_pendingClose;
        m_pendingClose = -1;
        if (m_socket) CloseWithError(error);
    }
    UpdateWriteInterest();
}

void CEventSocket::WatchCloseOnly(bool closeOnly) {
    if (!m_socketEvent || !m_socket || m_state != Connected) return;
    m_socketEvent->Select(m_socket.get(),
                          closeOnly ? unsigned(qm::kNetClose) : unsigned(qm::kNetRead | qm::kNetWrite | qm::kNetClose));
    UpdateWriteInterest();
}

// Answers the number of bytes added, 0 when there is nothing now or no room, and -1 when the
// connection is over. It only notes the reason; HandleNetworkEvents does the closing.
long CEventSocket::ReadSome(ByteBuffer& into) {
    // Without the room test a full buffer would ask for zero bytes, and the 0 that returns would
    // look like the peer's orderly close.
    if (!m_socket || into.TailRoom() == 0) return 0;
    int error = 0;
    long n = qm::ReceiveBytes(m_socket.get(), into.Tail(), into.TailRoom(), &error);
    if (n > 0) {
        into.Commit(size_t(n));
        return n;
    }
    if (n == 0) {
        m_pendingClose = 0; // orderly close
        return -1;
    }
    if (error == qm::WSAEWOULDBLOCK) return 0;
    m_pendingClose = error;
    return -1;
}

// OnReceive is told the total held, not the newly read count: with 100 bytes left over and 50 read
// it gets 150. Emptying the buffer in the hook gives the loop the whole capacity again; a partial
// Consume does not widen the tail.
void CEventSocket::Receive() {
    if (!m_receiveBuffer.Reserve(m_receiveBuffer.Size() + kReadReserve)) {
        CloseWithError(ErrorNoBuffer);
        return;
    }
    if (m_bandwidthLimit) Throttle();
    while (m_socket && m_receiveBuffer.TailRoom() > 0) {
        long n = ReadSome(m_receiveBuffer);
        if (n <= 0) break;
        m_lastActivity = qm::TickCount();
        m_bytesReceived += int(n);
        OnReceive(int(m_receiveBuffer.Size()));
        if (m_bandwidthLimit) Throttle();
    }
}

// Makes one send and drops from the buffer only what the system took: of 5000 bytes with 2000
// taken, 3000 stay in front for the next writable event.
void CEventSocket::Send() {
    if (m_sendBuffer.Empty() || !m_socket) return;
    if (m_bandwidthLimit) Throttle();
    int error = 0;
    long n = qm::SendBytes(m_socket.get(), m_sendBuffer.Data(), m_sendBuffer.Size(), &error);
    if (n > 0) {
        m_bytesSent += int(n);
        m_lastActivity = qm::TickCount();
        m_sendBuffer.Consume(size_t(n));
    }
    // Whatever is left keeps the write interest armed until it is out.
    UpdateWriteInterest();
}

// Outside Connected the bytes are dropped without notice. New bytes go behind those still waiting,
// which keeps their order, and one send is tried at once instead of waiting for a writable event.
void CEventSocket::QueueSend(const void* bytes, int count) {
    if (m_state != Connected || count < 0) return;
    if (!m_sendBuffer.Append(bytes, size_t(count))) {
        CloseWithError(ErrorNoBuffer);
        return;
    }
    Send();
}

void CEventSocket::SendLine(const char* text) {
    std::string line = text ? text : "";
    line += "\r\n";
    QueueSend(line.data(), int(line.size()));
}

void CEventSocket::ShutdownSending() {
    if (m_socket) qm::ShutdownSend(m_socket.get());
}

// BeforeClose runs while the state is still unchanged, so it can queue a last line; it may also
// close the socket, hence the second test. The Closing state makes a Close called from OnClose
// return at once.
void CEventSocket::Close() {
    if (m_state == Closing) return;
    if (m_socket) BeforeClose();
    if (m_socket) qm::ShutdownSend(m_socket.get());
    m_state = Closing;
    CloseHandle();
    OnClose(0);
    m_state = Idle;
}

// Holds the average of both directions since m_throttleStart to the limit in bytes per second by
// making the calling thread wait. With 50000 bytes after 1000 ms and a limit of 10000, the bytes
// should have taken 5000 ms, so it waits 4000. Callers test the limit first, as it is a divisor
// here. Setting the shutdown event ends the wait early.
void CEventSocket::Throttle() {
    const unsigned int elapsed = qm::TickCount() - m_throttleStart + 1;
    const float total = float(m_bytesSent) + float(m_bytesReceived);
    const unsigned int rate = unsigned(total / float(elapsed)) * 1000u;
    if (rate <= m_bandwidthLimit) return;
    const unsigned int target = unsigned(total / float(m_bandwidthLimit) * 1000.0f);
    if (target <= elapsed) return;
    ShutdownEvent().Wait(target - elapsed);
}

// Unsigned subtraction stays right when the tick counter wraps round. Whole seconds must exceed
// the limit: with 30, 30999 ms still pass and 31000 ms time out. A connect that times out is
// reported through OnClose, not OnConnect.
void CEventSocket::CheckTimeouts(unsigned int tick) {
    CStr text;
    if (m_state == Connecting) {
        if ((tick - m_connectStart) / 1000u <= m_connectTimeout) return;
        CloseHandle();
        text.FormatResource(1079, int(m_connectTimeout));
    } else if (m_state == Connected) {
        if ((tick - m_lastActivity) / 1000u <= m_idleTimeout) return;
        CloseHandle();
        text.FormatResource(1080, int(m_idleTimeout));
    } else {
        return;
    }
    Log(text.c_str(), CSessionLog::Note, 4);
    OnClose(ErrorTimedOut);
    m_state = Idle;
}

// Lines go straight to the parent's log only when m_logType is 0 and there is a parent; otherwise
// m_sessionLog takes them until FlushLog.
void CEventSocket::Log(const char* text, int direction, int level) {
    CSessionLog& target = (m_logType != 0 || !m_parentLog) ? m_sessionLog : *m_parentLog;
    target.Write(text ? text : "", direction, level);
}

void CEventSocket::LogStr(const CStr& text, int direction, int level) { Log(text.c_str(), direction, level); }

void CEventSocket::FlushLog() {
    if (m_sessionLog.Lines().empty()) return;
    if (m_parentLog) {
        m_sessionLog.CopyTo(*m_parentLog);
        m_sessionLog.Clear();
    } else {
        m_sessionLog.Flush(m_logType);
    }
}
