/*
 * Runs the mail service from one engine thread, which starts and stops the listener, router, web
 * server and worker pools around a shared database. OnStartup prepares everything and sets the
 * wait list whose positions OnHandleSignalled reads; a re-initialise event leads through StopAll,
 * a pending restore and fresh settings back to StartWorkers. Other threads reach the engine by
 * events and posted messages, which OnMessage sorts. The receive lists are shared with the
 * listener and the sessions under receiveLock_. OnTimer drives the periodic work through hooks
 * that lead back into this class.
 */
#include "SMTPEngine/service/Engine.h"

#include "SMTPEngine/maintenance/BackgroundThread.h"
#include "SMTPEngine/service/EngineSettings.h"
#include "SMTPEngine/inbound/ListenThread.h"
#include "foundation/log/MaintenanceLog.h"
#include "SMTPEngine/inbound/ReceiveThread.h"
#include "SMTPEngine/router/RouterThread.h"
#include "SMTPEngine/notices/SystemAlerts.h"
#include "SMTPEngine/maintenance/UpdateCheck.h"
#include "SMTPEngine/maintenance/UpdateControl.h"
#include "SMTPEngine/service/VirusScanCheck.h"
#include "SMTPEngine/service/WorkerPools.h"
#include "database/backup/BurpDatabase.h"
#include "database/connection/GlobalSettings.h"
#include "database/directory/MailServers.h"
#include "database/fb/FbTimestamp.h"
#include "database/messages/IndexStatistics.h"
#include "database/messages/Messages.h"
#include "database/schema/SchemaUpgrade.h"
#include "database/screendata/DynamicScreen.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/files/MimeLookup.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogThread.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "foundation/text/StringTable.h"
#include "foundation/xml/XmlDocument.h"
#include "platform/ServiceManager.h"
#include "platform/SignalEvents.h"
#include "platform/Socket.h"
#include "screening/av/AVPlugin.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/BatvTag.h"
#include "screening/dns/DesIPList.h"
#include "screening/rules/RulesMgr.h"
#include "screening/SignatureLibraries.h"
#include "screening/spamd/SpamDConfig.h"
#include "screening/av/TScanner.h"
#include "services/EngineMessages.h"
#include "services/Services.h"
#include "services/WebServerHook.h"

#include <strings.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// The router asks for sessions through this; the pools decide how many start.
class EnginePoolSpawner final : public DeliverySpawner {
public:
    // Keeps only a reference, so the engine has to outlive the spawner; it does, as it owns it.
    explicit EnginePoolSpawner(CEngine& engine) : engine_(engine) {}
    void SpawnSendThreads(const std::string& key, int due) override { engine_.SpawnSendThreads(key, due); }
    // A fetch the router asks for is never a test run, so it has no result to fill, and the thread
    // handle is not passed on.
    void SpawnPopThread(const PopSourceRecord& account) override { engine_.SpawnPopThread(account, false, nullptr); }

private:
    CEngine& engine_;
};

} // namespace

namespace {
// Mail from the domains' own servers is known by its client address.
void RebuildMailServerList(CSmtpDB& db) {
    std::vector<MailServerRecord> servers;
    // If the servers cannot be read, the list in use stays as it was instead of being emptied.
    if (GetMailServerList(db, servers)) CDesIPList::Instance().Rebuild(servers);
}

// Limits the threads that wait for a connection, apart from the limit on all receive threads in
// ReceivePoolSize.
constexpr unsigned int kMaxIdleReceiveThreads = 10;

// The outbreak-protection add-on is installed when its plug-in file is.
bool IsAVPluginInstalled() { return qm::FileExists(InstallRoot() + "Plugins/Klav/QMAV_KlavPlugin.so"); }

// Linux libraries carry no file version: the loaded add-on reports its own.
void LogAddOnVersion() {
    std::string version;
    if (IsAVPluginInstalled() && CAVPluginList::Instance().AddOnVersion(version)) LogSystemText(1375, version.c_str());
}

constexpr uint32_t kTickPeriodMs = 60000;
// The first minute tick comes a period after the start. Tests that wait for
// it set QM_FIRST_TICK_MS (1 to 60000) to have it sooner.
uint32_t FirstTickMs() {
    const char* text = std::getenv("QM_FIRST_TICK_MS");
    if (!text || !*text) return kTickPeriodMs;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number in range: "500" gives 500, while "500x", "0" and "70000"
    // fall back to 60000. A number too large for strtol comes back as the largest long and falls
    // back too.
    return *end == '\0' && value >= 1 && value <= long(kTickPeriodMs) ? uint32_t(value) : kTickPeriodMs;
}
} // namespace

