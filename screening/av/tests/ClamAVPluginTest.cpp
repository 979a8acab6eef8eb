// Our ClamAV plug-in through the plug-in list against a private clamd.
#include "foundation/log/SessionLog.h"
#include "screening/av/tests/AVPluginFolder.h"
#include "screening/av/tests/ClamdInstance.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace {

// Every test runs its own clamd below root_ and loads the real plug-in against it, so a test may
// stop the daemon without disturbing another.
class ClamAVPluginTest : public qmtest::AVPluginFolder {
protected:
    // The order matters: the base sets up the folders, clamd must be listening before a test
    // scans, and ClamAV.ini must name its socket before the plug-in is loaded.
    void SetUp() override {
        AVPluginFolder::SetUp();
        ASSERT_TRUE(clamd_.Start(root_ + "/clamd")) << clamd_.Output();
        Install(QM_CLAMAV_PLUGIN, "ClamAV", "QMAV_ClamAVPlugin.so");
        WriteFile(Folder("ClamAV") + "/ClamAV.ini", "[clamd]\nSocket=" + clamd_.SocketPath() + "\n");
        ASSERT_TRUE(CAVPluginList::Instance().LoadPlugins(AVPluginSettings{}, true));
        ASSERT_EQ(CAVPluginList::Instance().Count(), 1u) << LogText();
    }
    // clamd goes first because its socket, configuration and database lie below the root that the
    // base class looks after.
    void TearDown() override {
        clamd_.Stop();
        AVPluginFolder::TearDown();
    }
    int ScanText(const std::string& text, std::string& name) {
        std::string path = root_ + "/message.eml";
        WriteFile(path, text);
        CSessionLog log;
        return CAVPluginList::Instance().ScanFile(name, log, path);
    }
    // Builds a two-part mail with the attachment unencoded, so the bytes passed in appear in the
    // file as they are.
    static std::string Message(const std::string& attachment) {
        return "From: a@example.org\r\nTo: b@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\n"
               "See the file.\r\n--XX\r\nContent-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" +
               attachment + "\r\n--XX--\r\n";
    }

    qmtest::ClamdInstance clamd_;
};

TEST_F(ClamAVPluginTest, ScanAnswers) {
    struct Case {
        const char* what;
        std::string text;
        int code;
        std::string name;
    };
    // The 150 KiB filler, 153600 bytes, puts the EICAR text well behind the start of the stream.
    // 1536 KiB exceeds the 1M that Start sets as StreamMaxLength, and the refusal comes back as 8
    // rather than as clean. clamd itself adds .UNOFFICIAL to names from unsigned databases.
    const Case cases[] = {
        {"EICAR attachment", Message(qmtest::EicarText()), 1, "Quillmere-Test-EICAR.UNOFFICIAL"},
        {"clean message", Message("nothing here"), 0, ""},
        // Sent in several pieces: what follows the first must reach clamd too.
        {"EICAR behind two pieces of text", Message(std::string(150 * 1024, 'a') + "\r\n" + qmtest::EicarText()), 1,
         "Quillmere-Test-EICAR.UNOFFICIAL"},
        {"clean message of several pieces", Message(std::string(150 * 1024, 'a')), 0, ""},
        {"over StreamMaxLength", Message(std::string(1536 * 1024, 'a')), 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        EXPECT_EQ(ScanText(c.text, name), c.code);
        EXPECT_EQ(name, c.name);
    }
}

// A reload's signal can reach a receive thread in the middle of a scan; the
// scan must still give clamd's answer, not "cannot scan".
TEST_F(ClamAVPluginTest, ScansInterruptedBySignalsGiveClamdsAnswer) {
    // The empty braces leave sa_flags at 0, so without SA_RESTART a blocking call is interrupted
    // with EINTR instead of being resumed by the system.
    struct sigaction quiet {}, before{};
    // An empty handler is needed because the default action of SIGUSR2 ends the process.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &quiet, &before), 0);
    const struct {
        const char* what;
        std::string text;
        int code;
    } cases[] = {{"EICAR attachment", Message(qmtest::EicarText()), 1}, {"clean message", Message("nothing here"), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = root_ + "/message.eml";
        WriteFile(path, c.text);
        // Atomic because the loop below polls it while the scan runs. `code` and `name` are plain
        // and are read only after the join.
        std::atomic<bool> done{false};
        std::string name;
        int code = -1;
        std::thread scan([&] {
            CSessionLog log;
            code = CAVPluginList::Instance().ScanFile(name, log, path);
            done = true;
        });
        // Interrupts the scan's waits on clamd over and over until it ends.
        while (!done) {
            // The handle stays valid until the join, even if the thread has just finished after
            // the check of `done`.
            pthread_kill(scan.native_handle(), SIGUSR2);
            sched_yield();
        }
        scan.join();
        EXPECT_EQ(code, c.code);
    }
    // Restored after the last scan thread is joined, so no signal sent above can meet the old
    // action.
    sigaction(SIGUSR2, &before, nullptr);
}

TEST_F(ClamAVPluginTest, StoppedClamdCannotScan) {
    clamd_.Stop();
    std::string name;
    // Even an infected message gives 8: without clamd there is no verdict, and this must differ
    // from clean.
    EXPECT_EQ(ScanText(Message(qmtest::EicarText()), name), 8);
    // UpdateAll returns nothing that is checked here; the failure shows in the log alone.
    CAVPluginList::Instance().UpdateAll();
    EXPECT_NE(LogText().find("5: Unable to reach clamd at " + clamd_.SocketPath()), std::string::npos) << LogText();
}

TEST_F(ClamAVPluginTest, UpdateAsksClamdToReload) {
    CAVPluginList::Instance().UpdateAll();
    EXPECT_TRUE(Logged("clamd is reloading its signature database", LogClamAVUpdate)) << LogText();
}

} // namespace
