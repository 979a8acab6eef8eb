// The verification-source, mail-server and POP account pages on the real
// database, with their test buttons run against real peers on loopback
// (python3-aiosmtpd, a private Dovecot, slapd, scripted silent servers) and
// the engine's real send and POP pools.
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "testsupport/StoredForm.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/directory/PopSources.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"
#include "platform/Wait.h"
#include "screening/verify/AuthServerCache.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/ScriptedPeer.h"
#include "screening/verify/tests/SlapdInstance.h"
#include "services/PageTestRuns.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "testsupport/PageTestEngine.h"
#include "testsupport/PageTestPeers.h"
#include "webpages/MailServerPage.h"
#include "webpages/PopAccountPage.h"
#include "webpages/VerifySourcePage.h"
#include "webpages/tests/PageCall.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace serverpagestest {
namespace {

// The token handed to the page with every call. A GET delete has to repeat it as QMToken; one test
// leaves it out to see the 403.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// Each role has its own secret, so a search of an answer or of the log for one string tells whose
// secret came out: one stored by a fixture, one known to a test peer, or the directory's root
// password.
constexpr const char* kSecret = "Fixture-Secret-61";
constexpr const char* kPeerPassword = "Peer-Secret-62";
constexpr const char* kDirectorySecret = "Directory-Secret-63";

using pagetest::Answer;
using pagetest::Caller;

std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }
// The text needs a %s: without one find gives npos and replace throws std::out_of_range, which
// fails the test. Calls go inside each other: Filled(2953, Text(2773)) puts the field's own text
// into the message.
std::string Filled(int id, const std::string& value) {
    std::string text = Text(id);
    text.replace(text.find("%s"), 2, value);
    return text;
}

// Changes the process-wide section in memory and saves no row itself. Tests call it in mid-run to
// shrink a pool, and the next request is judged by the new size.
void SetDomainSetting(const char* name, const std::string& value) {
    CGlobalSettingsMap& domain = GlobalSettings("Domain");
    domain.SetString(name, value);
    domain.MergeChanges();
}

// Takes the entries out of the queue, so a second call gives just what was logged in between.
// SetUp and one of the tests call it for that effect alone, to start from an empty log.
std::string DrainLog() {
    std::string all;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry)) all += entry.text;
    return all;
}

// The document without its line breaks, to find a nested element whole.
std::string Flat(const std::string& xml) { return std::regex_replace(xml, std::regex(">\\s+<"), "><"); }

// The text of the answer's Result element.
std::string ResultOf(const Answer& answer) {
    // Without the element the page's error is returned behind a lead of its own, so a comparison
    // fails and prints the reason. Otherwise 8 is the length of the opening tag: with that at 20
    // and the closing tag at 33, the text is the 5 characters from 28 on.
    const size_t open = answer.xml.find("<Result>");
    if (open == std::string::npos) return "(no Result) " + answer.error;
    const size_t close = answer.xml.find("</Result>", open);
    return answer.xml.substr(open + 8, close - open - 8);
}

// The ampersand has to be replaced first. Done last, it would also catch the ampersands the other
// two replacements have put in, and those signs would be escaped twice.
std::string Escaped(const std::string& text) {
    CStr escaped(text);
    escaped.Replace("&", "&amp;").Replace("<", "&lt;").Replace(">", "&gt;");
    return escaped.c_str();
}

// The page's wait, decided by the test: a held wait returns only when the
// run ends or the test lets it run out; a passing wait takes the run's end.
class TestWaiter : public ITestRunWaiter {
public:
    // Notes the run, wakes WaitEntered and reads hold_ in one locked step, then waits without the
    // lock, so that other pages can enter and the test can call Hold or Entered meanwhile. Each
    // wait is limited to two minutes, so a run that never ends fails a test instead of hanging it.
    bool WaitForEnd(TestRunResult& run, uint32_t) override {
        std::unique_lock<std::mutex> guard(lock_);
        ++entered_;
        // The pointer is weak because the waiter must not keep a result alive; otherwise the tests
        // could not see that it is freed once the page and the worker have let go of it.
        held_.push_back(run.weak_from_this());
        changed_.notify_all();
        const bool hold = hold_;
        guard.unlock();
        if (!hold) return run.ended.Wait(120000);
        // The place in the array decides the answer: index 0 is the run's end and gives true. The
        // event expire_ at index 1, or the time limit, gives false, which the page takes as the
        // end of its waiting time.
        qm::Waitable* both[] = {&run.ended, &expire_};
        return qm::WaitForAny(both, false, 120000) == 0;
    }
    // Affects pages that enter later. A page already waiting has its own copy of the flag and
    // stays held until Expire or the end of its run.
    void Hold(bool hold) {
        std::lock_guard<std::mutex> guard(lock_);
        hold_ = hold;
    }
    // The event is a manual one and nothing resets it, so it frees every held page at once, and
    // one held later returns straight away.
    void Expire() { expire_.Set(); }
    // Counts entries and never goes down, so an unchanged number means that a page answered
    // without reaching the wait.
    int Entered() {
        std::lock_guard<std::mutex> guard(lock_);
        return entered_;
    }
    // Waits until `count` pages have entered; false after two minutes.
    bool WaitEntered(int count) {
        // The condition is checked before waiting, so it does not matter whether the pages entered
        // before or after this call. The tests take an entered page as the sign that its worker
        // was started.
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::minutes(2), [&] { return entered_ >= count; });
    }
    // Runs are numbered in the order in which the pages entered. An index out of range gives an
    // empty pointer, which looks the same as an expired one.
    std::weak_ptr<TestRunResult> Run(size_t index) {
        std::lock_guard<std::mutex> guard(lock_);
        return index < held_.size() ? held_[index] : std::weak_ptr<TestRunResult>();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool hold_ = false;
    std::vector<std::weak_ptr<TestRunResult>> held_;
    qm::Event expire_{qm::EventReset::Manual, false};
};

// A server that takes connections and says nothing until released; then
// it closes them. Counts the connections it took.
class SilentServer {
public:
    // The handler blocks until Release or until two minutes have passed. The number of connections
    // goes to the peer, so a test that makes several to one server has to ask for them here.
    explicit SilentServer(int connections = 1)
        : peer_(
              [this](qmtest::PeerConnection& connection) {
                  ++sessions_;
                  release_.Wait(120000);
                  if (!greeting_.empty()) connection.Write(greeting_);
              },
              connections) {}
    // Frees a handler that is still waiting, so a test that leaves early through an ASSERT does
    // not sit out the two minutes.
    ~SilentServer() { Release(); }
    uint16_t Port() const { return peer_.Port(); }
    // What it says once released before it closes (nothing: it just closes).
    void GreetWith(const std::string& greeting) { greeting_ = greeting; }
    // First the event, then the join: the other way round the join would wait for a handler that
    // nobody has released. The destructor calls this again when a test has already done so.
    void Release() {
        release_.Set();
        peer_.Join();
    }
    int Sessions() const { return sessions_; }

private:
    // Written without a lock and read by the handler once release_ is set, so GreetWith has to be
    // called before Release.
    std::string greeting_;
    // Counted up in the handler while the test may read it from its own thread, hence the atomic.
    std::atomic<int> sessions_{0};
    qm::Event release_{qm::EventReset::Manual, false};
    // Declared last because the handler uses the members above: they are built before the peer can
    // take a connection, and they are destroyed after it.
    qmtest::ScriptedPeer peer_;
};

class ServerPagesTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qmtest::UseProjectLanguageTexts();
        RegisterDatabaseForThreads();
        // The section is process-wide: the other pages' tests get it back as it was.
        for (const char* name : kTouched) {
            // Only the names that Lookup finds are noted, and TearDown puts those back.
            std::string value;
            if (GlobalSettings("Domain").Lookup(name, value)) savedDomain_.emplace_back(name, value);
        }
        // Pools with room to spare, so a test that is refused for a full pool has set the smaller
        // size itself.
        for (const auto& [name, value] :
             std::vector<std::pair<const char*, const char*>>{{"SendThreadPool", "30"},
                                                              {"PopThreadPool", "5"},
                                                              {"HTTPThreadPool", "5"},
                                                              {"HeloDomainName", "gateway.test"}})
            SetDomainSetting(name, value);
        // The engine is made after the pool sizes are set. The pointers in services_ then lead to
        // members of this fixture, so pages called with it use this test's sessions, engine,
        // waiter and stop event.
        engine_ = std::make_unique<qmtest::PageTestEngine>();
        services_.sessions = &sessions_;
        services_.engine = engine_.get();
        services_.pageTests = &runs_;
        services_.stopEvent = &stop_;
        // Sources cached during an earlier test would be served in place of this test's rows.
        GetAuthServerCache().Clear();
        DrainLog();
    }
    // The engine stops first, before the database factory and the settings its workers may use are
    // taken away. The pointer is null if SetUp returned early.
    void TearDown() override {
        if (engine_) engine_->Stop();
        RegisterThreadDatabaseFactory({});
        for (const auto& [name, value] : savedDomain_) SetDomainSetting(name, value);
        sessions_.RemoveAll();
        qmtest::ForgetProjectLanguageTexts();
    }

    // The callers in these tests differ in the two flags: both are set for the global
    // administrator, only the first for a domain administrator and neither for a plain user.
    Caller Global() const { return {1, true, true}; }

    // Calls the page on the test's own thread and connection, with no web server in between.
    // Without a caller the global administrator asks.
    template <class Page>
    Answer Call(const std::string& query, const std::string& posted = {}, const Caller* caller = nullptr) {
        const Caller who = caller ? *caller : Global();
        return pagetest::CallPage<Page>(Db(), services_, who, kToken, query, posted);
    }

    // Builds the posted document: one element for each field in the given order, then the list,
    // which is there even when it has no items. Values are escaped but names are not, so names
    // have to be plain.
    static std::string Xml(const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::vector<int64_t>& domains = {}, const char* listName = "SelectedDomains") {
        std::string xml = "<root>";
        for (const auto& [name, value] : fields) xml += "<" + name + ">" + Escaped(value) + "</" + name + ">";
        xml += std::string("<list name=\"") + listName + "\">";
        for (const int64_t id : domains) xml += "<item>" + std::to_string(id) + "</item>";
        return xml + "</list></root>";
    }

    // ---- fixtures by data functions ----
    DomainRecord AddDomain(const std::string& name) {
        // Callers go on with the id of the returned record, which WriteDomain fills in.
        DomainRecord domain;
        domain.Name = name;
        EXPECT_TRUE(WriteDomain(Db(), domain, 0)) << Db().LastError();
        return domain;
    }
    int64_t AddServer(const std::string& name, const std::string& host, int port, const std::string& password,
                      int16_t isDefault = 0) {
        // An empty password makes a server without log-on. The cast matters for the ports of test
        // peers: above 32767 they do not fit a signed 16-bit number, so 40000 is held as -25536.
        MailServerRecord server;
        server.Name = name;
        server.Server = host;
        server.smtpport = int16_t(port);
        server.requireauth = password.empty() ? 0 : 1;
        server.AuthLogon = "relay@peer.test";
        server.AuthPassword = password;
        server.Default = isDefault;
        int64_t id = 0;
        EXPECT_TRUE(WriteMailServer(Db(), server, id)) << Db().LastError();
        return id;
    }
    // As the tests use it, type 4 is an LDAP source, 3 an SMTP one and 1 a Vetto one. Each source
    // gets kSecret, so any form or list that shows a source can be searched for it.
    int64_t AddSource(const std::string& name, int16_t type, int16_t isDefault = 0) {
        AuthServerRecord source;
        source.Name = name;
        source.Host = "127.0.0.1";
        source.port = 389;
        source.type = type;
        source.Default = isDefault;
        source.AuthPassword = kSecret;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(Db(), source, id)) << Db().LastError();
        return id;
    }
    int64_t AddAccount(const std::string& name, const std::string& host, int port, const std::string& password) {
        PopSourceRecord account;
        // Each account gets a new domain of its own, so two accounts of a test can share a host
        // without sharing a domain.
        account.domainid = AddDomain(Unique("popdomain") + ".test").id;
        account.Name = name;
        account.Host = host;
        account.port = int16_t(port);
        account.ssl = 0;
        account.AuthLogon = "box";
        account.AuthPassword = password;
        EXPECT_TRUE(WritePopSource(Db(), account, 0)) << Db().LastError();
        // WritePopSource is not asked for an id, so the row is looked for by name among the stored
        // accounts. Names therefore have to be unique in the shared database. A miss is reported
        // and gives 0.
        std::vector<PopSourceRecord> rows;
        int64_t total = 0;
        ReadPopSourcesPage(Db(), rows, 0, 0, total, -1);
        for (const PopSourceRecord& row : rows)
            if (row.Name == name) return row.id;
        ADD_FAILURE() << "account " << name << " not stored";
        return 0;
    }

    // The posted mail-server form.
    static std::string ServerForm(const std::string& host, const std::string& port, const std::string& password,
                                  int requireAuth, const std::vector<int64_t>& domains = {},
                                  const char* isDefault = nullptr, const std::string& name = "server") {
        // The port is text so that tests can post 70000 or -1 as typed. With isDefault null the
        // field is left out altogether, which is not the same as posting 0.
        std::vector<std::pair<std::string, std::string>> fields = {{"Name", name},
                                                                   {"Server", host},
                                                                   {"Port", port},
                                                                   {"RequireAuth", std::to_string(requireAuth)},
                                                                   {"AuthLogon", "relay@peer.test"},
                                                                   {"AuthPassword", password}};
        if (isDefault) fields.emplace_back("IsDefaultServer", isDefault);
        return Xml(fields, domains);
    }

    // The posted POP account form (every field posted, as the page asks).
    struct PopForm {
        // The defaults are values in range, and a test changes just the fields it is about. They
        // are strings, so that values out of range can be posted as well.
        std::string host = "127.0.0.1";
        std::string port = "110";
        // As the log-on cases use it, 0 is plain, 1 is TLS when offered, 2 is TLS required and 3
        // is TLS from the start, on the server's other port.
        std::string ssl = "0";
        std::string apop = "0";
        std::string password = kPeerPassword;
        std::string deleteDays = "7";
        std::string deleteDaysCheck = "1";
        std::string name = "account";
        std::string domain = "0";
    };
    static std::string Xml(const PopForm& f) {
        // Fields that no test varies are fixed here. The list has another name than in the other
        // two forms and stays empty.
        return Xml({{"Domain", f.domain},
                    {"Disabled", "0"},
                    {"Port", f.port},
                    {"SSL", f.ssl},
                    {"APOP", f.apop},
                    {"LeaveMessages", "1"},
                    {"DeleteDays", f.deleteDays},
                    {"Interval", "5"},
                    {"Timeout", "60"},
                    {"RCPTParseReceived", "1"},
                    {"RCPTSkipReceived", "0"},
                    {"IPParseReceived", "1"},
                    {"IPSkipReceived", "0"},
                    {"IPParseHeader", "0"},
                    {"Name", f.name},
                    {"Host", f.host},
                    {"AuthLogon", "box"},
                    {"AuthPassword", f.password},
                    {"IPHeader", "X-ORIGINATING-IP"},
                    {"DeleteDaysCheck", f.deleteDaysCheck}},
                   {}, "RCPTHeaders");
    }

    // Runs the page call on another thread (a test held in the waiter), on
    // a connection of its own, as each request thread of the web server has:
    // a connection is used by one thread only.
    template <class Page>
    std::future<Answer> CallAsync(const std::string& query, const std::string& posted) {
        // The strings are captured by value, since the caller's are often temporaries. A future
        // from std::async waits in its destructor for the thread, so a test has to let the held
        // page go before it leaves; otherwise it sits there until the two minutes of the wait are
        // over.
        return std::async(std::launch::async, [this, query, posted] {
            CSmtpDB own;
            EXPECT_TRUE(OpenDatabase(own));
            Answer answer = pagetest::CallPage<Page>(own, services_, Global(), kToken, query, posted);
            CloseDatabase(own);
            return answer;
        });
    }

    // Comes before runs_, which is given its address, and is therefore destroyed after it.
    TestWaiter waiter_;
    CPageTestRuns runs_{&waiter_};
    // The program's stop event as the pages get it.
    qm::Event stop_{qm::EventReset::Manual, false};
    CSessionMap sessions_;
    Services services_;
    std::unique_ptr<qmtest::PageTestEngine> engine_;
    // The settings these tests change; no other page reads them.
    static constexpr const char* kTouched[] = {"SendThreadPool", "PopThreadPool", "HTTPThreadPool", "AutoCreate",
                                               "HeloDomainName"};
    // The names point into kTouched, which is static, so they are still valid in TearDown.
    std::vector<std::pair<const char*, std::string>> savedDomain_;
};

