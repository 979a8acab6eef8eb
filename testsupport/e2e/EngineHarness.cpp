/*
 * Runs the real server program in a scratch folder and lets a test drive and inspect it from
 * outside. The constructor lays out the files, opens the database and binds the notification
 * socket; a test then writes settings and calls Start(), which spawns the program and reads the
 * socket until it reports ready. pid_ links the process methods: it is positive from a successful
 * spawn until Stop(), Kill() or WaitEnded() has reaped the engine. Results are read from database
 * rows, log files and notifications_, while RawClient talks to the server over its own TCP socket.
 */
#include "testsupport/e2e/EngineHarness.h"

#include "database/messages/MessageBodies.h"
#include "database/messages/Transcripts.h"
#include "database/messages/tests/GlobalSettingRow.h"
#include "platform/ConfigFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {
constexpr int kStartTimeoutMs = 180000;
constexpr int kStopTimeoutMs = 180000;
// How long an engine that failed its start has to end after SIGTERM.
constexpr int kFailedStartEndMs = 10000;

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A pidfd becomes readable when the process ends, so poll() can wait for an exit with a time-out
// or together with another descriptor. -1 when the kernel refuses one.
int OpenPidFd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

// The last lines of a program's output, enough for a sanitiser's report.
std::string OutputTail(const std::string& path) {
    constexpr size_t kTail = 12000;
    std::string text = ReadWhole(path);
    // The cut counts bytes, not lines: of 12500 bytes the first 500 go, "[...]" takes their place,
    // and the text may begin in the middle of a line.
    return text.size() > kTail ? "[...]\n" + text.substr(text.size() - kTail) : text;
}

// The built program and libraries into the installation: a hard link where
// the file system allows one (the sanitised program is over 100 MB, and
// every test would write a copy), else a copy. Nothing writes to them.
void PlaceBuiltFile(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // create_hard_link fails on an existing name, so an old file goes first. The link call then
    // overwrites `error`, so a failed removal matters only if the link fails too. The copy has no
    // error code and throws when it fails.
    fs::remove(to, error);
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}
} // namespace

// The kernel completes handshakes for up to about the backlog of 128 connections without an
// accept(), which is why clients see a connection and then silence.
SilentListener::SilentListener() { fd_ = qmtest::ListenOnLoopback(128, port_); }

SilentListener::~SilentListener() {
    if (fd_ >= 0) close(fd_);
}

// Each look calls Messages(), which opens a new transaction, so rows the engine commits between
// two looks can be counted.
bool EngineHarness::WaitRows(const std::function<bool(size_t)>& done, int seconds) {
    return qmtest::WaitUntil([&] { return done(Messages().size()); }, std::chrono::seconds(seconds));
}

void EngineHarness::ListenOnLoopback(int port, int sslPort) {
    // The order must match kListenerSettings: SmtpIn, SmtpInSSL, SmtpInAuth, SmtpIPs. The "0" is
    // the log-on port. The loop runs over the names, so a name added there needs a value here.
    const std::string values[] = {std::to_string(port), std::to_string(sslPort), "0", "127.0.0.1"};
    for (size_t i = 0; i < std::size(kListenerSettings); ++i) SetGlobal("Domain", kListenerSettings[i], values[i]);
}

void EngineHarness::ServeWebOnLoopback(int httpPort, int httpsPort) {
    SetGlobal("HTTP", "HttpIn", std::to_string(httpPort));
    SetGlobal("HTTP", "HttpsIn", std::to_string(httpsPort));
    SetGlobal("HTTP", "HttpIPs", "127.0.0.1");
}

void EngineHarness::HoldDeliveriesAt(const SilentListener& host) {
    SetGlobal("RemoteDelivery", "UseSmartHost", "YES");
    SetGlobal("RemoteDelivery", "SmartHostServer", "127.0.0.1");
    SetGlobal("RemoteDelivery", "SmartHostPort", std::to_string(host.Port()));
}

