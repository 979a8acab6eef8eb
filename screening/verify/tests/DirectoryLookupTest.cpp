// LDAP and Active Directory look-ups against a private slapd on loopback
// (scripts/test-slapd.sh, fixture screening/tests/ldap/directory.ldif); each
// LDAP case is checked beside ldapsearch with the same base and filter.
// Source settings live in the test database.
#include "database/directory/AuthServers.h"
#include "testsupport/StoredForm.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "platform/ConfigFile.h"
#include "platform/Socket.h"
#include "screening/verify/DirectoryLookup.h"
#include "screening/verify/UserVerify.h"
#include "testsupport/ProjectTexts.h"
#include "screening/verify/tests/SlapdInstance.h"
#include "testsupport/TextsDatabaseTest.h"
#include "screening/verify/tests/VerifyCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

using qmtest::SlapdInstance;
using Settings = std::map<std::string, std::string>;

std::string Text(int id) { return CStr().LoadStringId(id); }

// Points the configuration file at a copy with short directory time-outs,
// for a directory that never answers. Others keep the default ones: a busy
// machine can take longer than a second to answer.
class ShortDirectoryTimeouts {
public:
    ShortDirectoryTimeouts() : dir_("qmdirconf") {
        const std::string old = qm::ConfigFilePath();
        const char* env = std::getenv("QUILLMERE_CONFIG");
        if (env) saved_ = env;
        // Kept apart from saved_, because a variable set to empty and one not set at all must be
        // restored differently.
        hadEnv_ = env != nullptr;
        path_ = (dir_.Path() / "quillmere.conf").string();
        std::error_code ignored;
        std::filesystem::copy_file(old, path_, ignored);
        qm::ConfigFile file(path_);
        file.SetDword("DirectoryNetworkTimeout", 1);
        file.SetDword("DirectoryOperationTimeout", 1);
        ::setenv("QUILLMERE_CONFIG", path_.c_str(), 1);
    }
    // dir_ is destroyed after this body, so the variable is put back before the copy's folder
    // goes.
    ~ShortDirectoryTimeouts() {
        if (hadEnv_)
            ::setenv("QUILLMERE_CONFIG", saved_.c_str(), 1);
        else
            ::unsetenv("QUILLMERE_CONFIG");
    }

private:
    qmtest::TempDir dir_;
    std::string path_;
    std::string saved_;
    bool hadEnv_ = false;
};

class DirectoryTest : public qmtest::TextsDatabaseTest {
protected:
    // One slapd serves the whole suite, so tests must leave its entries unchanged. This static
    // function hides the base's, which therefore has to be called here by hand.
    static void SetUpTestSuite() {
        TextsDatabaseTest::SetUpTestSuite();
        slapd_ = new SlapdInstance();
    }
    static void TearDownTestSuite() {
        delete slapd_;
        TextsDatabaseTest::TearDownTestSuite();
    }
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(slapd_->Started()) << "slapd (scripts/setup.sh) did not start:\n" << slapd_->Output();
    }

    // Stores a new source for each call, under a unique name; port 0 means the shared slapd.
    AuthServerRecord NewSource(int16_t type, const Settings& settings, int port = 0) {
        AuthServerRecord record;
        record.Name = Unique("directory");
        record.Host = "127.0.0.1";
        record.port = int16_t(port ? port : slapd_->Port());
        record.type = type;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(Db(), record, id)) << Db().LastError();
        record.id = id;
        // The settings hang on the id that WriteAuthServer gave. The password is written in its
        // stored form, the others as plain text.
        for (const auto& [name, value] : settings)
            InsertAuthServerSetting(Db(), id, name, name == "LDAPRootPass" ? StoredForm(value) : value);
        return record;
    }

    using Checked = qmtest::VerifyCheck;
    // Both helpers run one look-up and gather the result, the filled user, the log and the
    // unverifiable mark in one value, so a test can check the two flags apart.
    Checked Ldap(const AuthServerRecord& source, const std::string& address) {
        return qmtest::CheckWith(
            [&](CUserVerify& verifier, Checked& out) { return verifier.VerifyLdap(out.user, address, Db(), source); });
    }
    Checked Ad(const AuthServerRecord& source, const std::string& address) {
        return qmtest::CheckWith([&](CUserVerify& verifier, Checked& out) {
            return verifier.VerifyActiveDirectory(out.aliases, Db(), source, address, out.user);
        });
    }

    static inline SlapdInstance* slapd_ = nullptr;
};

