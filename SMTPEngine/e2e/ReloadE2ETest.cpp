// A re-initialisation of the running gateway (SIGHUP, or the restore of a
// backup) leaves nothing out: virus scanning goes on with our ClamAV plug-in
// against a private clamd, the BATV keys, the verification sources and the
// statistics of the messages index are read again, and a restore ends every
// browser session.
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "SMTPEngine/e2e/EngineSuite.h"
#include "database/backup/BurpDatabase.h"
#include "database/backup/BurpList.h"
#include "database/connection/MessageCodes.h"
#include "database/directory/AuthServers.h"
#include "database/screendata/FilterScripts.h"
#include "screening/av/tests/ClamdInstance.h"
#include "screening/verify/BatvTag.h"
#include "screening/verify/UserVerify.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Infected mail is refused; a message without a clean verdict (no plug-in
// to ask) goes to the administrator's quarantine.
const char* const kVirusRule =
    "require [\"quillmere\",\"reject\",\"fileinto\",\"virustest\",\"relational\",\"comparator-i;ascii-numeric\"];\n"
    "if virustest :value \"ge\" :comparator \"i;ascii-numeric\" \"4\" { reject \"Infected by $VIRUS$\"; }\n"
    "elsif virustest { fileinto \"admin\"; }";
const char* const kEicarReply = "<** 550 Infected by Quillmere-Test-EICAR.UNOFFICIAL";

// What the suites share: the rule, the plug-in as an administrator installs
// it, swaks and the wait for a re-initialisation to end.
class ReinitialisingSuite : public SmtpSuite {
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

    void UseDataRule(const std::string& script) { SmtpSuite::UseDataRule("re-initialisation e2e", script); }
    // Folders and file writable by their owner alone, or the engine refuses
    // to load them.
    void InstallClamAVPlugin(const std::string& clamdSocket) {
        const fs::path folder = fs::path(H().Root()) / "Plugins" / "ClamAV";
        fs::create_directories(folder);
        const fs::path plugin = folder / "QMAV_ClamAVPlugin.so";
        fs::copy_file(QM_CLAMAV_PLUGIN, plugin, fs::copy_options::overwrite_existing);
        std::ofstream(folder / "ClamAV.ini") << "[clamd]\nSocket=" << clamdSocket << "\n";
        const fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
        for (const fs::path& path : {folder.parent_path(), folder, plugin})
            fs::permissions(path, mode, fs::perm_options::replace);
    }
    // swaks' dialogue.
    std::string Send(const std::string& from, const std::string& options) {
        std::string output;
        RunCommand("swaks --to one@example.net --from " + from + " --server 127.0.0.1:" + std::to_string(port_) + " " +
                       options,
                   &output);
        return output;
    }
    // EICAR refused, a clean attachment let through, by the plug-in.
    void ScanRound(const qmtest::TempDir& files, const char* when) {
        SCOPED_TRACE(when);
        const std::string eicar = files.Path() / "eicar.com", clean = files.Path() / "notes.txt";
        std::string output = Send("sender@example.org", "--attach-type application/octet-stream --attach @" + eicar);
        EXPECT_NE(output.find(kEicarReply), std::string::npos) << output;
        output = Send("sender@example.org", "--attach-type text/plain --attach @" + clean);
        EXPECT_NE(output.find("<-  250 "), std::string::npos) << output;
    }
    // SIGHUP (after `before`, when given), then the end of the
    // re-initialisation.
    bool Reinitialise() {
        const size_t before = H().Notifications().size();
        H().Reinitialise();
        return H().WaitNotification("RELOADING=1", 180000, before) &&
               H().WaitNotification("READY=1", 180000, before + 1);
    }
    static void WriteScanFiles(const qmtest::TempDir& files) {
        files.WriteFile("eicar.com", qmtest::EicarText());
        files.WriteFile("notes.txt", "The minutes of the meeting.\n");
    }

    SilentListener holdingHost_;
};

