// SMTP load beside Postfix: smtp-source sends 5,000 messages of 10 KB over
// twenty sessions (connections), many messages each, to the running gateway
// and to a private Postfix instance, and each relays them to smtp-sink on
// this machine. Both rates are counted at smtp-sink: messages per second from
// smtp-source's first connection to the last message smtp-sink took.
// The gateway runs a new database's rules. The load comes from 127.0.0.1,
// which they accept as the address of the domain's mail server ("localhost"),
// and goes to the new database's own user, whose mail the gateway relays to
// that server (its port moved to the sink's). The Anti-Virus rule scans every
// message through the ClamAV plug-in and a private clamd; the rules that a
// domain mail server is exempt from (the DNS lookups, SpamAssassin, the
// tarpit) pass it by, as they would in use. With QM_LOAD_RULES=off every rule
// is switched off and no spamd or clamd runs: the gateway only takes, stores
// and relays. Lookups go to the tests' DNS responder. Needs what the e2e tests
// need and root (Postfix).
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "database/schema/DefaultSettings.h"
#include "platform/ConfigFile.h"
#include "platform/UniqueFd.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/av/tests/ClamdInstance.h"
#include "screening/verify/tests/PostfixInstance.h"
#include "testsupport/e2e/EngineHarness.h"

#include "screening/LayerWiring.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qmtest::TestDnsServer;

// A count from the environment within [low, high]; `otherwise` when unset
// or outside.
int CountFromEnvironment(const char* name, int low, int high, int otherwise) {
    const char* text = std::getenv(name);
    const int n = text ? std::atoi(text) : 0;
    return n >= low && n <= high ? n : otherwise;
}
// QM_LOAD_MESSAGES (1 to 20,000) sends fewer, for a quick look on a busy
// machine, or more, for a long run that shows whether memory stays flat.
int Messages() {
    static const int messages = CountFromEnvironment("QM_LOAD_MESSAGES", 1, 20000, 5000);
    return messages;
}
// QM_LOAD_ROUNDS (1 to 5) sends the load that many times back to back to
// one running gateway (and one Postfix), each after the last has drained:
// memory that is held rather than reused grows from round to round.
int Rounds() {
    static const int rounds = CountFromEnvironment("QM_LOAD_ROUNDS", 1, 5, 1);
    return rounds;
}
// QM_LOAD_RULES=off: the gateway with every rule switched off.
bool RulesOff() {
    const char* text = std::getenv("QM_LOAD_RULES");
    return text && std::strcmp(text, "off") == 0;
}
constexpr int kSessions = 20;
constexpr int kMessageBytes = 10 * 1024;
constexpr const char* kClient = "client.bench.test";
constexpr const char* kSender = "load@bench.test";

// Whether something listens on address:port. A probe of a port in the
// ephemeral range may connect to itself (the kernel may pick that very port
// as its source): such a connection does not count.
bool Listening(const std::string& address, int port) {
    qm::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return false;
    sockaddr_in self{};
    socklen_t size = sizeof self;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &size);
    return self.sin_port != peer.sin_port || self.sin_addr.s_addr != peer.sin_addr.s_addr;
}

// Probes address:port until it accepts or the time is up.
bool WaitListening(const std::string& address, int port, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (Listening(address, port)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 10);
    }
}

// A free port of 127.0.0.1 below 32768 (the mail servers' port column is a
// smallint), from a start of this process's own.
int FreeLowPort() {
    for (int port = 20000 + ::getpid() % 10000; port < 32768; ++port) {
        qm::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
    }
    return 0;
}

