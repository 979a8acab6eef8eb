/*
 * Keeps a spamd daemon running as a child process and checks its health with protocol pings.
 * StartSpamdManager sets the enabled flag and launches three threads: the monitor starts the
 * daemon, pings it and replaces it when it falls silent, while the update and learning threads
 * share one loop that runs a job on demand or by the clock. Settings are read anew on each round,
 * and events cut the waits short. processLock_ guards the child process, threadsLock the thread
 * list. At shutdown the threads must end before the daemon does, or the monitor could start
 * another.
 */
#include "screening/spamd/SpamDConfig.h"

#include "platform/Tick.h"

#include "database/connection/GlobalSettings.h"
#include "database/messages/TrafficStatistics.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "platform/ConfigFile.h"
#include "platform/Dns.h"
#include "platform/RunFolder.h"
#include "platform/Socket.h"
#include "platform/Wait.h"
#include "screening/spamd/SpamDSupport.h"
#include "screening/spamd/SpamSocket.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kStopGraceMs = 5000;

// A socket as one object of a wait, asking for the readiness given.
class SocketWait : public qm::Waitable {
public:
    SocketWait(int fd, short interest) : fd_(fd), interest_(interest) {}
    int WaitFd() const override { return fd_; }
    short WaitInterest() const override { return interest_; }
    // Any non-zero readiness ends the wait, even one that was not asked for; the caller's next
    // socket call shows whether it was an error.
    bool TryAcquire(short ready) override { return ready != 0; }

private:
    int fd_;
    short interest_;
};

// Waits for the socket or the stop event; false on stop or time-out.
bool WaitSocket(int fd, short interest, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The cast drops fractions, so less than a millisecond left counts as time-out. Returning here
    // also keeps a negative rest from becoming a huge unsigned wait.
    if (left <= 0) return false;
    SocketWait socket(fd, interest);
    qm::Waitable* list[] = {&CSpamDConfig::Instance().StopEvent(), &socket};
    // Index 0 is the stop event and 1 the socket, so stop, time-out and a failed wait all answer
    // false.
    return qm::WaitForAny(list, false, static_cast<uint32_t>(left)) == 1;
}

// Guards the list below, which StartSpamdThread fills and StopSpamdThreads empties.
std::mutex threadsLock;
std::vector<std::thread> threads;

} // namespace

CSpamDConfig& CSpamDConfig::Instance() {
    static CSpamDConfig instance;
    return instance;
}

CSpamDConfig::CSpamDConfig() : daemonPath_(qm::ConfigFile().GetString("SpamdPath", "/usr/sbin/spamd")) {}

CSpamDConfig::~CSpamDConfig() {
    // The threads go first: a monitor still running could start the daemon again after KillSpamd.
    StopSpamdThreads();
    KillSpamd();
}

std::string CSpamDConfig::SpamAssassinFolder() { return InstallRoot() + "SpamAssassin/"; }

std::string CSpamDConfig::PidFilePath() { return qm::RunFolderPath(InstallRoot()) + "spamd.pid"; }

int CSpamDConfig::DaemonPid() {
    std::lock_guard<std::mutex> lock(processLock_);
    return daemon_.Running() ? daemon_.Pid() : 0;
}

