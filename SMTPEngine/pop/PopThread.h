#pragma once
// CPopThread: one POP3 session for one external account. It owns the
// CPopSocket, ends when the session is over or the shutdown event is set,
// and then gives the account's host back to the engine.
#include "SMTPEngine/pop/PopSocket.h"
#include "foundation/threads/Thread.h"
#include "services/EngineControl.h"

#include <cstdint>
#include <functional>
#include <string>

class CSmtpDB;

class CPopThread : public CThread {
public:
    // `shutdown` ends the thread (handle 0). In test mode the session stops
    // after STAT and its outcome text goes to `result`.
    CPopThread(const PopSourceRecord& account, bool test, std::string* result, qm::Waitable* shutdown);
    ~CPopThread() override;

    CPopSocket& Socket() { return socket_; }
    CSmtpDB& Db();
    // Takes the host back; called once, also when the start-up failed.
    void SetHostRelease(std::function<void()> release) { release_ = std::move(release); }
    // Which thread hears MsgPopThreadEnded with this thread's handle (0: none).
    void SetEngineThread(uint32_t threadId) { engineThread_ = threadId; }
    void SetDeleteOnEnd(bool deleteOnEnd) { deleteOnEnd_ = deleteOnEnd; }
    // A test run from a page: the session writes its outcome into the run,
    // which the thread keeps alive and marks ended when it stops.
    void SetTestRun(TestRunHolder run);

protected:
    bool OnStartup() override;
    bool OnMessage(const qm::ThreadMessage& message) override;
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

private:
    void ReleaseHost();

    CPopSocket socket_;
    std::function<void()> release_;
    bool released_ = false;
    uint32_t engineThread_ = 0;
    bool deleteOnEnd_ = false;
    TestRunHolder run_;
};