// Gives the restore a callback that ends the web sessions. Services may hold no web server, and
// then the callback does nothing.
bool RestorePendingBackup(CSmtpDB& db, Services& services) {
    return RestorePendingBackup(db, [&services] {
        if (services.webServer) services.webServer->EndSessions();
    });
}

// Null when the services hold no engine, or one of another class, so callers have to check.
CEngine* CEngine::Instance(const Services& services) { return dynamic_cast<CEngine*>(services.engine); }

// Only wires the parts together; no thread starts before OnStartup. The clock must already be in
// the services, as the timer takes it here. The engine enters itself in the services last, when
// its parts exist.
CEngine::CEngine(bool serviceMode, Services& services) : serviceMode_(serviceMode), services_(services) {
    m_name = "Main Engine Thread";
    // The engine opens its own connection before the common start-up.
    m_noDatabase = true;
    // Applies to the first tick only; OnTimer puts the full minute in its place.
    m_period = FirstTickMs();
    // The pools get factories instead of workers, so they can decide when and how many to make.
    // The factories capture this engine and must not be called after it is gone.
    pools_ = std::make_unique<CWorkerPools>(
        &ShutdownEvent(),
        [this](const std::string& key, qm::Waitable* stop) { return MakeSendWorker(*this, key, stop); },
        [this](const PopSourceRecord& account, bool test, TestRunHolder result, qm::Waitable* stop) {
            return MakePopWorker(*this, account, test, std::move(result), stop);
        },
        [this](const std::string& key, const MailServerRecord& server, TestRunHolder result, qm::Waitable* stop) {
            return MakeTestSendWorker(*this, key, server, std::move(result), stop);
        });
    // The guard acts only through these hooks: it measures free space, asks whether the listener
    // runs, stops or starts it, and mails the administrators.
    diskGuard_ = std::make_unique<CDiskGuard>(CDiskGuard::Hooks{
        StatvfsFreeBytes, [this] { return listenerRunning_; }, [this] { StopSmtpListener(); },
        [this] { StartSmtpListener(); },
        [this](const std::string& root, uint64_t freeBytes, uint64_t threshold) {
            SendAlertToAdmins(db_, SystemMessages(), LowDiskWarningDocument(root, freeBytes, threshold),
                              "low_disk_space.xsl");
        }});
    timer_ = std::make_unique<CEngineTimer>(*services_.clock, TimerHooks());
    services_.engine = this;
}

// From here on Instance answers null instead of a dangling pointer.
CEngine::~CEngine() { services_.engine = nullptr; }

const CSystemMessageQueue& CEngine::SystemMessages() const { return *services_.systemMessages; }

// Only sets the event; the work is done by the engine thread in OnHandleSignalled. Requests that
// arrive before it wakes merge into one.
void CEngine::RequestReInitialize() { ReInitializeEvent().Set(); }

// The log thread has a stop event of its own, so it outlasts the shutdown event and can still
// write the last lines of the workers. StopAll waits for it only if logStarted_ was set here.
void CEngine::StartLogThread() {
    logStop_.Reset();
    CLogThread* log = GetLogThread();
    log->SetStopEvent(&logStop_);
    if (log->Start() == 0) logStarted_ = true;
}

