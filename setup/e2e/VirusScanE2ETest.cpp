// Virus scanning of a new installation with the new database's rules as
// they are: the ClamAV plug-in laid out as cmake --install lays it out, a
// private clamd with a test signature (EICAR refused, clean mail delivered),
// and no clamd at all, as without signatures: the start-up line, and the
// README's switch that lets mail through unscanned.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "database/connection/MessageCodes.h"
#include "screening/av/tests/ClamdInstance.h"
#include "setup/e2e/TryingIt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace e2e {
namespace {

namespace fs = std::filesystem;

class VirusScanE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        // The new database's rules, all of them; the engine's own spamd
        // stays off (it would take the machine's port 783).
        ExecuteSQL("update filters set enabled=1 where editor in (4, 15, 19)", db_);
        ASSERT_TRUE(sink_.Ready()) << sink_.Output();
        H().MoveMailServer("127.0.0.1", sinkPort_);
    }
    void CleanUp() override {
        ExecuteSQL("update filters set enabled=0 where editor in (4, 15, 19)", db_);
        H().MoveMailServer("localhost", 26);
        std::error_code ignored;
        fs::remove_all(H().Root() + "Plugins", ignored);
    }

    void InstallClamAVPlugin(const std::string& socket) { tryingit::InstallClamAVPlugin(H().Root(), socket); }
    // swaks from 127.0.0.1 to the new database's administrator, as the
    // README sends; its exit status and dialogue.
    int Send(const std::string& options, std::string* output) {
        return RunCommand("swaks --to admin@example.com --server 127.0.0.1:" + std::to_string(port_) + " " + options,
                          output);
    }
    // The state of the newest row once it is `state`, or its last one
    // after a minute.
    int WaitNewestState(int state) {
        int last = -1;
        qmtest::WaitUntil(
            [&] {
                const auto rows = H().Messages();
                if (!rows.empty()) last = rows.back().state;
                return last == state;
            },
            std::chrono::seconds(60));
        return last;
    }
    std::string Transcripts() {
        std::string text;
        for (const auto& row : H().Messages()) text += H().Transcript(row.logid);
        return text;
    }

    qmtest::TempDir work_{"qmvirusscan"};
    int sinkPort_ = qmtest::UnusedLoopbackPort();
    deliverytest::Sink sink_{"127.0.0.1", {}, sinkPort_};
};

TEST_F(VirusScanE2E, EicarIsRefusedAndCleanMailDelivered) {
    qmtest::ClamdInstance clamd;
    ASSERT_TRUE(clamd.Start(work_.Str() + "/clamd")) << clamd.Output();
    InstallClamAVPlugin(clamd.SocketPath());
    const std::string eicar = work_.WriteFile("eicar.com", qmtest::EicarText()).string();
    ASSERT_TRUE(H().Start());
    EXPECT_EQ(H().SystemLog().find("Virus scanning does not work"), std::string::npos) << H().SystemLog();

    std::string output;
    EXPECT_NE(Send("--attach-type application/octet-stream --attach @" + eicar, &output), 0);
    EXPECT_NE(output.find("<** 550 Sorry, this message contains Quillmere-Test-EICAR.UNOFFICIAL virus"),
              std::string::npos)
        << output;
    EXPECT_EQ(Send("--body 'The minutes of the meeting.'", &output), 0) << output;
    EXPECT_EQ(WaitNewestState(tryingit::kDelivered), tryingit::kDelivered) << Transcripts();
    EXPECT_EQ(sink_.Messages().size(), 1u);
    EXPECT_EQ(H().Stop(), 0);
}

TEST_F(VirusScanE2E, WithoutSignaturesTheStartSaysSoAndTheReadmesSwitchLetsMailThrough) {
    // No plug-in: the rule would quarantine everything as unscannable.
    ASSERT_TRUE(H().Start());
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_NE(H().SystemLog().find("Virus scanning does not work: no antivirus plug-in is loaded"), std::string::npos)
        << H().SystemLog();

    // The plug-in, but no clamd: Debian's clamd does not start without
    // signatures.
    InstallClamAVPlugin(work_.Str() + "/no-clamd.sock");
    ASSERT_TRUE(H().Start());
    const std::string log = H().SystemLog();
    const std::string line = "Virus scanning does not work: the antivirus plug-in cannot scan";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("update filters set enabled=0 where editor=19"), std::string::npos) << log;
    std::string output;
    EXPECT_NE(Send("--body 'Held back.'", &output), 0);
    EXPECT_NE(output.find("<** 421 Please try again later"), std::string::npos) << output;
    // The message log gives the virus check as the reason, not a look-up.
    EXPECT_EQ(WaitNewestState(kMsgRefused), kMsgRefused) << Transcripts();
    EXPECT_EQ(H().Messages().back().reason, StoredNumber(MessageReason::VirusScanFailed));

    // The README's switch, with its own commands.
    const auto lines = tryingit::Lines(tryingit::Block("unscanned"));
    ASSERT_FALSE(lines.empty()) << "README.md has no trying-it block \"unscanned\"";
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"localhost:/var/lib/quillmere/Quillmere.fbd", "localhost:" + GetDatabasePath()},
        {"build/root/", H().Root()}};
    for (const std::string& command : lines) {
        const size_t before = H().Notifications().size();
        EXPECT_EQ(RunCommand(tryingit::Replaced(command, changes), &output), 0) << command << "\n" << output;
        if (command.rfind("kill -HUP", 0) == 0) {
            ASSERT_TRUE(H().WaitNotification("RELOADING=1", 180000, before));
            ASSERT_TRUE(H().WaitNotification("READY=1", 180000, before + 1));
        }
    }
    EXPECT_EQ(Send("--body 'Let through unscanned.'", &output), 0) << output;
    EXPECT_EQ(WaitNewestState(tryingit::kDelivered), tryingit::kDelivered) << Transcripts();
    EXPECT_EQ(sink_.Messages().size(), 1u);
    EXPECT_EQ(H().Stop(), 0);
}

} // namespace
} // namespace e2e
