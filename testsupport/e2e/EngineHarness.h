#pragma once
// The real Quillmere in a scratch installation root: a fresh database made
// through the database layer, settings written before the start, the program
// copied into <root>/App, and a notification socket of our own standing in
// for systemd's. Starts wait for READY=1; stops send SIGTERM and wait for the
// process to end. Nothing here sleeps: every wait is on a descriptor.
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"
#include "testsupport/TestSupport.h"

#include <sys/types.h>

#include <csignal>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// Runs a fixed command line of a test (no outside input); its exit status,
// and its output (stdout and stderr) into *output.
int RunCommand(const std::string& command, std::string* output = nullptr);

// A listening socket that never accepts: connections complete and then hear
// nothing.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class EngineHarness {
public:
    EngineHarness();
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    bool DatabaseReady() const { return opened_; }
    const std::string& LastError() const { return lastError_; }
    std::string Root() const { return install_.Root(); }
    std::string ConfigPath() const;
    std::string Program() const { return Root() + "App/Quillmere"; }

    // Global settings rows (an empty value removes the row).
    void SetGlobal(const std::string& section, const std::string& name, const std::string& value);
    // The names ListenOnLoopback sets, all of section Domain.
    static constexpr const char* kListenerSettings[] = {"SmtpIn", "SmtpInSSL", "SmtpInAuth", "SmtpIPs"};
    // SMTP on 127.0.0.1:`port`, implicit TLS on `sslPort` (0: none), no
    // log-on port.
    void ListenOnLoopback(int port, int sslPort);
    // The web server on 127.0.0.1: HTTP on `httpPort`, HTTPS on `httpsPort`.
    void ServeWebOnLoopback(int httpPort, int httpsPort);
    // Stored mail is handed to a send session at once: this sends it to a
    // smart host that never greets, so the rows stay queued while a test
    // looks at them.
    void HoldDeliveriesAt(const SilentListener& host);
    std::string GetGlobal(const std::string& section, const std::string& name);
    // Rows of table messages, oldest first.
    struct Row {
        int64_t id = 0;
        int state = 0;
        int reason = 0;
        std::string rcptto, mailfrom, destination, ip;
        int64_t logid = 0, msgbodyid = 0;
        int64_t outlogid = 0; // the delivery's transcript, once a session tried it
    };
    std::vector<Row> Messages();
    // Routing and delivery yield the processors to the SMTP sessions (a
    // tenth of their share while the machine is busy), so on a loaded
    // machine they take many times as long as alone: a wait for their work
    // is bounded only against a hang, as starts and stops are.
    static constexpr int kBackgroundWorkSeconds = 180;
    // Polls the rows (the database sends no signal) until `done` holds for
    // their count, at most `seconds`; false at the time-out.
    bool WaitRows(const std::function<bool(size_t)>& done, int seconds);
    std::string Body(int64_t bodyId);
    // The stored session transcript of a row (its logid).
    std::string Transcript(int64_t logId);
    void ClearMessages();

    // Starts the engine and waits for READY=1. False when it ended first or
    // did not say so in time: then it has been ended, and LastError() and
    // the test's output say why.
    bool Start(const std::vector<std::string>& arguments = {});
    // SIGTERM (or `signal`), then the exit; answers the exit status (-1 when killed).
    int Stop(int signal = SIGTERM);
    // SIGKILL, as a crash ends it; then the exit.
    void Kill();
    // Waits for a process that was asked to stop by other means.
    int WaitEnded();
    // SIGHUP.
    void Reinitialise();
    // Runs the program to its end; its exit status. stderr text into *errors.
    int RunToExit(const std::vector<std::string>& arguments, std::string* errors = nullptr,
                  const std::map<std::string, std::string>& environment = {});
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // What the notification socket received, in order.
    const std::vector<std::string>& Notifications() const { return notifications_; }
    // Reads notifications until one from index `from` on holds the line
    // `state` (or the time-out).
    bool WaitNotification(const std::string& state, int timeoutMs, size_t from = 0);

    // A log type's files ("System", "HTTP", ...) in the log folder, whatever
    // date or weekday the log settings put in their names, in name order.
    std::vector<std::string> LogFiles(const std::string& type) const;
    // Their text, one file after the other.
    std::string Log(const std::string& type) const;
    // Waits on the log folder's changes until Log(type) holds `text`; false
    // after `timeoutMs`.
    bool WaitForLog(const std::string& type, const std::string& text, int timeoutMs) const;
    std::string SystemLog() const { return Log("System"); }
    std::string InboundLog() const { return Log("Inbound"); }
    std::string Inbound() const { return Root() + "Inbound/"; }

private:
    pid_t Spawn(const std::vector<std::string>& arguments, int stderrFd,
                const std::map<std::string, std::string>& environment);
    int WaitExit(pid_t pid, int timeoutMs);

    dbtest::TestInstallation install_;
    CSmtpDB db_;
    bool opened_ = false;
    std::string lastError_;
    int notifyFd_ = -1;
    std::string notifyPath_;
    pid_t pid_ = -1;
    std::vector<std::string> notifications_;

    // The load benchmark's helpers.
public:
    // The new database's rules as they stand: the built-in rules and the
    // engine's own spam daemon that the constructor turned off are on again.
    void RestoreNewDatabaseRules();
    // No rule at all: every row of filters off and no spam daemon of the
    // engine's own, so mail is only taken, stored and relayed.
    void SwitchOffAllRules();
    // The new database's mail server (its domain's only one) at host:port
    // (a port below 32768: the column is a smallint).
    void MoveMailServer(const std::string& host, int port);
};

// One SMTP client connection over a plain blocking socket.
class RawClient {
public:
    // To address:port, from the client address `from` when one is given.
    explicit RawClient(int port, const char* address = "127.0.0.1", const char* from = nullptr);
    ~RawClient();
    bool Connected() const { return fd_ >= 0; }
    void Write(const std::string& bytes);
    // One reply, all its lines ("250-..." up to "250 ..."), CR LF kept;
    // empty when the connection ended first.
    std::string Reply();
    // Sends a line (CR LF added) and answers the reply.
    std::string Command(const std::string& line);
    // True when the server closed the connection with nothing more to read.
    bool ClosedByServer();
    void Close();

private:
    int fd_ = -1;
    std::string pending_;
};

} // namespace e2e