bool CEngine::OnStartup() {
    // The engine runs on the thread that called Run, not one Start made.
    m_threadId = qm::CurrentThreadId();
    // The log thread does not run yet, so the early failures start it first to have their line
    // written.
    if (!db_.Open() || !db_.IsConnected()) {
        StartLogThread();
        LogSystemText(1450);
        exitCode_ = 1;
        return false;
    }
    CStr report;
    // The upgrade comes before the settings are read from the database. Its report and result are
    // kept until the log runs, and a failed upgrade ends the start only after the report is
    // logged.
    bool upgraded = UpgradeDatabase(db_, GetDatabasePath(), report);
    if (!CThread::OnStartup()) {
        StartLogThread();
        LogSystemText(1449);
        exitCode_ = 1;
        return false;
    }
    // Read before the log thread starts, so that it begins with the stored settings.
    LoadEngineSettings(db_);
    StartLogThread();
    if (!report.empty()) LogLine(report.c_str(), LogSystem);
    if (!upgraded) {
        LogSystemText(1450);
        exitCode_ = 1;
        return false;
    }
    // The signature libraries stay loaded across re-initialisations.
    if (!IsDkimLibraryLoaded() && !LoadDkimLibrary()) {
        LogSystemText(1452);
        exitCode_ = 1;
        return false;
    }
    if (!IsDomainKeysLibraryLoaded() && !LoadDomainKeysLibrary()) {
        LogSystemText(1453);
        exitCode_ = 1;
        return false;
    }
    if (!CreateWorkingFolders()) {
        LogSystemText(1451);
        exitCode_ = 1;
        return false;
    }
    // Follows CreateWorkingFolders, which may have put another folder into the Temp setting. No
    // worker runs yet, so nothing in the folder is in use.
    EmptyTempFolder();
    CleanInboundLocks(GlobalSettings("Directories").GetString("Inbound"));

    // The workers watch the shutdown event, and one left set from an earlier run would end them as
    // soon as they start.
    ShutdownEvent().Reset();
    ReInitializeEvent().Reset();
    stopRequested_.Reset();
    // The order is a contract with OnHandleSignalled: 0 is shutdown, 1 re-initialise and 2 the
    // operator's stop. A new event belongs at the end.
    m_handles.clear();
    m_handles.push_back(&ShutdownEvent());
    m_handles.push_back(&ReInitializeEvent());
    m_handles.push_back(&stopRequested_);
    // The shutdown event is set and reset by every re-initialisation; a stop
    // the operator asks for on the way must outlive that.
    qm::RouteSignalsToEvents(stopRequested_, ReInitializeEvent());

    services_.rules->MarkAllStagesDirty();
    GetBATV().LoadKeys(db_);
    // Without the type table the engine does not start, whereas the plug-in and scanner failures
    // further down are logged and the start goes on.
    if (!CMimeLookup::Instance().Load(qm::WithTrailingSlash(InstallRoot()) + "App/mimetypes.cfg")) {
        LogSystemText(1181);
        exitCode_ = 1;
        return false;
    }
    // The server certificate came with the settings; a failed refresh of
    // the statistics costs only query plans.
    RefreshMessageIndexStatistics(db_);
    if (!CAVPluginList::Instance().LoadPlugins(&db_, true)) LogSystemText(1334);
    LogAddOnVersion();
    if (IsAVPluginInstalled() && !CTScanner::Instance().Init(&db_)) LogSystemText(1349);
    RebuildMailServerList(db_);
    LogWhenVirusScanningCannotWork(db_);
    // Comes after keys, rules, plug-ins and server list, because mail can arrive as soon as the
    // listener is open.
    StartWorkers();
    timer_->NoteEngineStart();
    // StartWorkers returns only after the listener has opened or ended, so readiness is not
    // reported while it is still opening.
    if (serviceMode_) qm::NotifyServiceManager("READY=1");
    return true;
}

// Answers true to end the engine's run and false to go on. The web server is asked first, and a
// message it takes goes no further; what nothing else claims goes to the pools as a worker's end.
bool CEngine::OnMessage(const qm::ThreadMessage& message) {
    if (message.message == qm::WM_QUIT) return true;
    if (IWebServer* web = services_.webServer; web && web->OnEngineMessage(message)) return false;
    // The message carries the thread's own pointer, as posted by ReceiveThreadEnded.
    if (message.message == MsgReceiveThreadEnded)
        RemoveReceiveThread(reinterpret_cast<CReceiveThread*>(message.lParam));
    else if (message.message == MsgSmtpListenerControl)
        AnswerListenerRequest(message.wParam);
    else if (pools_)
        pools_->HandleWorkerEnded(message);
    return false;
}

