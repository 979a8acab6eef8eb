// The server configuration screens on a real database: the pool and HELO
// checks before anything is saved, what a port change sets off, the kept
// archiving flags, the TLS switches and the active certificate, automatic
// domain creation, disk space, the hidden smart-host password and the
// rights.
#include "services/XMLDataClass.h"
#include "webpages/tests/SettingsPageTestSupport.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/Records.h"
#include "database/directory/AuthServers.h"
#include "foundation/config/EngineServices.h"
#include "foundation/tls/Certificate.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "screening/rules/SystemRules.h"
#include "testsupport/TestSupport.h"
#include "webpages/ServerConfigPage.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace settingstest;

// The English text of the id with its first %s replaced by the field's name, which is how a
// refusal puts it. A text without %s comes back unchanged; with no field given, a %s is dropped.
std::string LanguageText(int id, const std::string& field = {}) {
    std::string text = CLanguageStrings::Instance().GetString("en", id);
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, field);
    return text;
}

// Settings live in two places: as rows in the database and in the process-wide GlobalSettings
// maps. Stored reads the rows, GlobalSettings the maps, and several tests look at both, since a
// save could reach one and miss the other.
class ServerConfigPageTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so its state is asked for
        // here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The maps outlive a single test. Loading them from the database keeps values that an
        // earlier test left in memory out of this one.
        for (const char* section : {"Domain", "Special", "Archiving", "SSLTLS", "RemoteDelivery", "Disk"})
            ASSERT_TRUE(GlobalSettings(section).Load(&db_, section)) << section;
        // The tests read this event as the sign that a save asked for reinitialisation, so it has
        // to start unset.
        ReInitializeEvent().Reset();
    }
    void TearDown() override {
        ReInitializeEvent().Reset();
        SettingsPageTest::TearDown();
    }

    Outcome Save(const std::string& view, const std::vector<Posted>& records, Caller caller = Caller::Global) {
        return Call(caller, "view=" + view, PostBody(records, 0));
    }
    // Reads the row of domain 0 straight from the database, past the map in memory. The result of
    // ReadSetting is not looked at; the value starts out empty.
    std::string Stored(const char* section, const char* name) {
        std::string value;
        ReadSetting(db_, 0, section, name, value);
        return value;
    }
    // The global port-rules row's script, or "" without one.
    std::string PortRulesScript() {
        for (const auto& [id, row] : ReadFilterRows())
            if (row.editor == RulePortRules && row.scope == 1) return row.script;
        return {};
    }
};

TEST_F(ServerConfigPageTest, SmtpConfigRefusesPoolsAndHeloNamesBeforeSaving) {
    struct Case {
        const char* name;
        std::vector<Posted> posted;
        const char* field; // refused field; null: accepted
        int text;
    };
    // The two pools may add up to 500 and no more: 300 + 200 passes, 300 + 201 = 501 is refused.
    // The pair -1000 and 1500 also makes 500, so it shows that each value is checked by itself
    // too. The order of the cases matters, because a later one relies on what the first has
    // stored.
    const Case cases[] = {
        {"pools 300/200", {{"Domain", "ReceiveThreadPool", "300"}, {"Domain", "SendThreadPool", "200"}}, nullptr, 0},
        {"pools 300/201",
         {{"Domain", "ReceiveThreadPool", "300"}, {"Domain", "SendThreadPool", "201"}},
         "SendThreadPool",
         1173},
        {"pools -1000/1500",
         {{"Domain", "ReceiveThreadPool", "-1000"}, {"Domain", "SendThreadPool", "1500"}},
         "ReceiveThreadPool",
         1173},
        {"pool 0", {{"Domain", "ReceiveThreadPool", "0"}}, "ReceiveThreadPool", 1173},
        {"pool abc", {{"Domain", "SendThreadPool", "abc"}}, "SendThreadPool", 1173},
        // With the other pool as stored (300 from the first case).
        {"one pool over the sum", {{"Domain", "SendThreadPool", "201"}}, "SendThreadPool", 1173},
        {"HELO empty", {{"Domain", "HeloDomainName", ""}}, "HeloDomainName", 1532},
        {"HELO with CR", {{"Domain", "HeloDomainName", "mail\r.test"}}, "HeloDomainName", 1332},
        {"HELO with TAB", {{"Domain", "HeloDomainName", "mail\t.test"}}, "HeloDomainName", 1332},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every post also changes other values, which a refusal must not save.
        std::vector<Posted> posted = c.posted;
        posted.push_back({"Special", "MaxRCPTCount", "77"});
        posted.push_back({"Domain", "SmtpIPs", "127.0.0.1"});
        // Comparing all rows afterwards finds a partial save of any setting, not just of the
        // refused field.
        const SettingsRows before = ReadSettingsRows();
        const Outcome outcome = Save("smtp_config", posted);
        if (!c.field) {
            EXPECT_TRUE(outcome.error.empty()) << outcome.error;
            EXPECT_EQ(Stored("Domain", "ReceiveThreadPool"), "300");
            EXPECT_EQ(Stored("Domain", "SendThreadPool"), "200");
            EXPECT_EQ(Stored("Special", "MaxRCPTCount"), "77");
            // Set back, so that the refusals have something to change.
            Save("smtp_config", {{"Special", "MaxRCPTCount", "100"}, {"Domain", "SmtpIPs", ""}});
            // The accepted posts changed SmtpIPs and so set the event, which would spoil the later
            // check that a refusal leaves it unset.
            ReInitializeEvent().Reset();
            continue;
        }
        EXPECT_EQ(outcome.refusedField, c.field);
        EXPECT_EQ(outcome.error, LanguageText(c.text, c.field));
        EXPECT_EQ(ReadSettingsRows(), before);
        // The map in memory must be untouched as well; otherwise the running process would work
        // with 77 while the row says 100.
        EXPECT_EQ(GlobalSettings("Special").GetString("MaxRCPTCount"), "100");
        EXPECT_FALSE(ReInitializeEvent().IsSet());
    }
}