// smtp-sink on 127.0.0.1 with its running counters ("sess=.. quit=..
// mesg=N", one per CR) on a pipe, so a run ends on the update that counts
// its last message.
class CountingSink {
public:
    CountingSink() : port_(FreeLowPort()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        const std::string listen = "127.0.0.1:" + std::to_string(port_);
        const char* argv[] = {"smtp-sink", "-u", "nobody", "-c", listen.c_str(), "256", nullptr};
        const bool spawned =
            ::posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = qm::UniqueFd(fds[0]);
        if (!spawned) pid_ = -1;
        // smtp-sink says nothing when it listens: it is probed until it
        // accepts (a probe is a session without mail).
        ready_ = pid_ > 0 && WaitListening("127.0.0.1", port_, std::chrono::seconds(20));
    }
    ~CountingSink() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    CountingSink(const CountingSink&) = delete;
    CountingSink& operator=(const CountingSink&) = delete;

    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    // Reads the counters until smtp-sink has taken `messages` in all; false
    // when it ends or stays silent for a minute first.
    bool WaitMessages(int messages) {
        std::string pending;
        while (counted_ < messages) {
            pollfd p{out_.get(), POLLIN, 0};
            char buffer[4096];
            if (::poll(&p, 1, 60000) <= 0) return false;
            const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
            if (n <= 0) return false;
            pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find('\r')) != std::string::npos; pending.erase(0, end + 1)) {
                const size_t at = pending.rfind("mesg=", end);
                if (at != std::string::npos) counted_ = std::atoi(pending.c_str() + at + 5);
            }
        }
        return true;
    }

private:
    int port_;
    pid_t pid_ = -1;
    qm::UniqueFd out_;
    bool ready_ = false;
    int counted_ = 0;
};

std::string SmtpSource(int port) {
    return "smtp-source -d -s " + std::to_string(kSessions) + " -m " + std::to_string(Messages()) + " -l " +
           std::to_string(kMessageBytes) + " -M " + kClient + " -f " + kSender + " -t admin@" +
           kDefaultFirstDomainName + " 127.0.0.1:" + std::to_string(port);
}

// One timed run: smtp-source to `port`, then the wait for the sink's count,
// once per round; `drained` runs between rounds and after the last, outside
// the time. Beside the rate at the sink, the rate at which smtp-source had
// every message accepted.
void TimeRun(benchmark::State& state, int port, CountingSink& sink, const std::string& counted,
             const std::function<void(int round)>& drained = {}) {
    int done = 0;
    double atSink = 0;
    double sending = 0;
    for (auto _ : state) {
        for (int round = 1; round <= Rounds(); ++round) {
            const auto start = std::chrono::steady_clock::now();
            std::string output;
            if (e2e::RunCommand(SmtpSource(port), &output) != 0) {
                state.SkipWithError(("smtp-source failed: " + output.substr(0, 400)).c_str());
                return;
            }
            sending += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!sink.WaitMessages(done + Messages())) {
                state.SkipWithError("smtp-sink did not receive every message");
                return;
            }
            atSink += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            done += Messages();
            if (drained) drained(round);
        }
    }
    state.counters["messages_per_s"] = done / atSink;
    state.counters["accepted_per_s"] = done / sending;
    state.counters["rounds"] = Rounds();
    state.SetLabel(counted);
}

// A process's resident size now and its peak so far, in MB (/proc's VmRSS
// and VmHWM).
struct ResidentSize {
    double now = 0;
    double peak = 0;
};
ResidentSize ResidentSizeOf(pid_t pid) {
    ResidentSize size;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) size.now = std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) size.peak = std::atof(line.c_str() + 6) / 1024;
    }
    return size;
}

// Starts the peak anew (as root, through /proc's clear_refs), so that each
// round's peak is its own rather than the highest so far.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// CPU time, in clock ticks, of every process below `pid` (not `pid` itself):
// the gateway's spamd and the children it forks.
long long DescendantsCpuTicks(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, long long> ticks;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const pid_t id = pid_t(std::atoi(entry.path().filename().c_str()));
        if (id <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // Fields after the command's closing parenthesis: state, ppid, ...,
        // utime and stime are the 12th and 13th of them.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long long parent = 0, user = 0, system = 0;
        for (int n = 1; n <= 13 && rest >> field; ++n) {
            if (n == 2) parent = std::atoll(field.c_str());
            if (n == 12) user = std::atoll(field.c_str());
            if (n == 13) system = std::atoll(field.c_str());
        }
        children[pid_t(parent)].push_back(id);
        ticks[id] = user + system;
    }
    long long total = 0;
    std::vector<pid_t> open = children[pid];
    while (!open.empty()) {
        const pid_t id = open.back();
        open.pop_back();
        total += ticks[id];
        for (pid_t child : children[id]) open.push_back(child);
    }
    return total;
}

