/*
 * Opens the configured listening sockets on a thread of its own and passes accepted clients to the
 * web server. Start-up spawns the workers and loads the allowed pairs before it opens a socket, so
 * a connection finds both ready. The thread then waits on m_handles, where the shutdown object
 * comes first and one event per socket follows in the order of sockets_. A socket event leads to
 * OnAccept, which checks the peer against the pairs and gives the descriptor to the server. A
 * message reloads the pairs, and the timer drives the server's request timeouts and session
 * expiry.
 */
#include "web/HTTPListenThread.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/screendata/Lists.h"
#include "foundation/files/RegistryHelpers.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "platform/Socket.h"
#include "platform/WinsockErrors.h"
#include "services/AddressList.h"
#include "services/WebServerHook.h"
#include "web/HTTPThread.h"
#include "web/WebServer.h"

#include <cstdlib>

namespace {
constexpr ListType kAllowedClientsList = ListType::WebClients;
constexpr uint32_t kTimeoutCheckMs = 1000;
} // namespace

std::vector<AllowedClient> ParseAllowedClients(const std::vector<ListEntryRecord>& rows, CSessionLog& log) {
    std::vector<AllowedClient> allowed;
    for (const ListEntryRecord& row : rows) {
        uint32_t address = 0, mask = 0;
        if (!qm::ParseDottedAddress(row.IP, address) || !qm::ParseDottedAddress(row.Value, mask)) {
            CStr line;
            line.FormatResource(1801, row.IP.c_str(), row.Value.c_str());
            log.Write(line, CSessionLog::Note, 4);
            continue;
        }
        allowed.emplace_back(address, mask);
    }
    return allowed;
}

bool IsClientAllowed(const std::vector<AllowedClient>& allowed, uint32_t peer) {
    // No pairs means no restriction.
    if (allowed.empty()) return true;
    for (const AllowedClient& pair : allowed)
        if ((peer & pair.second) == pair.first) return true;
    return false;
}

// ---- listening socket --------------------------------------------------------------

CHTTPListeningSocket::CHTTPListeningSocket(CHTTPListenThread& listener, int port, bool https)
    : listener_(listener), port_(port), https_(https) {
    SetOwnerThread(listener.ThreadId());
    CreateSocketEvent();
}

void CHTTPListeningSocket::OnAccept() {
    qm::SocketAddress peer;
    int error = 0;
    qm::UniqueFd accepted = qm::AcceptSocket(SocketHandle(), &peer, &error);
    if (!accepted) return; // the client gave up, or another accept took it
    if (!IsClientAllowed(listener_.AllowedClients(), peer.address)) {
        CSessionLog log;
        CStr line;
        line.FormatResource(1176, qm::DottedAddress(peer.address).c_str());
        log.Write(line, CSessionLog::Note, 3);
        log.Write("----------", CSessionLog::Note, 3);
        log.Flush(LogHTTP);
        return; // closed without an answer
    }
    // The descriptor moves to the server here; this socket goes on listening.
    listener_.Server().AddHTTPConnection(std::move(accepted), port_, https_);
}

// ---- listener ----------------------------------------------------------------------

CHTTPListenThread::CHTTPListenThread(CWebServer& server, qm::Waitable* shutdown) : server_(server) {
    m_name = "HTTP Listen Thread";
    m_noDatabase = server.GetOptions().noDatabase;
    m_period = kTimeoutCheckMs;
    // Must stay the first handle: OnHandleSignalled takes index 0 for the shutdown.
    m_handles.push_back(shutdown);
}

std::vector<std::string> CHTTPListenThread::ListeningOn() const {
    std::vector<std::string> out;
    for (const auto& socket : sockets_)
        out.push_back(qm::DottedAddress(socket->LocalAddress().address) + ":" + std::to_string(socket->Port()));
    return out;
}

void CHTTPListenThread::ReloadAllowedClients() {
    std::vector<ListEntryRecord> rows;
    bool read = false;
    // A row source in the server's options replaces the database read.
    if (server_.GetOptions().allowedRows) {
        read = server_.GetOptions().allowedRows(*this, rows);
    } else if (auto* db = dynamic_cast<CSmtpDB*>(&Database()); db && db->IsConnected()) {
        read = ReadList(*db, 0, kAllowedClientsList, rows);
    }
    CSessionLog log;
    allowed_ = read ? ParseAllowedClients(rows, log) : std::vector<AllowedClient>{};
    log.Flush(LogSystem);
}