bool CSpamDConfig::StartSpamd() {
    // A disabled manager reports success without touching a daemon that may be running.
    if (!enabled_) return true;
    const CGlobalSettingsMap& settings = GlobalSettings("SpamDConfig");
    // KillSpamd takes processLock_ itself and the mutex is not recursive, so this call has to come
    // before the lock below.
    if (!settings.GetBool("LocalSpamD", false)) return KillSpamd();
    // Pinging before the lock keeps a slow answer, up to ten seconds, from blocking DaemonPid and
    // KillSpamd. A daemon that answers is left alone, whoever started it.
    if (PingConfiguredSpamd()) return true;

    std::lock_guard<std::mutex> lock(processLock_);
    // A daemon of ours that no longer answers is ended (and collected) first;
    // so is one that an earlier run of the program left, answering or not.
    if (daemon_.Started())
        daemon_ = qm::ChildProcess();
    else if (!EndLeftDaemon())
        return false;
    daemonPath_ = qm::ConfigFile().GetString("SpamdPath", "/usr/sbin/spamd");
    if (::access(daemonPath_.c_str(), X_OK) != 0) return false;
    const std::string runFolder = qm::RunFolderPath(InstallRoot());
    if (!qm::PrepareRunFolder(runFolder)) return false;
    if (!PrepareSpamAssassinFolder(InstallRoot())) return false;

    const std::string folder = SpamAssassinFolder();
    qm::ChildOptions options;
    options.argv = {daemonPath_};
    if (settings.GetBool("Debug", false)) options.argv.push_back("--debug");
    // The setting names differ from the options they feed: MaxThreads limits the children (default
    // 4), MaxChildren the connections each child serves (default 200).
    options.argv.push_back("--max-children=" + std::to_string(settings.GetInt("MaxThreads", 4)));
    options.argv.push_back("--max-conn-per-child=" + std::to_string(settings.GetInt("MaxChildren", 200)));
    options.argv.push_back("--configpath=" + folder + "default_rules");
    options.argv.push_back("--siteconfigpath=" + folder + "rules");
    // PingConfiguredSpamd uses the same loopback address and LocalSpamDPort, so the two must
    // change together.
    options.argv.push_back("--listen=127.0.0.1:" + std::to_string(LocalSpamDPort()));
    // This argument is also the mark by which OwnsCommandLine recognises the daemon in a later
    // run; its spelling must match there.
    options.argv.push_back("--pidfile=" + PidFilePath());
    options.argv.push_back("--syslog=stderr");
    options.workingDir = folder;
    // Its lines go to a file only when asked to debug: spamd is chatty.
    if (settings.GetBool("Debug", false)) {
        options.output = qm::ChildOutput::File;
        options.outputPath = folder + "spamd.log";
    }
    if (!daemon_.Start(options)) return false;
    startedAt_ = qm::TickCount();
    // spamd writes its pid file only once its rules are loaded, which takes
    // many seconds: written now, it lets a later run find a daemon this one
    // left in any state. spamd writes the same pid again.
    if (FILE* file = std::fopen(PidFilePath().c_str(), "w")) {
        std::fprintf(file, "%d\n", int(daemon_.Pid()));
        std::fclose(file);
    }
    return true;
}

bool CSpamDConfig::StillStarting() {
    std::lock_guard<std::mutex> lock(processLock_);
    // Wait(0) collects a daemon that has ended, so a killed one is seen at once.
    if (!daemon_.Running() || daemon_.Wait(0)) return false;
    // With the allowance of 120000 ms, an age of 119999 still counts as starting and 120000 does
    // not.
    return qm::TickCount() - startedAt_ < kStartGraceMs;
}

bool CSpamDConfig::OwnsCommandLine(const std::vector<std::string>& args) const {
    // spamd rewrites its process title into one string, so look inside it.
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    // The closing space makes the path match as a whole: a pid file named spamd.pid2 would not
    // pass for spamd.pid. The loop adds a space after the last argument too, so the option may
    // stand anywhere.
    return joined.find("--pidfile=" + PidFilePath() + " ") != std::string::npos;
}

bool CSpamDConfig::KillSpamd() {
    std::lock_guard<std::mutex> lock(processLock_);
    if (!daemon_.Started()) return EndLeftDaemon();
    daemon_.Terminate(kStopGraceMs);
    daemon_ = qm::ChildProcess();
    std::remove(PidFilePath().c_str());
    return true;
}

bool CSpamDConfig::EndLeftDaemon() {
    // Ours only when its command line names our pid file.
    FILE* file = std::fopen(PidFilePath().c_str(), "r");
    // No pid file means nothing was left to end, which counts as success.
    if (!file) return true;
    int pid = 0;
    const bool read = std::fscanf(file, "%d", &pid) == 1;
    std::fclose(file);
    if (read && pid > 0) {
        qm::ProcessRef process(pid);
        // The system may have given the pid to an unrelated process since; that one gets no
        // signal, and just the stale file is removed.
        if (process.Valid() && OwnsCommandLine(process.CommandLine())) {
            // Its own children go with it: spamd ends them on SIGTERM.
            if (!process.Signal(SIGTERM)) return false;
            // SIGKILL follows only when the process outlives the 5000 ms after SIGTERM. A signal
            // that fails returns false and keeps the pid file, and StartSpamd then starts no
            // second daemon.
            if (!process.WaitGone(kStopGraceMs) && !process.Signal(SIGKILL)) return false;
        }
    }
    std::remove(PidFilePath().c_str());
    return true;
}