TEST_F(ServerConfigPageTest, SmtpConfigReinitialisesAndRewritesPortRulesByWhatChanged) {
    struct Case {
        const char* name;
        std::vector<Posted> posted;
        bool reinitialise, portRules;
    };
    const Case cases[] = {
        {"addresses only", {{"Domain", "SmtpIPs", "127.0.0.1"}}, true, false},
        {"authenticated port", {{"Domain", "SmtpInAuth", "1587"}}, true, true},
        {"nothing changed", {{"Domain", "SmtpInAuth", "1587"}, {"Domain", "SmtpIPs", "127.0.0.1"}}, false, false},
        {"plain port", {{"Domain", "SmtpIn", "2525"}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With this marker in place of the script a rewrite shows even if it produces the same
        // rules as before.
        Exec("update filters set script = 'untouched' where editor = " + std::to_string(RulePortRules));
        ReInitializeEvent().Reset();
        const Outcome outcome = Save("smtp_config", c.posted);
        EXPECT_TRUE(outcome.error.empty()) << outcome.error;
        EXPECT_EQ(ReInitializeEvent().IsSet(), c.reinitialise);
        const std::string script = PortRulesScript();
        if (c.portRules) {
            EXPECT_NE(script, "untouched");
            EXPECT_NE(script.find("1587"), std::string::npos) << script;
        } else {
            // This needs the row to exist as well, since PortRulesScript gives an empty string
            // without one.
            EXPECT_EQ(script, "untouched");
        }
    }
    EXPECT_EQ(Stored("Domain", "SmtpIn"), "2525");
}

TEST_F(ServerConfigPageTest, SmtpConfigShowsBothSectionsAndTheDomains) {
    const Outcome outcome = Call(Caller::Global, "view=smtp_config");
    // The Settings tags are searched without their closing bracket, so further attributes may
    // follow the type.
    for (const char* part :
         {"<Settings type=\"Domain\"", "<Settings type=\"Special\"", "<Domains>", "alpha.test", "beta.test"})
        EXPECT_NE(outcome.xml.find(part), std::string::npos) << part;
}

TEST_F(ServerConfigPageTest, ArchivingStoresTheKeptFlagsTurnedOverAndLeavesOutMissingOnes) {
    const char* flags[] = {"DeleteMsgAfterDelivery", "DeleteMsgAfterDelete", "DeleteMsgAfterReject",
                           "DeleteMsgAfterFailed", "DeleteIncompleteMsg"};
    const char* kept[] = {"YES", "NO", "YES", "NO", "YES"};
    // DeleteDays goes in first, so that the later pop_back takes off the last flag,
    // DeleteIncompleteMsg, and not the days.
    std::vector<Posted> form = {{"Archiving", "DeleteDays", "45"}};
    for (int i = 0; i < 5; ++i) form.push_back({"Archiving", flags[i], kept[i]});
    // The same form is saved twice, because the stored value has to come from the posted one, YES
    // to NO, each time. Code that turned over the value already stored would flip it again in the
    // second round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(Save("archiving", form).error.empty());
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Stored("Archiving", flags[i]), kept[i][0] == 'Y' ? "NO" : "YES");
        EXPECT_EQ(Stored("Archiving", "DeleteDays"), "45");
    }
    // A post without the last flag leaves it as stored, however often.
    form.pop_back();
    // This flag was posted as kept, so NO is stored. A missing field read as not kept would store
    // YES here.
    for (int round = 0; round < 2; ++round) {
        Save("archiving", form);
        EXPECT_EQ(Stored("Archiving", "DeleteIncompleteMsg"), "NO");
    }
}