bool CHTTPListenThread::OnStartup() {
    SetOsThreadName(m_name);
    if (!CThread::OnStartup()) {
        // Set on failure too, so that a thread waiting for Opened() is not left hanging; the event
        // alone does not tell success.
        opened_.Set();
        return false;
    }
    CGlobalSettingsMap& http = GlobalSettings("HTTP");
    std::string plain, secure, addresses;
    // The default applies only when the setting is missing. A setting that is present but empty
    // turns that protocol off, unless both are empty, which brings plain port 4000 back.
    if (!http.Lookup("HttpIn", plain)) plain = "4000";
    if (!http.Lookup("HttpsIn", secure)) secure = "4443";
    addresses = http.GetString("HttpIPs");
    if (addresses.empty()) addresses = "0.0.0.0";
    if (plain.empty() && secure.empty()) plain = "4000";

    server_.SpawnHTTPThreads(ThreadId());
    ReloadAllowedClients();

    CSessionLog shared;
    bool urlWritten = false;
    bool httpsOpened = false;
    for (const std::string& address : SplitAddressList(addresses)) {
        if (address.empty()) continue;
        for (int list = 0; list < 2; ++list) {
            const bool https = list == 1;
            for (const std::string& text : SplitAddressList(https ? secure : plain)) {
                const int port = std::atoi(text.c_str());
                // Text that is no number becomes 0 in atoi and is skipped here.
                if (port <= 0) continue;
                // The shutdown handle counts towards this limit, so at most kMaxWaitObjects - 1
                // sockets are served.
                if (m_handles.size() >= qm::kMaxWaitObjects) {
                    LogFormat(LogSystem, "Too many listening sockets; %s:%d is not served", address.c_str(), port);
                    continue;
                }
                auto socket = std::make_unique<CHTTPListeningSocket>(*this, port, https);
                const bool listening = socket->Listen(address.c_str(), port, https ? "HTTPS" : "HTTP");
                socket->SessionLog().CopyTo(shared);
                socket->SessionLog().Clear();
                if (!listening) {
                    shared.Flush(LogSystem);
                    // A port that cannot be opened costs only itself; the loop goes on with the
                    // next one.
                    continue;
                }
                if (!urlWritten) {
                    const std::string host = address == "0.0.0.0" ? "127.0.0.1" : address;
                    qm::WriteRegistryString(
                        "URL", std::string(https ? "https" : "http") + "://" + host + ":" + std::to_string(port));
                    urlWritten = true;
                }
                httpsOpened = httpsOpened || https;
                // The handle and the socket are added together, which keeps handle i paired with
                // sockets_[i - 1].
                m_handles.push_back(socket->SocketEventHandle());
                sockets_.push_back(std::move(socket));
            }
        }
    }
    if (httpsOpened && !GetSspiFunctionTable().HasServerCertificate()) {
        CStr line;
        line.LoadStringId(1800);
        shared.Write(line, CSessionLog::Note, 4);
    }
    shared.Flush(LogSystem);
    opened_.Set();
    return true;
}

bool CHTTPListenThread::OnMessage(const qm::ThreadMessage& message) {
    if (message.message == qm::WM_QUIT) return true;
    if (message.message == MsgReloadAllowedClients) ReloadAllowedClients();
    return false;
}

// Handle 3, for example, belongs to sockets_[2], because handle 0 is the shutdown.
bool CHTTPListenThread::OnHandleSignalled(int index) {
    if (index == 0) return true;
    if (index >= 1 && size_t(index) <= sockets_.size()) sockets_[size_t(index) - 1]->HandleNetworkEvents();
    return false;
}

void CHTTPListenThread::OnTimer() {
    server_.CheckRequestTimeouts();
    server_.ExpireSessions();
}

void CHTTPListenThread::OnShutdown() {
    for (auto& socket : sockets_) socket->CloseSocket();
    sockets_.clear();
    // The events of the destroyed sockets must not be waited on again; only the shutdown handle
    // stays.
    m_handles.resize(1);
    CThread::OnShutdown();
}
