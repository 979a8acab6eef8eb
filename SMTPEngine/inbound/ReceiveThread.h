#pragma once
// CReceiveThread: one SMTP session after the other. It waits on the
// listener's stop event and its session socket; the engine hands it
// connections with message 1026 and takes it back when the session ends.
// While the session waits for a spam-daemon or verification helper, the
// helper runs inside this thread's own wait, so the thread still hears its
// stop event, its messages and the client's close.
#include "SMTPEngine/inbound/InboundEngine.h"
#include "SMTPEngine/inbound/RemoteSocket.h"
#include "foundation/threads/Thread.h"

#include <functional>
#include <string>
#include <vector>

class CSpamSocket;
class CVrfySocket;
struct MailServerRecord;

class CReceiveThread : public CThread {
public:
    // The listener's stop event becomes handle 0; the engine hears of the
    // end, and its pool takes the thread back after each session.
    CReceiveThread(qm::Waitable* listenerStop, IInboundEngine& engine);

    CRemoteSocket& Session() { return session_; }

    // Waits up to `ms` on the listener's stop event; true when it was set.
    bool WaitStop(uint32_t ms);
    // Runs a prepared and started helper until it clears `busy`, its socket
    // closes, the session's client goes, or the thread is told to stop.
    void RunHelperSocket(CEventSocket& helper, char& busy);

    // The session's helpers. Each answers at once (true, no result) while
    // the session has a close pending.
    bool RunSpamCheck(CSpamSocket& socket, const char* message, int length);
    // Call-back verification at the sender's mail hosts; false for no host.
    bool RunHostsCheck(CVrfySocket& socket, const std::vector<std::string>& hosts, const std::string& address,
                       int64_t settingsId, const std::string& domainPart, bool& undetermined);
    // Call-forward verification of an address at one server.
    bool RunAddressCheck(CVrfySocket& socket, const MailServerRecord& server, const std::string& address,
                         int64_t settingsId, const std::string& domainPart, bool& undetermined);
    // The log-on of a user at an SMTP verification source: true when it took it.
    bool RunLogonCheck(CVrfySocket& socket, const MailServerRecord& server, const std::string& user,
                       const std::string& password, int64_t settingsId, const std::string& domainPart);

    // A message was queued: the engine's router takes it now.
    void NoteMessageQueued();

    // Whether the last helper run was ended by a stop (tests look).
    bool HelperStopped() const { return helperStopped_; }

protected:
    bool OnStartup() override;
    bool OnMessage(const qm::ThreadMessage& message) override;
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

private:
    // The frame every helper user shares: the session watches only for its
    // close while `run` starts the helper and waits for it.
    void WithSessionPaused(const std::function<void()>& body);
    bool PrepareVerifier(CVrfySocket& socket, bool callForward, int64_t settingsId, const std::string& domainPart);
    void EndHelper(CEventSocket& helper, char& busy);

    CRemoteSocket session_;
    IInboundEngine& engine_;
    char spamBusy_ = 0;
    char verifyBusy_ = 0;
    bool helperStopped_ = false;
};
