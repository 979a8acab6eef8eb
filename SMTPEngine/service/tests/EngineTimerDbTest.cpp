// The tick's tasks on real components: the scheduled backup on the
// process's backup thread (restored with gbak), and the disk guard stopping
// and starting a real SMTP listener on a loopback port.
#include "SMTPEngine/maintenance/DiskGuard.h"
#include "SMTPEngine/maintenance/EngineTimer.h"
#include "SMTPEngine/inbound/ListenThread.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "SMTPEngine/inbound/tests/InboundWithoutEngine.h"
#include "database/backup/BurpThread.h"
#include "database/connection/GlobalSettings.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/log/LogQueue.h"
#include "testsupport/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using maintenancetest::At;

namespace {

using namespace maintenancetest;

// Connects over loopback and closes again without sending a byte, so true means that a socket is
// listening on the port at this moment. A closed loopback port normally refuses at once, so the
// check needs no timeout of its own.
bool PortAnswers(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
}

class EngineTimerDbTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        withDefaultRows_ = true;
        dbtest::FreshDatabaseTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so this one has to look
        // for it before it goes on.
        if (IsSkipped()) return;
        DrainLog();
    }
    void TearDown() override {
        for (const std::string& path : restored_) std::remove(path.c_str());
        dbtest::FreshDatabaseTest::TearDown();
        DrainLog();
    }
    // Stored through the settings layer, as the pages store them.
    void SetStored(const char* section, const char* name, const std::string& value) {
        // The whole section is loaded, changed and saved again. A failed ASSERT leaves only this
        // helper: the calling test runs on, though it is marked as failed.
        CGlobalSettingsMap& map = GlobalSettings(section);
        ASSERT_TRUE(map.Load(&db_, section));
        map.SetString(name, value);
        ASSERT_TRUE(map.Save(&db_));
        map.MergeChanges();
    }
    // Databases that gbak creates beside the fixture's own one; TearDown deletes them.
    std::vector<std::string> restored_;
};

// Ticks one and two minutes after the set time of 02:00 on the same day: the first must make the
// backup, the second must not make another.
TEST_F(EngineTimerDbTest, ScheduledBackupRunsOnceAndRestoresWithGbak) {
    const std::string folder = inst_->DatabaseFolder() + "/Backup/";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all); // the server writes the file
    SetStored("Directories", "Backup", folder);
    Exec("insert into messages (id, state, subject) values (1, 3, 'kept by the backup')");
    SetStored("Backup", "AutoBackup", "2");
    SetStored("Backup", "AutoBackupDays", "1");
    SetStored("Backup", "AutoBackupTime", "02:00");
    SetStored("Backup", "LastAutoBackup", "0");
    ASSERT_TRUE(GlobalSettings("Backup").Load(&db_, "Backup"));

    maintenancetest::TestClock clock;
    EngineTimerHooks hooks;
    UseBurpThread(hooks, db_);
    CEngineTimer timer(clock, hooks);
    clock.local = At(2026, 3, 15, 2, 1);
    timer.Tick();
    // The backup runs on its own thread, so its job must be over before the second tick. The wait
    // after that tick gives a wrongly started second job time to show up among the files counted
    // below.
    ASSERT_TRUE(GetBurpThread().WaitForJob(300000));
    clock.local = At(2026, 3, 15, 2, 2);
    timer.Tick(); // done for today
    ASSERT_TRUE(GetBurpThread().WaitForJob(300000));

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".fbk") files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    // The settings row must hold the day of the test clock, 15 March 2026, not the real date.
    // DayNumber takes month, year, day in that order.
    EXPECT_EQ(Text("select val from settings where section = 'Backup' and name = 'LastAutoBackup'"),
              std::to_string(qm::DayNumber(3, 2026, 15)));

    const std::string target = qmtest::NewTestDatabasePath("qmtimergbak");
    // Noted before gbak runs, so that a restore that fails halfway is cleaned up too.
    restored_.push_back(target);
    const std::string command = "gbak -c '" + files[0].string() + "' 'localhost:" + target + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// The free space is made up while the listener and its port are real, so the test shows that the
// guard's decisions reach the socket.
TEST_F(EngineTimerDbTest, DiskGuardStopsAndRestartsARealListener) {
    const int port = qmtest::UnusedLoopbackPort();
    SetSetting("Domain", "SmtpIn", std::to_string(port));
    SetSetting("Domain", "SmtpInSSL", "0");
    SetSetting("Domain", "SmtpInAuth", "0");
    SetSetting("Domain", "SmtpIPs", "127.0.0.1");

    qm::Event stop(qm::EventReset::Manual, false);
    std::unique_ptr<CListenThread> listener;
    // The stop event is manual and stays set after a halt: without the reset a restarted listener
    // would find it set. Start() may return before the port is open, hence the wait for Opened().
    auto start = [&] {
        stop.Reset();
        listener = std::make_unique<CListenThread>(&stop, NoEngine());
        ASSERT_EQ(listener->Start(), 0);
        listener->Opened().Wait(10000);
    };
    // The object may go only after its thread has ended. The null pointer left behind is what
    // tells the guard's running hook that the listener is down.
    auto halt = [&] {
        stop.Set();
        listener->ThreadHandle()->Wait(qm::kInfinite);
        listener.reset();
    };
    uint64_t freeBytes = 0;
    qmtest::TempDir dir("qmdiskguardport");
    // Reports `freeBytes` for whatever folder is asked about; it is captured by reference, so the
    // assignments below steer the next Check.
    CDiskGuard guard(CDiskGuard::Hooks{[&](const std::string&, uint64_t& bytes) {
                                           bytes = freeBytes;
                                           return true;
                                       },
                                       [&] { return listener != nullptr; }, halt, start, nullptr});
    DiskGuardSettings settings;
    settings.sendWarning = false;

    start();
    ASSERT_TRUE(PortAnswers(port));
    // The limit itself already counts as too little space; one byte more, set further down, is
    // enough to start the listener again.
    freeBytes = settings.shutdownBytes;
    guard.Check(settings, {dir.Str()});
    EXPECT_FALSE(PortAnswers(port));
    freeBytes = settings.shutdownBytes + 1;
    guard.Check(settings, {dir.Str()});
    EXPECT_TRUE(PortAnswers(port));
    // When the guard did not restart the listener the pointer is null, and halt() would go through
    // it.
    if (listener) halt();
    for (const char* key : {"SmtpIn", "SmtpInSSL", "SmtpInAuth", "SmtpIPs"}) SetSetting("Domain", key, "");
}

} // namespace
