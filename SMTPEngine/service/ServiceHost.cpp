/*
 * Turns the command line into one of four service verbs or an engine run, and answers the
 * process's exit code. The verbs work on the systemd unit file and, through it or directly, on the
 * running engine, which they recognise by its lock in the run folder. A run settles RunAsService
 * first; then it serves under the service manager, hands over to systemctl, or stays in the
 * foreground. RunEngine takes the lock before it builds the engine and frees the engine only when
 * no worker is left running.
 */
#include "SMTPEngine/service/ServiceHost.h"

#include "SMTPEngine/service/Engine.h"
#include "SMTPEngine/service/WorkerPools.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/CrashReport.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogWriter.h"
#include "foundation/threads/WaitDeadline.h"
#include "platform/ActiveLock.h"
#include "platform/ConfigFile.h"
#include "platform/ProcessPaths.h"
#include "platform/RunFolder.h"
#include "platform/ServiceManager.h"
#include "services/Services.h"
#include "services/WebServerHook.h"

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// StopService looks at the lock every 100 ms for 60000 ms, so at most 600 times; its failure text
// names the 60 seconds and must change with this.
constexpr unsigned kStopPollMs = 100;
constexpr unsigned kStopWaitMs = 60000;
// How long the end of a run waits for send and POP workers still closing
// their sessions after the stop's own waits (a loaded machine, a slow peer).
constexpr unsigned kWorkerGraceMs = 20000;
constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

void Fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "Quillmere: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
}

// The answer ends in a slash, so a file name can be appended directly: "/etc/systemd/system"
// becomes "/etc/systemd/system/". An empty setting counts as the default, which also keeps back()
// off an empty string.
std::string UnitDir() {
    std::string dir = qm::ConfigFile().GetString("SystemdUnitDir", kDefaultUnitDir);
    if (dir.empty()) dir = kDefaultUnitDir;
    if (dir.back() != '/') dir += '/';
    return dir;
}

// Install, stop and remove call systemctl only when this holds; with another folder they deal with
// the unit as a plain file.
bool IsDefaultUnitDir() { return UnitDir() == std::string(kDefaultUnitDir) + "/"; }

// systemd's quoting of one word: in double quotes, "%" doubled. A path
// holding a quote, a backslash or a line end is refused rather than escaped.
bool QuoteForUnit(const std::string& text, std::string& out) {
    out.assign(1, '"');
    for (char c : text) {
        // The cast keeps bytes from 128 up, as in UTF-8 names, from counting as negative and being
        // refused where char is signed.
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 32) return false;
        // systemd expands "%" specifiers in a unit, so /opt/a%b has to be written as "/opt/a%%b"
        // to keep its meaning.
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return true;
}

bool EngineActive() { return qm::IsActiveLockHeld(EngineRunFolder(), kActiveEventName); }

// The end of a run: waits up to the grace in all for the send and POP
// workers and the HTTP workers that outlived the stop's own waits; true when
// none is left running.
bool OutlivingWorkersEnded(Services& services) {
    // Both waits draw on one deadline: if the pool workers take 15 of the 20 seconds, the HTTP
    // workers have 5 left.
    const CWaitDeadline grace(kWorkerGraceMs);
    bool ended = CWorkerPools::WaitOutlivingWorkers(grace.LeftMs());
    // The wait stands left of the && so that the HTTP workers are waited for even when a pool
    // worker did not end.
    if (IWebServer* web = services.webServer) ended = web->WaitOutlivingWorkers(grace.LeftMs()) && ended;
    return ended;
}

} // namespace

std::string ServiceUnitPath() { return UnitDir() + kServiceUnitName; }