// ---- verification sources ---------------------------------------------------------------

TEST_F(ServerPagesTest, VerifySourceFormsCarryTheDefaultFilter) {
    // One source of each type, all given the same stored filter, so that differences between their
    // forms come from the type.
    const int64_t ldap = AddSource(Unique("ldap"), 4);
    const int64_t smtp = AddSource(Unique("smtp"), 3);
    const int64_t vetto = AddSource(Unique("vetto"), 1);
    for (const int64_t id : {ldap, smtp, vetto})
        InsertAuthServerSetting(Db(), id, "LDAPSearchFilter", "(uid=$MAILBOX$)");
    InsertAuthServerSetting(Db(), ldap, "LDAPRootPass", StoredForm(kDirectorySecret));
    // Escaped because it is looked for in the answer's XML, where special characters of the filter
    // stand in their escaped form.
    const std::string filter = Escaped(CAuthServer::kDefaultSearchFilter);
    struct Case {
        const char* name;
        std::string query;
        bool storedFilter;
        bool defaultFilter;
    };
    // A new source shows just the default filter and a stored LDAP source just its own. The SMTP
    // and Vetto forms carry both.
    const std::vector<Case> cases = {
        {"new source", "view=verify_source_edit", false, true},
        {"LDAP source", "view=verify_source_edit&id=" + std::to_string(ldap), true, false},
        {"SMTP source", "view=verify_source_edit&id=" + std::to_string(smtp), true, true},
        {"Vetto source", "view=verify_source_edit&id=" + std::to_string(vetto), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = Call<CAuthServer>(c.query);
        EXPECT_EQ(answer.error, "");
        EXPECT_EQ(answer.xml.find("(uid=$MAILBOX$)") != std::string::npos, c.storedFilter) << answer.xml;
        EXPECT_EQ(answer.xml.find(filter) != std::string::npos, c.defaultFilter) << answer.xml;
        // Neither password may be in a form: not the log-on password, which AddSource gives to all
        // three, nor the directory password stored with the LDAP source.
        EXPECT_EQ(answer.xml.find(kSecret), std::string::npos);
        EXPECT_EQ(answer.xml.find(kDirectorySecret), std::string::npos);
    }
    // The stored filter comes before the default one in an SMTP source's form.
    const Answer smtpForm = Call<CAuthServer>("view=verify_source_edit&id=" + std::to_string(smtp));
    // The cases above have shown that both filters are in this form, so two real positions are
    // compared here and not npos.
    EXPECT_LT(smtpForm.xml.find("(uid=$MAILBOX$)"), smtpForm.xml.find(filter));
    EXPECT_NE(
        Call<CAuthServer>("view=verify_source_edit&id=" + std::to_string(ldap)).xml.find("<Value>********</Value>"),
        std::string::npos);
    EXPECT_EQ(Call<CAuthServer>("view=verify_source_edit&id=999999").error, Text(1470));
}

TEST_F(ServerPagesTest, VerifySourceSaveKeepsSecretsLinksAndSwitchesAutoCreateOff) {
    const DomainRecord a = AddDomain(Unique("srca") + ".test");
    const DomainRecord b = AddDomain(Unique("srcb") + ".test");
    const int64_t other = AddSource(Unique("other"), 3);
    // The list is written with a leading 0, yet it does not come back as a source: after the page
    // has added its own, two are counted below.
    ASSERT_TRUE(WriteDomainAuthServers(Db(), a.id, {0, other}));
    // The two passwords are separate parameters because they are stored apart: password in the
    // source's own record, rootPass as its LDAPRootPass setting.
    auto form = [&](const std::string& type, const std::string& password, const std::string& rootPass,
                    const char* isDefault, const std::vector<int64_t>& domains, const std::string& port = "389") {
        std::vector<std::pair<std::string, std::string>> fields = {{"Name", "dir"},
                                                                   {"Host", "127.0.0.1"},
                                                                   {"Type", type},
                                                                   {"Port", port},
                                                                   {"RequireAuth", "0"},
                                                                   {"AuthLogon", "cn=reader"},
                                                                   {"AuthPassword", password},
                                                                   {"LDAPRootDN", "cn=admin"},
                                                                   {"LDAPRootPass", rootPass},
                                                                   {"LDAPBaseEntry", "dc=x"},
                                                                   {"LDAPSearchFilter", "(mail=$EMAIL$)"},
                                                                   {"LDAPSearchScope", "sub"}};
        if (isDefault) fields.emplace_back("IsDefaultServer", isDefault);
        return Xml(fields, domains);
    };
    // AutoCreate starts switched on, so that the steps can show which save switches it off and
    // that a later one does not switch it on again.
    SetDomainSetting("AutoCreate", "YES");
    const Answer created =
        Call<CAuthServer>("view=verify_source_edit&POSTXML=1", form("4", kSecret, kDirectorySecret, "1", {a.id}));
    ASSERT_EQ(created.error, "") << created.xml;
    std::vector<AuthServerRecord> all;
    GetAuthServerList(Db(), all);
    // The new source is found by its name, because the answer to the save is not searched for an
    // id.
    int64_t id = 0;
    for (const AuthServerRecord& s : all)
        if (s.Name == "dir") id = s.id;
    ASSERT_NE(id, 0);
    AuthServerRecord stored;
    ASSERT_TRUE(ReadAuthServer(Db(), stored, id));
    EXPECT_EQ(stored.AuthPassword, kSecret);
    EXPECT_TRUE(GlobalSettings("Domain").GetBool("AutoCreate", false)) << "a default source remains";

    // The source goes last in domain A's list; the other keeps its place.
    std::vector<AuthServerRecord> ofA;
    GetAuthServersByDomainID(Db(), a.id, ofA, false);
    ASSERT_EQ(ofA.size(), 2u);
    EXPECT_EQ(ofA[0].id, other);
    EXPECT_EQ(ofA[1].id, id);

    struct Step {
        const char* name;
        std::string posted;
        bool autoCreateAfter;
    };
    // Both steps post the placeholder for both passwords. The first takes away the default mark,
    // and with no default source left AutoCreate goes off. The second sets the mark again and
    // AutoCreate stays off: here a save moves it in one direction only.
    const std::vector<Step> steps = {
        {"not default while no other default is left: AutoCreate off",
         form("4", "********", "********", "0", {a.id, b.id}), false},
        {"default again: AutoCreate stays off", form("4", "********", "********", "1", {a.id, b.id}), false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const Answer saved = Call<CAuthServer>("view=verify_source_edit&POSTXML=1&id=" + std::to_string(id), s.posted);
        ASSERT_EQ(saved.error, "") << saved.xml;
        // The fallback is true, so an expected false has to come from the setting itself and not
        // from its absence.
        EXPECT_EQ(GlobalSettings("Domain").GetBool("AutoCreate", true), s.autoCreateAfter);
        ASSERT_TRUE(ReadAuthServer(Db(), stored, id));
        EXPECT_EQ(stored.AuthPassword, kSecret) << "the placeholder keeps the stored password";
        // A fresh map is loaded in each step, to read what the save has written. The directory
        // password is stored scrambled and has to be decoded before it is compared.
        CAuthServerSettingMap settings(&Db(), id);
        settings.Load();
        EXPECT_EQ(DecodeStoredPassword(settings.GetString("LDAPRootPass")), kDirectorySecret);
        EXPECT_EQ(saved.xml.find(kSecret), std::string::npos);
    }
    // A kept link keeps its place; B got the source appended.
    GetAuthServersByDomainID(Db(), a.id, ofA, false);
    ASSERT_EQ(ofA.size(), 2u);
    EXPECT_EQ(ofA[1].id, id);

    // LDAP to SMTP keeps the stored directory settings; the form shows them
    // and then the default filter.
    ASSERT_EQ(Call<CAuthServer>("view=verify_source_edit&POSTXML=1&id=" + std::to_string(id),
                                form("3", "********", "changed-but-ignored", "1", {a.id}))
                  .error,
              "");
    // The save as type 3 posted another root password. That the old one is still stored shows that
    // the directory fields of an SMTP source's form are not taken over.
    CAuthServerSettingMap settings(&Db(), id);
    settings.Load();
    EXPECT_EQ(DecodeStoredPassword(settings.GetString("LDAPRootPass")), kDirectorySecret);
    const Answer shown = Call<CAuthServer>("view=verify_source_edit&id=" + std::to_string(id));
    const size_t storedFilter = shown.xml.find("(mail=$EMAIL$)");
    ASSERT_NE(storedFilter, std::string::npos) << shown.xml;
    EXPECT_LT(storedFilter, shown.xml.find(Escaped(CAuthServer::kDefaultSearchFilter)));

    // Bad input names the field and stores nothing.
    all.clear();
    GetAuthServerList(Db(), all);
    // The bad posts carry no id, so one that got through would add a source and raise this count.
    const size_t before = all.size();
    struct Bad {
        const char* port;
        const char* host;
        std::string message;
    };
    // The largest port is 65535, so 70000 is over the range and 0 is under it. A host of a single
    // blank counts as an empty one.
    for (const Bad& bad :
         {Bad{"70000", "127.0.0.1", Filled(2953, Text(2773))}, Bad{"0", "127.0.0.1", Filled(2953, Text(2773))},
          Bad{"389", " ", Filled(2954, Text(2761))}}) {
        SCOPED_TRACE(bad.port);
        std::string posted = form("3", "x", "", "1", {}, bad.port);
        // Exchanges the whole Host element, since the form lambda has no parameter for the host.
        // Its length is 22: 6 for the opening tag, 9 for the address and 7 for the closing tag.
        posted.replace(posted.find("<Host>127.0.0.1</Host>"), 22, std::string("<Host>") + bad.host + "</Host>");
        EXPECT_EQ(Call<CAuthServer>("view=verify_source_edit&POSTXML=1", posted).error, bad.message);
    }
    all.clear();
    GetAuthServerList(Db(), all);
    EXPECT_EQ(all.size(), before);
}

TEST_F(ServerPagesTest, VerifySourceListAndDeleteClearTheCache) {
    const DomainRecord a = AddDomain(Unique("lista") + ".test");
    // This source is marked as default and linked to no domain; the next one is the other way
    // round, so the lists below can tell them apart.
    const int64_t global = AddSource(Unique("global"), 3, 1);
    const int64_t own = AddSource(Unique("own"), 3);
    ASSERT_TRUE(WriteDomainAuthServers(Db(), a.id, {0, own}));
    struct Case {
        std::string query;
        std::vector<int64_t> shown;
        std::vector<int64_t> hidden;
    };
    // No domain and -1 both list everything. 0 lists the default source, and a domain's id lists
    // the source linked to it without the default one.
    for (const Case& c :
         {Case{"", {global, own}, {}}, Case{"&domain=-1", {global, own}, {}}, Case{"&domain=0", {global}, {own}},
          Case{"&domain=" + std::to_string(a.id), {own}, {global}}}) {
        SCOPED_TRACE(c.query);
        const Answer list = Call<CAuthServer>("view=verify_source_list&List=1" + c.query);
        // The closing quote is part of the search text, so id 1 is not found in id 12.
        for (const int64_t id : c.shown)
            EXPECT_NE(list.xml.find("id=\"" + std::to_string(id) + "\""), std::string::npos);
        for (const int64_t id : c.hidden)
            EXPECT_EQ(list.xml.find("id=\"" + std::to_string(id) + "\""), std::string::npos);
        EXPECT_EQ(list.xml.find(kSecret), std::string::npos);
    }
    // The cache holds the domain's sources until a delete clears it, even one that deletes nothing.
    std::vector<AuthServerRecord> cached;
    // This lookup fills the cache. The row is then removed straight in the database, past the
    // page, so the cache still answers with one source.
    GetAuthServerCache().Lookup(Db(), a.id, cached, false);
    ASSERT_EQ(cached.size(), 1u);
    RemoveItem(Db(), "authservers", own);
    GetAuthServerCache().Lookup(Db(), a.id, cached, false);
    EXPECT_EQ(cached.size(), 1u) << "served from the cache";
    EXPECT_EQ(
        Call<CAuthServer>("view=verify_source_list&List=1&Action=Delete&Selected=999999&QMToken=" + std::string(kToken))
            .error,
        "");
    GetAuthServerCache().Lookup(Db(), a.id, cached, false);
    // An empty list shows that the lookup went back to the database, though the deleted id 999999
    // was none of the sources.
    EXPECT_TRUE(cached.empty());
    // The GET delete needs the token.
    EXPECT_EQ(
        Call<CAuthServer>("view=verify_source_list&List=1&Action=Delete&Selected=" + std::to_string(global)).status,
        403);
    // The 403 alone would not show that the source was left in place, so the row is read as well.
    AuthServerRecord still;
    EXPECT_TRUE(ReadAuthServer(Db(), still, global));
}

// ---- rights ------------------------------------------------------------------------------

TEST_F(ServerPagesTest, EveryRequestNeedsAGlobalAdministrator) {
    const Caller domainAdmin{2, true, false};
    const Caller plain{3, false, false};
    const int64_t server = AddServer(Unique("rs"), "127.0.0.1", 25, kSecret);
    // The same two queries go to all three pages, though their views are those of mail servers:
    // the refusal for missing rights does not depend on the view.
    const std::vector<std::string> queries = {"view=mail_server_list&List=1",
                                              "view=mail_server_edit&id=" + std::to_string(server)};
    for (const Caller* caller : {&domainAdmin, &plain}) {
        for (const std::string& query : queries) {
            SCOPED_TRACE(query);
            EXPECT_EQ(Call<CMailServer>(query, {}, caller).error, Text(1141));
            EXPECT_EQ(Call<CAuthServer>(query, {}, caller).error, Text(1141));
            EXPECT_EQ(Call<CPOPAccountGUI>(query, {}, caller).error, Text(1141));
        }
        // A test from such a caller starts nothing.
        EXPECT_EQ(Call<CMailServer>("view=mail_server_edit&POSTXML=1&Action=TestNow",
                                    ServerForm("127.0.0.1", "25", "x", 0), caller)
                      .error,
                  Text(1141));
        // Still 0, so the refusal came before a test run could reach its wait.
        EXPECT_EQ(waiter_.Entered(), 0);
    }
}

// ---- mail servers -------------------------------------------------------------------------

TEST_F(ServerPagesTest, MailServerSaveListDeleteAndSecrets) {
    const DomainRecord a = AddDomain(Unique("msa") + ".test");
    // Linked before the page adds its own server, so that the new one's place in the domain's list
    // can be checked.
    const int64_t first = AddServer(Unique("first"), "127.0.0.1", 25, "");
    ASSERT_TRUE(WriteDomainMailServers(Db(), a.id, {0, first}));
    // Posted with the default mark and a link to the domain, so the server has to show up both in
    // the list for domain 0 and in the domain's own.
    const Answer created = Call<CMailServer>("view=mail_server_edit&POSTXML=1",
                                             ServerForm("127.0.0.1", "2525", kSecret, 1, {a.id}, "1", "made"));
    ASSERT_EQ(created.error, "") << created.xml;
    int64_t id = 0;
    std::vector<MailServerRecord> all;
    GetMailServerList(Db(), all);
    for (const MailServerRecord& s : all)
        if (s.Name == "made") id = s.id;
    ASSERT_NE(id, 0);
    std::vector<MailServerRecord> ofA;
    GetMailServersByDomainID(Db(), a.id, ofA);
    ASSERT_EQ(ofA.size(), 2u);
    EXPECT_EQ(ofA[0].id, first);
    EXPECT_EQ(ofA[1].id, id) << "a new link goes last";

    // Taken while the server is still a default one. Without this half, its absence from the same
    // list after the next save would prove little.
    const std::string list0 = Call<CMailServer>("view=mail_server_list&List=1&domain=0").xml;
    EXPECT_NE(list0.find("id=\"" + std::to_string(id) + "\""), std::string::npos);
    // Saved as not default with the placeholder: the domain-0 list loses it, the password stays.
    ASSERT_EQ(Call<CMailServer>("view=mail_server_edit&POSTXML=1&id=" + std::to_string(id),
                                ServerForm("127.0.0.1", "2525", "********", 1, {a.id}, "0", "made"))
                  .error,
              "");
    EXPECT_EQ(Call<CMailServer>("view=mail_server_list&List=1&domain=0").xml.find("id=\"" + std::to_string(id) + "\""),
              std::string::npos);
    EXPECT_NE(Call<CMailServer>("view=mail_server_list&List=1").xml.find("id=\"" + std::to_string(id) + "\""),
              std::string::npos)
        << "without a domain the list shows every server";
    MailServerRecord stored;
    ASSERT_TRUE(ReadMailServer(Db(), stored, id));
    EXPECT_EQ(stored.AuthPassword, kSecret);
    const Answer form = Call<CMailServer>("view=mail_server_edit&id=" + std::to_string(id));
    EXPECT_NE(form.xml.find("<Domain id=\"" + std::to_string(a.id) + "\""), std::string::npos) << form.xml;
    EXPECT_EQ(form.xml.find(kSecret), std::string::npos);
    EXPECT_EQ(Call<CMailServer>("view=mail_server_edit&id=999999").error, Text(1462));
    // The line breaks between the elements are taken out first, so that the menu can be searched
    // as one piece.
    EXPECT_NE(Flat(Call<CMailServer>("view=mail_server_edit").xml)
                  .find("<Menu><All>1</All><Default>1</Default><NoGlobal>1</NoGlobal></Menu>"),
              std::string::npos);

    // Bad input: the field's message, nothing stored.
    struct Bad {
        const char* host;
        const char* port;
        std::string message;
    };
    // The ports lie on both sides of the range. The empty host comes with a good port, so that its
    // message can only be about the host.
    for (const Bad& bad : {Bad{"127.0.0.1", "70000", Filled(2953, Text(2773))},
                           Bad{"127.0.0.1", "-1", Filled(2953, Text(2773))}, Bad{"", "25", Filled(2954, Text(2025))}}) {
        SCOPED_TRACE(bad.port);
        // The post carries the id of a stored server and a new name. If anything were stored
        // before the checks, the name read back would no longer be the old one.
        EXPECT_EQ(Call<CMailServer>("view=mail_server_edit&POSTXML=1&id=" + std::to_string(id),
                                    ServerForm(bad.host, bad.port, "other", 0, {}, "1", "changed"))
                      .error,
                  bad.message);
        ASSERT_TRUE(ReadMailServer(Db(), stored, id));
        EXPECT_EQ(stored.Name, "made");
    }

    // Three servers deleted beside one whose name never resolves: one
    // rebuild, so its error is logged once.
    const int64_t unresolvable = AddServer(Unique("nowhere"), "no-such-host.invalid", 25, "");
    const int64_t d1 = AddServer(Unique("d1"), "127.0.0.1", 25, ""), d2 = AddServer(Unique("d2"), "127.0.0.1", 25, ""),
                  d3 = AddServer(Unique("d3"), "127.0.0.1", 25, "");
    // Adding the servers may have logged the name already, and the count below is to be about the
    // delete alone.
    DrainLog();
    const Answer deleted =
        Call<CMailServer>("view=mail_server_list&List=1&Action=Delete&QMToken=" + std::string(kToken) +
                          "&Selected=" + std::to_string(d1) + "," + std::to_string(d2) + "," + std::to_string(d3));
    EXPECT_EQ(deleted.error, "");
    // Either sign of a missing row will do: a false result, or a record other than the one asked
    // for, as stored may still hold what an earlier read put into it.
    for (const int64_t gone : {d1, d2, d3}) EXPECT_FALSE(ReadMailServer(Db(), stored, gone) && stored.id == gone);
    const std::string log = DrainLog();
    size_t mentions = 0;
    // Each search starts one character past the last hit. A rebuild for each of the three deleted
    // servers would mention the name three times.
    for (size_t at = log.find("no-such-host.invalid"); at != std::string::npos;
         at = log.find("no-such-host.invalid", at + 1))
        ++mentions;
    EXPECT_EQ(mentions, 1u) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    // Taken out again because the tests share one database, where a later rebuild would try to
    // resolve the name once more.
    RemoveItem(Db(), "mailservers", unresolvable);
}

class MailServerTestNow : public ServerPagesTest {
protected:
    void SetUp() override {
        ServerPagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/auth_smtpd.py";
        ASSERT_TRUE(peer_.Start({"/usr/bin/python3", script, "login", "relay@peer.test", kPeerPassword}) &&
                    peer_.WaitForOutput("READY "))
            << "python3-aiosmtpd did not start: " << peer_.Output();
        // The peer is given no port; it prints the one it has behind READY. 6 is the length of
        // that word with its blank, and atoi stops where the digits end.
        port_ = std::to_string(std::atoi(peer_.Output().c_str() + peer_.Output().find("READY ") + 6));
    }
    // An empty id is left out of the query. That decides what the placeholder means, since without
    // an id there is no stored server to take a password from.
    Answer TestNow(const std::string& port, const std::string& password, int requireAuth, const std::string& id = {}) {
        return Call<CMailServer>("view=mail_server_edit&POSTXML=1&Action=TestNow" + (id.empty() ? "" : "&id=" + id),
                                 ServerForm("127.0.0.1", port, password, requireAuth));
    }
    qmtest::ChildProcess peer_;
    std::string port_;
};

TEST_F(MailServerTestNow, AnswersWhatTheServerSaid) {
    // Holds the right password, for the case in which the form posts the placeholder and the page
    // has to take the password from the row.
    const int64_t stored = AddServer(Unique("stored"), "127.0.0.1", std::stoi(port_), kPeerPassword);
    const std::string dead = std::to_string(qmtest::UnusedLoopbackPort());
    struct Case {
        const char* name;
        std::string port;
        std::string password;
        int requireAuth;
        std::string id;
        int words;        // what the answer says, before the server's own line
        const char* code; // the reply the server gave; empty: none
    };
    // The two placeholder cases differ in the id alone: with it the stored password is sent and
    // accepted, without it the eight asterisks themselves are sent and refused with 535. The dead
    // port has no code, because no server replied.
    const std::vector<Case> cases = {
        {"plain", port_, "", 0, "", CMailServer::kTextReady, "250"},
        {"AUTH, right password", port_, kPeerPassword, 1, "", CMailServer::kTextLogOnAccepted, "235"},
        {"AUTH, wrong password", port_, "Wrong-Secret-64", 1, "", CMailServer::kTextRefused, "535"},
        {"AUTH, placeholder with the stored server's id", port_, "********", 1, std::to_string(stored),
         CMailServer::kTextLogOnAccepted, "235"},
        {"AUTH, placeholder without an id is the typed text", port_, "********", 1, "", CMailServer::kTextRefused,
         "535"},
        {"a dead port", dead, "", 0, "", CMailServer::kTextUnreachable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = TestNow(c.port, c.password, c.requireAuth, c.id);
        ASSERT_EQ(answer.error, "") << answer.xml;
        const std::string result = ResultOf(answer);
        const std::string words = Text(c.words);
        // The fixed words before the %s. They must not be empty, because an empty lead would match
        // every result.
        const std::string lead = words.substr(0, words.find("%s"));
        ASSERT_FALSE(lead.empty());
        ASSERT_EQ(result.rfind(lead, 0), 0u) << result;
        const std::string said = result.substr(lead.size());
        // A reply begins with its three-digit code. For the dead port the rest must be words that
        // do not start with a digit, so a failure to connect cannot pass for something a server
        // said.
        if (*c.code)
            EXPECT_EQ(said.substr(0, 3), c.code) << result;
        else
            EXPECT_TRUE(!said.empty() && !std::isdigit(static_cast<unsigned char>(said[0]))) << result;
        for (const std::string& secret : {std::string(kPeerPassword), std::string("Wrong-Secret-64")})
            EXPECT_EQ(answer.xml.find(secret), std::string::npos);
    }
    // Two cases log on: the right password and the placeholder with an id. The wait gives the
    // peer's output time to arrive, and the exact count then shows that no other case got in.
    EXPECT_TRUE(peer_.WaitForOutputCount("AUTHENTICATED", 2)) << peer_.Output();
    EXPECT_EQ(peer_.Count("AUTHENTICATED"), 2);
    EXPECT_EQ(DrainLog().find(kPeerPassword), std::string::npos);
}

// A reply of several lines is shown whole, as the server sent it: Debian's
// smtp-sink names itself on the first line of its EHLO reply and ends it
// with a bare "250 "; aiosmtpd ends it with "250 HELP".
TEST_F(MailServerTestNow, AReplyOfSeveralLinesIsShownWhole) {
    // The program is told its port, so a free one is picked beforehand, and waiting for the
    // listener takes the place of waiting for a READY line.
    const std::string sinkPort = std::to_string(qmtest::UnusedLoopbackPort());
    qmtest::ChildProcess sink;
    ASSERT_TRUE(sink.Start({"smtp-sink", "-u", "nobody", "127.0.0.1:" + sinkPort, "10"}) &&
                sink.WaitForListener("127.0.0.1", std::stoi(sinkPort)))
        << "smtp-sink (scripts/setup.sh) did not start: " << sink.Output();
    struct Case {
        const char* name;
        std::string port;
        std::string first, last; // the reply's first and last line
        const char* inBetween;   // a line between them
    };
    // The first line is given by its start: for aiosmtpd that is the code alone, as a host name
    // follows it.
    for (const Case& c : {Case{"smtp-sink", sinkPort, "250-smtp-sink", "250 ", "250-PIPELINING"},
                          Case{"aiosmtpd", port_, "250-", "250 HELP", "250-8BITMIME"}}) {
        SCOPED_TRACE(c.name);
        const std::string result = ResultOf(TestNow(c.port, "", 0));
        const std::string words = Text(CMailServer::kTextReady);
        const std::string lead = words.substr(0, words.find("%s"));
        ASSERT_EQ(result.rfind(lead, 0), 0u) << result;
        const std::string reply = result.substr(lead.size());
        ASSERT_NE(reply.find('\n'), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(0, reply.find('\n')).rfind(c.first, 0), 0u) << reply;
        // Compared as a whole, so the blank at the end of smtp-sink's last line has to have been
        // kept.
        EXPECT_EQ(reply.substr(reply.rfind('\n') + 1), c.last) << reply;
        // The line breaks on both sides make sure that a whole line is found, and one that lies
        // between the first and the last.
        EXPECT_NE(reply.find(std::string("\n") + c.inBetween + "\n"), std::string::npos) << reply;
    }
}

TEST_F(MailServerTestNow, ASilentServerIsAnsweredInTimeAndItsWorkerEndsLater) {
    // Set before the request starts, because a page reads the flag when it enters the wait.
    waiter_.Hold(true);
    SilentServer silent;
    const std::string silentPort = std::to_string(silent.Port());
    auto held = CallAsync<CMailServer>("view=mail_server_edit&POSTXML=1&Action=TestNow",
                                       ServerForm("127.0.0.1", silentPort, "", 0));
    ASSERT_TRUE(waiter_.WaitEntered(1));
    // A page held in the waiter does not stop another page answering.
    const int64_t other = AddServer(Unique("other"), "127.0.0.1", 25, "");
    EXPECT_NE(Call<CMailServer>("view=mail_server_list&List=1").xml.find("id=\"" + std::to_string(other) + "\""),
              std::string::npos);
    // A second test of that server and port starts nothing and waits for nothing.
    EXPECT_EQ(ResultOf(TestNow(silentPort, "", 0)), Text(CMailServer::kTextSpawnFailed));
    // Still one, so the second test was turned away before the wait. What stood in its way was the
    // first worker, which is still busy with that server and port.
    EXPECT_EQ(waiter_.Entered(), 1);

    // Plays the end of the page's waiting time. The page then answers with the text for 60
    // seconds, though the test has not waited that long.
    waiter_.Expire();
    const Answer answer = held.get();
    EXPECT_EQ(ResultOf(answer), Filled(2950, "60"));
    std::weak_ptr<TestRunResult> run = waiter_.Run(0);
    {
        // Held from before the release: once released, the worker may end
        // and let go of its share before this thread looks again.
        std::shared_ptr<TestRunResult> result = run.lock();
        ASSERT_TRUE(result) << "the worker still holds the result";
        // The answer has gone out while the worker is still at the silent server, so the result
        // has to outlive the page that asked for it.
        EXPECT_FALSE(result->ended.IsSet());
        silent.Release();
        // The text belongs to the worker until ended is set, so it is read only after this wait.
        ASSERT_TRUE(result->ended.Wait(120000));
        EXPECT_FALSE(result->text.empty()) << "the worker wrote its failure";
    }
    // The block above has given up this thread's share of the result. Stopping the engine ends the
    // worker and with it the last share, which the check for expired needs.
    engine_->Stop();
    EXPECT_TRUE(run.expired()) << "freed once the worker is gone";
}

TEST_F(MailServerTestNow, AFullPoolOrAFullWaitRefusesAtOnce) {
    waiter_.Hold(true);
    // Ten web workers leave room for both held pages, so the third request meets the limit of the
    // send pool and not that of the waiting pages.
    SetDomainSetting("HTTPThreadPool", "10");
    SetDomainSetting("SendThreadPool", "1");
    // Two servers, because a second test of the same server and port would be refused for that
    // reason alone.
    SilentServer one, two;
    auto first = CallAsync<CMailServer>("view=mail_server_edit&POSTXML=1&Action=TestNow",
                                        ServerForm("127.0.0.1", std::to_string(one.Port()), "", 0));
    ASSERT_TRUE(waiter_.WaitEntered(1));
    // This one still starts, since one running worker is not over a pool of 1. Afterwards there
    // are two, and 2 > 1 turns the third away.
    auto second = CallAsync<CMailServer>("view=mail_server_edit&POSTXML=1&Action=TestNow",
                                         ServerForm("127.0.0.1", std::to_string(two.Port()), "", 0));
    ASSERT_TRUE(waiter_.WaitEntered(2));
    EXPECT_EQ(ResultOf(TestNow(port_, "", 0)), Text(CMailServer::kTextSpawnFailed))
        << "two workers are over a pool of 1";
    EXPECT_EQ(waiter_.Entered(), 2);

    // With two web workers only one page may wait: the next is told at once.
    SetDomainSetting("HTTPThreadPool", "2");
    // The send pool gets its room back, so the refusal that follows comes from the number of
    // waiting pages and has a text of its own.
    SetDomainSetting("SendThreadPool", "30");
    EXPECT_EQ(ResultOf(TestNow(port_, "", 0)), Text(2951));
    EXPECT_EQ(waiter_.Entered(), 2);
    waiter_.Expire();
    // Both answers are collected before the servers are released, so neither page can get the end
    // of its run in place of the expired wait.
    first.get();
    second.get();
    one.Release();
    two.Release();
}

// ---- POP accounts ------------------------------------------------------------------------

TEST_F(ServerPagesTest, PopAccountFormsSaveAndList) {
    const DomainRecord a = AddDomain(Unique("popa") + ".test");
    // The query has a domain and no id, so the form comes up with the defaults of a new account in
    // that domain.
    const Answer fresh = Call<CPOPAccountGUI>("view=pop_account_edit&domain=" + std::to_string(a.id));
    for (const std::string& part :
         {std::string("port=\"110\""), std::string("ssl=\"1\""), std::string("interval=\"5\""),
          std::string("timeout=\"60\""), std::string("X-ORIGINATING-IP"), "domainid=\"" + std::to_string(a.id) + "\"",
          std::string("<Menu><All>1</All><NoGlobal>1</NoGlobal></Menu>")})
        EXPECT_NE(Flat(fresh.xml).find(part), std::string::npos) << part << fresh.xml;

    struct Case {
        const char* name;
        std::string check;
        std::string days;
        int storedDays;
    };
    // The days are posted as 9 both times, and the check decides whether they count: with 1 the
    // row gets 9, with 0 it gets 0.
    for (const Case& c : {Case{"kept", "1", "9", 9}, Case{"DeleteDaysCheck false stores 0", "0", "9", 0}}) {
        SCOPED_TRACE(c.name);
        PopForm form;
        form.name = Unique("acct");
        form.domain = std::to_string(a.id);
        form.deleteDays = c.days;
        form.deleteDaysCheck = c.check;
        form.password = kSecret;
        ASSERT_EQ(Call<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1", Xml(form)).error, "");
        std::vector<PopSourceRecord> rows;
        int64_t total = 0;
        ReadPopSourcesPage(Db(), rows, 0, 0, total, a.id);
        bool found = false;
        for (const PopSourceRecord& row : rows) {
            // Other accounts of the domain are passed over, such as the one that the first case
            // has left when the second runs.
            if (row.Name != form.name) continue;
            found = true;
            EXPECT_EQ(row.delete_days, c.storedDays);
            EXPECT_EQ(row.AuthPassword, kSecret);
            // The placeholder keeps the stored password.
            form.password = "********";
            ASSERT_EQ(
                Call<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1&id=" + std::to_string(row.id), Xml(form)).error,
                "");
            PopSourceRecord stored;
            ASSERT_TRUE(ReadPopSource(Db(), stored, row.id));
            EXPECT_EQ(stored.AuthPassword, kSecret);
            const Answer list = Call<CPOPAccountGUI>("view=pop_accounts_list&List=1");
            EXPECT_NE(list.xml.find("<DomainName>" + a.Name + "</DomainName>"), std::string::npos) << list.xml;
            EXPECT_EQ(list.xml.find(kSecret), std::string::npos);
            // The posted document has no fields here: the account and its new state both come from
            // the query.
            ASSERT_EQ(
                Call<CPOPAccountGUI>(
                    "view=pop_account_edit&POSTXML=1&Action=Enable&enabled=0&id=" + std::to_string(row.id), "<root/>")
                    .error,
                "");
            ASSERT_TRUE(ReadPopSource(Db(), stored, row.id));
            EXPECT_EQ(stored.enabled, 0);
        }
        // Without this a missing row would let the loop pass with nothing checked.
        EXPECT_TRUE(found);
    }
    PopForm bad;
    bad.port = "70000";
    EXPECT_EQ(Call<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1", Xml(bad)).error, Filled(2953, Text(2773)));
    // The port goes back to a good value, so that the host is the one thing wrong.
    bad.port = "110";
    bad.host = "";
    EXPECT_EQ(Call<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1", Xml(bad)).error, Filled(2954, Text(2761)));
    EXPECT_EQ(Call<CPOPAccountGUI>("view=pop_account_edit&id=999999").error, Text(1462));
    EXPECT_EQ(DrainLog().find(kSecret), std::string::npos);
}

// Runs the POP page's test button against two Dovecot servers, one without TLS and one with it,
// started once for the suite and shared by its tests. Each has a mailbox with two messages, so a
// successful log-on reports 2; a test that removed one would change what the next one sees.
class PopTestNow : public ServerPagesTest {
protected:
    static void SetUpTestSuite() {
        ServerPagesTest::SetUpTestSuite();
        plain_ = new poptest::Dovecot(Base() / "plain", {{"box", kPeerPassword}}, false);
        tls_ = new poptest::Dovecot(Base() / "tls", {{"box", kPeerPassword}}, true);
        for (poptest::Dovecot* server : {plain_, tls_})
            server->SetMailbox("box", {{"one", "Subject: one\r\n\r\nx\r\n"}, {"two", "Subject: two\r\n\r\ny\r\n"}});
    }
    // The servers go before their folder is removed. The base class comes last, in the reverse
    // order of the set-up, and the pointers are cleared so that none is left to a deleted server.
    static void TearDownTestSuite() {
        delete plain_;
        delete tls_;
        plain_ = tls_ = nullptr;
        std::filesystem::remove_all(Base());
        ServerPagesTest::TearDownTestSuite();
    }
    void SetUp() override {
        ServerPagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Asked in each test, so that a server that did not start fails the test with its own
        // output.
        ASSERT_TRUE(plain_->Ok()) << plain_->Output();
        ASSERT_TRUE(tls_->Ok()) << tls_->Output();
    }
    Answer TestNow(const PopForm& form, const std::string& id = {}) {
        return Call<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1&Action=TestNow" + (id.empty() ? "" : "&id=" + id),
                                    Xml(form));
    }
    // The port and the mode are chosen apart, because modes 1 and 2 begin on the ordinary port of
    // the TLS server and only mode 3 goes to its TLS port.
    static PopForm On(const poptest::Dovecot& server, bool tlsPort, const char* ssl) {
        PopForm form;
        form.port = std::to_string(tlsPort ? server.SslPort() : server.Port());
        form.ssl = ssl;
        return form;
    }
    static std::filesystem::path Base() {
        // The process id keeps test programs that run at the same time out of each other's
        // folders.
        return std::filesystem::temp_directory_path() / ("qmpoppages-" + std::to_string(::getpid()));
    }
    static inline poptest::Dovecot* plain_ = nullptr;
    static inline poptest::Dovecot* tls_ = nullptr;
};

TEST_F(PopTestNow, LogsOnInEveryModeAndCountsTheMessages) {
    // The page's success text filled with 2, the number of messages in the mailbox. Comparing the
    // whole text checks the count along with the log-on.
    const std::string success = CStr().FormatResource(1719, 2).c_str();
    // The right password is in this row only; the form sent with its id posts asterisks in its
    // place.
    const int64_t stored = AddAccount(Unique("stored"), "127.0.0.1", tls_->Port(), kPeerPassword);
    PopForm wrong = On(*plain_, false, "0");
    wrong.password = "Wrong-Secret-65";
    PopForm placeholder = On(*tls_, false, "1");
    placeholder.password = "********";
    struct Case {
        const char* name;
        PopForm form;
        std::string id;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"USER/PASS", On(*plain_, false, "0"), "", true},
        {"APOP, TLS when offered", On(*tls_, false, "1"), "", true},
        {"APOP, TLS required", On(*tls_, false, "2"), "", true},
        {"APOP, TLS from the start", On(*tls_, true, "3"), "", true},
        {"a wrong password", wrong, "", false},
        {"the placeholder with the stored account's id", placeholder, std::to_string(stored), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = TestNow(c.form, c.id);
        ASSERT_EQ(answer.error, "") << answer.xml;
        // One line serves both outcomes: a failed log-on may say anything but the success text.
        // The next check keeps an empty result from passing as a failure.
        EXPECT_EQ(ResultOf(answer) == success, c.succeeds) << ResultOf(answer);
        EXPECT_FALSE(ResultOf(answer).empty());
        EXPECT_EQ(answer.xml.find(kPeerPassword), std::string::npos);
        EXPECT_EQ(answer.xml.find("Wrong-Secret-65"), std::string::npos);
    }
    EXPECT_EQ(DrainLog().find(kPeerPassword), std::string::npos);
    // A test leaves the mailbox alone.
    EXPECT_EQ(plain_->MailboxSize("box"), 2u);
}

TEST_F(PopTestNow, RunsWithTheFullPoolAndBoundsASilentServer) {
    SetDomainSetting("PopThreadPool", "1");
    SilentServer silent(3);
    // Two held sessions are over a pool of 1.
    waiter_.Hold(true);
    PopForm quiet;
    quiet.port = std::to_string(silent.Port());
    auto first = CallAsync<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1&Action=TestNow", Xml(quiet));
    // The same server and port as the first. Unlike the mail-server page, this one starts a second
    // test of them as well.
    auto second = CallAsync<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1&Action=TestNow", Xml(quiet));
    ASSERT_TRUE(waiter_.WaitEntered(2));
    // Two sessions in a pool of 1: the pool did not turn a test away, yet both are counted in it.
    EXPECT_EQ(engine_->PopThreadCount(), 2u);
    // Counts for the next page only. The two already waiting stay held, so the pool is still over
    // its size when the test against Dovecot runs and succeeds.
    waiter_.Hold(false);
    EXPECT_EQ(ResultOf(TestNow(On(*plain_, false, "0"))), CStr().FormatResource(1719, 2).c_str());

    waiter_.Expire();
    EXPECT_EQ(ResultOf(first.get()), Filled(2950, "60"));
    EXPECT_EQ(ResultOf(second.get()), Filled(2950, "60"));
    std::weak_ptr<TestRunResult> run = waiter_.Run(0);
    // Both pages have answered, but the silent server still holds the worker, and the worker holds
    // the result.
    ASSERT_FALSE(run.expired());
    silent.Release();
    // The last share goes with the worker, so expired is asked after the engine has stopped.
    engine_->Stop();
    EXPECT_TRUE(run.expired());
}

TEST_F(ServerPagesTest, ATestThatCannotStartSaysSoInWords) {
    // A stopping service starts no worker for either page.
    engine_->Stop();
    PopForm pop;
    pop.port = "110";
    struct Case {
        const char* name;
        Answer answer;
        int words;
    };
    // The calls are made while this table is built, after the engine was stopped, so the answers
    // are already there when the loop looks at them.
    const std::vector<Case> cases = {
        {"mail server",
         Call<CMailServer>("view=mail_server_edit&POSTXML=1&Action=TestNow", ServerForm("127.0.0.1", "25", "", 0)),
         CMailServer::kTextSpawnFailed},
        {"POP account", Call<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1&Action=TestNow", Xml(pop)),
         CPOPAccountGUI::kTextSpawnFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.answer.error, "") << c.answer.xml;
        EXPECT_EQ(ResultOf(c.answer), Text(c.words));
        // Spelled out here because Text takes its words from the same place as the page: a wrong
        // text under this id would pass the comparison above.
        EXPECT_EQ(ResultOf(c.answer).rfind("The test could not be started: ", 0), 0u) << ResultOf(c.answer);
    }
}

TEST_F(ServerPagesTest, CheckNowStartsOneSessionPerHostAndAnswersAtOnce) {
    SilentServer held;
    held.GreetWith("+OK held\r\n");
    // Both accounts are on one host and port, so the request selects two accounts and the host
    // still gets a single session.
    const int64_t first = AddAccount(Unique("one"), "127.0.0.1", held.Port(), kSecret);
    const int64_t second = AddAccount(Unique("two"), "127.0.0.1", held.Port(), kSecret);
    const Answer answer =
        Call<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1&Action=CheckNow&Selected=" + std::to_string(first) + "," +
                                 std::to_string(second),
                             "<root/>");
    // Answered while the server still holds its greeting back; the second
    // account of the host waits for its next turn.
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(engine_->PopThreadCount(), 1u);
    EXPECT_TRUE(engine_->IsHostPolled("127.0.0.1"));
    // Unlike TestNow, this action does not wait for a result, so no page has entered the waiter.
    EXPECT_EQ(waiter_.Entered(), 0);

    // A pool over its size skips the account: a held test makes two of 1.
    SetDomainSetting("PopThreadPool", "1");
    SilentServer quietServer;
    waiter_.Hold(true);
    PopForm quiet;
    quiet.port = std::to_string(quietServer.Port());
    auto test = CallAsync<CPOPAccountGUI>("view=pop_account_edit&POSTXML=1&Action=TestNow", Xml(quiet));
    ASSERT_TRUE(waiter_.WaitEntered(1));
    // Another loopback address counts as another host, so this account is not put off because its
    // host is being polled. The full pool is the reason left.
    const int64_t elsewhere = AddAccount(Unique("three"), "127.0.0.2", held.Port(), kSecret);
    EXPECT_EQ(Call<CPOPAccountGUI>(
                  "view=pop_account_edit&POSTXML=1&Action=CheckNow&Selected=" + std::to_string(elsewhere), "<root/>")
                  .error,
              "");
    // A poll gives way to the full pool, where a test does not: the request is answered without an
    // error and no third thread was started.
    EXPECT_EQ(engine_->PopThreadCount(), 2u);
    EXPECT_FALSE(engine_->IsHostPolled("127.0.0.2"));
    // The held page gets its answer first, then the servers let go of their sessions, and Stop
    // comes when no worker is stuck at a silent server any more.
    waiter_.Expire();
    test.get();
    held.Release();
    quietServer.Release();
    engine_->Stop();
}

// ---- re-verification ----------------------------------------------------------------------

int PidListeningOn(int port) {
    // Asks ss for listening TCP sockets, with numbers for names, their processes and no header
    // line, and only those whose own port is the given one.
    const std::string command = "ss -ltnpH 'sport = :" + std::to_string(port) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    char line[1024];
    // Stays 0 if nothing listens on the port or no process is shown, so the caller has to check it
    // before use.
    int pid = 0;
    while (std::fgets(line, sizeof line, pipe)) {
        // 4 is the length of the searched text, and atoi stops at the first character that is no
        // digit. With several matching lines the last one counts.
        const char* at = std::strstr(line, "pid=");
        if (at) pid = std::atoi(at + 4);
    }
    ::pclose(pipe);
    return pid;
}

// A domain verified at the test's slapd by mail address, with the users
// alice (in the directory) and ghost (not in it).
class ReverifyTest : public ServerPagesTest {
protected:
    void SetUp() override {
        ServerPagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(slapd_.Started()) << slapd_.Output();
        pid_ = PidListeningOn(slapd_.Port());
        // A pid of 0 must not get any further: kill with 0 signals the caller's whole process
        // group, and SIGSTOP would then halt the test program itself.
        ASSERT_GT(pid_, 0);
        // The directory's addresses are of test.example: one such domain
        // per test in the shared database.
        std::vector<DomainRecord> domains;
        ReadDomainsWithUserCount(Db(), domains);
        for (const DomainRecord& old : domains)
            if (old.Name == "test.example") RemoveItem(Db(), "domains", old.id);
        domain_ = AddDomain("test.example");
        AuthServerRecord source;
        source.Name = Unique("slapd");
        source.Host = "127.0.0.1";
        source.port = int16_t(slapd_.Port());
        source.type = 4;
        int64_t sourceId = 0;
        ASSERT_TRUE(WriteAuthServer(Db(), source, sourceId));
        // The root password goes in scrambled, as the page stores it, and the other settings go in
        // as they are. The filter looks for the mail address, so the directory is asked for the
        // mailbox together with its domain.
        for (const auto& [name, value] :
             std::vector<std::pair<const char*, const char*>>{{"LDAPRootDN", qmtest::SlapdInstance::kAdmin},
                                                              {"LDAPRootPass", qmtest::SlapdInstance::kAdminPassword},
                                                              {"LDAPBaseEntry", qmtest::SlapdInstance::kBase},
                                                              {"LDAPSearchFilter", "(mail=$EMAIL$)"}})
            InsertAuthServerSetting(Db(), sourceId, name,
                                    std::string(name) == "LDAPRootPass" ? StoredForm(value) : std::string(value));
        ASSERT_TRUE(WriteDomainAuthServers(Db(), domain_.id, {0, sourceId}));
        // One user the directory confirms and one it does not, so the users left after a run tell
        // whether it went through to the end.
        for (const char* mailbox : {"alice", "ghost"}) {
            UserRecord user;
            user.Mailbox = mailbox;
            int64_t id = 0;
            ASSERT_TRUE(WriteUser(Db(), id, user, domain_.id));
        }
    }
    std::string Query() const {
        return "view=verify_source_edit&POSTXML=1&Action=reverify&domain=" + std::to_string(domain_.id);
    }
    // Gives the names in the order of GetUserList. The tests compare whole lists, so they rely on
    // alice coming before ghost.
    std::vector<std::string> Mailboxes() {
        std::vector<UserRecord> users;
        GetUserList(Db(), domain_.id, users);
        std::vector<std::string> left;
        for (const UserRecord& user : users) left.push_back(user.Mailbox);
        return left;
    }

    // A member of the fixture, so each test has its own slapd, and one halted by a signal does not
    // hold up the next test.
    qmtest::SlapdInstance slapd_;
    int pid_ = 0;
    DomainRecord domain_;
};

TEST_F(ReverifyTest, ReverifyAnswersAtOnceAndRunsOneJobPerDomain) {
    const std::string query = Query();

    // Freezes the directory so that the job cannot finish while more requests are made. Otherwise
    // a quick job could be over before the second request, and there would be no overlap to
    // refuse.
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    // Comes back while the directory is still frozen, which shows that the page does not wait for
    // the job.
    const Answer started = Call<CAuthServer>(query, "<root/>");
    EXPECT_EQ(started.error, "");
    EXPECT_TRUE(runs_.IsReverifying(domain_.id));
    EXPECT_EQ(Call<CAuthServer>(query, "<root/>").error, Text(2952));
    EXPECT_EQ(Call<CAuthServer>("view=verify_source_edit&POSTXML=1&Action=reverify&domain=-1", "<root/>").error,
              Text(2952))
        << "every domain overlaps the running one";
    ASSERT_EQ(::kill(pid_, SIGCONT), 0);
    // The job goes on after the page has answered, so the users are read only once it is reported
    // as over, within 30 seconds.
    ASSERT_TRUE(runs_.WaitReverifyClear(domain_.id, 30000));
    // The directory does not know ghost, so that user was deleted; alice was found and stays.
    EXPECT_EQ(Mailboxes(), std::vector<std::string>{"alice"});
}

// The program stops while the job waits for the directory's first answer:
// it ends with that user, and ghost, whom a whole run deletes, stays.
TEST_F(ReverifyTest, AStopOfTheProgramEndsTheJob) {
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    EXPECT_EQ(Call<CAuthServer>(Query(), "<root/>").error, "");
    // Set while the directory is frozen, so the job cannot have got past its first user. Set after
    // SIGCONT, it might come too late, with ghost already deleted.
    stop_.Set();
    ASSERT_EQ(::kill(pid_, SIGCONT), 0);
    ASSERT_TRUE(runs_.WaitReverifyClear(domain_.id, 30000));
    EXPECT_EQ(Mailboxes(), (std::vector<std::string>{"alice", "ghost"}));
}

} // namespace
} // namespace serverpagestest