bool CSpamDConfig::Restart() {
    // Each of the two calls takes processLock_ for itself, so Restart must not hold it. The result
    // is that of the start alone.
    KillSpamd();
    return StartSpamd();
}

bool PingSpamd(const std::string& host, int port, uint32_t timeoutMs) {
    // One deadline serves all the waits together: if resolving and connecting took 6 of 10
    // seconds, sending and reading may wait 4 more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t address = 0;
    if (!qm::ParseDottedAddress(host, address)) {
        std::vector<uint32_t> addresses;
        if (qm::ResolveHostAddresses(host, addresses) != 0 || addresses.empty()) return false;
        address = addresses.front();
    }
    qm::UniqueFd socket = qm::CreateTcpSocket();
    if (!socket) return false;
    const int started = qm::StartConnect(socket.get(), {address, qm::HostToNetworkPort(uint16_t(port))});
    if (started == 10035) {
        if (!WaitSocket(socket.get(), qm::kWaitWritable, deadline)) return false;
        // A socket also turns writable when its connect failed, so the pending error decides.
        if (qm::PendingSocketError(socket.get()) != 0) return false;
    } else if (started != 0) {
        return false;
    }
    const std::string ping = "PING SPAMC/1.3\r\n\r\n";
    size_t sent = 0;
    while (sent < ping.size()) {
        int error = 0;
        // A send may take just part of the text; the loop goes on from the first unsent byte.
        const long n = qm::SendBytes(socket.get(), ping.data() + sent, ping.size() - sent, &error);
        if (n > 0) {
            sent += size_t(n);
        } else if (error != 10035 || !WaitSocket(socket.get(), qm::kWaitWritable, deadline)) {
            return false;
        }
    }
    qm::ShutdownSend(socket.get());

    std::string line;
    for (;;) {
        char c;
        int error = 0;
        const long n = qm::ReceiveBytes(socket.get(), &c, 1, &error);
        // The peer closed the connection: what has arrived so far is still parsed as the answer.
        if (n == 0) break;
        if (n < 0) {
            if (error != 10035 || !WaitSocket(socket.get(), qm::kWaitReadable, deadline)) return false;
            continue;
        }
        if (c == '\n') break;
        // Characters past 255 are read but dropped, so a long line cannot grow the string and the
        // loop still looks for its end.
        if (c != '\r' && line.size() < 255) line += c;
    }
    char version[19] = "";
    char message[256] = "";
    int code = -1;
    // The widths leave room for the final zero in buffers of 19 and 256 bytes. "SPAMD/1.5 0 PONG"
    // fills all three fields and passes; "SPAMD/1.5 0" fills two and fails.
    if (std::sscanf(line.c_str(), "SPAMD/%18s %d %255s", version, &code, message) != 3) return false;
    return code == 0 && ::strcasecmp(message, "PONG") == 0;
}

bool PingConfiguredSpamd() {
    const CGlobalSettingsMap& settings = GlobalSettings("SpamDConfig");
    if (settings.GetBool("LocalSpamD", false)) return PingSpamd("127.0.0.1", LocalSpamDPort());
    return PingSpamd(settings.GetString("Host"), settings.GetInt("Port", 0));
}

void StartSpamdThread(SpamdThreadProc proc, const char* name) {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    try {
        std::lock_guard<std::mutex> lock(threadsLock);
        // Counted before the thread exists, so that its own decrement cannot come first; the
        // handler takes the count back when creation throws.
        ++manager.ThreadCount();
        threads.emplace_back([proc] {
            proc();
            --CSpamDConfig::Instance().ThreadCount();
        });
    } catch (const std::exception&) {
        --manager.ThreadCount();
        LogLanguageText(1101, name);
    }
}

