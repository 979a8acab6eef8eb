#pragma once
// CSendThread: one outbound delivery session. It owns one CSmtpSocket, which
// delivers the due messages of one destination key over one connection, and
// ends when that session is over or the shutdown event is set. It also runs
// the socket's DNS questions (MX and A), synchronously on its own thread.
#include "SMTPEngine/delivery/SmtpSocket.h"
#include "foundation/threads/Thread.h"
#include "services/EngineControl.h"

#include <cstdint>
#include <functional>
#include <string>

class CSmtpDB;
class CSystemMessageQueue;
class DueMessageHandout;

class CSendThread : public CThread {
public:
    // Gives the engine's count of sessions for a key back.
    using KeyRelease = std::function<void(const std::string& key)>;

    // `shutdown` ends the thread (handle 0); the delivery notices are built
    // through `messages`, the program's queue, and the due messages come from
    // `dueMessages`, the program's handout; both outlive the thread.
    CSendThread(const std::string& key, qm::Waitable* shutdown, const CSystemMessageQueue& messages,
                DueMessageHandout& dueMessages);
    ~CSendThread() override;

    CSmtpSocket& Socket() { return socket_; }
    CSmtpDB& Db();
    const CSystemMessageQueue& SystemMessages() const { return messages_; }
    // Who takes the key back, and which thread hears MsgSendThreadEnded with
    // this thread's handle (0: none). Set before Start.
    void SetKeyRelease(KeyRelease release) { release_ = std::move(release); }
    void SetEngineThread(uint32_t threadId) { engineThread_ = threadId; }
    // The thread deletes itself after its last step (the engine's threads do;
    // a test keeps the object and waits on ThreadHandle()).
    void SetDeleteOnEnd(bool deleteOnEnd) { deleteOnEnd_ = deleteOnEnd; }
    // A connection test of the server (key "TN<host>:<port>"): the session
    // writes its outcome into the run, which the thread keeps alive and marks
    // ended when it stops. Set before Start.
    void SetConnectionTest(const MailServerRecord& server, TestRunHolder run);

    // Asks the resolver and hands the answer to the socket's OnDnsResult.
    // Names longer than 255 characters are cut there.
    void QueryDns(int requestId, uint16_t type, const std::string& name, int socketHandle);
    // Gives the key back once; later calls do nothing.
    void ReleaseKey();

protected:
    bool OnStartup() override;
    bool OnMessage(const qm::ThreadMessage& message) override;
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

private:
    const CSystemMessageQueue& messages_;
    CSmtpSocket socket_;
    KeyRelease release_;
    bool keyReleased_ = false;
    uint32_t engineThread_ = 0;
    bool deleteOnEnd_ = false;
    TestRunHolder run_;
};
