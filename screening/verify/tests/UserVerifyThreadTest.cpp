// The verification sweep over a test domain in Firebird, against a stand-in
// Vetto server, a private Postfix (call-forward) and a private slapd.
#include "database/directory/AuthServers.h"
#include "testsupport/StoredForm.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"
#include "platform/Event.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/UserVerify.h"
#include "screening/verify/UserVerifyThread.h"
#include "screening/verify/tests/PostfixInstance.h"
#include "testsupport/ProjectTexts.h"
#include "screening/verify/tests/SlapdInstance.h"
#include "testsupport/TextsDatabaseTest.h"
#include "screening/verify/tests/VettoResponder.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <memory>

namespace {

using Settings = std::map<std::string, std::string>;

// Empties the whole queue but returns only the entries of type 0; the others are dropped. A second
// call therefore sees only what was logged after the first.
std::string DrainSystemLog() {
    std::string all;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry))
        if (entry.logType == 0) all += entry.text;
    return all;
}

// Builds the expected text from the string resource itself, so the tests need no copy of the
// wording.
std::string Line(int id, const std::string& argument) { return CStr().FormatResource(id, argument.c_str()); }

class SweepTest : public qmtest::TextsDatabaseTest {
protected:
    static void SetUpTestSuite() {
        TextsDatabaseTest::SetUpTestSuite();
        slapd_ = new qmtest::SlapdInstance();
        vetto_ = new qmtest::VettoResponder([](const std::string& request) {
            const std::string address = request.substr(0, request.find(' '));
            return address.rfind("vettoknown@", 0) == 0 ? address + " 5" : std::string("x 3");
        });
    }
    static void TearDownTestSuite() {
        delete vetto_;
        // Still null when no test called StartPostfix; deleting null does nothing.
        delete postfix_;
        delete slapd_;
        TextsDatabaseTest::TearDownTestSuite();
    }
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A skip inside the base SetUp only leaves that function, so it has to be checked again
        // here before the servers are used.
        if (IsSkipped()) return;
        ASSERT_TRUE(slapd_->Started()) << slapd_->Output();
        // Domain ids repeat between test databases; the cache is process-wide.
        GetAuthServerCache().Clear();
        // Lines left by an earlier test would otherwise turn up in this one's log.
        DrainSystemLog();
    }

    // Postfix only for the test that asks it. A port found free may be taken
    // by a parallel test before Postfix binds it; then other ports.
    static void StartPostfix() {
        // An instance that already runs is kept. After three failures the last one stays in place,
        // so the caller can still print its Log().
        for (int attempt = 0; attempt < 3 && (!postfix_ || !postfix_->Started()); ++attempt) {
            delete postfix_;
            postfix_ = new qmtest::PostfixInstance();
        }
    }

    int64_t Source(int16_t type, int port, const Settings& settings = {}) {
        AuthServerRecord record;
        record.Name = Unique("sweep");
        record.Host = "127.0.0.1";
        // The field has 16 signed bits: port 40000 is kept as -25536, with the same bits.
        record.port = int16_t(port);
        record.type = type;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(Db(), record, id)) << Db().LastError();
        // The settings hang on the id that WriteAuthServer has just filled in, so they come
        // second. The password alone goes through StoredForm.
        for (const auto& [name, value] : settings)
            InsertAuthServerSetting(Db(), id, name, name == "LDAPRootPass" ? StoredForm(value) : value);
        return id;
    }
    // Port 0 means the suite's slapd; a test passes a dead port to get an unreachable directory.
    // The filter looks at the uid only, so the mail domain's name plays no part.
    int64_t LdapByUid(int port = 0) {
        return Source(SourceLdap, port ? port : slapd_->Port(),
                      {{"LDAPRootDN", qmtest::SlapdInstance::kAdmin},
                       {"LDAPRootPass", qmtest::SlapdInstance::kAdminPassword},
                       {"LDAPBaseEntry", qmtest::SlapdInstance::kBase},
                       {"LDAPSearchFilter", "(uid=$MAILBOX$)"}});
    }
    DomainRecord Domain(const std::string& name, const std::vector<int64_t>& sources, int16_t nouvs = 0) {
        DomainRecord domain;
        domain.Name = name;
        domain.nouvs = nouvs;
        EXPECT_TRUE(WriteDomain(Db(), domain, 0)) << Db().LastError();
        if (!sources.empty()) {
            EXPECT_TRUE(WriteDomainAuthServers(Db(), domain.id, sources));
        }
        return domain;
    }
    int64_t User(const DomainRecord& domain, const std::string& mailbox) {
        UserRecord user;
        user.Mailbox = mailbox;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domain.id)) << Db().LastError();
        return id;
    }
    std::vector<std::string> Mailboxes(const DomainRecord& domain) {
        std::vector<UserRecord> users;
        GetUserList(Db(), domain.id, users);
        std::vector<std::string> names;
        for (const UserRecord& u : users) names.push_back(u.Mailbox);
        return names;
    }
    // Calls RunJob directly on the test's own thread and connection, so the job is deleted here. A
    // job begun with StartJob deletes itself and must not be deleted by the test.
    std::string Sweep(int64_t domainId, int64_t protectedUser = 0) {
        CUserVerifyThread* job = new CUserVerifyThread();
        job->domainId_ = domainId;
        job->protectedUserId_ = protectedUser;
        job->SetVettoReplyWaitForTesting(2000);
        job->RunJob(Db());
        delete job;
        return DrainSystemLog();
    }

    static inline qmtest::SlapdInstance* slapd_ = nullptr;
    static inline qmtest::PostfixInstance* postfix_ = nullptr;
    static inline qmtest::VettoResponder* vetto_ = nullptr;
};

