// The engine's own spam daemon (Debian's spamd) goes with the engine, in
// whatever state it is: a stop that comes while spamd still loads its rules
// (before it writes its pid file) ends it, and a start after a run that died
// without a stop ends the daemon that run left. spamd is started through a
// wrapper that tells the test its pid and then becomes spamd.
#include "testsupport/TestSupport.h"
#include "testsupport/e2e/EngineHarness.h"

#include "platform/ConfigFile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kDaemonStartMs = 60000;
// The engine's stop gives spamd 5 s for SIGTERM before SIGKILL.
constexpr int kDaemonEndMs = 15000;

int OpenPidFd(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

// True once the process has ended (or was never there), waiting up to
// timeoutMs for it.
bool Ended(pid_t pid, int timeoutMs) {
    const int fd = OpenPidFd(pid);
    if (fd < 0) return true;
    pollfd ready{fd, POLLIN, 0};
    const bool ended = poll(&ready, 1, timeoutMs) == 1;
    close(fd);
    return ended;
}

// True once `path` holds `pid`, waiting up to timeoutMs for the writes into
// its folder.
bool FileHoldsPid(const std::string& path, pid_t pid, int timeoutMs) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    inotify_add_watch(watch, fs::path(path).parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool holds = false;
    for (;;) {
        int read = 0;
        holds = (std::ifstream(path) >> read) && read == pid;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd ready{watch, POLLIN, 0};
        if (holds || left < 0 || poll(&ready, 1, int(left)) != 1) break;
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
    }
    close(watch);
    return holds;
}

class SpamdLifeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        if (access("/usr/sbin/spamd", X_OK) != 0) GTEST_SKIP() << "spamd missing: run scripts/setup.sh";
        harness_ = std::make_unique<EngineHarness>();
        ASSERT_TRUE(H().DatabaseReady()) << H().LastError();
        H().SetGlobal("SpamD", "EnableSpamD", "YES");
        H().SetGlobal("SpamDConfig", "LocalSpamD", "YES");
        // Not the new database's SMTP ports on every address: other tests'
        // peers listen on port 25 of loopback addresses of their own.
        H().ListenOnLoopback(qmtest::UnusedLoopbackPort(), 0);
        // The daemon's port, one no other test holds (783 is the machine's).
        qm::ConfigFile config(H().ConfigPath());
        config.SetDword("LocalSpamDPort", qmtest::UnusedLoopbackPort());
        // The wrapper writes its pid to the pipe and becomes spamd.
        const std::string pipe = H().Root() + "spamd-started";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        // Read and write: the pipe never reports an end while the test holds it.
        started_ = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(started_, 0);
        const std::string wrapper = H().Root() + "spamd-wrapper";
        std::ofstream(wrapper) << "#!/bin/sh\necho $$ >'" << pipe << "'\nexec /usr/sbin/spamd \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::replace);
        config.SetString("SpamdPath", wrapper);
        // spamd started by root reads its rules as nobody.
        fs::permissions(H().Root(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    void TearDown() override {
        if (harness_ && H().Running()) H().Stop();
        // Nothing of the test outlives it, whatever failed.
        for (pid_t pid : daemons_) {
            const int fd = OpenPidFd(pid);
            if (fd < 0) continue;
            syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            close(fd);
        }
        if (started_ >= 0) close(started_);
    }
    EngineHarness& H() { return *harness_; }

    // The pid of the next spamd the engine starts; 0 when none starts
    // within timeoutMs.
    pid_t NextDaemon(int timeoutMs = kDaemonStartMs) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd ready{started_, POLLIN, 0};
            if (left < 0 || poll(&ready, 1, int(left)) != 1) return 0;
            char buffer[32];
            const ssize_t n = read(started_, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, size_t(n));
        }
        const pid_t pid = pid_t(std::stol(text));
        daemons_.push_back(pid);
        return pid;
    }

    std::unique_ptr<EngineHarness> harness_;
    int started_ = -1;
    std::vector<pid_t> daemons_;
};

TEST_F(SpamdLifeE2E, AStopOneSecondAfterTheStartEndsTheDaemonStillLoadingItsRules) {
    ASSERT_TRUE(H().Start());
    const auto ready = std::chrono::steady_clock::now();
    const pid_t daemon = NextDaemon();
    ASSERT_NE(daemon, 0) << "the engine started no spam daemon";
    // A stop a second after the start, while spamd still loads its rules
    // (several seconds) and has written no pid file.
    std::this_thread::sleep_until(ready + std::chrono::seconds(1));
    EXPECT_FALSE(Ended(daemon, 0));
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_TRUE(Ended(daemon, kDaemonEndMs)) << "spamd " << daemon << " outlived the engine";
}

// The next run ends the daemon at its start (while it still loads its rules)
// or takes it over (once it answers) and ends it at its stop: either way
// nothing of either run is left.
TEST_F(SpamdLifeE2E, ADaemonThatAKilledRunLeftIsEndedOrTakenOverByTheNextRun) {
    ASSERT_TRUE(H().Start());
    const pid_t left = NextDaemon();
    ASSERT_NE(left, 0) << "the engine started no spam daemon";
    // The run writes its daemon down right after starting it; the kill comes
    // after that, as a run that dies later than its daemon's first moment.
    qm::ConfigFile config(H().ConfigPath());
    std::string runFolder = config.GetString("RunDir", H().Root() + "run");
    if (runFolder.back() != '/') runFolder += '/';
    ASSERT_TRUE(FileHoldsPid(runFolder + "spamd.pid", left, kDaemonStartMs)) << "no pid file names spamd " << left;
    // A run that dies without its stop leaves its daemon behind.
    H().Kill();
    ASSERT_FALSE(Ended(left, 0));
    ASSERT_TRUE(H().Start());
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_TRUE(Ended(left, kDaemonEndMs)) << "spamd " << left << " of the killed run outlived the next run";
    for (pid_t next; (next = NextDaemon(0)) != 0;)
        EXPECT_TRUE(Ended(next, kDaemonEndMs)) << "spamd " << next << " outlived the engine";
}

} // namespace
} // namespace e2e