EngineHarness::EngineHarness() : install_("qme2e") {
    PlaceBuiltFile(QM_QUILLMERE_PROGRAM, Program());
    for (const char* library : {QM_SEALMARK_LIBRARY, QM_DOMAINKEYS_LIBRARY})
        PlaceBuiltFile(library, fs::path(Root()) / "App" / fs::path(library).filename());
    fs::copy(fs::path(QM_SOURCE_DIR) / "Templates", fs::path(Root()) / "Templates",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(fs::path(QM_SOURCE_DIR) / "app", fs::path(Root()) / "App",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    qm::ConfigFile(ConfigPath()).SetDword("RunAsService", 1);
    opened_ = install_.OpenProgramsDatabase(db_);
    // A database that does not open is not thrown as an exception: the object is still built, and
    // a test has to ask DatabaseReady() before it uses settings or rows.
    if (!opened_) lastError_ = db_.LastError();
    // No web ports unless a test asks for them (4000 and 4443 are shared).
    if (opened_) {
        SetGlobal("HTTP", "HttpIn", "0");
        SetGlobal("HTTP", "HttpsIn", "0");
        // Built-in rules a test turns on for itself: the MAIL look-up (this
        // machine may have no DNS for the senders' made-up domains), Invalid
        // Recipient (tests write to made-up users of the new database's
        // domain) and Anti-Virus (there is no plug-in, so it would
        // quarantine every message).
        ExecuteSQL("update filters set enabled=0 where editor in (4, 15, 19)", db_);
        // Nor a spam daemon of the engine's own: tests that screen for spam
        // start theirs; the engine's would cost every start a Perl start-up.
        SetGlobal("SpamDConfig", "LocalSpamD", "NO");
    }

    notifyPath_ = Root() + "notify.sock";
    // Datagrams keep their borders, so one recv() yields one notification. The socket exists
    // before the first spawn, because the engine needs a bound address to send to. SOCK_CLOEXEC
    // keeps the child from inheriting it.
    notifyFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `address` starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, notifyPath_.c_str(), sizeof address.sun_path - 1);
    bind(notifyFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// An engine still running is killed and reaped first, so that it no longer uses the database or
// the folder when these are released. The members then go in reverse order, db_ before install_.
EngineHarness::~EngineHarness() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (notifyFd_ >= 0) close(notifyFd_);
    if (opened_) CloseDatabase(db_);
}

std::string EngineHarness::ConfigPath() const { return Root() + "quillmere.conf"; }

void EngineHarness::SetGlobal(const std::string& section, const std::string& name, const std::string& value) {
    dbtest::WriteGlobalSettingRow(*db_.Handle(), section, name, value);
}

// A missing row and a row with an empty value both answer an empty string. Only rows with domainid
// 0 are looked at.
std::string EngineHarness::GetGlobal(const std::string& section, const std::string& name) {
    fb::Transaction tr(*db_.Handle());
    tr.Start();
    fb::Statement st(*db_.Handle(), tr);
    st.Prepare("select val from settings where domainid=0 and section=? and name=?");
    st.Set(1, section);
    st.Set(2, name);
    st.Execute();
    std::string value = st.Fetch() ? st.GetString(1) : std::string();
    tr.Commit();
    return value;
}

std::vector<EngineHarness::Row> EngineHarness::Messages() {
    std::vector<Row> rows;
    fb::Transaction tr(*db_.Handle());
    tr.Start();
    fb::Statement st(*db_.Handle(), tr);
    st.Execute(
        "select id, state, reason, rcptto, mailfrom, destination, ip, logid, msgbodyid, outlogid "
        "from messages order by id");
    // NULL columns become "" or 0, so a test can compare fields directly; a logid, msgbodyid or
    // outlogid of 0 means the row has none.
    while (st.Fetch()) {
        Row row;
        row.id = st.GetInt64(1);
        row.state = st.GetInt16(2);
        row.reason = st.GetInt16(3);
        row.rcptto = st.IsNull(4) ? "" : st.GetString(4);
        row.mailfrom = st.IsNull(5) ? "" : st.GetString(5);
        row.destination = st.IsNull(6) ? "" : st.GetString(6);
        row.ip = st.IsNull(7) ? "" : st.GetString(7);
        row.logid = st.IsNull(8) ? 0 : st.GetInt64(8);
        row.msgbodyid = st.IsNull(9) ? 0 : st.GetInt64(9);
        row.outlogid = st.IsNull(10) ? 0 : st.GetInt64(10);
        rows.push_back(row);
    }
    tr.Commit();
    return rows;
}

std::string EngineHarness::Body(int64_t bodyId) {
    std::string text;
    ReadMsgBody(text, db_, bodyId);
    return text;
}

// Empty when ReadMessageLog() reports failure, as well as for an empty transcript.
std::string EngineHarness::Transcript(int64_t logId) {
    MessageLogText log;
    return ReadMessageLog(db_, logId, log) ? log.text : std::string();
}

void EngineHarness::ClearMessages() {
    fb::Transaction tr(*db_.Handle());
    tr.Start();
    fb::Statement st(*db_.Handle(), tr);
    st.Execute("delete from messages");
    tr.Commit();
}

pid_t EngineHarness::Spawn(const std::vector<std::string>& arguments, int stderrFd,
                           const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argumentCopies;
    argumentCopies.push_back(Program());
    argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv holds pointers into argumentCopies, so they are taken only once that vector is
    // complete: growing it could move the strings. envText and envp below follow the same order.
    for (auto& argument : argumentCopies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        size_t equals = text.find('=');
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> envText;
    // The caller's values have replaced inherited ones by now. An empty NOTIFY_SOCKET means
    // "unset" and is left out altogether; other variables may be empty and are passed on as such.
    for (const auto& [name, value] : merged)
        if (!(name == "NOTIFY_SOCKET" && value.empty())) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams share one file. dup2 clears close-on-exec on the new descriptors 1 and
    // 2, while the original, opened with O_CLOEXEC, closes in the child.
    if (stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 1);
    }
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; callers just test for a pid
    // that is not positive.
    if (posix_spawn(&pid, Program().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the end of a child, kills it at the time-out and reaps it in either case, so the pid
// must not be used afterwards. Without a pidfd there is no time limit and waitpid() simply blocks.
int EngineHarness::WaitExit(pid_t pid, int timeoutMs) {
    int pidfd = OpenPidFd(pid);
    bool timedOut = false;
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        int ready = poll(&entry, 1, timeoutMs);
        close(pidfd);
        timedOut = ready <= 0;
        if (timedOut) kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const int endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Callers reset pid_ only after this method returns, since the comparison picks out the engine
    // from a RunToExit() child, whose output is in another file. A SIGKILL without a time-out is
    // what Kill() sends, so it prints nothing.
    if (pid == pid_ && (timedOut || (endSignal != 0 && endSignal != SIGKILL))) {
        // A sanitiser's report or a crash ends the engine with a signal; its
        // own words are the only trace a failed run in CI keeps of it.
        std::fprintf(stderr, "the engine ended with signal %d%s; the end of its output:\n%s\n", endSignal,
                     timedOut ? " after the time-out" : "", OutputTail(Root() + "stderr.txt").c_str());
    }
    // An end by signal has no exit status and answers -1, which also covers a process killed at
    // the time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EngineHarness::WaitNotification(const std::string& state, int timeoutMs, size_t from) {
    // Notifications already read are searched first, as an earlier wait may have stored the one
    // wanted. The added newlines make it a whole-line match: "READY=1" is found in
    // "READY=1\nSTATUS=up" but not in "READY=10".
    for (size_t i = from; i < notifications_.size(); ++i)
        if (("\n" + notifications_[i] + "\n").find("\n" + state + "\n") != std::string::npos) return true;
    int pidfd = pid_ > 0 ? OpenPidFd(pid_) : -1;
    bool found = false;
    for (;;) {
        pollfd entries[2] = {{notifyFd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int ready = poll(entries, pidfd >= 0 ? 2 : 1, timeoutMs);
        if (ready <= 0) break;
        // The socket is looked at before the pidfd: when both are ready, a message sent just
        // before the exit is still read. Each pass takes one datagram and stores it, whether it
        // matches or not.
        if (entries[0].revents & POLLIN) {
            char buffer[4096];
            ssize_t n = recv(notifyFd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                std::string text(buffer, size_t(n));
                notifications_.push_back(text);
                if (("\n" + text + "\n").find("\n" + state + "\n") != std::string::npos) {
                    found = true;
                    break;
                }
            }
            continue;
        }
        // The process ended: only what is already queued still counts.
        pidfd >= 0 ? (void)close(pidfd) : (void)0;
        // With the pidfd gone and a zero time-out, the loop goes on until the queue is empty and
        // poll() returns 0.
        pidfd = -1;
        timeoutMs = 0;
    }
    if (pidfd >= 0) close(pidfd);
    return found;
}

bool EngineHarness::Start(const std::vector<std::string>& arguments) {
    // A READY=1 left from an earlier run would otherwise satisfy the wait below at once. The
    // output file, in contrast, is appended to, so it keeps the text of earlier starts.
    notifications_.clear();
    int err = open((Root() + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = Spawn(arguments, err, {{"NOTIFY_SOCKET", notifyPath_}});
    if (err >= 0) close(err);
    if (pid_ <= 0) {
        lastError_ = "the engine could not be started";
        return false;
    }
    if (WaitNotification("READY=1", kStartTimeoutMs)) return true;
    // A start that failed ends what it started, at once, and says why.
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so WaitExit() can still collect it. WNOHANG returns
    // 0 with si_pid still 0 when the child is running, which is how the two failures are told
    // apart.
    const bool running = waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    const std::string why = running ? "did not report READY=1 within " + std::to_string(kStartTimeoutMs / 1000) + " s"
                                    : "ended before it reported READY=1";
    if (running) kill(pid_, SIGTERM);
    // Reaps the engine in both cases; one that ignores SIGTERM is killed after 10 seconds.
    WaitExit(pid_, kFailedStartEndMs);
    pid_ = -1;
    lastError_ = "the engine " + why;
    std::fprintf(stderr, "%s; the end of its output:\n%s\n", lastError_.c_str(),
                 OutputTail(Root() + "stderr.txt").c_str());
    return false;
}

int EngineHarness::Stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = WaitExit(pid_, kStopTimeoutMs);
    pid_ = -1;
    // Called for its side effect: with a zero time-out it moves queued messages into
    // notifications_, up to STOPPING=1, so a test can look at them after the stop. pid_ is already
    // -1, so only the socket is polled.
    WaitNotification("STOPPING=1", 0);
    return status;
}

void EngineHarness::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    WaitExit(pid_, kStopTimeoutMs);
    pid_ = -1;
}

// An engine that does not end within kStopTimeoutMs is killed by WaitExit(), and the answer is
// then -1, the same as when none was running.
int EngineHarness::WaitEnded() {
    if (pid_ <= 0) return -1;
    int status = WaitExit(pid_, kStopTimeoutMs);
    pid_ = -1;
    return status;
}

void EngineHarness::Reinitialise() {
    if (pid_ > 0) kill(pid_, SIGHUP);
}

// Leaves pid_ and notifications_ alone, so it can run beside a started engine. -1 stands for a
// failed spawn as well as an end by signal. The output file is truncated, so *errors holds this
// run's text only, stdout included.
int EngineHarness::RunToExit(const std::vector<std::string>& arguments, std::string* errors,
                             const std::map<std::string, std::string>& environment) {
    std::string path = Root() + "run-stderr.txt";
    int err = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::map<std::string, std::string> env = environment;
    // Makes Spawn() drop the variable, so the run does not report to a socket named in the test's
    // own environment. A caller that sets it keeps its value.
    if (!env.count("NOTIFY_SOCKET")) env["NOTIFY_SOCKET"] = "";
    pid_t pid = Spawn(arguments, err, env);
    if (err >= 0) close(err);
    if (pid <= 0) return -1;
    int status = WaitExit(pid, kStopTimeoutMs);
    if (errors) *errors = ReadWhole(path);
    return status;
}

std::vector<std::string> EngineHarness::LogFiles(const std::string& type) const {
    // "Quillmere", then "-" and the date and/or weekday when set, then
    // "-" and the type; backups end in ".OLD" and are not taken.
    const std::string ending = "-" + type + ".log";
    std::vector<std::string> files;
    std::error_code error;
    // With the error code, a missing log folder gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(Root() + "Logs", error)) {
        const std::string name = entry.path().filename().string();
        // For type "System", "Quillmere-Mon-System.log" is taken and "Quillmere-System.log.OLD" is
        // not. The size check keeps the subtraction in compare() from wrapping on names shorter
        // than the ending.
        if (name.rfind("Quillmere", 0) == 0 && name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            files.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes Log() join the files in the same order each
    // time.
    std::sort(files.begin(), files.end());
    return files;
}

std::string EngineHarness::Log(const std::string& type) const {
    std::string text;
    for (const std::string& file : LogFiles(type)) text += ReadWhole(file);
    return text;
}

bool EngineHarness::WaitForLog(const std::string& type, const std::string& text, int timeoutMs) const {
    const std::string folder = Root() + "Logs";
    std::error_code ignored;
    // inotify can only watch a folder that exists, and the engine may not have made it yet.
    fs::create_directories(folder, ignored);
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    // The watch is set before the log is first read, so a write that falls between the read and
    // the poll leaves an event queued and wakes the poll.
    inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool found = false;
    while (!(found = Log(type).find(text) != std::string::npos)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, int(left)) > 0) {
            char events[4096];
            // Events serve only as a wake-up, so their content is dropped. They must be drained,
            // or the next poll would return at once; the non-blocking descriptor ends the loop
            // when none are left.
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return found;
}

// ---- RawClient ----------------------------------------------------------------

RawClient::RawClient(int port, const char* address, const char* from) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Limits each recv() to 60 seconds, so a server that stays silent cannot hang Reply() or
    // ClosedByServer().
    timeval timeout{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{}, own{};
    to.sin_family = own.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    if (from) inet_pton(AF_INET, from, &own.sin_addr);
    // The zero port in `own` lets the kernel choose one, so `from` fixes just the client address.
    // After a failure fd_ is -1, which Connected() reports and the other methods check for.
    if ((from && bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void RawClient::Write(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that would end the test program. The error
        // is not reported; callers notice it through the next reply.
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

// Takes lines from pending_ and receives more when no full line is left. For "250-A\r\n250 B\r\n"
// the '-' at index 3 continues the reply and the space ends it. Bytes after that stay in pending_
// for the next call, so replies to commands sent together come out one by one.
std::string RawClient::Reply() {
    std::string reply;
    for (;;) {
        size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf + 1);
            pending_.erase(0, lf + 1);
            reply += line;
            if (line.size() < 4 || line[3] != '-') return reply;
            continue;
        }
        char buffer[4096];
        ssize_t n = fd_ >= 0 ? recv(fd_, buffer, sizeof buffer, 0) : -1;
        // An end, error or time-out returns the full lines collected so far; a partial line stays
        // in pending_.
        if (n <= 0) return reply;
        pending_.append(buffer, size_t(n));
    }
}

std::string RawClient::Command(const std::string& line) {
    Write(line + "\r\n");
    return Reply();
}

bool RawClient::ClosedByServer() {
    // Unread bytes mean there was more to read, so the answer is false; with none left, a
    // connection closed on this side counts as closed.
    if (!pending_.empty() || fd_ < 0) return pending_.empty();
    char byte;
    // Only an orderly close gives 0; a time-out or a reset gives -1 and so false. A byte that does
    // arrive is consumed and lost to Reply().
    return recv(fd_, &byte, 1, 0) == 0;
}

int RunCommand(const std::string& command, std::string* output) { return qmtest::RunShell(command + " 2>&1", output); }

// The load benchmark's helpers.
void EngineHarness::RestoreNewDatabaseRules() {
    // Mirrors the constructor's update and setting; a change to the list of editors there has to
    // be made here too.
    ExecuteSQL("update filters set enabled=1 where editor in (4, 15, 19)", db_);
    SetGlobal("SpamDConfig", "LocalSpamD", "YES");
}

void EngineHarness::SwitchOffAllRules() {
    // RestoreNewDatabaseRules() does not fully undo this, as it turns on only the three editors it
    // names.
    ExecuteSQL("update filters set enabled=0", db_);
    SetGlobal("SpamDConfig", "LocalSpamD", "NO");
}

void EngineHarness::MoveMailServer(const std::string& host, int port) {
    fb::Transaction tr(*db_.Handle());
    tr.Start();
    fb::Statement st(*db_.Handle(), tr);
    st.Prepare("update mailservers set server=?, smtpport=?");
    st.Set(1, host);
    // The cast bounds the port: 32767 fits, while 40000 would be stored as -25536.
    st.Set(2, std::int16_t(port));
    st.Execute();
    tr.Commit();
}

} // namespace e2e
