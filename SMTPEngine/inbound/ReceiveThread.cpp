#include "SMTPEngine/inbound/ReceiveThread.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "foundation/config/EngineServices.h"
#include "platform/Tick.h"
#include "services/EngineMessages.h"

#include <algorithm>
#include "platform/Wait.h"
#include "screening/spamd/SpamSocket.h"
#include "screening/verify/VrfySocket.h"

CReceiveThread::CReceiveThread(qm::Waitable* listenerStop, IInboundEngine& engine) : engine_(engine) {
    m_name = "Receive Thread";
    m_period = 1000;
    m_handles.push_back(listenerStop);
}

bool CReceiveThread::OnStartup() {
    if (!CThread::OnStartup()) return false;
    session_.Bind(dynamic_cast<CSmtpDB*>(&Database()), ThreadId(), engine_.SessionServices());
    session_.SetReceiveThread(this);
    m_handles.push_back(session_.SocketEventHandle());
    return true;
}

bool CReceiveThread::OnMessage(const qm::ThreadMessage& message) {
    if (message.message == qm::WM_QUIT) return true;
    if (message.message == MsgNewConnection) {
        session_.StartSession(qm::UniqueFd(int(message.wParam)), unsigned(message.lParam));
    } else if (message.message == MsgSessionDone) {
        engine_.ReturnReceiveThread(this);
    }
    return false;
}

bool CReceiveThread::OnHandleSignalled(int index) {
    if (index == 0) return true;
    if (index == 1) session_.HandleNetworkEvents();
    return false;
}

void CReceiveThread::OnTimer() { session_.CheckTimeouts(qm::TickCount()); }

void CReceiveThread::OnShutdown() {
    if (session_.State() == CEventSocket::Connected) session_.Close();
    CThread::OnShutdown();
    engine_.ReceiveThreadEnded(this);
    // No connection is handed over from here on. One handed over with the
    // stop was never served: it is closed, so that its client does not wait
    // for a greeting and no socket stays open for it.
    for (const qm::ThreadMessage& message : qm::TakeThreadMessages())
        if (message.message == MsgNewConnection) qm::UniqueFd unserved(int(message.wParam));
}

void CReceiveThread::NoteMessageQueued() {
    engine_.NotifyMessageQueued();
}

bool CReceiveThread::WaitStop(uint32_t ms) {
    if (m_handles.empty() || !m_handles[0]) return false;
    qm::Waitable* stop[] = {m_handles[0]};
    return qm::WaitForAny(stop, false, ms) == 0;
}

void CReceiveThread::EndHelper(CEventSocket& helper, char& busy) {
    helper.CloseSocket();
    helperStopped_ = true;
    m_running = false; // the thread ends once the session is done
    busy = 0;
}

void CReceiveThread::RunHelperSocket(CEventSocket& helper, char& busy) {
    helper.SetParentLog(&session_.SessionLog());
    helperStopped_ = false;
    busy = 1;
    // Index 0 the listener's stop, 1 the session (its close only), 2 the helper.
    std::vector<qm::Waitable*> handles(m_handles.begin(), m_handles.begin() + std::min<size_t>(m_handles.size(), 2));
    while (handles.size() < 2) handles.push_back(session_.SocketEventHandle());
    handles.push_back(helper.SocketEventHandle());
    uint32_t lastCheck = qm::TickCount();
    while (busy && !session_.ClosePending()) {
        const uint32_t result = qm::WaitForAny(handles, true, m_period);
        if (result == 0) {
            EndHelper(helper, busy);
        } else if (result == 1) {
            session_.HandleNetworkEvents();
        } else if (result == 2) {
            helper.HandleNetworkEvents();
        } else if (result == handles.size()) {
            for (const qm::ThreadMessage& message : qm::TakeThreadMessages()) {
                if (!busy) break;
                if (OnMessage(message)) EndHelper(helper, busy);
            }
            if (!busy) helper.CloseSocket();
        } else if (result == qm::kWaitTimeout) {
            lastCheck = qm::TickCount();
            helper.CheckTimeouts(lastCheck);
        } else {
            EndHelper(helper, busy);
        }
        if (helper.SocketHandle() == qm::kNoSocket && busy) {
            // A helper between connection attempts still owes its time-outs.
            const uint32_t now = qm::TickCount();
            if (now - lastCheck >= m_period) {
                lastCheck = now;
                helper.CheckTimeouts(now);
            }
            if (helper.SocketHandle() == qm::kNoSocket) busy = 0;
        }
    }
    helper.CloseSocket();
}