// The whole assignment of the configuration path is quoted, so a path with blanks stays one word.
// The user goes in unquoted and is therefore held to letters, digits, "_", "-" and ".".
// InstallService takes an empty answer as a refusal.
std::string ServiceUnitText(const std::string& programPath, const std::string& user, const std::string& configPath) {
    std::string program, config;
    if (!QuoteForUnit(programPath, program) || !QuoteForUnit("QUILLMERE_CONFIG=" + configPath, config)) return "";
    for (char c : user)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return "";
    // With Type=notify systemd counts the service as started only once the main process reports
    // ready, here within 120 seconds. The capability lets a user other than root bind ports below
    // 1024, such as 25.
    return "[Unit]\n"
           "Description=Quillmere mail screening gateway\n"
           "After=network-online.target firebird3.0.service\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "ExecStart=" +
           program +
           "\n"
           "ExecReload=/bin/kill -HUP $MAINPID\n"
           "Environment=" +
           config +
           "\n"
           "User=" +
           user +
           "\n"
           "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
           "TimeoutStartSec=120\n"
           "TimeoutStopSec=90\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// The service runs as the owner of the installation root, whoever calls the install.
bool InstallService() {
    std::string program = qm::ExecutablePath();
    std::string user;
    unsigned uid = 0;
    if (!qm::PathOwner(InstallRoot(), user, uid)) {
        Fail("cannot read the owner of the installation root", InstallRoot());
        return false;
    }
    std::string text = ServiceUnitText(program, user, qm::ConfigFilePath());
    if (text.empty()) {
        Fail("the program path or its owner cannot be written into a unit", program);
        return false;
    }
    std::error_code error;
    std::filesystem::create_directories(UnitDir(), error);
    std::string path = ServiceUnitPath();
    // The text is written beside the unit and then renamed over it, so a failed write leaves an
    // earlier unit untouched.
    std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        // Closing flushes the buffer, so a full disk shows in the stream's state before the
        // rename.
        file.close();
        if (!file) {
            Fail("cannot write the unit file", temporary + ": " + std::strerror(errno));
            std::filesystem::remove(temporary, error);
            return false;
        }
    }
    std::filesystem::permissions(temporary, std::filesystem::perms(0644), error);
    std::filesystem::rename(temporary, path, error);
    if (error) {
        Fail("cannot write the unit file", path + ": " + error.message());
        return false;
    }
    if (IsDefaultUnitDir() && qm::SystemdRuns()) {
        // The reload comes first so that systemd knows the new file; enabling arranges the start
        // at boot and does not start the service now.
        if (qm::RunSystemctl({"daemon-reload"}) != 0 || qm::RunSystemctl({"enable", kServiceUnitName}) != 0) {
            Fail("systemctl could not enable the service");
            return false;
        }
    }
    return true;
}

// The result of systemctl is not looked at, because the lock decides: an engine still active
// afterwards, such as one started outside the unit, is asked to stop directly.
bool StopService() {
    if (IsDefaultUnitDir() && qm::SystemdRuns() && std::filesystem::exists(ServiceUnitPath()))
        qm::RunSystemctl({"stop", kServiceUnitName});
    if (!EngineActive()) return true;
    qm::StopActiveEngine(EngineRunFolder(), kActiveEventName);
    for (unsigned waited = 0; waited < kStopWaitMs; waited += kStopPollMs) {
        if (!EngineActive()) return true;
        qm::SleepMilliseconds(kStopPollMs);
    }
    Fail("the engine did not stop within 60 seconds");
    return false;
}

bool RemoveService() {
    if (!StopService()) return false;
    std::string path = ServiceUnitPath();
    if (IsDefaultUnitDir() && qm::SystemdRuns() && std::filesystem::exists(path))
        qm::RunSystemctl({"disable", kServiceUnitName});
    std::error_code error;
    // For a file already gone, remove answers false without an error, so removing the service
    // twice succeeds.
    if (!std::filesystem::remove(path, error) && error) {
        Fail("cannot delete the unit file", path + ": " + error.message());
        return false;
    }
    if (IsDefaultUnitDir() && qm::SystemdRuns()) qm::RunSystemctl({"daemon-reload"});
    return true;
}

