// The real Quillmere asking real screening daemons from its DATA rules:
// our ClamAV plug-in against a private clamd, Debian's spamd on a loopback
// port, and a spam daemon that never answers while the engine is told to
// stop. Mail comes from swaks.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "database/screendata/FilterScripts.h"
#include "screening/av/tests/ClamdInstance.h"
#include "testsupport/ScriptedPeer.h"
#include "screening/spamd/tests/SpamdInstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char* const kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// GTUBE scores 1000 with Debian's rules; the score test shows the daemon's
// score reached the rule.
const char* const kSpamRule =
    "require [\"quillmere\",\"reject\",\"spamtest\",\"relational\",\"comparator-i;ascii-numeric\"];\n"
    "if allof (spamtest, spamtest :value \"ge\" :comparator \"i;ascii-numeric\" \"1000\") "
    "{ reject \"Refused as spam\"; }";

// A stored message waits for the holding host: queued, or deferred when the
// stop cut its delivery short.
bool Waiting(const EngineHarness::Row& row) { return row.state == 2 || row.state == 10; }

class ScreeningDaemonsE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        H().HoldDeliveriesAt(holdingHost_);
    }
    void CleanUp() override {
        std::error_code ignored;
        fs::remove_all(H().Root() + "Plugins", ignored);
    }

    void UseDataRule(const std::string& script) { SmtpSuite::UseDataRule("screening daemons e2e", script); }
    void UseSpamDaemon(int port) {
        Set("SpamDConfig", "LocalSpamD", "NO");
        Set("SpamDConfig", "Host", "127.0.0.1");
        Set("SpamDConfig", "Port", std::to_string(port));
    }
    // The plug-in as an administrator installs it: folders and file writable
    // by their owner alone, or the engine refuses to load them.
    void InstallClamAVPlugin(const std::string& clamdSocket) {
        const fs::path folder = fs::path(H().Root()) / "Plugins" / "ClamAV";
        fs::create_directories(folder);
        const fs::path plugin = folder / "QMAV_ClamAVPlugin.so";
        fs::copy_file(QM_CLAMAV_PLUGIN, plugin, fs::copy_options::overwrite_existing);
        std::FILE* ini = std::fopen((folder / "ClamAV.ini").c_str(), "w");
        ASSERT_NE(ini, nullptr);
        std::fprintf(ini, "[clamd]\nSocket=%s\n", clamdSocket.c_str());
        std::fclose(ini);
        const fs::perms folderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec;
        for (const fs::path& path : {folder.parent_path(), folder, plugin})
            fs::permissions(path, folderMode, fs::perm_options::replace);
    }
    // swaks' exit status; its dialogue into *output. `options` add the body
    // or attachments.
    int Send(const std::string& options, std::string* output) {
        return RunCommand("swaks --to one@example.net --from sender@example.org --server 127.0.0.1:" +
                              std::to_string(port_) + " " + options,
                          output);
    }
    // The stored transcripts, for a failure's message.
    std::string Transcripts() {
        std::string text;
        for (const auto& row : H().Messages()) text += H().Transcript(row.logid);
        return text;
    }

    SilentListener holdingHost_;
};

TEST_F(ScreeningDaemonsE2E, TheClamAVPluginScansThroughAPrivateClamd) {
    qmtest::TempDir work("qmclamde2e");
    qmtest::ClamdInstance clamd;
    ASSERT_TRUE(clamd.Start(work.Str() + "/clamd")) << clamd.Output();
    InstallClamAVPlugin(clamd.SocketPath());
    const std::string eicar = work.WriteFile("eicar.com", qmtest::EicarText()).string();
    const std::string clean = work.WriteFile("notes.txt", "The minutes of the meeting.\n").string();
    UseDataRule(
        "require [\"quillmere\",\"reject\",\"virustest\",\"relational\",\"comparator-i;ascii-numeric\"];\n"
        "if virustest \"error\" { reject \"Virus scan failed\"; }\n"
        "elsif virustest :value \"ge\" :comparator \"i;ascii-numeric\" \"4\" { reject \"Infected by $VIRUS$\"; }\n"
        "elsif virustest :value \"eq\" :comparator \"i;ascii-numeric\" \"1\" { reject \"Scanned clean\"; }");
    ASSERT_TRUE(H().Start());

    struct Case {
        const char* what;
        const std::string& attachment;
        bool clamdRuns;
        const char* reply;
        const char* logged; // in the refused message's transcript
    };
    const Case cases[] = {
        {"EICAR attachment", eicar, true, "Infected by Quillmere-Test-EICAR.UNOFFICIAL",
         "Virus found: Quillmere-Test-EICAR.UNOFFICIAL"},
        {"clean attachment", clean, true, "Scanned clean", "Virus scan: clean"},
        {"clamd stopped", eicar, false, "Virus scan failed", "Virus scan: unable to scan the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.clamdRuns) clamd.Stop();
        std::string output;
        EXPECT_NE(Send("--attach-type application/octet-stream --attach @" + c.attachment, &output), 0);
        EXPECT_NE(output.find(std::string("<** 550 ") + c.reply), std::string::npos) << output;
    }
    ASSERT_TRUE(H().WaitRows([&cases](size_t n) { return n >= std::size(cases); }, 60)) << Transcripts();
    EXPECT_EQ(H().Stop(), 0);
    const auto rows = H().Messages();
    ASSERT_EQ(rows.size(), std::size(cases)) << Transcripts();
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string transcript = H().Transcript(rows[i].logid);
        EXPECT_EQ(rows[i].state, 8) << transcript;
        EXPECT_NE(transcript.find(cases[i].logged), std::string::npos) << transcript;
    }
    EXPECT_NE(H().SystemLog().find("Antivirus plug-in loaded: ClamAV (clamd)"), std::string::npos) << H().SystemLog();
}