// The stored rows of the clean messages: waiting for the holding host, none
// quarantined; the refused ones: state 8.
void ExpectScannedRows(const std::vector<EngineHarness::Row>& rows, size_t refused, size_t clean) {
    size_t refusedRows = 0, waitingRows = 0;
    for (const auto& row : rows) {
        EXPECT_NE(row.state, kMsgQuarantined) << row.rcptto;
        refusedRows += row.state == kMsgRefused;
        waitingRows += row.state == kMsgQueued || row.state == kMsgDeferred;
    }
    EXPECT_EQ(refusedRows, refused);
    EXPECT_EQ(waitingRows, clean);
}

class ReloadE2E : public ReinitialisingSuite {};

TEST_F(ReloadE2E, VirusScanningOutlivesAHangup) {
    qmtest::TempDir work("qmreloade2e");
    qmtest::ClamdInstance clamd;
    ASSERT_TRUE(clamd.Start(work.Str() + "/clamd")) << clamd.Output();
    InstallClamAVPlugin(clamd.SocketPath());
    WriteScanFiles(work);
    UseDataRule(kVirusRule);
    ASSERT_TRUE(H().Start());

    ScanRound(work, "before the hangup");
    ASSERT_TRUE(Reinitialise());
    ScanRound(work, "after the hangup");
    ASSERT_TRUE(H().WaitRows([](size_t n) { return n >= 4; }, EngineHarness::kBackgroundWorkSeconds));
    EXPECT_EQ(H().Stop(), 0);
    ExpectScannedRows(H().Messages(), 2, 2);
    // The plug-ins were loaded again by the re-initialisation itself.
    const std::string log = H().SystemLog();
    const size_t reinitialised = log.find("Re-initialising the engine");
    ASSERT_NE(reinitialised, std::string::npos) << log;
    EXPECT_NE(log.find("Reloading the antivirus plug-ins", reinitialised), std::string::npos) << log;
}

// Every row but the statistics' filler (delivered, without an address), one
// line each, for a failure's message.
std::string RowsText(const std::vector<EngineHarness::Row>& rows) {
    std::string text;
    for (const auto& row : rows)
        if (!row.rcptto.empty() || row.state != kMsgDelivered)
            text += std::to_string(row.id) + " state " + std::to_string(row.state) + " <" + row.mailfrom + "> -> <" +
                    row.rcptto + "> session " + std::to_string(row.logid) + "\n";
    return text;
}

// The rows' return paths, oldest first.
std::vector<std::string> ReturnPaths(const std::vector<EngineHarness::Row>& rows) {
    std::vector<std::string> paths;
    for (const auto& row : rows)
        if (row.state == kMsgQueued || row.state == kMsgDeferred) paths.push_back(row.mailfrom);
    return paths;
}

int64_t Number(CSmtpDB& db, const std::string& sql) {
    fb::Transaction tr(*db.Handle());
    tr.Start();
    fb::Statement st(*db.Handle(), tr);
    st.Execute(sql);
    const int64_t value = st.Fetch() ? st.GetInt64(1) : -1;
    tr.Commit();
    return value;
}

// The number of rows the messages index's statistics stand for.
int64_t IndexedMessageRows(CSmtpDB& db) {
    return Number(db,
                  "select case when rdb$statistics = 0 then 0 else cast(1 / rdb$statistics as integer) end "
                  "from rdb$indices where rdb$relation_name = 'MESSAGES' and rdb$unique_flag = 1");
}

void AddDeliveredRows(CSmtpDB& db, int count) {
    ExecuteSQL("execute block as declare i integer = 0; begin while (i < " + std::to_string(count) +
                   ") do begin insert into messages (state) values (" + std::to_string(kMsgDelivered) +
                   "); i = i + 1; end end",
               db);
}

