// SMTP AUTH against the suite's database: no verification source decides
// a global administrator's log-on, and failed log-ons count across
// sessions with the web's, against the account however its name is
// written, each further answer waiting on its own session.
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "platform/Event.h"
#include "screening/tests/LoopbackSource.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/tests/AcceptAnyAuthPeer.h"
#include "services/SessionMap.h"
#include "testsupport/TestProgram.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using sessiontest::ConnectedPair;
using sessiontest::ReadReply;
using sessiontest::SayTo;
using sessiontest::TestReceiveThread;

std::string Base64(const std::string& text) {
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
}

class SmtpAuthLimitsTest : public sessiontest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (!Ready()) return;
        GlobalSettings("Special").SetString("AllowPlainTextPasswords", "YES");
        GlobalSettings("Special").MergeChanges();
        GetAuthServerCache().Clear();
        program_.Sessions().SetClock([this] { return now_; });
        CRemoteSocket& session = thread_.Session();
        session.Bind(db_, 0, &program_.Get());
        session.SetReceiveThread(&thread_);
        session.SetWaitForTesting([this](uint32_t ms) {
            waits_.push_back(ms);
            return false;
        });
    }
    void TearDown() override {
        GlobalSettings("Special").SetString("AllowPlainTextPasswords", "");
        GlobalSettings("Special").MergeChanges();
        GlobalSettings("Domain").SetString("DefaultDomainID", "");
        GlobalSettings("Domain").MergeChanges();
        GetAuthServerCache().Clear();
    }

    DomainRecord NewDomain(const std::string& stem) {
        DomainRecord domain;
        domain.Name = stem + std::to_string(++made_) + ".test";
        EXPECT_TRUE(WriteDomain(*db_, domain, 0)) << db_->LastError();
        return domain;
    }
    int64_t NewUser(const DomainRecord& domain, const std::string& mailbox, const std::string& password) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.Password = password;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(*db_, id, user, domain.id)) << db_->LastError();
        return id;
    }
    // One connection from `client` (a loopback address): EHLO, AUTH LOGIN
    // with the name and password; the code of the last answer.
    std::string LogOn(const std::string& user, const std::string& password, const char* client = nullptr) {
        CRemoteSocket& session = thread_.Session();
        int server = -1, fd = -1;
        ConnectedPair(server, fd, client);
        session.StartSession(qm::UniqueFd(server), 2525);
        ReadReply(fd);
        SayTo(session, fd, "EHLO client.test", ReadReply);
        const std::string asked = SayTo(session, fd, "AUTH LOGIN " + Base64(user), ReadReply);
        EXPECT_EQ(asked.substr(0, 4), "334 ") << asked;
        const std::string answer = SayTo(session, fd, Base64(password), ReadReply);
        if (session.State() == CEventSocket::Connected) session.Close();
        close(fd);
        return answer.substr(0, 3);
    }

    qmtest::TestProgram program_;
    int64_t now_ = int64_t(1) << 40;
    qm::Event stop_{qm::EventReset::Manual, false};
    TestReceiveThread thread_{&stop_};
    std::vector<uint32_t> waits_;
    static inline int made_ = 0;
};

