/*
 * Runs one POP3 session on its own thread. Start-up ties the socket to the thread's database and
 * host release, then starts it; socket events and timer ticks carry it on until the shutdown
 * handle or a message ends it. Shutdown closes the socket before reporting the end.
 */
#include "SMTPEngine/pop/PopThread.h"

#include "database/connection/SmtpDB.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadPriority.h"
#include "platform/Tick.h"
#include "services/EngineMessages.h"

CPopThread::CPopThread(const PopSourceRecord& account, bool test, std::string* result, qm::Waitable* shutdown)
    : socket_(account) {
    m_name = "Pop Thread";
    m_period = 5000;
    // Pushed before the socket's event, so that index 0 in OnHandleSignalled means stop.
    m_handles.push_back(shutdown);
    if (test) socket_.SetTestResult(result);
}

CPopThread::~CPopThread() = default;

void CPopThread::SetTestRun(TestRunHolder run) {
    run_ = std::move(run);
    // The socket holds a bare pointer into the run, which run_ must keep alive.
    if (run_) socket_.SetTestResult(&run_->text);
}

CSmtpDB& CPopThread::Db() { return dynamic_cast<CSmtpDB&>(Database()); }

bool CPopThread::OnStartup() {
    if (!CThread::OnStartup()) return false;
    qm::YieldToIntake();
    socket_.CreateSocketEvent();
    socket_.SetOwnerThread(qm::CurrentThreadId());
    socket_.SetLogType(CPopSocket::kLogTypePop);
    socket_.SetDatabase([this]() -> CSmtpDB& { return Db(); });
    socket_.SetHostRelease([this] { ReleaseHost(); });
    m_handles.push_back(socket_.SocketEventHandle());
    socket_.Start();
    return true;
}

bool CPopThread::OnMessage(const qm::ThreadMessage& message) {
    return message.message == qm::WM_QUIT || message.message == MsgSessionDone;
}

bool CPopThread::OnHandleSignalled(int index) {
    if (index == 0) return true;
    socket_.HandleNetworkEvents();
    return false;
}

void CPopThread::OnTimer() { socket_.CheckTimeouts(qm::TickCount()); }

void CPopThread::ReleaseHost() {
    // The session and OnShutdown may both call this; the host is given back once.
    if (released_) return;
    released_ = true;
    if (release_) release_();
}

void CPopThread::OnShutdown() {
    // A stop in the middle of a message drops its partial file: nothing of it
    // was recorded, so it is fetched again next time.
    socket_.CloseSocket();
    CThread::OnShutdown();
    // A thread whose start-up failed never ran a session to give it back.
    ReleaseHost();
    if (run_) run_->ended.Set();
    if (engineThread_)
        qm::PostThreadMessage(engineThread_, MsgPopThreadEnded, reinterpret_cast<uintptr_t>(ThreadHandle()));
    // Must stay last: the post above still needs ThreadHandle(), and no member may be touched
    // afterwards.
    if (deleteOnEnd_) delete this;
}
