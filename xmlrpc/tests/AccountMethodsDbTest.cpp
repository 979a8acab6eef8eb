// The parameters and option words of the account methods, run through the
// page against the real database server: one table of calls by a global
// administrator, each with the fault expected and a look at the rows; and
// the reset links a new password ends.
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/PasswordResets.h"
#include "database/directory/Users.h"
#include "database/fb/FbTimestamp.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "xmlrpc/tests/XmlRpcTestCall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rpctest::Call;
using rpctest::CallXml;
using rpctest::FaultCode;
using rpctest::FaultString;

// Sends XML-RPC calls through the page and compares the fault code, the fault text and the rows
// left behind. SetUp makes one domain with the global administrator boss and files his session
// under kSession, the id that each Call hands over as its login. RunCases plays a table of calls
// in order on one database, so a later row may rest on what an earlier one created or left alone.
// The last test writes a reset link just before each call and then tries to use it.
constexpr const char* kSession = "ACCOUNTSACCOUNTS";

class AccountMethodsDb : public dbtest::SharedDatabaseTest {
protected:
    // The program's parts the calls reach, with a session table of this test's own.
    qmtest::TestProgram program_;
    void SetUp() override {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
        program_.Sessions().ClearForTest();
        SharedDatabaseTest::SetUp();
        // A skip or fatal failure inside the base SetUp leaves only that function, so it has to be
        // asked for here, before anything uses Db().
        if (IsSkipped() || HasFatalFailure()) return;
        DomainRecord home;
        home.Name = Unique("home") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), home, 0));
        UserRecord boss;
        boss.Mailbox = "boss";
        boss.Password = "secret";
        int64_t id = 0;
        ASSERT_TRUE(WriteUser(Db(), id, boss, home.id));
        // Domain id 0 stands for the global administrators' list. The role is written before Load
        // reads the account, so the session created below already carries it.
        WriteUserAdminDomains(Db(), id, {0});
        UserSession user;
        user.userId = id;
        user.Load(Db());
        BrowserSession browser;
        browser.userId = id;
        program_.Sessions().Create(kSession, user, browser);
    }
    void TearDown() override { program_.Sessions().ClearForTest(); }

    // Gives the usage text that goes with fault 1, taken from the method table so that a reworded
    // text needs no change here. The table must be filled before the lookup, and the name is given
    // without its "quillmere." prefix.
    static std::string Help(const std::string& method) {
        xmlrpc::EnsureTableFilled();
        return xmlrpc::MethodRow(size_t(xmlrpc::FindMethod(method))).help;
    }

    // An empty text or query leaves that comparison out. The rows value is the one number the
    // query gives, which need not be a count: the domain cases pack two columns into it.
    struct Case {
        std::string method;
        std::vector<std::string> params;
        int fault; // -1: success
        std::string text = {};
        std::string query = {};
        int64_t rows = 0;
    };
    // Each case gets a new Call, but the rows stay from case to case. The checks are EXPECTs, so a
    // table runs on after a failure, and one broken case can make the later ones that build on it
    // fail too.
    void RunCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            Call call(program_.Get(), CallXml("quillmere." + c.method, c.params), kSession, &Db());
            const std::string answer = call.Run();
            SCOPED_TRACE(c.method + " " + (c.params.empty() ? "" : c.params.front()) + ": " + answer);
            EXPECT_EQ(FaultCode(answer), c.fault);
            if (!c.text.empty()) EXPECT_EQ(FaultString(answer), c.method + " failed: " + c.text);
            if (!c.query.empty()) EXPECT_EQ(Int(c.query), c.rows) << c.query;
        }
    }
};

TEST_F(AccountMethodsDb, DomainParameters) {
    const std::string d1 = Unique("d") + ".test", d2 = Unique("d") + ".test", d3 = Unique("d") + ".test";
    const std::string d4 = Unique("d") + ".test";
    // Packs the user limit and the nouvs flag into one number: a limit of 50 with the flag set
    // gives 501, no limit (-1) with the flag clear gives -10.
    auto limitAndFlag = [](const std::string& name) {
        return "select maxusers * 10 + nouvs from domains where name='" + name + "'";
    };
    auto named = [](const std::string& name) { return "select count(*) from domains where name='" + name + "'"; };
    // For d2 the later of two opposite words wins. A word that lacks its value refuses the whole
    // call: the EditDomain ending in "newdomain" leaves 501 standing although "uvs" and
    // "limitusers" before it were complete, and the same call without that word then gives -10.
    RunCases({
        {"CreateDomain", {d1, "limitusers", "50", "nouvs"}, -1, "", limitAndFlag(d1), 501},
        {"CreateDomain", {d2, "nouvs", "uvs"}, -1, "", limitAndFlag(d2), -10},
        // Words in any case; an unknown word and a value without its word
        // are skipped; the number stops at its first other character.
        {"CreateDomain", {d3, "LimitUsers", " 7x", "colour", "9", "NOUVS"}, -1, "", limitAndFlag(d3), 71},
        {"CreateDomain", {d4, "limitusers"}, 1, Help("CreateDomain"), named(d4), 0},
        {"CreateDomain", {d4, "password", std::string(33, 'p')}, 8, "Password has invalid length (33)", named(d4), 0},
        {"CreateDomain", {std::string(257, 'd')}, 8, "Domain has invalid length (257)"},
        {"CreateDomain", {}, 1, Help("CreateDomain")},
        {"EditDomain", {d1}, -1, "", limitAndFlag(d1), 501},
        {"EditDomain", {d1, "uvs", "limitusers", "-1", "newdomain"}, 1, Help("EditDomain"), limitAndFlag(d1), 501},
        {"EditDomain", {d1, "uvs", "limitusers", "-1"}, -1, "", limitAndFlag(d1), -10},
        {"DeleteDomain", {d1, "extra"}, 1, Help("DeleteDomain"), named(d1), 1},
        {"DeleteDomain", {d1}, -1, "", named(d1), 0},
    });
}