TEST_F(SmtpAuthLimitsTest, NoSourceDecidesAGlobalAdministratorsLogOn) {
    qmtest::AcceptAnyAuthPeer peer;
    ASSERT_TRUE(peer.Ready()) << "python3-aiosmtpd did not start: " << peer.Output();
    const DomainRecord domain = NewDomain("anysource");
    ASSERT_TRUE(qmtest::LinkLoopbackSource(*db_, domain.id, peer.Port()));
    const std::string at = "@" + domain.Name;
    WriteUserAdminDomains(*db_, NewUser(domain, "root", "Root-pw-1"), {0});
    NewUser(domain, "pat", "Pat-pw-1");
    ASSERT_TRUE(WriteUserIsEnabled(*db_, NewUser(domain, "sam", "Sam-pw-1"), 0));
    struct Case {
        const char* what;
        std::string user;
        std::string password;
        const char* code;
    };
    const Case cases[] = {
        {"global administrator, wrong password", "root" + at, "guess", "535"},
        {"global administrator, his own password", "root" + at, "Root-pw-1", "235"},
        {"a user switched off, the source not asked", "sam" + at, "guess", "535"},
        {"a user of the domain, the source's answer", "pat" + at, "guess", "235"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogOn(c.user, c.password), c.code) << c.what;
    ASSERT_TRUE(peer.WaitForLogOn("pat" + at)) << peer.Output();
    EXPECT_EQ(peer.LogOns("root" + at), 0) << peer.Output();
    EXPECT_EQ(peer.LogOns("sam" + at), 0) << peer.Output();
}

// Five sessions of one failure each: the sixth answer waits on its session
// and refuses even the right password while the wait is not over. Another
// account from another client logs on at once; the wait over, so does the
// first.
TEST_F(SmtpAuthLimitsTest, FailuresCountAcrossSessionsAndTheAnswerWaits) {
    const DomainRecord domain = NewDomain("backoff");
    const std::string ann = "ann@" + domain.Name, bob = "bob@" + domain.Name;
    NewUser(domain, "ann", "Ann-pw-1");
    NewUser(domain, "bob", "Bob-pw-1");
    struct Step {
        const char* what;
        std::string user;
        std::string password;
        const char* client;
        const char* code;
        std::vector<uint32_t> waits; // the session's waits for this log-on
        int64_t advanceMs = 0;       // the clock's move before it
    };
    const Step steps[] = {
        {"failure 1", ann, "guess", nullptr, "535", {}},
        {"failure 2", ann, "guess", nullptr, "535", {}},
        {"failure 3", ann, "guess", nullptr, "535", {}},
        {"failure 4", ann, "guess", nullptr, "535", {}},
        {"failure 5", ann, "guess", nullptr, "535", {}},
        {"the right password waits and is refused unchecked", ann, "Ann-pw-1", nullptr, "535", {1000}},
        {"another account from another client", bob, "Bob-pw-1", "127.0.0.2", "235", {}},
        // One client's failures hold that client, not the account's owner.
        {"the account from another client", ann, "Ann-pw-1", "127.0.0.2", "235", {}},
        {"the wait over", ann, "Ann-pw-1", nullptr, "235", {}, 1000},
        {"the count starts again", ann, "guess", nullptr, "535", {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        now_ += step.advanceMs;
        waits_.clear();
        EXPECT_EQ(LogOn(step.user, step.password, step.client), step.code);
        EXPECT_EQ(waits_, step.waits);
    }
}

// Five failures from one client, each name written another way: the bare
// mailbox of the default domain, with a blank after it, the address with
// a blank after it, in capitals, an alias. Every one reaches the user's
// account, so every spelling waits and is refused from that client, and
// logs the owner on at once from another.
TEST_F(SmtpAuthLimitsTest, EverySpellingOfANameCountsAgainstItsAccount) {
    const DomainRecord domain = NewDomain("spelling");
    const int64_t user = NewUser(domain, "user", "User-pw-1");
    ASSERT_TRUE(ReplaceUserAliases(*db_, user, {"ualias@" + domain.Name}, true));
    GlobalSettings("Domain").SetString("DefaultDomainID", std::to_string(domain.id));
    GlobalSettings("Domain").MergeChanges();
    std::string shouted = "USER@" + domain.Name;
    for (char& c : shouted) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> spellings = {"user", "user ", "user@" + domain.Name + " ", shouted,
                                                "ualias@" + domain.Name};
    for (const std::string& spelling : spellings) EXPECT_EQ(LogOn(spelling, "guess"), "535") << "'" << spelling << "'";
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE("'" + spelling + "'");
        waits_.clear();
        EXPECT_EQ(LogOn(spelling, "User-pw-1"), "535");
        EXPECT_EQ(waits_, std::vector<uint32_t>{1000});
        waits_.clear();
        EXPECT_EQ(LogOn(spelling, "User-pw-1", "127.0.0.2"), "235");
        EXPECT_TRUE(waits_.empty());
    }
}

// One client sends AUTH with the same name, wrong passwords, then its right
// one: an account's name and names that reach none (in a local domain,
// bare in the default domain, spelt another way, in no local domain) get
// the same replies and the same waits at each step, five at once, then
// waiting a second, doubling.
TEST_F(SmtpAuthLimitsTest, KnownAndUnknownNamesAreHeldAlike) {
    const DomainRecord domain = NewDomain("alike");
    NewUser(domain, "ann", "Ann-pw-1");
    GlobalSettings("Domain").SetString("DefaultDomainID", std::to_string(domain.id));
    GlobalSettings("Domain").MergeChanges();
    const std::vector<std::vector<std::string>> kinds = {
        {"ann@" + domain.Name, "ann"},
        {"nobody@" + domain.Name},
        {"nobody", "NoBody ", "nobody@" + domain.Name},
        {"nobody@nowhere.example", "NOBODY@nowhere.example "},
    };
    struct Step {
        int64_t advanceMs;
        const char* password;
        std::vector<uint32_t> waits;
    };
    std::vector<Step> steps(5, {0, "guess", {}});
    steps.push_back({0, "Ann-pw-1", {1000}});
    steps.push_back({1000, "guess", {}});
    steps.push_back({0, "Ann-pw-1", {2000}});
    for (const std::vector<std::string>& spellings : kinds) {
        SCOPED_TRACE(spellings.front());
        int index = 0;
        for (const Step& step : steps) {
            // The spellings take turns: they share one count.
            const std::string& name = spellings[size_t(index) % spellings.size()];
            SCOPED_TRACE("try " + std::to_string(++index) + " as '" + name + "'");
            now_ += step.advanceMs;
            waits_.clear();
            EXPECT_EQ(LogOn(name, step.password, "127.0.0.3"), "535");
            EXPECT_EQ(waits_, step.waits);
        }
        now_ += 15 * 60 * 1000; // the client's own count forgotten before the next kind
    }
}

} // namespace