TEST_F(ServerConfigPageTest, ArchiveViewsShowAndSaveNothing) {
    for (const char* view : {"archives", "archives_ajax", "archiving_ajax"}) {
        SCOPED_TRACE(view);
        const Outcome shown = Call(Caller::Global, std::string("view=") + view);
        EXPECT_TRUE(shown.error.empty());
        EXPECT_EQ(shown.xml.find("<Settings"), std::string::npos) << shown.xml;
        const SettingsRows before = ReadSettingsRows();
        // The outcome is not looked at: what counts is that no row changes, although other views
        // do save these very settings.
        Save(view, {{"Archiving", "DeleteDays", "99"}, {"Disk", "LowDiskThreshold", "5"}});
        EXPECT_EQ(ReadSettingsRows(), before);
    }
}

TEST_F(ServerConfigPageTest, AutoCreateNeedsAGlobalVerificationSource) {
    std::vector<AuthServerRecord> sources;
    // The refusal below depends on domain 0 having no source, so one that is already there stops
    // the test here.
    ASSERT_TRUE(GetAuthServersByDomainID(db_, 0, sources, false));
    ASSERT_TRUE(sources.empty());
    const SettingsRows before = ReadSettingsRows();
    const Outcome refused = Call(Caller::Global, "view=domain_auto_create", "<root><AutoCreate>1</AutoCreate></root>");
    EXPECT_EQ(refused.error, LanguageText(1345));
    EXPECT_EQ(ReadSettingsRows(), before);
    // Switching it off needs none; a post without the field is refused.
    EXPECT_TRUE(
        Call(Caller::Global, "view=domain_auto_create", "<root><AutoCreate>0</AutoCreate></root>").error.empty());
    EXPECT_EQ(Stored("Domain", "AutoCreate"), "NO");
    EXPECT_FALSE(Call(Caller::Global, "view=domain_auto_create", "<root><Other>1</Other></root>").error.empty());
    // With a source for all domains it is switched on.
    AuthServerRecord source;
    source.Name = "directory";
    source.Host = "127.0.0.1";
    int64_t sourceId = 0;
    ASSERT_TRUE(WriteAuthServer(db_, source, sourceId));
    // The link to domain 0 puts the source into the list that was found empty above, which makes
    // it one for all domains.
    ASSERT_TRUE(AddDomainForAuthServer(db_, 0, sourceId));
    EXPECT_TRUE(
        Call(Caller::Global, "view=domain_auto_create", "<root><AutoCreate>1</AutoCreate></root>").error.empty());
    EXPECT_EQ(Stored("Domain", "AutoCreate"), "YES");
    // The running process has to see the switch too, not just the row.
    EXPECT_TRUE(GlobalSettings("Domain").GetBool("AutoCreate", false));
}

TEST_F(ServerConfigPageTest, DiskSpaceWritesDomainZeroRowsAndLeavesTheEngineObject) {
    // Read before the save, because the value in memory is to stay as it was while the row becomes
    // 4242. The page then shows the row's value.
    const std::string engineValue = GlobalSettings("Disk").GetString("LowDiskThreshold");
    EXPECT_TRUE(Save("diskspace", {{"Disk", "LowDiskThreshold", "4242"}}).error.empty());
    EXPECT_EQ(Stored("Disk", "LowDiskThreshold"), "4242");
    EXPECT_EQ(GlobalSettings("Disk").GetString("LowDiskThreshold"), engineValue);
    EXPECT_NE(Call(Caller::Global, "view=diskspace").xml.find("<Value>4242</Value>"), std::string::npos);
}

