// Log-on authentication against the test database, with verification
// sources on loopback: a stand-in Vetto server, aiosmtpd with AUTH, and
// slapd for the Active Directory bind.
#include "database/directory/Administrators.h"
#include "foundation/text/Str.h"
#include "screening/verify/Authenticate.h"
#include "screening/verify/VettoClient.h"
#include "testsupport/ChildProcess.h"
#include "screening/verify/tests/VerifyFixture.h"
#include "screening/verify/tests/VettoResponder.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <vector>

namespace {

using qmtest::TestLogonRequest;
using qmtest::VettoResponder;

// The pw= value a Vetto request carries, as openssl computes it.
std::string OpensslPasswordDigest(const std::string& password, const std::string& address) {
    // printf '%s' adds no newline, so the digest covers exactly password:address; one more
    // character would change it. Both values stand inside single shell quotes, so neither may hold
    // a single quote.
    const std::string command = "printf '%s' '" + password + ":" + address + "' | openssl dgst -md5 -binary | base64";
    const std::string text = qmtest::ShellOutput(command);
    return text.substr(0, text.find('\n'));
}

// A Vetto source that knows one password for every address. The digests of
// the addresses a test names are worked out before any request: openssl
// started inside the short reply wait would miss it on a busy machine.
class PasswordVetto {
public:
    // Digests gets the member password_, since the parameter has been moved from by then. The
    // callback holds this, so the object has to stay where it was built while the server runs.
    PasswordVetto(std::string password, const std::vector<std::string>& addresses)
        : password_(std::move(password)),
          digests_(Digests(password_, addresses)),
          server_([this](const std::string& request) { return Answer(request); }) {}
    int Port() const { return server_.Port(); }
    size_t Asked() { return server_.Requests().size(); }

private:
    static std::map<std::string, std::string> Digests(const std::string& password,
                                                      const std::vector<std::string>& addresses) {
        std::map<std::string, std::string> digests;
        for (const std::string& address : addresses) digests[address] = OpensslPasswordDigest(password, address);
        return digests;
    }
    // Plays the source for one request, whose first word is the address. pw= is read up to the
    // request's end, so it has to be the last field. For ann@x, a matching digest gives "ann@x 6
    // password right", another digest "ann@x 3", and a request without pw= "ann@x 5".
    std::string Answer(const std::string& request) {
        const std::string address = request.substr(0, request.find(' '));
        const size_t pw = request.find(" pw=");
        if (pw == std::string::npos) return address + " 5";
        const auto known = digests_.find(address);
        // The digest of an address not named to the constructor is worked out here, inside the
        // reply wait, so a test should name each address it expects to reach the server.
        const std::string digest = known != digests_.end() ? known->second : OpensslPasswordDigest(password_, address);
        return address + (request.substr(pw + 4) == digest ? " 6 password right" : " 3");
    }
    std::string password_;
    const std::map<std::string, std::string> digests_;
    // Declared last: members are built in this order, so password_ and digests_ are ready before a
    // request can reach Answer, and the server goes first on destruction.
    VettoResponder server_;
};

class AuthenticateTest : public qmtest::VerifyFixture {};

TEST_F(AuthenticateTest, ResultCodesAsATable) {
    // The name is fixed before the domain exists, because the two need each other: the server
    // wants the addresses in advance, and the domain's source wants the server's port.
    const std::string domainName = Unique("verify") + ".test";
    PasswordVetto vetto("mail-system-pw", {"ann@" + domainName, "bad@" + domainName, "newbie@" + domainName});
    const DomainRecord domain = NewDomain({NewVettoSource(vetto.Port())}, domainName);
    const DomainRecord other = NewDomain({});
    NewUser(domain.id, "ann", 1, 1, 10, "stored-pw");
    NewUser(domain.id, "reset", 1, 1, 10, "");
    int64_t external = 0;
    UserRecord admin;
    admin.Mailbox = Unique("ext");
    admin.Password = "admin-pw";
    ASSERT_TRUE(WriteUser(Db(), external, admin, 0));
    const std::string externalAddress = admin.Mailbox + "@outside.example";
    ASSERT_TRUE(WriteExternalAdminEmailAddr(Db(), external, externalAddress));
    WriteUserAdminDomains(Db(), external, {other.id});

    struct Case {
        const char* what;
        std::string user;
        std::string password;
        // Here 0 is a log-on, 2 a refusal where the user is stored, and 3 a refusal where no such
        // user is.
        int code;
        size_t asked; // Vetto questions
    };
    const std::string at = "@" + domain.Name;
    // The rows show when the source is asked: not when the stored password fits, the given one is
    // empty, the domain is unknown or the user is an external administrator; once in the other
    // rows. They share one database, and the last row stores newbie, so a row that needs newbie
    // unknown must come earlier.
    const Case cases[] = {
        {"stored password", "ann" + at, "stored-pw", 0, 0},
        {"no domain: the best one", "ann", "stored-pw", 0, 0},
        {"a trailing @: the best domain", "ann@", "stored-pw", 0, 0},
        {"upper case name", "ANN" + at, "stored-pw", 0, 0},
        {"blanks around the name and its @", " ann @ " + domain.Name + " ", "stored-pw", 0, 0},
        {"the mail system's password", "ann" + at, "mail-system-pw", 0, 1},
        {"wrong everywhere", "ann" + at, "guess", 2, 1},
        {"stored password, case differs", "ann" + at, "Stored-pw", 2, 1},
        {"external administrator, wrong", externalAddress, "mail-system-pw", 2, 0},
        {"external administrator", externalAddress, "admin-pw", 0, 0},
        {"unknown domain", "zed@nowhere.example", "mail-system-pw", 3, 0},
        {"unknown user, refused", "bad" + at, "guess", 3, 1},
        {"emptied password, empty given", "reset" + at, "", 2, 0},
        {"unknown user, empty password", "nobody" + at, "", 3, 0},
        {"known user, empty password", "ann" + at, "", 2, 0},
        {"unknown user, accepted: created", "newbie" + at, "mail-system-pw", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh request for each row, so that no session field or log text of an earlier row can
        // satisfy a check.
        TestLogonRequest request(Db(), domain.Name);
        const size_t before = vetto.Asked();
        EXPECT_EQ(Authenticate("", c.user, request, c.password), c.code) << request.Log().GetText();
        EXPECT_EQ(vetto.Asked() - before, c.asked);
        if (c.code == 0) EXPECT_FALSE(request.UserSession().logonAddress.empty());
    }
    EXPECT_EQ(StoredIsValid(domain.id, "newbie"), 1);
    std::string stored;
    ASSERT_TRUE(ReadUserPassword(Db(), stored, "ann", domain.id));
    EXPECT_EQ(stored, "stored-pw") << "a source's log-on changes no stored password";
    EXPECT_EQ(StoredIsValid(domain.id, "bad"), -1);
}

TEST_F(AuthenticateTest, SessionFieldsAndLanguage) {
    const DomainRecord domain = NewDomain({});
    const DomainRecord administered = NewDomain({});
    const int64_t user = NewUser(domain.id, "ivy", 1, 1, 10, "ivy-pw");
    // ivy lives in one domain and administers another, so the domainId check below can tell the
    // two apart.
    WriteUserAdminDomains(Db(), user, {administered.id});
    struct Case {
        const char* what;
        std::string language, form, query, queryLanguage;
        std::string expected;
    };
    // Each row drops the strongest source of the row before, so the next in rank shows: the
    // argument, the form's Lang, the query's Lang, the query's Language, and at last the value
    // already in the session.
    const Case cases[] = {
        {"the caller's wins", "de", "fr", "it", "es", "de"}, {"the form's field", "", "fr", "it", "es", "fr"},
        {"the query's Lang", "", "", "it", "es", "it"},      {"the query's Language", "", "", "", "es", "es"},
        {"none: unchanged", "", "", "", "", "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestLogonRequest request(Db());
        request.session_.language = "keep";
        if (!c.form.empty()) request.form["Lang"] = c.form;
        if (!c.query.empty()) request.query["Lang"] = c.query;
        if (!c.queryLanguage.empty()) request.query["Language"] = c.queryLanguage;
        ASSERT_EQ(Authenticate(c.language, "ivy@" + domain.Name, request, "ivy-pw"), 0);
        const LogonSessionFields& session = request.UserSession();
        EXPECT_EQ(session.language, c.expected);
        EXPECT_EQ(session.logonAddress, "ivy@" + domain.Name);
        EXPECT_EQ(session.userName, session.logonAddress);
        EXPECT_EQ(session.userId, user);
        EXPECT_EQ(session.sessionUserId, user);
        EXPECT_TRUE(session.isAdmin);
        EXPECT_FALSE(session.isGlobalAdmin);
        EXPECT_FALSE(session.isExternalAdmin);
        EXPECT_EQ(session.domainId, administered.id) << "an administrator works in its first domain";
    }
}

TEST_F(AuthenticateTest, AutoCreateMakesTheDomainOfAnAcceptedUser) {
    const std::string name = Unique("logon") + ".example";
    PasswordVetto vetto("their-pw", {"joe@" + name});
    qmtest::ScopedGlobalSetting autoCreate("Domain", "AutoCreate", "YES");
    // The source is a global one, as the domain does not exist yet and so can have no source of
    // its own.
    GlobalSource global(*this, NewVettoSource(vetto.Port()));
    // The refusal has to come first: after the accepted log-on the domain exists, and FindDomain
    // could no longer show that a refusal makes nothing.
    TestLogonRequest refused(Db());
    EXPECT_EQ(Authenticate("", "joe@" + name, refused, "not-theirs"), 3);
    DomainRecord domain;
    EXPECT_FALSE(FindDomain(Db(), domain, name)) << "nothing is made before a source accepts";
    TestLogonRequest request(Db());
    // The result is dropped on purpose: the call empties the log, so that the text taken after the
    // log-on belongs to it.
    qmtest::TakeSystemLog();
    EXPECT_EQ(Authenticate("", "joe@" + name, request, "their-pw"), 0) << request.Log().GetText();
    const std::string system = qmtest::TakeSystemLog();
    EXPECT_NE(system.find(CStr().FormatResource(1037, name.c_str())), std::string::npos) << system;
    EXPECT_NE(system.find("Created user: joe@" + name), std::string::npos) << system;
    ASSERT_TRUE(FindDomain(Db(), domain, name));
    EXPECT_EQ(StoredIsValid(domain.id, "joe"), 1);
    EXPECT_EQ(request.UserSession().domainId, domain.id);
}

TEST_F(AuthenticateTest, AnLdapSourceIsNeverAskedForPasswords) {
    // Nothing listens there: asking would log a failed bind.
    const DomainRecord domain = NewDomain({NewDirectorySource(SourceLdap, qmtest::UnusedLoopbackPort())});
    TestLogonRequest request(Db());
    EXPECT_EQ(Authenticate("", "kim@" + domain.Name, request, "any-pw"), 3);
    EXPECT_EQ(request.Log().GetText().find(CStr().FormatResource(1650, ("kim@" + domain.Name).c_str(), "127.0.0.1")),
              std::string::npos);
    // The refusal is logged, which shows that the log was being filled and that the absence above
    // means something.
    EXPECT_NE(request.Log().GetText().find(CStr().FormatResource(1155, ("kim@" + domain.Name).c_str(), "192.0.2.7")),
              std::string::npos)
        << request.Log().GetText();
}

// python3-aiosmtpd (scripts/setup.sh) taking AUTH LOGIN for one user.
TEST_F(AuthenticateTest, SmtpSourceLogOn) {
    // The domain starts without sources: the peer needs an address in it to start, and its port is
    // known only once it runs.
    const DomainRecord domain = NewDomain({});
    const std::string address = "tim@" + domain.Name;
    qmtest::ChildProcess peer;
    const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/auth_smtpd.py";
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, "login", address, "smtp-pw"}) && peer.WaitForOutput("READY "))
        << "python3-aiosmtpd did not start: " << peer.Output();
    // Skips the six characters of "READY " and reads digits up to the first other character, so
    // "READY 40123" gives 40123.
    const int port = std::atoi(peer.Output().c_str() + peer.Output().find("READY ") + 6);
    ASSERT_TRUE(WriteDomainAuthServers(Db(), domain.id, {NewSource(SourceSmtp, port)}));
    struct Case {
        const char* password;
        int code;
        int sessions; // EHLOs seen so far
    };
    // One peer serves the three rows, so the counts add up: the empty password opens no session,
    // the wrong one brings the count to 1 and the right one to 2.
    for (const Case c : {Case{"", 3, 0}, Case{"wrong-pw", 3, 1}, Case{"smtp-pw", 0, 2}}) {
        SCOPED_TRACE(c.password);
        TestLogonRequest request(Db());
        EXPECT_EQ(Authenticate("", address, request, c.password), c.code) << request.Log().GetText();
        // The peer's output arrives in its own time; waiting for the QUIT of this session makes
        // sure its EHLO has been seen before the count.
        if (c.sessions) EXPECT_TRUE(peer.WaitForOutputCount("SEEN QUIT", c.sessions)) << peer.Output();
        EXPECT_EQ(peer.Count("SEEN EHLO"), c.sessions);
    }
    EXPECT_EQ(peer.Count("AUTHENTICATED"), 1);
}