TEST_F(SweepTest, UnknownUsersAndAliasesGoKnownOnesStay) {
    StartPostfix();
    ASSERT_TRUE(postfix_->Started()) << postfix_->Log();
    const DomainRecord domain =
        Domain("example.test",
               {Source(2, 1), Source(SourceVetto, vetto_->Port()),
                Source(SourceSmtp, postfix_->Port(), {{"UseVrfy", "NO"}, {"FromAddress", "checker@quillmere.test"}}),
                LdapByUid()});
    const int64_t alice = User(domain, "alice");
    User(domain, "carl");
    User(domain, "dis1");
    User(domain, "vettoknown");
    const int64_t zed = User(domain, "zed");
    // bob is in Postfix's mailbox table and should stay; ghost is known nowhere and should go.
    ASSERT_TRUE(WriteUserAliases(Db(), {"bob", "ghost"}, alice, domain, true));

    // No source knows zed either, but as the protected user it must survive, while carl is
    // deleted.
    const std::string log = Sweep(domain.id, zed);

    for (const char* kept : {"alice", "dis1", "vettoknown"})
        EXPECT_NE(log.find(Line(1554, std::string(kept) + "@example.test")), std::string::npos) << kept << log;
    EXPECT_NE(log.find(Line(1557, "carl@example.test")), std::string::npos) << log;
    EXPECT_NE(log.find(Line(1553, "carl@example.test")), std::string::npos) << log;
    EXPECT_NE(log.find(Line(1557, "zed@example.test")), std::string::npos) << log;
    EXPECT_NE(log.find(Line(1556, "zed@example.test")), std::string::npos) << log;
    EXPECT_NE(log.find(Line(1663, "bob@example.test")), std::string::npos) << log;
    EXPECT_NE(log.find(Line(1664, "ghost@example.test")), std::string::npos) << log;
    EXPECT_NE(log.find(Line(1665, "ghost@example.test")), std::string::npos) << log;
    EXPECT_NE(log.find(Line(1743, "example.test")), std::string::npos) << log;
    EXPECT_NE(log.find(CStr().LoadStringId(1558)), std::string::npos) << log;
    EXPECT_EQ(Mailboxes(domain), (std::vector<std::string>{"alice", "dis1", "vettoknown", "zed"}));
    std::vector<std::string> aliases;
    GetUserAliases(Db(), alice, aliases);
    // The alias was written as "bob" and is read back with the domain added.
    EXPECT_EQ(aliases, std::vector<std::string>{"bob@example.test"});
}