TEST_F(ReloadE2E, AHangupReadsKeysSourcesAndStatisticsAgain) {
    Set("BATV", "Enable", "YES");
    Set("BATV", "AutoRotate", "NO");
    // Recipients of example.com are verified at the domain's source.
    ExecuteSQL("update filters set enabled=1 where editor=15", db_);
    struct RuleBack {
        CSmtpDB& db;
        ~RuleBack() { ExecuteSQL("update filters set enabled=0 where editor=15", db); }
    } ruleBack{db_};
    const int64_t domainId = Number(db_, "select id from domains where name = 'example.com'");
    ASSERT_GT(domainId, 0);
    // Port 25 of addresses of the test's own: the port column is a smallint.
    const std::string acceptingHost = deliverytest::OwnAddress(31), refusingHost = deliverytest::OwnAddress(32);
    deliverytest::Sink accepting(acceptingHost, {});
    deliverytest::Sink refusing(refusingHost, {"-f", "RCPT"});
    ASSERT_TRUE(accepting.Ready() && refusing.Ready()) << accepting.Output() << refusing.Output();
    AuthServerRecord source;
    source.Name = "reload e2e source";
    source.Host = acceptingHost;
    source.port = 25;
    source.type = SourceSmtp;
    int64_t sourceId = 0;
    ASSERT_TRUE(WriteAuthServer(db_, source, sourceId)) << db_.LastError();
    ASSERT_TRUE(WriteDomainAuthServers(db_, domainId, {sourceId})) << db_.LastError();
    struct SourceBack {
        CSmtpDB& db;
        int64_t domain, id;
        ~SourceBack() {
            WriteDomainAuthServers(db, domain, {});
            ExecuteSQL("delete from authservers where id = " + std::to_string(id), db);
        }
    } sourceBack{db_, domainId, sourceId};
    // The statistics are refreshed at the start.
    AddDeliveredRows(db_, 500);
    ASSERT_TRUE(H().Start());
    EXPECT_EQ(IndexedMessageRows(db_), 500);

    auto rcpt = [this](const std::string& address) {
        RawClient client(port_, "127.0.0.1", kOutsideClient);
        client.Reply();
        client.Command("HELO client.example");
        client.Command("MAIL FROM:<someone@example.org>");
        const std::string reply = client.Command("RCPT TO:<" + address + ">");
        client.Command("QUIT");
        return reply;
    };
    EXPECT_EQ(rcpt("first@example.com").substr(0, 4), "250 ");
    ASSERT_NE(Send("admin@example.com", "--body 'signed before'").find("<-  250 "), std::string::npos);
    // Routed (and signed) before anything changes.
    ASSERT_TRUE(H().WaitRows([this](size_t) { return !ReturnPaths(H().Messages()).empty(); },
                             EngineHarness::kBackgroundWorkSeconds));

    // Changed behind the engine's back: no page tells it.
    ExecuteSQL("update authservers set host = '" + refusingHost + "' where id = " + std::to_string(sourceId), db_);
    ExecuteSQL("update selectors set privatekey = 'reloaded-batv-key-text' where domainid = 0", db_);
    AddDeliveredRows(db_, 500);
    // Until the hangup the engine keeps what it read.
    EXPECT_EQ(rcpt("second@example.com").substr(0, 4), "250 ");
    EXPECT_EQ(IndexedMessageRows(db_), 500);

    ASSERT_TRUE(Reinitialise());
    EXPECT_EQ(rcpt("third@example.com").substr(0, 4), "550 ");
    ASSERT_NE(Send("admin@example.com", "--body 'signed after'").find("<-  250 "), std::string::npos);
    // The sessions of the test added rows of their own.
    EXPECT_GE(IndexedMessageRows(db_), 1000);
    ASSERT_TRUE(H().WaitRows([this](size_t) { return ReturnPaths(H().Messages()).size() >= 2; },
                             EngineHarness::kBackgroundWorkSeconds));
    EXPECT_EQ(H().Stop(), 0);

    // The return path after the hangup is signed with the changed key; the
    // one before with the key it replaced.
    const auto paths = ReturnPaths(H().Messages());
    ASSERT_EQ(paths.size(), 2u) << RowsText(H().Messages()) << H().Log("Routing") << H().Log("Outbound")
                                << H().SystemLog();
    CBATV keys;
    keys.LoadKeys(db_);
    ASSERT_FALSE(keys.Keys().empty());
    for (const auto& key : keys.Keys()) EXPECT_EQ(key.PrivateKey, "reloaded-batv-key-text");
    const struct {
        const std::string& path;
        int result;
    } checks[] = {{paths[0], CBATV::kInvalid}, {paths[1], CBATV::kValid}};
    for (const auto& check : checks) {
        SCOPED_TRACE(check.path);
        ASSERT_EQ(check.path.rfind("prvs=", 0), 0u);
        char address[256];
        std::snprintf(address, sizeof address, "%s", check.path.c_str());
        EXPECT_EQ(keys.Validate(address, nullptr), check.result);
    }
}