// spamd listens before its children have finished starting, and they keep
// a core or so busy for several seconds: the load starts once the gateway's
// child processes have been all but idle for a second (at most a minute),
// so that it meets a gateway that has finished starting, as in use.
void WaitChildrenSettled(pid_t pid) {
    const long long idleTicks = std::max(1L, ::sysconf(_SC_CLK_TCK) / 20); // 50 ms of CPU per second
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long long before = DescendantsCpuTicks(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 1000);
        const long long now = DescendantsCpuTicks(pid);
        if (now - before <= idleTicks) return;
        before = now;
    }
}

// What is still queued: messages in Inbound and rows waiting for delivery.
int QueuedCount(e2e::EngineHarness& harness) {
    int queued = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(harness.Inbound(), error))
        if (entry.path().extension() == ".msg" || entry.path().extension() == ".MSG") ++queued;
    for (const auto& row : harness.Messages())
        if (row.state == kMsgQueued || row.state == kMsgDeferred) ++queued;
    return queued;
}

// Looks again until nothing is queued, for at most a minute after the sink
// has every message (a row's delivered state is written after its reply).
int WaitDrained(e2e::EngineHarness& harness) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int queued;
    while ((queued = QueuedCount(harness)) != 0 && std::chrono::steady_clock::now() < deadline)
        ::poll(nullptr, 0, 200);
    return queued;
}

// The client's zone: its name resolves to 127.0.0.1 and back, as does the
// new database's mail server "localhost", and the sender's domain has a mail
// server.
void ServeClientZone(TestDnsServer& dns) {
    dns.Add("localhost", qm::kDnsTypeA, TestDnsServer::Answer({TestDnsServer::A("127.0.0.1")}));
    dns.Add(kClient, qm::kDnsTypeA, TestDnsServer::Answer({TestDnsServer::A("127.0.0.1")}));
    dns.Add("1.0.0.127.in-addr.arpa", qm::kDnsTypePtr,
            TestDnsServer::Answer({TestDnsServer::Named(qm::kDnsTypePtr, kClient)}));
    dns.Add("bench.test", qm::kDnsTypeMx, TestDnsServer::Answer({TestDnsServer::Named(qm::kDnsTypeMx, kClient, 10)}));
    dns.Add("bench.test", qm::kDnsTypeA, TestDnsServer::Answer({TestDnsServer::A("127.0.0.1")}));
    dns.Start();
}