void CReceiveThread::WithSessionPaused(const std::function<void()>& body) {
    session_.WatchCloseOnly(true);
    session_.SetHelperRunning(true);
    body();
    session_.WatchCloseOnly(false);
    // The time spent on the helper does not count against the client.
    session_.RestartIdleClock();
    session_.SetHelperRunning(false);
}

bool CReceiveThread::RunSpamCheck(CSpamSocket& socket, const char* message, int length) {
    if (session_.ClosePending()) return true;
    WithSessionPaused([&] {
        for (int attempt = 0; attempt < 2; ++attempt) {
            socket.Prepare(ThreadId(), &session_, &spamBusy_);
            spamBusy_ = 1;
            socket.Connect(message, length);
            RunHelperSocket(socket, spamBusy_);
            // The daemon dropped the connection: once more.
            if (socket.LastError() != 10053 || helperStopped_ || session_.ClosePending()) break;
        }
    });
    return true;
}

bool CReceiveThread::PrepareVerifier(CVrfySocket& socket, bool callForward, int64_t settingsId,
                                     const std::string& domainPart) {
    // Missing settings rows leave the dialogue's defaults.
    socket.Prepare(ThreadId(), session_.Db(), callForward, &verifyBusy_, settingsId, domainPart);
    std::string helo = GlobalSettings("Domain").GetString("HeloDomainName");
    socket.SetHeloName(helo.empty() ? "localhost" : helo);
    return true;
}

bool CReceiveThread::RunHostsCheck(CVrfySocket& socket, const std::vector<std::string>& hosts,
                                   const std::string& address, int64_t settingsId, const std::string& domainPart,
                                   bool& undetermined) {
    undetermined = true;
    if (session_.ClosePending()) return true;
    if (hosts.empty()) return false;
    bool accepted = false;
    WithSessionPaused([&] {
        if (!PrepareVerifier(socket, false, settingsId, domainPart)) return;
        verifyBusy_ = 1;
        if (socket.StartWithHosts(address, hosts)) RunHelperSocket(socket, verifyBusy_);
        if (helperStopped_ || session_.ClosePending()) return;
        undetermined = socket.Unverifiable();
        accepted = socket.Accepted();
    });
    return accepted;
}

bool CReceiveThread::RunAddressCheck(CVrfySocket& socket, const MailServerRecord& server, const std::string& address,
                                     int64_t settingsId, const std::string& domainPart, bool& undetermined) {
    undetermined = true;
    if (session_.ClosePending()) return true;
    bool exists = false;
    WithSessionPaused([&] {
        if (!PrepareVerifier(socket, true, settingsId, domainPart)) return;
        verifyBusy_ = 1;
        if (socket.StartAddressCheck(address, server)) RunHelperSocket(socket, verifyBusy_);
        if (helperStopped_ || session_.ClosePending()) return;
        undetermined = socket.Unverifiable();
        exists = socket.Exists();
    });
    return exists;
}

bool CReceiveThread::RunLogonCheck(CVrfySocket& socket, const MailServerRecord& server, const std::string& user,
                                   const std::string& password, int64_t settingsId, const std::string& domainPart) {
    if (session_.ClosePending()) return false;
    bool accepted = false;
    WithSessionPaused([&] {
        if (!PrepareVerifier(socket, true, settingsId, domainPart)) return;
        verifyBusy_ = 1;
        if (socket.StartLogonCheck(server, user, password)) RunHelperSocket(socket, verifyBusy_);
        accepted = !helperStopped_ && !session_.ClosePending() && socket.Accepted();
    });
    return accepted;
}
