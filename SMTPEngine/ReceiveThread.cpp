/*
 * Drives one CRemoteSocket from a thread's callbacks: a message starts a session, the socket event
 * feeds its network handling and the timer checks its timeouts. The quit message and the stop
 * event are the two cases that return true. When a session ends, its socket posts MsgSessionDone
 * here and the engine gets the thread back.
 */
#include "SMTPEngine/ReceiveThread.h"

#include "SMTPEngine/Engine.h"
#include "SMTPEngine/EngineMessages.h"
#include "database/connection/SmtpDB.h"
#include "platform/Tick.h"

CReceiveThread::CReceiveThread(qm::Waitable* listenerStop, uint32_t engineThread) : engineThread_(engineThread) {
    m_name = "Receive Thread";
    m_period = 1000;
    m_handles.push_back(listenerStop);
}

bool CReceiveThread::OnStartup() {
    if (!CThread::OnStartup()) return false;
    session_.Bind(dynamic_cast<CSmtpDB*>(&Database()), ThreadId());
    // Bind has to come first because it creates this event. Pushed after the stop event, it
    // becomes index 1, which OnHandleSignalled relies on.
    m_handles.push_back(session_.SocketEventHandle());
    return true;
}

bool CReceiveThread::OnMessage(const qm::ThreadMessage& message) {
    if (message.message == qm::WM_QUIT) return true;
    if (message.message == MsgNewConnection) {
        session_.StartSession(qm::UniqueFd(int(message.wParam)), unsigned(message.lParam));
    } else if (message.message == MsgSessionDone) {
        if (CEngine* engine = CEngine::Instance()) engine->ReturnReceiveThread(this);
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
    qm::PostThreadMessage(engineThread_, MsgReceiveThreadEnded, 0, reinterpret_cast<intptr_t>(this));
}