TEST_F(AccountMethodsDb, UserAndAliasParameters) {
    const std::string d = Unique("u") + ".test";
    // Ends in an open "and", so each case adds its own condition; "1=1" counts all users of the
    // domain.
    const std::string users =
        "select count(*) from users u join domainusers du on du.userid=u.id join domains d on d.id=du.domainid "
        "where d.name='" +
        d + "' and ";
    // The address is trimmed and put in small letters, so "  NEW@" is stored as mailbox new.
    // CreateUser skips "newmailbox", while EditUser acts on it and refuses a malformed address,
    // leaving the mailbox as it was.
    RunCases({
        {"CreateDomain", {d}, -1},
        {"CreateUser", {"x@"}, 8, "Email Has Invalid Format"},
        {"CreateUser", {"nobody"}, 8, "Email Has Invalid Format"},
        {"CreateUser", {"  NEW@" + d + " ", "name", "N. Ew", "comment"}, 1, Help("CreateUser"), users + "1=1", 0},
        {"CreateUser",
         {"  NEW@" + d + " ", "name", "N. Ew", "newmailbox", "other@" + d},
         -1,
         "",
         users + "u.mailbox='new' and u.realname='N. Ew'",
         1},
        {"EditUser", {"new@" + d, "comment", std::string(257, 'c')}, 8, "Comment has invalid length (257)"},
        {"EditUser", {"new@" + d, "newmailbox", "bad"}, 8, "Email Has Invalid Format", users + "u.mailbox='new'", 1},
        {"DeleteUser", {"new@" + d, "more"}, 1, Help("DeleteUser")},
        {"ListAliases", {"new@" + d}, -1},
        {"CreateAlias", {"new@" + d}, 1, Help("CreateAlias")},
        {"CreateAlias", {"new@" + d, "@" + d}, 8, "Invalid Alias Format"},
        {"DeleteAlias", {"nothing@" + d}, 8, "Alias Does Not Exist"},
    });
    // The table above only proves that ListAliases succeeds; this looks at the answer itself,
    // where a user without aliases must give an empty array.
    Call list(program_.Get(), CallXml("quillmere.ListAliases", {"new@" + d}), kSession, &Db());
    EXPECT_NE(rpctest::Compact(list.Run()).find("<array><data/></array>"), std::string::npos) << list.answer;
}

// A password set over XML-RPC, for a user or an external administrator,
// ends the reset link mailed to the account before: it names nobody and
// sets nothing. Other edits leave it good.
TEST_F(AccountMethodsDb, ANewPasswordEndsTheAccountsResetLink) {
    DomainRecord domain;
    domain.Name = Unique("links") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), domain, 0));
    // ext gets no mailbox and is written with domain id 0; his address is stored separately below,
    // which makes him an external administrator.
    UserRecord ann, ext;
    ann.Mailbox = "ann";
    ext.Password = ann.Password = "Old-pw-1";
    int64_t annId = 0, extId = 0;
    ASSERT_TRUE(WriteUser(Db(), annId, ann, domain.id));
    ASSERT_TRUE(WriteUser(Db(), extId, ext, 0));
    const std::string annAddress = "ann@" + domain.Name, extAddress = Unique("ext") + "@outside.test";
    ASSERT_TRUE(WriteExternalAdminEmailAddr(Db(), extId, extAddress));
    const fb::Timestamp now = fb::Timestamp::NowUtc();
    const fb::Timestamp later = fb::Timestamp::FromUnixTime(now.ToUnixTime() + 3600);
    struct Case {
        std::string method;
        std::vector<std::string> params;
        int64_t account;
        bool ends;
    };
    const Case cases[] = {
        {"EditUser", {annAddress, "password", "Rpc-pw-1"}, annId, true},
        {"EditUser", {annAddress, "comment", "Kept", "name", "Ann"}, annId, false},
        {"EditExternalAdmin", {extAddress, "password", "Rpc-pw-2"}, extId, true},
        {"EditExternalAdmin", {extAddress, "name", "Ext"}, extId, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params[1]);
        // Puts the old password back, since an earlier case may have changed it, and does so
        // before the link is written. That leaves the call as the one thing between writing the
        // link and looking it up.
        ASSERT_TRUE(WriteUserPassword(Db(), c.account, "Old-pw-1"));
        const std::string token = NewPasswordResetToken();
        ASSERT_TRUE(WritePasswordReset(Db(), c.account, token, now, later));
        Call call(program_.Get(), CallXml("quillmere." + c.method, c.params), kSession, &Db());
        EXPECT_EQ(FaultCode(call.Run()), -1) << call.answer;
        EXPECT_EQ(FindPasswordReset(Db(), token, now), c.ends ? 0 : c.account);
        int64_t changed = 0;
        EXPECT_EQ(SpendPasswordReset(Db(), token, now, "Late-pw-1", changed), !c.ends);
        UserRecord stored;
        ASSERT_TRUE(ReadUser(Db(), stored, c.account));
        // Shows which password won: the call's own, params[2], where the link had ended, or
        // "Late-pw-1" where the link was still good and spending it set the password.
        EXPECT_EQ(stored.Password, c.ends ? c.params[2] : "Late-pw-1");
    }
}

} // namespace