TEST_F(ServerConfigPageTest, SmartHostPasswordIsStoredScrambledAndShowsOnlyAsThePlaceholder) {
    Save("remote_delivery", {{"RemoteDelivery", "AuthPassword", "relay-secret"}});
    EXPECT_NE(Stored("RemoteDelivery", "AuthPassword"), "relay-secret");
    EXPECT_EQ(DecodeStoredPassword(Stored("RemoteDelivery", "AuthPassword")), "relay-secret");
    const Outcome shown = Call(Caller::Global, "view=remote_delivery");
    EXPECT_EQ(shown.xml.find("relay-secret"), std::string::npos);
    // The scrambled form counts as a leak as well, because DecodeStoredPassword turns it back into
    // the password.
    EXPECT_EQ(shown.xml.find(Stored("RemoteDelivery", "AuthPassword")), std::string::npos);
    EXPECT_NE(shown.xml.find(std::string(kHiddenSecret)), std::string::npos);
    // The placeholder posted back keeps the password; a new one replaces it.
    Save("remote_delivery", {{"RemoteDelivery", "AuthPassword", std::string(kHiddenSecret)},
                             {"RemoteDelivery", "SmartHostServer", "relay.test"}});
    EXPECT_EQ(DecodeStoredPassword(Stored("RemoteDelivery", "AuthPassword")), "relay-secret");
    // Shows that the post was carried out, so the kept password is not just the result of a
    // refused save.
    EXPECT_EQ(Stored("RemoteDelivery", "SmartHostServer"), "relay.test");
    Save("remote_delivery", {{"RemoteDelivery", "AuthPassword", "other"}});
    EXPECT_EQ(DecodeStoredPassword(Stored("RemoteDelivery", "AuthPassword")), "other");
    // A password that cannot be stored is refused and leaves the stored one.
    EXPECT_FALSE(Save("remote_delivery", {{"RemoteDelivery", "AuthPassword", std::string(300, 'p')}}).error.empty());
    EXPECT_EQ(DecodeStoredPassword(Stored("RemoteDelivery", "AuthPassword")), "other");
}

TEST_F(ServerConfigPageTest, EveryViewNeedsAGlobalAdministrator) {
    const char* views[] = {"smtp_config",   "remote_delivery", "archiving",          "archiving_ajax", "archives",
                           "archives_ajax", "ssl_config",      "domain_auto_create", "diskspace"};
    const SettingsRows before = ReadSettingsRows();
    for (const Caller caller : {Caller::AdminA, Caller::User}) {
        for (const char* view : views) {
            SCOPED_TRACE(view);
            EXPECT_TRUE(Call(caller, std::string("view=") + view).denied);
            // One body serves all views. It has a value from each of four sections, so a view that
            // saves one of them would change a row if its rights check came too late. The SmtpIn
            // change would also set the event checked at the end.
            EXPECT_TRUE(Save(view,
                             {{"Domain", "SmtpIn", "2626"},
                              {"Archiving", "DeleteDays", "1"},
                              {"SSLTLS", "EnableSSL", "NO"},
                              {"Disk", "LowDiskThreshold", "1"}},
                             caller)
                            .denied);
        }
    }
    EXPECT_EQ(ReadSettingsRows(), before);
    EXPECT_FALSE(ReInitializeEvent().IsSet());
}

// ---- TLS ----------------------------------------------------------------------

class SslConfigTest : public ServerConfigPageTest {
protected:
    // The certificate folder is set before a test makes or loads a certificate. Then the stored id
    // is emptied and the loaded certificate dropped, so each test starts with none.
    void SetUp() override {
        ServerConfigPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folder_ = std::make_unique<qmtest::TempDir>("qmcerts");
        SetCertificateFolder(folder_->Str());
        CGlobalSettingsMap& ssl = GlobalSettings("SSLTLS");
        ssl.SetString("CertificateID", "");
        ASSERT_TRUE(ssl.Save(&db_));
        SetCertificateSettings(&ssl);
        GetSspiFunctionTable().SetServerCertificate(nullptr);
    }
    void TearDown() override {
        // These are process-wide and have to be undone by hand. The folder's name is forgotten
        // before the TempDir goes with the fixture object.
        SetCertificateSettings(nullptr);
        GetSspiFunctionTable().SetServerCertificate(nullptr);
        SetCertificateFolder("");
        ServerConfigPageTest::TearDown();
    }
    // A self-signed certificate in LocalMachine/Root; its id.
    std::string MakeCertificate(const std::string& host) {
        // ASSERT cannot be used in a function that returns a value, so after a failure the search
        // still runs and ends in ADD_FAILURE with an empty id.
        EXPECT_EQ(CreateCertificate("", "", "CN=" + host, "Root", false, false, true, "", 2048, 0), 0);
        // The id is put together from the listing: location, store and hash joined by bars, the
        // form SetActive sends to the page.
        std::vector<CertificateInfo> list;
        ListCertificates(list, kCertLocalMachine, "Root");
        for (const CertificateInfo& info : list)
            if (info.hostName == host) return "LocalMachine|Root|" + info.hash;
        ADD_FAILURE() << "no certificate for " << host;
        return {};
    }
    Outcome SetActive(const std::string& id) {
        std::string query = "view=ssl_config&action=SetActive&id=";
        // Every byte is sent as a percent sign and two hex digits, the bar as %7C, so slashes and
        // blanks reach the page as they are. The unsigned type matters: a negative char would be
        // widened to eight digits and cut off by the buffer of 4.
        for (const unsigned char c : id) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            query += hex;
        }
        return Call(Caller::Global, query, "<root/>");
    }

    std::unique_ptr<qmtest::TempDir> folder_;
};

