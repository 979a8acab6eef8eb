// A name written another way, on the web form or over SMTP AUTH, counts
// against what its plain spelling reaches, whether that is an account or
// no account: after three clients' failures under the spelling, a fourth
// client's SMTP AUTH try at the plain name waits alike for both.
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "platform/Event.h"
#include "screening/verify/AuthServerCache.h"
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

// Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock adds a
// closing NUL, hence the + 1. "guess" has 5 bytes: (5 + 2) / 3 = 2 groups, so 8 characters in a
// buffer of 9.
std::string EncodedLine(const std::string& text) {
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // n leaves the NUL out, so the string is built by length and carries no stray zero byte into
    // the SMTP line.
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
}

std::string Capitals(std::string text) {
    // toupper is undefined for negative values, which a plain char can hold, so the character goes
    // through unsigned char first.
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Web and SMTP tries run against the same program_, so a failure counted through one way in can be
// seen through the other. One session object serves every SMTP connection in turn.
class SmtpAuthSpellingsTest : public sessiontest::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Returning here does not end the test, so the test body asks Ready() again before it uses
        // the database.
        if (!Ready()) return;
        GlobalSettings("Special").SetString("AllowPlainTextPasswords", "YES");
        GlobalSettings("Special").MergeChanges();
        GetAuthServerCache().Clear();
        // The clock reads now_ anew at each call, so the test moves time on by adding to now_
        // instead of sleeping.
        program_.Sessions().SetClock([this] { return now_; });
        CRemoteSocket& session = thread_.Session();
        session.Bind(db_, 0, &program_.Get());
        session.SetReceiveThread(&thread_);
        // Waits the session asks for are written down in waits_ rather than slept through; the
        // test judges the delay from that list.
        session.SetWaitForTesting([this](uint32_t ms) {
            waits_.push_back(ms);
            return false;
        });
        // The process id keeps the domains of test processes running side by side apart. Within
        // one process the name repeats, so the domain is written only when it is not found.
        domain_.Name = "spellings" + std::to_string(getpid()) + ".test";
        if (!FindDomain(*db_, domain_, domain_.Name)) ASSERT_TRUE(WriteDomain(*db_, domain_, 0)) << db_->LastError();
    }
    void TearDown() override {
        GlobalSettings("Special").SetString("AllowPlainTextPasswords", "");
        GlobalSettings("Special").MergeChanges();
        GetAuthServerCache().Clear();
    }

    void NewUser(const std::string& mailbox) {
        UserRecord user;
        user.Mailbox = mailbox;
        // Must differ from the "guess" sent by the test, or the tries at real accounts would
        // succeed.
        user.Password = "Right-pw-1";
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(*db_, id, user, domain_.id)) << db_->LastError();
    }
    // AUTH LOGIN from `client`; the code of the last answer.
    std::string SmtpLogOn(const std::string& user, const std::string& password, const std::string& client) {
        CRemoteSocket& session = thread_.Session();
        int server = -1, fd = -1;
        ConnectedPair(server, fd, client.c_str());
        // The session takes over the server end; the client end stays with this method, which
        // closes it below.
        session.StartSession(qm::UniqueFd(server), 2525);
        // The greeting has to be taken off the socket first, or each later read would get the
        // answer to the line before.
        ReadReply(fd);
        SayTo(session, fd, "EHLO client.test", ReadReply);
        // The name travels on the AUTH line itself, so the next line sent is already the password.
        SayTo(session, fd, "AUTH LOGIN " + EncodedLine(user), ReadReply);
        const std::string answer = SayTo(session, fd, EncodedLine(password), ReadReply);
        // The session object is used again for the next client, so a connection still open is
        // closed here.
        if (session.State() == CEventSocket::Connected) session.Close();
        close(fd);
        return answer.substr(0, 3);
    }
    // The web log-on form posted from `client`: 0 logged on.
    int WebLogOn(const std::string& user, const std::string& password, const std::string& client) {
        std::string name;
        // Only blanks are escaped, which is enough for the spellings posted here: " n1@d" goes out
        // as "%20n1@d".
        for (char c : user) name += c == ' ' ? std::string("%20") : std::string(1, c);
        webtest::TestRequest r("POST", "view=login", "username=" + name + "&password=" + password,
                               "application/x-www-form-urlencoded", db_, &program_.Get());
        // No socket stands behind this request, so the address the failure is counted for has to
        // be set by hand.
        SetField(r.http.clientAddress, client);
        return CAuthenticate::Check(r.data);
    }

    // Declared before thread_, and so destroyed after it: the session inside thread_ is bound to
    // this program.
    qmtest::TestProgram program_;
    // 2^40 milliseconds, far enough from zero that taking fifteen minutes off still gives a
    // positive time.
    int64_t now_ = int64_t(1) << 40;
    qm::Event stop_{qm::EventReset::Manual, false};
    TestReceiveThread thread_{&stop_};
    std::vector<uint32_t> waits_;
    DomainRecord domain_;
};

// Seven spellings over SMTP and six over the web form, each with and without an account, make 14 +
// 12 = 26 rounds. Both kinds of name must meet the same expectations, so the delay does not tell
// whether an account exists.
TEST_F(SmtpAuthSpellingsTest, EverySpellingCountsAlikeForAnAccountAndForNoAccount) {
    if (!Ready()) GTEST_SKIP();
    const std::string& d = domain_.Name;
    struct Spelling {
        const char* what;
        // A plain function pointer suffices because the lambdas below capture nothing.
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
                // The round number makes each name new, so no earlier round has counted against
                // it. Round 1 creates the account n1; round 2 tries xn2, which is never created.
                const std::string name = (account ? "n" : "xn") + std::to_string(round);
                if (account) NewUser(name);
                const std::string written = spelling.write(name, d);
                SCOPED_TRACE(std::string(spelling.what) + (web ? ", web form" : ", SMTP AUTH") +
                             (account ? ", an account" : ", no account") + ": '" + written + "'");
                // Each round has its own loopback network, so failures do not add up by address
                // across rounds. Round 3 uses 127.0.3.x, and 26 rounds stay well within one octet.
                const std::string net = "127.0." + std::to_string(round) + ".";
                logontest::ThreeClientsFail([&](int c) {
                    const std::string client = net + std::to_string(c + 1);
                    if (web)
                        EXPECT_NE(WebLogOn(written, "guess", client), 0);
                    else
                        EXPECT_EQ(SmtpLogOn(written, "guess", client), "535");
                });
                // Waits noted during the failures above are dropped, so that the list holds those
                // of the fourth client's try alone.
                waits_.clear();
                EXPECT_EQ(SmtpLogOn(name + "@" + d, "guess", net + "4"), "535");
                // The braces make a list of one element with the value 1000, not a thousand
                // elements. No wait, a second wait or another length each fail the test.
                EXPECT_EQ(waits_, std::vector<uint32_t>{1000}) << "held for every client";
                now_ += 15 * 60 * 1000; // every count forgotten before the next round
            }
        }
}

} // namespace