// Takes the position in m_handles and answers true to end the run: at once for shutdown and
// operator stop, for a re-initialisation only if that failed or was cut short by a stop.
bool CEngine::OnHandleSignalled(int index) {
    if (index == 0 || index == 2) return true;
    if (index == 1) {
        if (serviceMode_) qm::NotifyServiceManager("RELOADING=1");
        bool goOn = ReInitialize();
        // Sent only if the engine goes on; otherwise OnShutdown reports the stop to the service
        // manager.
        if (goOn && serviceMode_) qm::NotifyServiceManager("READY=1");
        return !goOn;
    }
    return false;
}

// Answers false when the engine must end: with exit code 1 after a failure, with the code
// unchanged when a stop was asked for. The database connection and signature libraries are kept,
// and everything else is stopped before it is renewed.
bool CEngine::ReInitialize() {
    // A hangup that comes while this one runs asks for one more.
    ReInitializeEvent().Reset();
    LogSystemText(1382);
    // Also ends the log thread and leaves the shutdown event set, so both have to be put right
    // before the workers start again.
    StopAll();
    // Asked to stop on the way: end now instead of starting everything again.
    if (stopRequested_.IsSet()) {
        StartLogThread(); // for the stop's own lines
        return false;
    }
    // Possible only now: StopAll has waited for the workers, so no rule is still in use.
    services_.rules->FreeAll();
    bool restored = RestorePendingBackup(db_, services_);
    StartLogThread();
    // A restored backup may have an older schema than the program, so the upgrade runs again.
    // Without a restore, the upgrade at start-up still holds.
    if (restored) {
        CStr report;
        bool upgraded = UpgradeDatabase(db_, GetDatabasePath(), report);
        if (!report.empty()) LogLine(report.c_str(), LogSystem);
        if (!upgraded) {
            // A database the program cannot use is never served.
            LogSystemText(1448);
            exitCode_ = 1;
            return false;
        }
    }
    // Undoes what StopAll set; without this the new router would be told to stop at once.
    ShutdownEvent().Reset();
    LoadEngineSettings(db_);
    if (!CreateWorkingFolders()) {
        LogSystemText(1451);
        exitCode_ = 1;
        return false;
    }
    // The certificate was loaded again with the settings. The outbreak
    // scanner and the signature libraries stay as they are.
    RefreshMessageIndexStatistics(db_);
    services_.rules->MarkAllStagesDirty();
    RebuildMailServerList(db_);
    GetAuthServerCache().Clear();
    GetBATV().LoadKeys(db_);
    // Nothing scans while the workers are stopped; the list's writer lock
    // keeps a settings page's scan-time reload safe as well.
    CAVPluginList::Instance().Reload(&db_);
    LogWhenVirusScanningCannotWork(db_);
    // The log thread was started before the settings were read, so it is asked to take the new
    // ones.
    if (CLogThread* log = GetLogThread()) log->RequestReload();
    StartWorkers();
    return true;
}

void CEngine::OnShutdown() {
    // The service manager counts in microseconds: 30000000 asks for 30 more seconds, as StopAll
    // waits for its threads without a limit.
    if (serviceMode_) qm::NotifyServiceManager("STOPPING=1\nEXTEND_TIMEOUT_USEC=30000000");
    // Logged before StopAll, which ends the log thread.
    LogSystemText(1413, "Quillmere");
    StopAll();
    // The spam daemon outlives re-initialisations, not the engine: ended
    // here, in whatever state, not left to the program's exit.
    if (services_.spamd) services_.spamd->KillSpamd();
    qm::StopRoutingSignals();
    // Nothing runs rules or scans any more.
    services_.rules->FreeAll();
    CAVPluginList::Instance().UnloadAll(true);
    CTScanner::Instance().Shutdown();
    CThread::OnShutdown();
    // The libraries go once no worker is left to sign or verify, and the database is closed last,
    // after everything that may use it.
    ReleaseDkimLibrary();
    ReleaseDomainKeysLibrary();
    CloseDatabase(db_);
}