void StartSpamdThreads() {
    // The stop event is manual-reset: left set, it would end the new threads at their first wait.
    CSpamDConfig::Instance().StopEvent().Reset();
    StartSpamdThread(&SpamdMonitorThread, "QMSPAMD monitor");
    StartSpamdThread(&SpamdUpdateThread, "QMSPAMD update");
    StartSpamdThread(&SpamdLearningThread, "QMSPAMD learning");
}

void StartSpamdManager(CSmtpDB& db) {
    // The flag must be set before the threads start, because the monitor calls StartSpamd at once
    // and that does nothing while disabled.
    CSpamDConfig::Instance().SetEnabled(IsSpamDEnabled(db));
    StartSpamdThreads();
}

void StopSpamdThreads() {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    manager.StopEvent().Set();
    // The list is swapped out under the lock and joined outside it, so StartSpamdThread is not
    // blocked meanwhile. None of these threads may call this function, since a thread cannot join
    // itself.
    std::vector<std::thread> ending;
    {
        std::lock_guard<std::mutex> lock(threadsLock);
        ending.swap(threads);
    }
    for (std::thread& t : ending)
        if (t.joinable()) t.join();
    // With the threads gone, pings from the settings page work again.
    manager.StopEvent().Reset();
}

void SignalSpamdSettingsChanged() {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    // The first event makes the monitor restart the daemon; the other two just make their threads
    // work out the waiting time again.
    manager.RestartEvent().Set();
    manager.LearnSettingsChangedEvent().Set();
    manager.UpdateSettingsChangedEvent().Set();
}

void SpamdMonitorThread() {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    manager.StartSpamd();
    for (;;) {
        const int interval = GlobalSettings("SpamDConfig").GetInt("PingInterval", 30);
        qm::Waitable* list[] = {&manager.StopEvent(), &manager.RestartEvent()};
        // An interval of 30 waits 30000 ms; 0 or less turns the periodic ping off, leaving the
        // stop and restart events.
        const uint32_t woke = qm::WaitForAny(list, false, HoursOrSeconds(interval, 1000));
        if (woke == 0 || woke == qm::kWaitFailed) break;
        if (woke == qm::kWaitTimeout) {
            // spamd loads its rules for many seconds before it answers: a
            // daemon of ours that is still alive gets that time.
            if (!manager.Enabled() || PingConfiguredSpamd() || manager.StillStarting()) continue;
            // A daemon that is not local cannot be restarted from here, so its silence is just
            // logged.
            if (!GlobalSettings("SpamDConfig").GetBool("LocalSpamD", false)) {
                LogLanguageText(1224);
                continue;
            }
            LogLanguageText(1225);
        }
        manager.KillSpamd();
        manager.StartSpamd();
    }
}

namespace {

// The update and learning threads: one job, run on demand or every few hours.
void PeriodicThread(qm::Event& now, qm::Event& changed, const char* modeKey, const char* hoursKey,
                    bool (CSpamDConfig::*job)()) {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    for (;;) {
        const CGlobalSettingsMap& settings = GlobalSettings("SpamDConfig");
        int hours = 0;
        // Unless the daemon is local and the mode is 2, hours stays 0 and the wait has no
        // time-out; the job then runs on demand only.
        if (settings.GetBool("LocalSpamD", false) && settings.GetInt(modeKey, 0) == 2)
            hours = settings.GetInt(hoursKey, 0);
        qm::Waitable* list[] = {&manager.StopEvent(), &now, &changed};
        const uint32_t woke = qm::WaitForAny(list, false, HoursOrSeconds(hours, 3600 * 1000));
        if (woke == 0 || woke == qm::kWaitFailed) break;
        // Index 2, changed settings, skips the job and goes round to read them. The job runs on
        // this thread, so the next wait begins after it returns.
        if (woke == 1 || woke == qm::kWaitTimeout) (manager.*job)();
    }
}

} // namespace

void SpamdUpdateThread() {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    PeriodicThread(manager.UpdateNowEvent(), manager.UpdateSettingsChangedEvent(), "AutoUpdate", "UpdateHours",
                   &CSpamDConfig::UpdateRules);
}

void SpamdLearningThread() {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    PeriodicThread(manager.LearnNowEvent(), manager.LearnSettingsChangedEvent(), "BayesLearning", "LearnHours",
                   &CSpamDConfig::LearnBayes);
}
