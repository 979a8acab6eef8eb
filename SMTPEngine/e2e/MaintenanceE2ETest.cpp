// The real Quillmere's minute tick: with the shutdown threshold above the
// free space of its filesystem, the first tick stops the SMTP listener and
// says why. The wait is on the log folder's changes, never a sleep.
#include "testsupport/e2e/EngineHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    ASSERT_TRUE(harness.WaitForLog("System", "SMTP listener stopped", 120000)) << harness.SystemLog();
    const std::string log = harness.SystemLog();
    EXPECT_NE(log.find("Low disk space ("), std::string::npos) << log;
    EXPECT_NE(log.find("limit 2199023254528 bytes"), std::string::npos) << log;
    EXPECT_FALSE(ProcessListensOn(harness.Pid(), port));
    EXPECT_EQ(harness.Stop(), 0);
}

} // namespace
} // namespace e2e