// Updates of table messages wait while the gate is closed: a trigger
// updates the gate's row, which a transaction on the gate's own connection
// keeps updated until the gate opens.
class MessageUpdateGate {
public:
    explicit MessageUpdateGate(CSmtpDB& db) : db_(db) {
        ExecuteSQL("create table reload_gate (id integer)", db_);
        ExecuteSQL("insert into reload_gate values (1)", db_);
        ExecuteSQL(
            "create trigger reload_gate_wait for messages before update as "
            "begin update reload_gate set id = id; end",
            db_);
    }
    // An engine still attached after a failure may keep them in use: the
    // test's database goes with the test in any case.
    ~MessageUpdateGate() {
        if (held_) Open();
        if (holder_.IsConnected()) CloseDatabase(holder_);
        try {
            ExecuteSQL("drop trigger reload_gate_wait", db_);
            ExecuteSQL("drop table reload_gate", db_);
        } catch (const fb::Exception&) {
        }
    }
    bool Close() {
        if (!OpenDatabase(holder_)) return false;
        held_ = std::make_unique<fb::Transaction>(*holder_.Handle());
        held_->Start();
        fb::Statement(*holder_.Handle(), *held_).Execute("update reload_gate set id = id");
        return true;
    }
    void Open() {
        held_->Rollback();
        held_.reset();
    }
    // Statements of other connections waiting in the trigger.
    int64_t Waiting() {
        return Number(db_, "select count(*) from mon$call_stack where mon$object_name = 'RELOAD_GATE_WAIT'");
    }

private:
    CSmtpDB& db_;
    CSmtpDB holder_;
    std::unique_ptr<fb::Transaction> held_;
};

// The send session of the first message waits for the database through the
// whole of the hangup's wait for it, and goes on after it: the queue still
// holds one row for each message.
TEST_F(ReloadE2E, ASendSessionBusyThroughTheHangupLeavesOneRowPerMessage) {
    MessageUpdateGate gate(db_);
    ASSERT_TRUE(gate.Close()) << db_.LastError();
    ASSERT_TRUE(H().Start());
    ASSERT_NE(Send("admin@example.com", "--body 'before'").find("<-  250 "), std::string::npos);
    // The session's take of the message's row waits at the gate.
    ASSERT_TRUE(H().WaitRows([&gate](size_t) { return gate.Waiting() > 0; }, EngineHarness::kBackgroundWorkSeconds));

    ASSERT_TRUE(Reinitialise());
    gate.Open();
    ASSERT_NE(Send("admin@example.com", "--body 'after'").find("<-  250 "), std::string::npos);
    ASSERT_TRUE(H().WaitRows([this](size_t) { return ReturnPaths(H().Messages()).size() >= 2; },
                             EngineHarness::kBackgroundWorkSeconds));
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_EQ(ReturnPaths(H().Messages()), std::vector<std::string>(2, "admin@example.com"))
        << RowsText(H().Messages()) << H().Log("Outbound");
}

