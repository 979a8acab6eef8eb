// The real Quillmere's minute tick: with the shutdown threshold above the
// free space of its filesystem, the first tick stops the SMTP listener and
// says why. The wait is on the log folder's changes (inotify), never a sleep.
#include "testsupport/e2e/EngineHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace e2e {
namespace {

bool PortAnswers(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(s);
    return connected;
}

// Whether process `pid` listens on TCP `port`, as `ss -ltnp` shows it. Asking
// by port alone would also see another test's listener that took the number
// after the engine let it go.
bool ProcessListensOn(pid_t pid, int port) {
    std::string output;
    if (RunCommand("ss -ltnpH 'sport = :" + std::to_string(port) + "'", &output) != 0) return true;
    return output.find("pid=" + std::to_string(pid) + ",") != std::string::npos;
}

// Waits until the System log holds `text`, waking on every change of the
// log folder; false after `timeoutMs`.
bool WaitForSystemLog(EngineHarness& harness, const std::string& text, int timeoutMs) {
    const std::string folder = harness.Root() + "Logs";
    std::filesystem::create_directories(folder);
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool found = false;
    while (!(found = harness.SystemLog().find(text) != std::string::npos)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, int(left)) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return found;
}

TEST(MaintenanceE2E, FirstTickStopsTheListenerWhenTheDiskIsShort) {
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    EngineHarness harness;
    ASSERT_TRUE(harness.DatabaseReady()) << harness.LastError();
    const int port = qmtest::UnusedLoopbackPort();
    harness.ListenOnLoopback(port, 0);
    // About 2 TiB: more than this machine's filesystem has free.
    harness.SetGlobal("Disk", "AutoShutdownThreshold", "2147483647");
    harness.SetGlobal("Disk", "SendLowDiskWarning", "NO");

    // The first tick comes a minute after the start; here after ten seconds,
    // ample time to see the listener up before it.
    setenv("QM_FIRST_TICK_MS", "10000", 1);
    const bool started = harness.Start();
    unsetenv("QM_FIRST_TICK_MS");
    ASSERT_TRUE(started);
    EXPECT_TRUE(PortAnswers(port));
    EXPECT_TRUE(ProcessListensOn(harness.Pid(), port));
    ASSERT_TRUE(WaitForSystemLog(harness, "SMTP listener stopped", 120000)) << harness.SystemLog();
    const std::string log = harness.SystemLog();
    EXPECT_NE(log.find("Low disk space ("), std::string::npos) << log;
    EXPECT_NE(log.find("limit 2199023254528 bytes"), std::string::npos) << log;
    EXPECT_FALSE(ProcessListensOn(harness.Pid(), port));
    EXPECT_EQ(harness.Stop(), 0);
}

} // namespace
} // namespace e2e
