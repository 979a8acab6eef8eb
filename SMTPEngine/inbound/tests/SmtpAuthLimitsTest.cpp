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
#include "screening/verify/tests/HeldTrySteps.h"
#include "services/Authenticate.h"
#include "services/SessionMap.h"
#include "services/tests/TestRequest.h"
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

std::string Capitals(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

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

    // The web log-on form posted from that client, counted in the same
    // program's table: 0 logged on.
    int WebLogOn(const std::string& user, const std::string& password, const std::string& client) {
        std::string name;
        for (char c : user) name += c == ' ' ? std::string("%20") : std::string(1, c);
        webtest::TestRequest r("POST", "view=login", "username=" + name + "&password=" + password,
                               "application/x-www-form-urlencoded", db_, &program_.Get());
        SetField(r.http.clientAddress, client);
        return CAuthenticate::Check(r.data);
    }
    // Five wrong passwords from each of three clients (127.0.0.<first>..),
    // the first by SMTP AUTH or the web form.
    void ThreeClientsFail(const std::string& user, int first, bool web = false) {
        logontest::ThreeClientsFail([&](int c) {
            const std::string client = "127.0.0." + std::to_string(first + c);
            if (web)
                EXPECT_NE(WebLogOn(user, "guess", client), 0) << user << " from " << client;
            else
                EXPECT_EQ(LogOn(user, "guess", client.c_str()), "535") << user << " from " << client;
        });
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

// An alias in another domain (cx1@ of the first domain) of a user of the
// second (c1): the password check takes "cx1@" in c1's own domain, so the
// count does too. Whichever way the name is written, failures under it hold
// c1 for every client, on every path, and c1's hold holds it.
TEST_F(SmtpAuthLimitsTest, AnAliasOfAnotherDomainCountsAgainstTheAccountWhosePasswordIsChecked) {
    const DomainRecord example = NewDomain("aliasdomain"), other = NewDomain("userdomain");
    const std::string at = "@" + other.Name;
    const int64_t c1 = NewUser(other, "c1", "C1-pw-1"), c2 = NewUser(other, "c2", "C2-pw-1");
    ASSERT_TRUE(ReplaceUserAliases(*db_, c1, {"cx1@" + example.Name}, true));
    ASSERT_TRUE(ReplaceUserAliases(*db_, c2, {"cx2@" + example.Name}, true));
    EXPECT_EQ(LogOn("cx1" + at, "C1-pw-1", "127.0.0.10"), "235") << "the name logs on as before";
    ThreeClientsFail("c1" + at, 11);
    struct Held {
        const char* what;
        std::string user;
        std::string password;
    };
    const Held held[] = {
        {"c1 held, the alias's name", "cx1" + at, "C1-pw-1"},
        {"c1 held, its own name", "c1" + at, "C1-pw-1"},
    };
    for (const Held& h : held) {
        SCOPED_TRACE(h.what);
        waits_.clear();
        EXPECT_EQ(LogOn(h.user, h.password, "127.0.0.20"), "535");
        EXPECT_EQ(waits_, std::vector<uint32_t>{1000});
    }
    // Failures under the alias's name hold c2 for every client, by SMTP and
    // on the web form alike.
    ThreeClientsFail("cx2" + at, 21);
    waits_.clear();
    EXPECT_EQ(LogOn("c2" + at, "C2-pw-1", "127.0.0.30"), "535");
    EXPECT_EQ(waits_, std::vector<uint32_t>{1000});
    EXPECT_EQ(WebLogOn("c2" + at, "C2-pw-1", "127.0.0.31"), kLogonRefused);
    now_ += 1000;
    EXPECT_EQ(LogOn("cx2" + at, "C2-pw-1", "127.0.0.32"), "235") << "the wait over";
}

// Fifteen wrong passwords on the web form from three clients, at an account
// and at a name that reaches none: a fourth client's first SMTP AUTH try
// waits alike for both.
TEST_F(SmtpAuthLimitsTest, NamesThatReachNoAccountAreHeldForEveryClientAlike) {
    const DomainRecord domain = NewDomain("everyclient");
    const std::string at = "@" + domain.Name;
    NewUser(domain, "b9", "B9-pw-1");
    const char* names[] = {"b9", "nob9"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ThreeClientsFail(name + at, 41, true);
        waits_.clear();
        EXPECT_EQ(LogOn(name + at, "guess", "127.0.0.44"), "535");
        EXPECT_EQ(waits_, std::vector<uint32_t>{1000});
        now_ += 15 * 60 * 1000; // the clients' own counts forgotten before the next name
    }
}

// With the global administrator's account held for every client, one new
// address after another tries a wrong password at the end of each hold,
// doubling it. The owner signed in from his address before: he logs on at
// once every time, while an address that never signed in to the account,
// or signed in to another one, stays held.
TEST_F(SmtpAuthLimitsTest, AddressesTakingTurnsNeverKeepTheOwnerOut) {
    const DomainRecord domain = NewDomain("turns");
    const std::string at = "@" + domain.Name;
    const int64_t root = NewUser(domain, "root", "Root-pw-1");
    WriteUserAdminDomains(*db_, root, {0});
    NewUser(domain, "bob", "Bob-pw-1");
    EXPECT_EQ(LogOn("root" + at, "Root-pw-1", "127.0.0.2"), "235");
    EXPECT_EQ(LogOn("bob" + at, "Bob-pw-1", "127.0.0.3"), "235");
    ThreeClientsFail("root" + at, 51);
    const std::vector<int64_t> holds = logontest::TakingTurnsHolds();
    for (size_t round = 0; round < holds.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        now_ += holds[round];
        waits_.clear();
        EXPECT_EQ(LogOn("root" + at, "guess", ("127.0.1." + std::to_string(round + 1)).c_str()), "535");
        EXPECT_TRUE(waits_.empty()) << "the try at the end of the hold is checked";
        waits_.clear();
        EXPECT_EQ(LogOn("root" + at, "Root-pw-1", "127.0.0.2"), "235");
        EXPECT_TRUE(waits_.empty());
        for (const char* stranger : {"127.0.0.99", "127.0.0.3"}) {
            waits_.clear();
            EXPECT_EQ(LogOn("root" + at, "Root-pw-1", stranger), "535") << stranger;
            EXPECT_FALSE(waits_.empty()) << stranger;
        }
    }
}

// A name written another way, on the web form or over SMTP AUTH, counts
// against what its plain spelling reaches, whether that is an account or
// no account: after three clients' failures under the spelling, a fourth
// client's SMTP AUTH try at the plain name waits alike for both.
TEST_F(SmtpAuthLimitsTest, EverySpellingCountsAlikeForAnAccountAndForNoAccount) {
    const DomainRecord domain = NewDomain("spellings");
    const std::string& d = domain.Name;
    struct Spelling {
        const char* what;
        std::string (*write)(const std::string& name, const std::string& domain);
        bool web; // the web form reads it so too ("$" is SMTP's only)
    };
    const Spelling spellings[] = {
        {"blanks around", [](const std::string& n, const std::string& dn) { return " " + n + "@" + dn + " "; }, true},
        {"a leading blank", [](const std::string& n, const std::string& dn) { return "  " + n + "@" + dn; }, true},
        {"a trailing blank", [](const std::string& n, const std::string& dn) { return n + "@" + dn + " "; }, true},
        {"a blank before the @", [](const std::string& n, const std::string& dn) { return n + " @" + dn; }, true},
        {"a blank after the @", [](const std::string& n, const std::string& dn) { return n + "@ " + dn; }, true},
        {"capitals and a leading blank",
         [](const std::string& n, const std::string& dn) { return " " + Capitals(n + "@" + dn); }, true},
        {"$ for @ with a leading blank", [](const std::string& n, const std::string& dn) { return " " + n + "$" + dn; },
         false},
    };
    int round = 0;
    for (const Spelling& spelling : spellings)
        for (bool web : {false, true}) {
            if (web && !spelling.web) continue;
            for (bool account : {true, false}) {
                ++round;
                const std::string name = (account ? "n" : "xn") + std::to_string(round);
                if (account) NewUser(domain, name, "Right-pw-1");
                const std::string written = spelling.write(name, d);
                SCOPED_TRACE(std::string(spelling.what) + (web ? ", web form" : ", SMTP AUTH") +
                             (account ? ", an account" : ", no account") + ": '" + written + "'");
                const std::string net = "127.0." + std::to_string(round) + ".";
                logontest::ThreeClientsFail([&](int c) {
                    const std::string client = net + std::to_string(c + 1);
                    if (web)
                        EXPECT_NE(WebLogOn(written, "guess", client), 0);
                    else
                        EXPECT_EQ(LogOn(written, "guess", client.c_str()), "535");
                });
                waits_.clear();
                EXPECT_EQ(LogOn(name + "@" + d, "guess", (net + "4").c_str()), "535");
                EXPECT_EQ(waits_, std::vector<uint32_t>{1000}) << "held for every client";
                now_ += 15 * 60 * 1000; // every count forgotten before the next round
            }
        }
}

} // namespace