// The ClamAV plug-in in the installation's Plugins folder, asking `clamd`.
void InstallClamAVPlugin(const std::string& root, const qmtest::ClamdInstance& clamd) {
    const fs::path folder = fs::path(root) / "Plugins" / "ClamAV";
    fs::create_directories(folder);
    // The gateway loads plug-ins only from folders no one else may write.
    ::chmod((fs::path(root) / "Plugins").c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    fs::copy_file(QM_CLAMAV_PLUGIN, folder / "QMAV_ClamAVPlugin.so", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "ClamAV.ini") << "Socket=" << clamd.SocketPath() << "\n";
}

// The gateway's rules: a new database's, with the ClamAV plug-in asking
// `clamd` and the gateway's own spamd on a port no test's spamd holds; or
// none at all. Answers false when a peer did not start.
bool PrepareRules(e2e::EngineHarness& harness, qmtest::ClamdInstance& clamd, const std::string& clamdDir,
                  int spamdPort) {
    if (RulesOff()) {
        harness.SwitchOffAllRules();
        return true;
    }
    if (!clamd.Start(clamdDir)) return false;
    // spamd runs as nobody and reads its rules below the installation.
    fs::permissions(harness.Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    harness.RestoreNewDatabaseRules();
    InstallClamAVPlugin(harness.Root(), clamd);
    qm::ConfigFile(harness.ConfigPath()).SetDword("LocalSpamDPort", spamdPort);
    return true;
}

void BM_GatewayToSink(benchmark::State& state) {
    WireLayersUpToScreening();
    if (!dbtest::ServerConfigured()) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    CountingSink sink;
    TestDnsServer dns;
    ServeClientZone(dns);
    qmtest::TempDir clamdDir("qmloadclamd");
    ::chmod(clamdDir.Str().c_str(), 0755);
    qmtest::ClamdInstance clamd;
    e2e::EngineHarness harness;
    const int spamdPort = qmtest::UnusedLoopbackPort();
    if (!sink.Ready() || !harness.DatabaseReady() || !PrepareRules(harness, clamd, clamdDir.Str(), spamdPort)) {
        state.SkipWithError(("peers: " + clamd.Output() + harness.LastError()).c_str());
        return;
    }
    harness.MoveMailServer("localhost", sink.Port());
    const int port = qmtest::UnusedLoopbackPort();
    harness.ListenOnLoopback(port, 0);
    qm::ConfigFile config(harness.ConfigPath());
    config.SetString("DnsServer", "127.0.0.1");
    config.SetDword("DnsPort", dns.Port());
    if (!harness.Start()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    // spamd loads its rules after the engine is ready: the run starts once
    // it listens.
    if (!RulesOff() && !WaitListening("127.0.0.1", spamdPort, std::chrono::seconds(180))) {
        state.SkipWithError("the gateway's spamd did not start");
        return;
    }
    if (!RulesOff()) WaitChildrenSettled(harness.Pid());
    const ResidentSize start = ResidentSizeOf(harness.Pid());
    double peak = start.peak;
    ResetPeak(harness.Pid());
    int queued = 0;
    const auto drained = [&](int round) {
        queued = WaitDrained(harness);
        // The engine gives freed memory back on the first routing pass that
        // finds the queue empty, and passes come every 2 seconds: the size
        // is read after two of them.
        ::poll(nullptr, 0, 4500);
        const ResidentSize now = ResidentSizeOf(harness.Pid());
        peak = std::max(peak, now.peak);
        ResetPeak(harness.Pid());
        if (Rounds() > 1) {
            state.counters["rss_round" + std::to_string(round) + "_mb"] = now.now;
            state.counters["rss_peak_round" + std::to_string(round) + "_mb"] = now.peak;
        }
    };
    TimeRun(state, port, sink,
            RulesOff() ? "counted at smtp-sink: from the domain's mail server address, every rule switched off, "
                         "stored, delivered to the domain's mail server"
                       : "counted at smtp-sink: from the domain's mail server address, screened by a new "
                         "database's rules (ClamAV scan), stored, delivered to the domain's mail server",
            drained);
    const ResidentSize end = ResidentSizeOf(harness.Pid());
    state.counters["queued_at_end"] = queued;
    state.counters["rss_start_mb"] = start.now;
    state.counters["rss_peak_mb"] = std::max(peak, end.peak);
    state.counters["rss_end_mb"] = end.now;
    harness.Stop();
}

void BM_PostfixToSink(benchmark::State& state) {
    CountingSink sink;
    qmtest::PostfixInstance postfix(
        qmtest::PostfixInstance::RelayTo{qmtest::UnusedLoopbackPort(), "[127.0.0.1]:" + std::to_string(sink.Port())});
    if (!sink.Ready() || !postfix.Started()) {
        state.SkipWithError(("peers: " + postfix.Log()).c_str());
        return;
    }
    TimeRun(state, postfix.Port(), sink, "counted at smtp-sink: queued and relayed by a private Postfix");
}

BENCHMARK(BM_GatewayToSink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PostfixToSink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