// ---- folders ---------------------------------------------------------------

bool CEngine::ValidateDirectory(std::string& path, bool create) {
    // Only absolute paths count; an empty one is refused before its first character is read.
    if (path.empty() || path[0] != '/') return false;
    // Changes the caller's string, "/var/in" to "/var/in/", so a path that passes can have a file
    // name appended directly.
    if (path.back() != '/') path += '/';
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return true;
    if (!create) return false;
    std::filesystem::create_directories(path, error);
    // create_directories tells whether it made something, not whether the folder is there, so the
    // answer comes from a second look.
    return std::filesystem::is_directory(path, error);
}

// Gives each of the eight folder settings a folder that exists. A configured folder is used if
// present but never created; otherwise one named after the key is made under the install root, so
// Temp becomes "Temp" there. Answers false at the first one that cannot be made.
bool CEngine::CreateWorkingFolders() {
    static const char* keys[] = {"Inbound", "LogFiles", "Attachments", "Templates",
                                 "Temp",    "Backup",   "BayesHam",    "BayesSpam"};
    CGlobalSettingsMap& directories = GlobalSettings("Directories");
    for (const char* key : keys) {
        // A local copy: the slash that ValidateDirectory may add to a usable path does not reach
        // the setting.
        std::string value = directories.GetString(key);
        if (ValidateDirectory(value, false)) continue;
        std::string fallback = InstallRoot();
        if (!fallback.empty() && fallback.back() != '/') fallback += '/';
        fallback += key;
        if (!ValidateDirectory(fallback, true)) return false;
        // Saved as well as set, so the next start finds the replacement and does not search again.
        directories.SetString(key, fallback);
        directories.Save(&db_);
    }
    // Comes after the loop, so the helpers get the folder finally chosen.
    qm::SetTempFolder(directories.GetString("Temp"));
    return true;
}

// Deletes what the folder holds but keeps the folder. It runs at start-up only, not when the
// engine re-initialises.
void CEngine::EmptyTempFolder() {
    std::string temp = GlobalSettings("Directories").GetString("Temp");
    std::error_code error;
    // With an error code, a folder that cannot be opened gives an empty range instead of an
    // exception, and nothing is deleted.
    for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
        if (entry.is_directory(error))
            qm::DeleteDirectoryTree(entry.path().string());
        else
            std::filesystem::remove(entry.path(), error);
    }
}

void CEngine::CleanInboundLocks(const std::string& inbound) {
    // What a crash left: committed messages go to the router, interrupted
    // ones away (the states in QueueFiles.h).
    if (!inbound.empty()) qm::SettleLockedQueueFiles(inbound);
}

// ---- workers ---------------------------------------------------------------

void CEngine::StartWorkers() {
    StartSmtpListener();
    StartSpamdManager(db_);
    // The web server gets the engine's thread id along with the shutdown event, so it can post
    // messages that OnMessage offers back to it.
    if (IWebServer* web = services_.webServer) web->Start(ShutdownEvent(), ThreadId());
    router_ = std::make_unique<CRouterThread>(&ShutdownEvent(), &queued_, services_);
    // Replacing the old spawner is possible because StopAll has already destroyed the router that
    // pointed to it. The new one is set before the router starts, which could otherwise ask for
    // sessions without it.
    spawner_ = std::make_unique<EnginePoolSpawner>(*this);
    router_->SetSpawner(spawner_.get());
    // A router that did not start is dropped, so StopAll does not wait for a thread that never
    // ran.
    if (router_->Start() != 0) router_.reset();
}