TEST_F(AuthenticateTest, ActiveDirectoryBind) {
    qmtest::SlapdInstance slapd;
    ASSERT_TRUE(slapd.Started()) << "slapd (scripts/setup.sh) did not start: " << slapd.Output();
    const DomainRecord domain = DirectoryDomain();
    ASSERT_TRUE(WriteDomainAuthServers(Db(), domain.id, {NewDirectorySource(SourceActiveDirectory, slapd.Port())}));
    const std::string address = std::string(qmtest::kDirectoryUser) + "@" + domain.Name;
    struct Case {
        const char* password;
        int code;
        bool looked; // the directory was asked
    };
    // The empty password must be refused without a look-up: an LDAP server may accept a bind with
    // a name and no password.
    for (const Case c : {Case{"", 3, false}, Case{"wrong", 3, true}, Case{qmtest::kDirectoryPassword, 0, true}}) {
        SCOPED_TRACE(c.password);
        TestLogonRequest request(Db());
        EXPECT_EQ(Authenticate("", address, request, c.password), c.code) << request.Log().GetText();
        const bool looked = request.Log().GetText().find(CStr().FormatResource(1650, address.c_str(), "127.0.0.1")) !=
                            std::string::npos;
        EXPECT_EQ(looked, c.looked) << request.Log().GetText();
    }
    // Takes the source away again before slapd stops, so that the domain does not keep pointing at
    // a port where nothing listens.
    ASSERT_TRUE(WriteDomainAuthServers(Db(), domain.id, {}));
}

} // namespace