TEST_F(SweepTest, NothingIsDeletedWhenAnAskedSourceCouldNotAnswer) {
    // Nothing listens on this port, so a source placed there cannot answer.
    const int dead = qmtest::UnusedLoopbackPort();
    {
        SCOPED_TRACE("the first source is unreachable");
        const DomainRecord domain = Domain(Unique("first-down") + ".test", {Source(SourceVetto, dead), LdapByUid()});
        User(domain, "alice");
        User(domain, "carl");
        const std::string log = Sweep(domain.id);
        // alice is in the directory, yet she gets the same line as carl, because the source before
        // it failed.
        EXPECT_NE(log.find(Line(1536, "alice@" + domain.Name)), std::string::npos) << log;
        EXPECT_NE(log.find(Line(1536, "carl@" + domain.Name)), std::string::npos) << log;
        EXPECT_EQ(Mailboxes(domain), (std::vector<std::string>{"alice", "carl"}));
    }
    {
        SCOPED_TRACE("not found at source 1, source 2 unreachable");
        const DomainRecord domain = Domain(Unique("second-down") + ".test", {LdapByUid(), LdapByUid(dead)});
        User(domain, "alice");
        User(domain, "carl");
        const std::string log = Sweep(domain.id);
        // alice is found at the first source, so the dead second one does not matter to her. carl
        // is not found there, and the second source's failure leaves him undecided, so he is kept.
        EXPECT_NE(log.find(Line(1554, "alice@" + domain.Name)), std::string::npos) << log;
        EXPECT_NE(log.find(Line(1536, "carl@" + domain.Name)), std::string::npos) << log;
        EXPECT_EQ(Mailboxes(domain), (std::vector<std::string>{"alice", "carl"}));
    }
}

TEST_F(SweepTest, ADomainWithoutSourcesOnlySaysSo) {
    const DomainRecord domain = Domain(Unique("nosources") + ".test", {}, 1);
    User(domain, "carl");
    const std::string log = Sweep(domain.id);
    const std::string expected = "----------\n" + Line(1743, domain.Name) + "\n" + Line(1418, domain.Name) + "\n" +
                                 CStr().LoadStringId(1558) + "\n----------\n";
    std::string texts; // the lines without their time stamps
    // Cuts each line after its first ": "; a line without one, such as the dashes, is taken whole.
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        const size_t stamp = line.find(": ");
        texts += (stamp == std::string::npos ? line : line.substr(stamp + 2)) + "\n";
        at = end + 1;
    }
    // The exact comparison also proves that no line about carl was logged.
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(Mailboxes(domain), std::vector<std::string>{"carl"});
}

TEST_F(SweepTest, TheStartedJobRunsOnItsOwnConnectionAndDeletesItself) {
    const DomainRecord domain = Domain(Unique("threaded") + ".test", {}, 1);
    RegisterDatabaseForThreads();
    // Test and job share the event, so it outlives whichever lets go first.
    auto finished = std::make_shared<qm::Event>(qm::EventReset::Manual, false);
    CUserVerifyThread* job = new CUserVerifyThread();
    job->domainId_ = domain.id;
    job->SetFinishedSignal(finished);
    // Once started, the job may delete itself at any moment; from here on the test uses only the
    // event.
    ASSERT_EQ(job->StartJob(), 0);
    ASSERT_TRUE(finished->Wait(60000));
    // The factory is withdrawn only after the job has signalled that it is finished.
    RegisterThreadDatabaseFactory({});
    const std::string log = DrainSystemLog();
    EXPECT_NE(log.find(Line(1418, domain.Name)), std::string::npos) << log;
}

// The stop is set while the source answers for the first user: the job
// ends with that user and asks for no other.
TEST_F(SweepTest, AStopSetDuringTheSweepEndsItBeforeTheNextUser) {
    // The handler below holds references to these three, so they are declared before the responder
    // and destroyed after it.
    qm::Event stop(qm::EventReset::Manual, false);
    std::mutex lock;
    std::set<std::string> asked;
    qmtest::VettoResponder stopping([&](const std::string& request) {
        std::lock_guard<std::mutex> guard(lock);
        asked.insert(request.substr(0, request.find(' ')));
        // Set before the answer goes out, so the stop is already there when the job finishes with
        // the first user.
        stop.Set();
        return std::string("x 3");
    });
    const DomainRecord domain = Domain(Unique("stopped") + ".test", {Source(SourceVetto, stopping.Port())});
    for (const char* mailbox : {"ann", "ben", "cid"}) User(domain, mailbox);
    RegisterDatabaseForThreads();
    auto finished = std::make_shared<qm::Event>(qm::EventReset::Manual, false);
    CUserVerifyThread* job = new CUserVerifyThread();
    job->domainId_ = domain.id;
    job->SetVettoReplyWaitForTesting(2000);
    job->SetStopEvent(&stop);
    job->SetFinishedSignal(finished);
    ASSERT_EQ(job->StartJob(), 0);
    ASSERT_TRUE(finished->Wait(60000));
    RegisterThreadDatabaseFactory({});
    // The handler writes the set under this lock, so it is read under it too.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(asked, std::set<std::string>{"ann@" + domain.Name});
    // ann is gone: the user in progress is still carried through to deletion after the stop.
    EXPECT_EQ(Mailboxes(domain), (std::vector<std::string>{"ben", "cid"})) << DrainSystemLog();
}

} // namespace