void CEngine::StartSmtpListener() {
    // Only the disk check lifts a stop for lack of space.
    if (listenerRunning_ || diskGuard_->LowDiskStop()) return;
    // StopSmtpListener leaves this event set, and a new listener would end on it at once.
    listenerStop_.Reset();
    listener_ = std::make_unique<CListenThread>(&listenerStop_, *this);
    if (listener_->Start() == 0) {
        listenerRunning_ = true;
        // Connections may come as soon as the service says it is ready.
        qm::Waitable* started[] = {&listener_->Opened(), listener_->ThreadHandle()};
        // Waits for whichever comes first, the open port or the end of the thread, so a listener
        // that fails to open does not hold the engine here for ever.
        qm::WaitForAny(started, false, qm::kInfinite);
    } else {
        listener_.reset();
    }
}

// The receive threads watch the same event, so this also ends the sessions. The listener is waited
// for first, as it could otherwise hand out new connections while the sessions are being
// collected.
void CEngine::StopSmtpListener() {
    listenerStop_.Set();
    if (!listenerRunning_) return;
    LogSystemText(1424);
    if (listener_ && listener_->ThreadHandle()) listener_->ThreadHandle()->Wait(qm::kInfinite);
    listener_.reset();
    WaitReceiveThreads();
    // Cleared only after the last session has gone, so a new listener cannot start while old
    // sessions still run on the old stop event.
    listenerRunning_ = false;
    LogSystemText(1423);
}

// Runs until the list of receive threads is empty. Threads leave it only through their end
// message, so the messages have to be handled here: the engine's own loop does not run meanwhile.
void CEngine::WaitReceiveThreads() {
    for (;;) {
        std::vector<qm::Waitable*> handles;
        {
            // Held only while the handles are copied; an ending thread needs the same lock in
            // ReceiveThreadEnded and would block if it were kept during the wait.
            std::lock_guard<std::recursive_mutex> lock(receiveLock_);
            for (CReceiveThread* thread : receiveThreads_) handles.push_back(thread->ThreadHandle());
        }
        if (handles.empty()) return;
        // One wait takes a limited number of handles; the others get their turn in later rounds as
        // the list shrinks.
        if (handles.size() > qm::kMaxWaitObjects) handles.resize(qm::kMaxWaitObjects);
        // The limit of one second lets the end messages be handled even while some of these
        // threads are still busy.
        qm::WaitForAny(handles, true, 1000);
        for (const qm::ThreadMessage& message : qm::TakeThreadMessages()) OnMessage(message);
    }
}

// Stops in the order of supply: first the listener, then the router, which asks for sessions, and
// only then the pools, so that no new session is asked for while they empty. The log thread ends
// last to take the others' lines. A second call, as when a stop cuts a re-initialisation short,
// finds the listener, router and log already ended and passes over them.
void CEngine::StopAll() {
    StopSmtpListener();
    StopSpamdThreads();
    ShutdownEvent().Set();
    if (router_) {
        router_->ThreadHandle()->Wait(qm::kInfinite);
        router_.reset();
    }
    if (IWebServer* web = services_.webServer) web->Stop();
    pools_->WaitSendThreads();
    pools_->WaitPopThreads();
    ReapMaintenancePasses(true);
    if (logStarted_) {
        logStop_.Set();
        GetLogThread()->ThreadHandle()->Wait(qm::kInfinite);
        logStarted_ = false;
    }
}

// ---- receive pool ------------------------------------------------------------

unsigned int CEngine::ReceivePoolSize() {
    // Not set gives 30, and so does "-5". "0" is taken as it stands: AddReceiveThread then adds no
    // thread.
    std::string value;
    if (!GlobalSettings("Domain").Lookup("ReceiveThreadPool", value)) return 30;
    int size = CSettings::ReadsInt(value);
    // A negative pool would mean "no limit"; it counts as the default.
    return size < 0 ? 30u : unsigned(size);
}

// Adds at most one thread, and none when either limit is reached. It takes the lock again when
// called from DispatchConnection, which is why the mutex is recursive. A thread that does not
// start is in neither list and is deleted here.
void CEngine::AddReceiveThread() {
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    if (receiveThreads_.size() >= ReceivePoolSize() || idle_.size() >= kMaxIdleReceiveThreads) return;
    auto* thread = new CReceiveThread(&listenerStop_, *this);
    if (thread->Start() != 0) {
        delete thread;
        return;
    }
    receiveThreads_.push_back(thread);
    idle_.push_back(thread);
}

