#pragma once
// CEngine: the engine thread. It opens and upgrades the database, loads the
// global settings, starts the log thread, the SMTP listener with its receive
// threads and the router, and waits for the shutdown and re-initialise
// events. It also keeps the receive pool: idle threads, dispatch and refusal.
#include "SMTPEngine/delivery/DueMessages.h"
#include "SMTPEngine/inbound/InboundEngine.h"
#include "SMTPEngine/maintenance/DiskGuard.h"
#include "SMTPEngine/maintenance/EngineTimer.h"
#include "database/connection/SmtpDB.h"
#include "foundation/threads/Thread.h"
#include "platform/Event.h"
#include "platform/UniqueFd.h"
#include "services/EngineControl.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CBackgroundThread;
class CListenThread;
class CWorkerPools;
struct PopSourceRecord;
class CReceiveThread;
class CRouterThread;
class CSystemMessageQueue;
class DeliverySpawner;
struct Services;

// Restores the backup the backup page left pending. A restored database
// knows none of the browser sessions: the program's web server ends them.
// True when a file was restored.
bool RestorePendingBackup(CSmtpDB& db, Services& services);

class CEngine : public CThread, public IEngineControl, public IInboundEngine {
public:
    // The engine is the program's engine control while it lives, and starts
    // and stops the program's web server.
    CEngine(bool serviceMode, Services& services);
    ~CEngine() override;

    // The program's engine while one runs: the engine control of its
    // Services, or null.
    static CEngine* Instance(const Services& services);

    // The program's parts the engine and its workers use.
    Services& ProgramServices() { return services_; }
    // The program's system-message queue: every program root fills it.
    const CSystemMessageQueue& SystemMessages() const;
    // What the send sessions take their due messages from.
    DueMessageHandout& DueMessages() { return dueMessages_; }

    // Non-zero when the engine could not start or a restored database could
    // not be upgraded: the process then exits with it.
    int ExitCode() const { return exitCode_; }

    // Receive pool.
    void AddReceiveThread() override;
    void DispatchConnection(qm::UniqueFd socket, unsigned int portWord) override;
    void ReturnReceiveThread(CReceiveThread* thread) override;
    void ReceiveThreadEnded(CReceiveThread* thread) override;
    Services* SessionServices() override { return &services_; }
    // Send and POP pools: called by the router and by the workers' sessions.
    void SpawnSendThreads(const std::string& key, int due);
    void ReleaseSendKey(const std::string& key);
    qm::ThreadHandle* SpawnPopThread(const PopSourceRecord& account, bool test, TestRunHolder result) override;
    qm::ThreadHandle* SpawnTestSendThread(const MailServerRecord& server, TestRunHolder result) override;
    void ReleasePopHost(const std::string& host);

    // Tells the router that a message's lock file has gone.
    void NotifyMessageQueued() override;

    // The status pages' view of the SMTP listener.
    bool ControlSmtpListener(ListenerAction action, ListenerState& state) override;
    void RequestReInitialize() override;

    // "Sorry, SMTP server too busy right now (n)." and the pool size read now.
    static unsigned int ReceivePoolSize();

    // The absolute-path rule of the working folders: starts with "/".
    // Appends "/" to `path`; creates the folders when asked.
    static bool ValidateDirectory(std::string& path, bool create);
    // Settles every locked name of the Inbound folder: a committed message
    // is kept for the router, an interrupted one removed with its files.
    static void CleanInboundLocks(const std::string& inbound);

protected:
    bool OnStartup() override;
    bool OnMessage(const qm::ThreadMessage& message) override;
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

private:
    bool CreateWorkingFolders();
    void EmptyTempFolder();
    void StartLogThread();
    void StartWorkers();
    void StartSmtpListener();
    void StopSmtpListener();
    void AnswerListenerRequest(uintptr_t request);
    void WaitReceiveThreads();
    void RemoveReceiveThread(CReceiveThread* thread);
    void StopAll();
    // False when the engine must stop (and sets the exit code).
    bool ReInitialize();
    // Housekeeping tick pieces.
    EngineTimerHooks TimerHooks();
    void CheckDiskSpace();
    void StartMaintenancePass(bool full);
    // Ended passes are dropped at each tick; the stop waits for the rest.
    void ReapMaintenancePasses(bool wait);

    bool serviceMode_;
    Services& services_;
    DueMessageHandout dueMessages_;
    int exitCode_ = 0;
    CSmtpDB db_;
    bool logStarted_ = false;
    // Set by SIGTERM and SIGINT; unlike the shutdown event never reset on the way.
    qm::Event stopRequested_{qm::EventReset::Manual, false};
    qm::Event logStop_{qm::EventReset::Manual, false};
    qm::Event listenerStop_{qm::EventReset::Manual, false};
    qm::Event queued_{qm::EventReset::Auto, false};
    bool listenerRunning_ = false;
    std::unique_ptr<CListenThread> listener_;
    std::unique_ptr<CRouterThread> router_;
    std::unique_ptr<DeliverySpawner> spawner_; // the router's way to the pools
    std::unique_ptr<CWorkerPools> pools_;
    std::unique_ptr<CDiskGuard> diskGuard_;
    std::unique_ptr<CEngineTimer> timer_;
    std::vector<std::unique_ptr<CBackgroundThread>> passes_;

    std::recursive_mutex receiveLock_;
    std::vector<CReceiveThread*> receiveThreads_;
    std::vector<CReceiveThread*> idle_;
};