// Where the unit exists, a failing systemctl is final and no detached process is tried. True after
// a detached start says only that the process was launched, not that its engine is up.
bool StartService() {
    if (qm::SystemdRuns() && std::filesystem::exists(ServiceUnitPath())) {
        if (qm::RunSystemctl({"start", kServiceUnitName}) == 0) return true;
        Fail("systemctl could not start the service");
        return false;
    }
    if (!qm::SpawnDetached(qm::ExecutablePath())) {
        Fail("cannot start the program", qm::ExecutablePath());
        return false;
    }
    return true;
}

int SettleRunAsService() {
    qm::ConfigFile config;
    int value = config.GetDword("RunAsService", 1) != 0 ? 1 : 0;
    config.SetDword("RunAsService", uint32_t(value));
    return value;
}

namespace {

int RunEngine(bool serviceMode, Services& services) {
    int error = 0;
    // Declared outside the block below, so the lock outlives the engine: StopService sees the run
    // as active until the engine is destroyed. Of two starts that both passed the check in
    // QuillmereMain, the later one finds the lock taken here and ends with 0.
    auto active = qm::ActiveLock::Acquire(EngineRunFolder(), kActiveEventName, &error);
    if (!active) {
        if (error == EWOULDBLOCK) return 0; // another engine runs
        Fail("cannot take the engine's lock in the run folder", std::strerror(error));
        return 1;
    }
    qm::WritePidFile(EngineRunFolder());
    int exitCode = 0;
    {
        CEngine engine(serviceMode, services);
        CThread::Run(&engine);
        exitCode = engine.ExitCode();
        // A worker still running uses the engine's handout, events and
        // queues, and an HTTP worker the pages and sessions too: neither the
        // engine nor the program's parts are freed under it. One that does
        // not end within the grace is ended with the process.
        if (!OutlivingWorkersEnded(services)) {
            Fail("a worker did not end within the stop's grace; the process ends it");
            qm::RemovePidFile(EngineRunFolder());
            std::fflush(nullptr);
            // Ends the process without running destructors, which would free the engine under the
            // worker; hence the pid file and the stdio buffers are dealt with by hand just before.
            std::_Exit(exitCode);
        }
    }
    qm::RemovePidFile(EngineRunFolder());
    return exitCode;
}

} // namespace

int QuillmereMain(const std::vector<std::string>& arguments, Services& services) {
    std::string line;
    // The arguments are joined with blanks and compared as a whole, ignoring case: "/INSTALL" is
    // the verb, but "/install now" matches none and runs the engine.
    for (const auto& argument : arguments) line += (line.empty() ? "" : " ") + argument;
    struct Verb {
        const char* name;
        bool (*run)();
    };
    const Verb verbs[] = {
        {"/install", InstallService}, {"/remove", RemoveService}, {"/start", StartService}, {"/stop", StopService}};
    for (const Verb& verb : verbs)
        if (strcasecmp(line.c_str(), verb.name) == 0) return verb.run() ? 0 : 1;

    // Any other command line runs the engine.
    if (EngineActive()) return 0;
    InstallCrashHandlers(InstallRoot());
    int runAsService = SettleRunAsService();
    if (runAsService == 1) {
        // Asked before systemctl is tried: otherwise the service's own process would request its
        // own start instead of running the engine.
        if (qm::StartedByServiceManager()) return RunEngine(true, services);
        // After a successful handover this process ends with 0 and the engine runs in the service;
        // in the other cases the run goes on in the foreground.
        if (qm::SystemdRuns() && std::filesystem::exists(ServiceUnitPath()) &&
            qm::RunSystemctl({"start", kServiceUnitName}) == 0)
            return 0;
        LogLine("The service manager did not start the service; running in the foreground", LogSystem);
    }
    SetSystemLogEcho(true);
    return RunEngine(false, services);
}