// Hands the connection to an idle receive thread and adds a new one in reserve. With none idle,
// the client gets a 421 reply and a log entry, and the socket closes when this function returns.
void CEngine::DispatchConnection(qm::UniqueFd socket, unsigned int portWord) {
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    if (!idle_.empty()) {
        // Taken from the front, while returning threads join at the back, so the one that has
        // waited longest is next.
        CReceiveThread* thread = idle_.front();
        idle_.erase(idle_.begin());
        // The descriptor travels as a plain number in the message, so ownership is given up here;
        // if the message reaches the thread, the thread has to close it.
        int fd = socket.release();
        if (!qm::PostThreadMessage(thread->ThreadId(), MsgNewConnection, uintptr_t(fd), intptr_t(portWord)))
            qm::UniqueFd closing(fd); // a message that reaches no thread closes its socket
        AddReceiveThread();
        return;
    }
    const std::string reply = FormatReply(725, 421, int(receiveThreads_.size()));
    int error = 0;
    qm::SendBytes(socket.get(), reply.data(), reply.size(), &error);
    qm::SocketAddress peer;
    qm::PeerAddressOf(socket.get(), peer);
    CSessionLog log;
    CStr line;
    char port[16];
    // Only the low 20 bits are the port: 0x100019 is logged as 25.
    std::snprintf(port, sizeof port, "%u", portWord & 0xFFFFF);
    line.FormatResource(1140, "SMTP", qm::DottedAddress(peer.address).c_str(),
                        unsigned(qm::NetworkToHostPort(peer.port)), port);
    log.Write(line.c_str(), CSessionLog::Note, 4);
    // Leaves out the reply's closing CRLF, which the size logged next still counts.
    log.Write(reply.substr(0, reply.size() - 2), CSessionLog::Note, 4);
    line.FormatResource(1644, 0, int(reply.size()));
    log.Write(line.c_str(), CSessionLog::Note, 4);
    log.Write("----------", CSessionLog::Note, 4);
    log.Flush(LogInbound);
}

// A thread listed twice would be given a second connection while still busy with the first, so one
// that is already idle is not added again.
void CEngine::ReturnReceiveThread(CReceiveThread* thread) {
    std::lock_guard<std::recursive_mutex> lock(receiveLock_);
    if (std::find(idle_.begin(), idle_.end(), thread) == idle_.end()) idle_.push_back(thread);
}

// The engine thread removes it: the ended thread cannot wait for itself.
void CEngine::ReceiveThreadEnded(CReceiveThread* thread) {
    {
        // Under the lock that hands connections over: none comes after.
        std::lock_guard<std::recursive_mutex> lock(receiveLock_);
        // Only the idle list is changed here; receiveThreads_ keeps the thread until the engine
        // has waited for it, so WaitReceiveThreads still sees it.
        idle_.erase(std::remove(idle_.begin(), idle_.end(), thread), idle_.end());
    }
    qm::PostThreadMessage(ThreadId(), MsgReceiveThreadEnded, 0, reinterpret_cast<intptr_t>(thread));
}

// A thread that is no longer listed is left alone, so a repeated message cannot delete it twice.
void CEngine::RemoveReceiveThread(CReceiveThread* thread) {
    {
        std::lock_guard<std::recursive_mutex> lock(receiveLock_);
        auto found = std::find(receiveThreads_.begin(), receiveThreads_.end(), thread);
        if (found == receiveThreads_.end()) return;
        receiveThreads_.erase(found);
        idle_.erase(std::remove(idle_.begin(), idle_.end(), thread), idle_.end());
    }
    // Waits outside the lock, which the ending thread may still need, and deletes the object only
    // when its thread has finished.
    thread->ThreadHandle()->Wait(qm::kInfinite);
    delete thread;
}

// Sets the event that the router was given in StartWorkers, so newly queued mail is noticed.
void CEngine::NotifyMessageQueued() { queued_.Set(); }