const Settings kAdmin = {{"LDAPRootDN", SlapdInstance::kAdmin},
                         {"LDAPRootPass", SlapdInstance::kAdminPassword},
                         {"LDAPBaseEntry", SlapdInstance::kBase}};

Settings With(Settings base, const std::string& name, const std::string& value) {
    base[name] = value;
    return base;
}

TEST_F(DirectoryTest, LdapSearchesAgreeWithLdapsearch) {
    const std::string byMailbox = "(&(objectclass=inetOrgPerson)(uid=$MAILBOX$))";
    struct Case {
        const char* what;
        Settings settings;
        std::string address;
        bool found;
        std::string realName;
    };
    // The default filter compares the whole address; $MAILBOX$ takes just the part before the @,
    // which is why bob is found under a foreign domain. In the last two rows escaping is at work:
    // * becomes \2a, so it finds the one entry that really holds a star, and ) becomes \29, so the
    // address cannot add a condition of its own.
    const Case cases[] = {
        {"found by the default filter", kAdmin, "alice@test.example", true, "Alice Archer"},
        {"not found", kAdmin, "carol@test.example", false, ""},
        {"$MAILBOX$", With(kAdmin, "LDAPSearchFilter", byMailbox), "bob@elsewhere.example", true, "Bob Baker"},
        {"a star matches only itself", kAdmin, "*@test.example", true, "Star Wild"},
        {"a parenthesis cannot close the filter", kAdmin, "a)(mail=*)@test.example", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AuthServerRecord source = NewSource(SourceLdap, c.settings);
        const Checked out = Ldap(source, c.address);
        EXPECT_EQ(out.result, c.found) << out.log;
        EXPECT_FALSE(out.unverifiable) << out.log;
        EXPECT_EQ(out.user.RealName, c.realName);
        EXPECT_EQ(out.user.Mailbox, c.found ? AddressLocalPart(c.address) : "");
        // Builds the filter the look-up should have used, where an unset one means the default;
        // the same text then goes to ldapsearch and is looked for in the log.
        const auto found = c.settings.find("LDAPSearchFilter");
        const std::string filter =
            BuildDirectoryFilter(found == c.settings.end() ? std::string() : found->second, c.address);
        EXPECT_EQ(slapd_->Search(filter).size(), c.found ? 1u : 0u) << filter;
        EXPECT_NE(out.log.find(CStr().FormatResource(1395, SlapdInstance::kBase, 2, filter.c_str())), std::string::npos)
            << out.log;
    }
}

TEST_F(DirectoryTest, ASizeLimitStillCountsAsACompletedSearch) {
    // Ordinary entries meet the size limit of 1; the administrator does not.
    const std::string filter = "(|(mail=$EMAIL$)(uid=bob))";
    // Bound as bob, the search meets the limit: the filter fits both alice and bob, so a second
    // match remains when one has been returned. That must count as found, not as a failed search.
    const AuthServerRecord source = NewSource(SourceLdap, {{"LDAPRootDN", "uid=bob,ou=people,dc=test,dc=example"},
                                                           {"LDAPRootPass", "bobpw"},
                                                           {"LDAPBaseEntry", SlapdInstance::kBase},
                                                           {"LDAPSearchFilter", filter}});
    const Checked out = Ldap(source, "alice@test.example");
    EXPECT_TRUE(out.result) << out.log;
    EXPECT_FALSE(out.unverifiable) << out.log;
    // Confirms that two entries match; with a single one the limit would not be reached and the
    // test would show nothing.
    EXPECT_EQ(slapd_->Search(BuildDirectoryFilter(filter, "alice@test.example")).size(), 2u);
}

TEST_F(DirectoryTest, UnreachableOrRefusingDirectoriesLeaveTheAddressUnverifiable) {
    {
        SCOPED_TRACE("wrong password");
        // A refused bind gives result true with unverifiable, while an unreachable host below
        // gives false with unverifiable. A caller therefore cannot go by result alone. 49 is
        // LDAP's code for invalid credentials.
        const Checked out = Ldap(NewSource(SourceLdap, With(kAdmin, "LDAPRootPass", "wrong")), "alice@test.example");
        EXPECT_TRUE(out.result);
        EXPECT_TRUE(out.unverifiable);
        EXPECT_NE(
            out.log.find(CStr().FormatResource(1047, "127.0.0.1", slapd_->Port(), DirectoryResultText(49).c_str())),
            std::string::npos)
            << out.log;
    }
    {
        SCOPED_TRACE("nobody listens");
        const int port = qmtest::UnusedLoopbackPort();
        const Checked out = Ldap(NewSource(SourceLdap, kAdmin, port), "alice@test.example");
        EXPECT_FALSE(out.result);
        EXPECT_TRUE(out.unverifiable);
        EXPECT_NE(out.log.find(CStr().FormatResource(1265, "127.0.0.1", port)), std::string::npos) << out.log;
    }
    {
        SCOPED_TRACE("a listener that never answers ends with the time-out");
        // Must be made before the look-ups and live until the block's end, since they take the
        // time-outs from the file it points to.
        const ShortDirectoryTimeouts timeouts;
        // The socket listens but nobody accepts: the system completes the connection by itself, so
        // the client connects and then waits for an answer until the time-out.
        qm::UniqueFd silent = qm::CreateTcpSocket();
        uint32_t loopback = 0;
        qm::ParseDottedAddress("127.0.0.1", loopback);
        ASSERT_EQ(qm::BindSocket(silent.get(), {loopback, 0}), 0);
        ASSERT_EQ(qm::ListenSocket(silent.get(), 4), 0);
        qm::SocketAddress local;
        ASSERT_TRUE(qm::LocalAddressOf(silent.get(), local));
        const int port = qm::NetworkToHostPort(local.port);
        const Checked ldap = Ldap(NewSource(SourceLdap, kAdmin, port), "alice@test.example");
        EXPECT_TRUE(ldap.unverifiable) << ldap.log;
        const Checked ad = Ad(NewSource(SourceActiveDirectory, kAdmin, port), "alice@test.example");
        EXPECT_FALSE(ad.result);
        EXPECT_TRUE(ad.unverifiable) << ad.log;
    }
}

TEST_F(DirectoryTest, ActiveDirectoryAccounts) {
    const AuthServerRecord source = NewSource(SourceActiveDirectory, kAdmin);
    struct Case {
        const char* address;
        bool found;
        std::string refusal; // a text the log must hold
    };
    // 514 is 512 + 2 and 524802 is 524288 + 512 + 2: the bit of value 2 marks a disabled account.
    // The expiry 125000000000000000 counts tenths of microseconds since 1601 and falls in February
    // 1997. carol has no refusal text, as no entry is found for that address.
    const Case cases[] = {
        {"alice@test.example", true, ""},
        {"dis1@test.example", false, CStr().FormatResource(1034, "514")},
        {"dis2@test.example", false, CStr().FormatResource(1034, "514")},
        {"locked@test.example", false, CStr().FormatResource(1034, "524802")},
        {"never@test.example", true, ""},
        {"past@test.example", false, CStr().FormatResource(1035, 125000000000000000LL)},
        {"future@test.example", true, ""},
        {"carol@test.example", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Checked out = Ad(source, c.address);
        EXPECT_EQ(out.result, c.found) << out.log;
        EXPECT_FALSE(out.unverifiable) << out.log;
        if (!c.refusal.empty()) {
            EXPECT_NE(out.log.find(c.refusal), std::string::npos) << out.log;
        }
        EXPECT_EQ(out.log.find(Text(1274).substr(0, 10)) != std::string::npos, !c.refusal.empty()) << out.log;
    }
    const Checked alice = Ad(source, "alice@test.example");
    EXPECT_EQ(alice.user.Mailbox, "alice");
    EXPECT_EQ(alice.user.RealName, "Alice Archer");
    // " SMTP:wrong@..." starts with a blank: not an address.
    EXPECT_EQ(alice.aliases, std::vector<std::string>{"a.archer@test.example"});
}

TEST_F(DirectoryTest, ActiveDirectorySearchesUnderTheDefaultNamingContext) {
    {
        SCOPED_TRACE("no defaultNamingContext: the first naming context");
        const Checked out = Ad(NewSource(SourceActiveDirectory, kAdmin), "outside@test.example");
        EXPECT_TRUE(out.result) << out.log;
    }
    // This slapd names ou=people as its default naming context. The source settings are the same
    // apart from the port, LDAPBaseEntry included, so the different outcome comes from what the
    // server reports.
    SlapdInstance narrowed("ou=people,dc=test,dc=example");
    ASSERT_TRUE(narrowed.Started()) << narrowed.Output();
    const AuthServerRecord source = NewSource(SourceActiveDirectory, kAdmin, narrowed.Port());
    EXPECT_FALSE(Ad(source, "outside@test.example").result) << "outside the default naming context";
    EXPECT_TRUE(Ad(source, "alice@test.example").result);
}

TEST_F(DirectoryTest, ActiveDirectoryBindFailureIsLogged) {
    const Checked out =
        Ad(NewSource(SourceActiveDirectory, With(kAdmin, "LDAPRootPass", "wrong")), "alice@test.example");
    // Unlike the LDAP look-up, which gives true after a refused bind, this one gives false; both
    // set unverifiable.
    EXPECT_FALSE(out.result);
    EXPECT_TRUE(out.unverifiable);
    EXPECT_NE(out.log.find(CStr().FormatResource(1264, "127.0.0.1", slapd_->Port(), DirectoryResultText(49).c_str())),
              std::string::npos)
        << out.log;
}

TEST_F(DirectoryTest, LogOnCheckBindsAsTheEntry) {
    const AuthServerRecord source = NewSource(SourceActiveDirectory, kAdmin);
    const std::string dn = "uid=alice,ou=people,dc=test,dc=example";
    struct Case {
        const char* password;
        bool accepted;
    };
    for (const Case& c : {Case{"alicepw", true}, Case{"wrong", false}, Case{"", false}}) {
        SCOPED_TRACE(c.password);
        CSessionLog log;
        CUserVerify verifier(&log);
        // Two steps: the entry's distinguished name is looked up with the source's account, then a
        // bind under that name tries the given password. The log therefore names the entry for the
        // wrong password too.
        EXPECT_EQ(verifier.GetDistinguishedName("alice@test.example", Db(), source, c.password), c.accepted)
            << log.GetText();
        const bool looked =
            log.GetText().find("Distinguished name for alice@test.example = " + dn) != std::string::npos;
        EXPECT_EQ(looked, *c.password != 0) << "an empty password is refused before any directory call";
    }
    // The server itself would take the empty password: the refusal is ours.
    CDirectorySession direct;
    // A bind with a name and an empty password is what LDAP calls an unauthenticated bind: here it
    // succeeds, and it proves nothing about the user.
    ASSERT_EQ(direct.Connect(slapd_->Url()), 0);
    EXPECT_EQ(direct.Bind(dn, ""), 0);

    CSessionLog log;
    CUserVerify verifier(&log);
    EXPECT_FALSE(verifier.GetDistinguishedName("carol@test.example", Db(), source, "x"));
    EXPECT_NE(log.GetText().find("Unable to get distinguished name for carol@test.example"), std::string::npos);
}

// ---- Texts and pure rules -----------------------------------------------------

TEST(DirectoryTextTest, AdsiErrorNames) {
    // The codes form a range with gaps: 0x80005011 and 0x80005012 follow the known 0x80005010 and
    // yet have no name, and 0x80004FFF lies just below the first.
    const std::pair<uint32_t, const char*> cases[] = {
        {0x80005000, "E_ADS_BAD_PATHNAME"},
        {0x80005008, "E_ADS_BAD_PARAMETER"},
        {0x8000500D, "E_ADS_PROPERTY_NOT_FOUND"},
        {0x80005010, "E_ADS_COLUMN_NOT_SET"},
        {0x80005014, "E_ADS_INVALID_FILTER"},
        {0x80005011, ""},
        {0x80005012, ""},
        {0x80004FFF, ""},
        {0, ""},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(AdsiErrorName(int32_t(code)), name) << std::hex << code;
}

TEST(DirectoryTextTest, DirectoryErrorTexts) {
    // Small codes come out as bare hexadecimal. A Windows code without a text comes out as a
    // signed decimal, 0x80070005 being -2147024891 in 32 bits. An ADSI code without a name gives
    // an empty text, not a number.
    const std::pair<uint32_t, std::string> cases[] = {
        {0, "0"},
        {0x1F, "1F"},
        {0x80005000, "E_ADS_BAD_PATHNAME"},
        {0x80005012, ""},
        {0x80070005, "Error -2147024891"}, // a Windows error without a text here
        {0x80004005, ""},                  // bit 0x4000 counts as an ADSI code
        {0x80010001, "80010001"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(DirectoryErrorText(int32_t(code)), text) << std::hex << code;
    // Socket errors inside a Windows code carry the system's text.
    const std::string timedOut = DirectoryErrorText(int32_t(0x8007274C));
    // The low half of the code, 0x274C, is 10060, the Windows socket error for a timed-out
    // connection; a text must be found for it, not the "Error" form.
    EXPECT_FALSE(timedOut.empty());
    EXPECT_EQ(timedOut.find("Error "), std::string::npos) << timedOut;
}

TEST(DirectoryTextTest, FiltersUrlsAndAccountStates) {
    // The length 11 is given because the text holds a zero byte, at which a plain literal would
    // end. Each special character becomes a backslash and its two hexadecimal digits.
    EXPECT_EQ(EscapeFilterValue(std::string("a*b(c)d\\e\0f", 11)), "a\\2ab\\28c\\29d\\5ce\\00f");
    EXPECT_EQ(BuildDirectoryFilter("(uid=fixed)", "a@b"), "(uid=fixed)");
    EXPECT_EQ(BuildDirectoryFilter("(|(mail=$EMAIL$)(uid=$MAILBOX$)(cn=$MAILBOX$))", "nobox"),
              "(|(mail=nobox)(uid=nobox)(cn=nobox))");
    EXPECT_EQ(BuildDirectoryFilter("", "a@b"),
              "(&(|(objectclass=user)(objectclass=group)(objectclass=publicFolder))(|(mail=a@b)(proxyAddresses=SMTP:"
              "a@b)))");
    EXPECT_EQ(DirectoryUrl("dc.example", 389), "ldap://dc.example");
    EXPECT_EQ(DirectoryUrl("dc.example", 3268), "ldap://dc.example:3268");

    // Each value has the bit of value 2 set, whatever else it holds: 66050 is 65536 + 512 + 2. The
    // enabled ones lack it, as 66048 does, 65536 + 512.
    for (int64_t disabled : {514, 546, 578, 642, 674, 706, 66050, 66082, 66114, 66178, 66210, 66242, 0x80202, 2})
        EXPECT_TRUE(IsAccountDisabled(disabled)) << disabled;
    for (int64_t enabled : {512, 66048, 0x80200, 0}) EXPECT_FALSE(IsAccountDisabled(enabled)) << enabled;

    const int64_t now = 1700000000; // 2023-11-14 22:13:20 UTC
    // 11644473600 seconds lie between 1601 and 1970, and a second has ten million units, so now
    // becomes 133444736000000000.
    const int64_t nowIn1601Units = (now + 11644473600LL) * 10000000LL;
    // Zero, the largest value and a negative one mean no expiry; taken as dates, 0 and -5 would
    // lie in the past and shut the account.
    EXPECT_FALSE(HasAccountExpired(0, now));
    EXPECT_FALSE(HasAccountExpired(INT64_MAX, now));
    EXPECT_FALSE(HasAccountExpired(-5, now));
    EXPECT_TRUE(HasAccountExpired(nowIn1601Units - 10000000LL, now)) << "a second ago";
    EXPECT_FALSE(HasAccountExpired(nowIn1601Units + 10000000LL, now)) << "in a second";
    EXPECT_TRUE(HasAccountExpired(nowIn1601Units - 3600LL * 10000000LL, now)) << "an hour ago has expired";
}

} // namespace