TEST_F(ScreeningDaemonsE2E, GtubeThroughDebiansSpamdMakesTheSpamRuleAct) {
    // All test mail comes from loopback, which SpamAssassin trusts (-1);
    // the report goes into a header the session log shows.
    qmtest::SpamdInstance spamd("score ALL_TRUSTED 0\nreport_safe 0\n");
    ASSERT_TRUE(spamd.Ready()) << "spamd (scripts/setup.sh) did not start: " << spamd.Output();
    UseSpamDaemon(spamd.Port());
    UseDataRule(kSpamRule);
    ASSERT_TRUE(H().Start());

    std::string output;
    EXPECT_NE(Send(std::string("--body '") + kGtube + "'", &output), 0);
    EXPECT_NE(output.find("<** 550 Refused as spam"), std::string::npos) << output;
    EXPECT_EQ(Send("--body 'The minutes of the meeting are attached.'", &output), 0) << output;
    EXPECT_NE(output.find("<-  250 Ok, message saved"), std::string::npos) << output;
    ASSERT_TRUE(H().WaitRows([](size_t n) { return n >= 2; }, 60)) << Transcripts();
    EXPECT_EQ(H().Stop(), 0);

    const auto rows = H().Messages();
    ASSERT_EQ(rows.size(), 2u) << Transcripts();
    const std::string refused = H().Transcript(rows[0].logid), plain = H().Transcript(rows[1].logid);
    EXPECT_EQ(rows[0].state, 8) << refused;
    EXPECT_NE(refused.find("1000 GTUBE"), std::string::npos) << refused;
    EXPECT_NE(refused.find("--> 550 Refused as spam"), std::string::npos) << refused;
    // The plain message was asked about, not let through unasked.
    EXPECT_TRUE(Waiting(rows[1])) << rows[1].state << plain;
    EXPECT_NE(plain.find("Asking the spam daemon"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("GTUBE"), std::string::npos) << plain;
}

// The stop ends the helper: the session goes on without the daemon's answer
// (a check without a result is no spam verdict), stores the message whole,
// and the receive thread ends with the session.
TEST_F(ScreeningDaemonsE2E, SigtermWhileASpamCheckWaitsStopsTheEngine) {
    // A spam daemon that takes the request and never answers (nor closes)
    // until the test is done.
    std::promise<void> asked, release;
    std::shared_future<void> released = release.get_future().share();
    qmtest::ScriptedPeer daemon([&asked, released](qmtest::PeerConnection& c) {
        std::string line;
        size_t length = 0;
        while (c.ReadLine(line) && !line.empty()) std::sscanf(line.c_str(), "Content-length: %zu", &length);
        std::string body;
        c.ReadExact(length, body);
        asked.set_value();
        // Bounded, so that a failing test cannot hang here.
        released.wait_for(std::chrono::minutes(5));
    });
    UseSpamDaemon(daemon.Port());
    UseDataRule(kSpamRule);
    ASSERT_TRUE(H().Start());

    auto client = std::async(std::launch::async, [this] {
        std::string output;
        Send(std::string("--body '") + kGtube + "'", &output);
        return output;
    });
    // The engine's check has sent the whole message and waits for the answer.
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    // Within the harness's stop wait, which is no longer than the helper's
    // own idle time-out.
    EXPECT_EQ(H().Stop(), 0);
    release.set_value();
    const std::string output = client.get();
    EXPECT_EQ(output.find("Refused as spam"), std::string::npos) << output;
    EXPECT_NE(output.find("<-  250 Ok, message saved"), std::string::npos) << output;

    const auto rows = H().Messages();
    ASSERT_EQ(rows.size(), 1u) << Transcripts();
    const std::string transcript = H().Transcript(rows[0].logid);
    EXPECT_TRUE(Waiting(rows[0])) << rows[0].state << transcript;
    EXPECT_NE(H().Body(rows[0].msgbodyid).find(kGtube), std::string::npos);
    EXPECT_NE(transcript.find("Asking the spam daemon"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("Connection idle for more than"), std::string::npos) << transcript;
}

} // namespace
} // namespace e2e
