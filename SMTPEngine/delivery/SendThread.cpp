#include "SMTPEngine/delivery/SendThread.h"

#include "database/connection/SmtpDB.h"
#include "database/messages/Messages.h"
#include "platform/ThreadMessages.h"
#include "platform/ThreadPriority.h"
#include "platform/Tick.h"
#include "services/EngineMessages.h"

#include <cstring>
#include <map>

CSendThread::CSendThread(const std::string& key, qm::Waitable* shutdown, const CSystemMessageQueue& messages,
                         DueMessageHandout& dueMessages)
    : messages_(messages) {
    m_name = "Send Thread";
    m_period = 5000;
    m_handles.push_back(shutdown);
    socket_.SetDestinationKey(key);
    socket_.SetDueMessages(dueMessages);
    socket_.JoinKeyTakes();
}

CSendThread::~CSendThread() = default;

void CSendThread::SetConnectionTest(const MailServerRecord& server, TestRunHolder run) {
    run_ = std::move(run);
    socket_.SetConnectionTest(server, run_ ? &run_->text : nullptr);
}

CSmtpDB& CSendThread::Db() { return dynamic_cast<CSmtpDB&>(Database()); }

bool CSendThread::OnStartup() {
    if (!CThread::OnStartup()) return false;
    qm::YieldToIntake();
    socket_.CreateSocketEvent();
    socket_.SetOwnerThread(qm::CurrentThreadId());
    socket_.SetLogType(CSmtpSocket::kLogTypeOutbound);
    socket_.Bind(this);
    m_handles.push_back(socket_.SocketEventHandle());
    socket_.StartDelivery();
    return true;
}

bool CSendThread::OnMessage(const qm::ThreadMessage& message) {
    if (message.message == qm::WM_QUIT) return true;
    return message.message == MsgSessionDone;
}

bool CSendThread::OnHandleSignalled(int index) {
    if (index == 0) return true;
    socket_.HandleNetworkEvents();
    return false;
}

void CSendThread::OnTimer() { socket_.CheckTimeouts(qm::TickCount()); }

void CSendThread::OnShutdown() {
    // A stop records no outcome: a message none of which went out is due
    // again at once; one stopped from DATA on stays reserved until its
    // retry time and is taken again then.
    socket_.CloseSocket();
    CThread::OnShutdown();
    // A thread whose start-up failed never ran a session, so nothing else
    // gives its key back.
    ReleaseKey();
    if (run_) run_->ended.Set();
    // The pool finds its worker by the handle in wParam; the release above
    // waited for the spawner's lock, so the handle is stored by now.
    if (engineThread_)
        qm::PostThreadMessage(engineThread_, MsgSendThreadEnded, reinterpret_cast<uintptr_t>(ThreadHandle()));
    if (deleteOnEnd_) delete this;
}

void CSendThread::ReleaseKey() {
    if (keyReleased_) return;
    keyReleased_ = true;
    if (release_) release_(socket_.DestinationKey());
}

void CSendThread::QueryDns(int requestId, uint16_t type, const std::string& name, int socketHandle) {
    // The socket's events are not looked at while this thread waits for the
    // resolver, so nothing needs masking here.
    DnsQueryRequest request;
    request.kind = requestId;
    request.type = type;
    std::strncpy(request.name, name.c_str(), sizeof request.name - 1);
    RunDnsQuery(request);
    if (socketHandle != socket_.SocketHandle()) return;
    DnsCompletion completion;
    completion.request = &request;
    socket_.OnDnsResult(completion);
}