// The restore runs in a suite of its own: it replaces the database file
// under every other connection of the test program.
class RestoreE2E : public ReinitialisingSuite {
protected:
    // A browser session of the new database's administrator, as the web
    // server leaves it in its file at a stop.
    void WriteAdministratorSession(const std::string& id) {
        const int64_t userId = Number(db_, "select id from users where mailbox = 'admin'");
        const int64_t domainId = Number(db_,
                                        "select domainid from domainusers join users on users.id = "
                                        "domainusers.userid where users.mailbox = 'admin'");
        const int64_t fileTime = int64_t(std::time(nullptr)) * 10000000 + 116444736000000000LL;
        const std::string high = std::to_string(int32_t(uint64_t(fileTime) >> 32));
        const std::string low = std::to_string(int32_t(uint32_t(fileTime)));
        std::ofstream(H().Root() + "App/sessions.xml")
            << "<root><BrowserSession ID=\"" << id << "\" UserID=\"" << userId
            << "\" Email=\"admin@example.com\" LastRequestHigh=\"" << high << "\" LastRequestLow=\"" << low
            << "\" IP=\"127.0.0.1\" UserAgent=\"curl\" Language=\"en\">Quillmere.dll?view=status</BrowserSession>"
               "<UserSession Email=\"admin@example.com\" IsAdmin=\"1\" IsGlobalAdmin=\"1\" CreateTimeHigh=\""
            << high << "\" CreateTimeLow=\"" << low << "\" RefCount=\"0\" UserID=\"" << userId << "\" DomainID=\""
            << domainId << "\"/><Version>1.0.0</Version></root>";
    }
    // Where a request with the session's cookie is sent: empty while the
    // session holds, the log-on page once it does not.
    std::string RedirectWithCookie(int port, const std::string& id) {
        std::string output;
        RunCommand("curl -s -o /dev/null -w '%{redirect_url}' -H 'Cookie: Quillmere=" + id +
                       "' 'http://127.0.0.1:" + std::to_string(port) + "/Quillmere.dll?view=status'",
                   &output);
        return output;
    }
};

TEST_F(RestoreE2E, ARestoreKeepsVirusScanningAndEndsBrowserSessions) {
    qmtest::TempDir work("qmrestoree2e");
    qmtest::ClamdInstance clamd;
    ASSERT_TRUE(clamd.Start(work.Str() + "/clamd")) << clamd.Output();
    InstallClamAVPlugin(clamd.SocketPath());
    WriteScanFiles(work);
    UseDataRule(kVirusRule);
    // The database server writes the backup.
    const std::string backups = qmtest::FirebirdTestDir() + "/restore-e2e-" + std::to_string(::getpid()) + "/";
    fs::create_directories(backups);
    fs::permissions(backups, fs::perms::all);
    Set("Directories", "Backup", backups);
    const int webPort = qmtest::UnusedLoopbackPort();
    Set("HTTP", "HttpIn", std::to_string(webPort));
    Set("HTTP", "HttpIPs", "127.0.0.1");
    const std::string session = "RESTOREDSESSIONA";
    WriteAdministratorSession(session);
    ASSERT_TRUE(H().Start());
    EXPECT_EQ(RedirectWithCookie(webPort, session), "");
    ScanRound(work, "before the restore");
    // The backup holds the first round's rows.
    ASSERT_TRUE(H().WaitRows([](size_t n) { return n >= 2; }, EngineHarness::kBackgroundWorkSeconds));

    const std::string backup = backups + "Backup20240101120000.fbk";
    ASSERT_TRUE(BackupDatabase(db_, backup)) << db_.LastError();
    CBackupList list(BackupListFile(backups));
    ASSERT_TRUE(list.Add(backup));
    ASSERT_TRUE(list.SetPendingRestore(backup));
    // Nothing of the test may stay attached to the file being replaced.
    CloseDatabase(db_);
    ASSERT_TRUE(Reinitialise());
    ASSERT_TRUE(OpenDatabase(db_)) << db_.LastError();

    EXPECT_NE(RedirectWithCookie(webPort, session).find("view=login&expired=1"), std::string::npos);
    ScanRound(work, "after the restore");
    EXPECT_EQ(H().Stop(), 0);
    const std::string log = H().SystemLog();
    const size_t restored = log.find("Restoring database from " + backup);
    ASSERT_NE(restored, std::string::npos) << log;
    EXPECT_NE(log.find("Reloading the antivirus plug-ins", restored), std::string::npos) << log;
    // The rows the engine stored after the restore are in the restored file.
    fb::Transaction tr(*db_.Handle());
    tr.Start();
    fb::Statement st(*db_.Handle(), tr);
    st.Execute("select state from messages order by id");
    std::vector<EngineHarness::Row> rows;
    while (st.Fetch()) {
        EngineHarness::Row row;
        row.state = st.GetInt16(1);
        rows.push_back(row);
    }
    tr.Commit();
    ExpectScannedRows(rows, 2, 2);
    std::error_code ignored;
    fs::remove_all(backups, ignored);
}

} // namespace
} // namespace e2e