TEST_F(SslConfigTest, SwitchesWithoutACertificateAreRefusedAndStoredOff) {
    // Switched on past the page, with no certificate loaded. The form then posts just the other
    // switch, and still both are stored as NO.
    GlobalSettings("SSLTLS").SetString("EnableSSL", "YES");
    GlobalSettings("SSLTLS").Save(&db_);
    const Outcome outcome = Save("ssl_config", {{"SSLTLS", "SendWithSTARTTLS", "YES"}});
    EXPECT_EQ(outcome.error, LanguageText(1471));
    EXPECT_EQ(Stored("SSLTLS", "EnableSSL"), "NO");
    EXPECT_EQ(Stored("SSLTLS", "SendWithSTARTTLS"), "NO");
    // Switched off, the form saves.
    EXPECT_TRUE(Save("ssl_config", {{"SSLTLS", "EnableSSL", "NO"}}).error.empty());
}

TEST_F(SslConfigTest, SetActiveTakesOnlyAStoredCertificate) {
    const std::string first = MakeCertificate("first.alpha.test");
    // The hash after the last bar. Below it is joined with wrong locations and stores, to show
    // that a right hash does not help an id whose other parts are wrong.
    const std::string thumbprint = first.substr(first.rfind('|') + 1);
    const SettingsRows before = ReadSettingsRows();
    // First a hash that the certificate made above does not have, then parts that would lead out
    // of the certificate folder if they were used as a path.
    for (const std::string& id :
         {std::string("LocalMachine|Root|0011 2233 4455 6677 8899 AABB CCDD EEFF 0123 4567"),
          "LocalMachine|../Root|" + thumbprint, "LocalMachine|Root|../" + thumbprint, std::string("/"),
          "/etc/passwd|Root|" + thumbprint, "LocalMachine|/tmp|" + thumbprint}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(SetActive(id).error, LanguageText(CServerConfig::kTextUnknownCertificate));
        EXPECT_EQ(ReadSettingsRows(), before);
        EXPECT_FALSE(GetSspiFunctionTable().HasServerCertificate());
    }
    // A missing id is the parameter getter's refusal.
    EXPECT_FALSE(Call(Caller::Global, "view=ssl_config&action=SetActive", "<root/>").error.empty());
    EXPECT_EQ(ReadSettingsRows(), before);

    EXPECT_TRUE(SetActive(first).error.empty());
    EXPECT_EQ(Stored("SSLTLS", "CertificateID"), first);
    // Kept to compare with later: equal after the repeated id means no reload, different after the
    // second id means that another certificate was loaded.
    const auto loaded = GetSspiFunctionTable().CurrentServerCertificate();
    ASSERT_TRUE(loaded);
    // The same id again changes and reloads nothing.
    EXPECT_TRUE(SetActive(first).error.empty());
    EXPECT_EQ(GetSspiFunctionTable().CurrentServerCertificate(), loaded);
    // A second certificate replaces the first.
    const std::string second = MakeCertificate("second.alpha.test");
    EXPECT_TRUE(SetActive(second).error.empty());
    EXPECT_EQ(Stored("SSLTLS", "CertificateID"), second);
    EXPECT_NE(GetSspiFunctionTable().CurrentServerCertificate(), loaded);
    // With it loaded the switches save.
    EXPECT_TRUE(Save("ssl_config", {{"SSLTLS", "EnableSSL", "YES"}}).error.empty());
    EXPECT_EQ(Stored("SSLTLS", "EnableSSL"), "YES");
}

TEST_F(SslConfigTest, TheFormNeverSetsTheCertificate) {
    const std::string id = MakeCertificate("form.alpha.test");
    // EnableSSL is posted as NO because a switch that is on without a certificate is refused. So
    // the empty id afterwards comes from the form leaving CertificateID out, not from a refused
    // save.
    Save("ssl_config", {{"SSLTLS", "CertificateID", id}, {"SSLTLS", "EnableSSL", "NO"}});
    EXPECT_EQ(Stored("SSLTLS", "CertificateID"), "");
    EXPECT_FALSE(GetSspiFunctionTable().HasServerCertificate());
}

} // namespace