void CEngine::SpawnSendThreads(const std::string& key, int due) { pools_->SpawnSendThreads(key, due); }
void CEngine::ReleaseSendKey(const std::string& key) { pools_->ReleaseSendKey(key); }

qm::ThreadHandle* CEngine::SpawnPopThread(const PopSourceRecord& account, bool test, TestRunHolder result) {
    return pools_->SpawnPopThread(account, test, std::move(result));
}

qm::ThreadHandle* CEngine::SpawnTestSendThread(const MailServerRecord& server, TestRunHolder result) {
    return pools_->SpawnTestSendThread(server, std::move(result));
}

void CEngine::ReleasePopHost(const std::string& host) { pools_->ReleasePopHost(host); }

// ---- housekeeping tick ---------------------------------------------------------

void CEngine::OnTimer() {
    // Ends the shortened first period that a test may have set.
    m_period = kTickPeriodMs;
    ReapMaintenancePasses(false);
    timer_->Tick();
}

// Builds the actions that timer_ calls on the engine thread. They capture this engine or its
// database, and read the settings each time they run, so changed values count without rebuilding
// the hooks.
EngineTimerHooks CEngine::TimerHooks() {
    EngineTimerHooks hooks;
    hooks.updateAntivirus = [] { CAVPluginList::Instance().UpdateAll(); };
    UseBurpThread(hooks, db_);
    hooks.purgeDatabase = [this] {
        const CGlobalSettingsMap& dynamic = GlobalSettings("DynamicScreen");
        // The settings are in minutes and the call takes seconds: the defaults of 10 and 5 become
        // 600 and 300.
        ExpireDynamicScreen(db_, dynamic.GetInt("ScreeningInterval", 10) * 60,
                            dynamic.GetInt("ConnectionInterval", 5) * 60);
        // 900 seconds: entries from more than 15 minutes ago expire.
        ExpireDestIP(db_, fb::Timestamp::FromUnixTime(qm::SystemTimeToUnix(qm::CurrentUtcTime()) - 900));
    };
    hooks.checkDiskSpace = [this] { CheckDiskSpace(); };
    hooks.refreshAddressList = [this] {
        if (CDesIPList::Instance().NeedsRefresh()) RebuildMailServerList(db_);
    };
    hooks.startMaintenancePass = [this](bool full) { StartMaintenancePass(full); };
    return hooks;
}

// Checks the install root and the same eight folders that CreateWorkingFolders settles. Limits and
// paths are read anew each time, and diskGuard_ decides whether the listener stops or may start
// again.
void CEngine::CheckDiskSpace() {
    std::vector<std::string> folders{InstallRoot()};
    const CGlobalSettingsMap& directories = GlobalSettings("Directories");
    for (const char* key :
         {"Inbound", "LogFiles", "Attachments", "Templates", "Temp", "Backup", "BayesHam", "BayesSpam"})
        folders.push_back(directories.GetString(key));
    diskGuard_->Check(DiskGuardSettings::Read(), folders);
}

// The pass runs on its own thread and is kept in passes_ until it is reaped. One that does not
// start is dropped here.
void CEngine::StartMaintenancePass(bool full) {
    auto pass = std::make_unique<CBackgroundThread>(full, ShutdownEvent(), SystemMessages(), *services_.clock,
                                                    EngineUpdatePeers(SystemMessages()));
    // Handed over before Start, so the pass has it from its first step.
    pass->OverviewReports(services_.overviewReports);
    if (pass->Start() == 0) passes_.push_back(std::move(pass));
}

// Without wait it removes only the passes that have ended, as on each tick; with wait, from
// StopAll, it waits for each in turn and leaves the list empty.
void CEngine::ReapMaintenancePasses(bool wait) {
    for (auto it = passes_.begin(); it != passes_.end();) {
        if (wait) (*it)->ThreadHandle()->Wait(qm::kInfinite);
        if ((*it)->ThreadHandle()->HasEnded())
            it = passes_.erase(it);
        else
            ++it;
    }
}
