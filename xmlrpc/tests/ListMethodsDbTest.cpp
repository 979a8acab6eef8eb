// The white and black list methods through the page against the real
// database server: where each kind of value lands, the faults of each
// family, the owners and rights, and the rule manager's cache marks.
#include "screening/rules/RulesMgr.h"
#include "xmlrpc/XmlRpcLists.h"
#include "xmlrpc/tests/RpcDbFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using rpctest::Call;
using rpctest::CallXml;
using rpctest::FaultCode;
using rpctest::FaultString;
using xmlrpc::ListScope;
using xmlrpc::ListValueKind;

// glibc's parser refuses leading white space, so " 1.2.3.4" is a host.
TEST(ListValueClass, ValuesLandInTheirListType) {
    // The two numbers are those of the white list; the black list's number is one higher. A Host
    // row with 2 and 12 therefore expects 2 for the global white list, 3 for the global black list
    // and 12 for the domain white list.
    struct Case {
        const char* value;
        ListValueKind kind;
        int global, domain;
    };
    const Case cases[] = {
        {"a@b.test", ListValueKind::Address, 0, 10}, {"mail.test", ListValueKind::Host, 2, 12},
        {"1.2.3.4", ListValueKind::Ip, 4, 14},       {"10.1", ListValueKind::Ip, 4, 14},
        {"0x7f.1", ListValueKind::Ip, 4, 14},        {"255.255.255.255", ListValueKind::Host, 2, 12},
        {"1.2.3.4x", ListValueKind::Host, 2, 12},    {" 1.2.3.4", ListValueKind::Host, 2, 12},
        {"1.2.3.4/24", ListValueKind::Host, 2, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ListValueKind kind = xmlrpc::ClassifyListValue(c.value);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(StoredNumber(xmlrpc::ListTypeOf(ListScope::Global, kind, false)), c.global);
        EXPECT_EQ(StoredNumber(xmlrpc::ListTypeOf(ListScope::Global, kind, true)), c.global + 1);
        EXPECT_EQ(StoredNumber(xmlrpc::ListTypeOf(ListScope::Domain, kind, false)), c.domain);
        // A user's black list has one number whatever the kind of value, so 21 is expected in all
        // rows, for an address as well as for a mail address or host.
        EXPECT_EQ(StoredNumber(xmlrpc::ListTypeOf(ListScope::User, kind, true)), 21);
    }
}

constexpr const char* kListsAdmin = "LISTSADMINLISTSA";
constexpr const char* kListsPlain = "LISTSPLAINLISTSP";

// Gives the tests two fresh domains and two open sessions: a global administrator, who is the
// default caller, and a plain user of home_ for the cases about rights.
class ListMethodsDb : public rpctest::RpcDatabaseTest {
protected:
    void SetUp() override {
        RpcDatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be tested again here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        home_ = NewDomain("home");
        other_ = NewDomain("other");
        adminId_ = NewUser("boss", home_.id);
        // Domain id 0 stands for all domains and the global lists. The right is written before
        // Login, so the session starts with it.
        WriteUserAdminDomains(Db(), adminId_, {0});
        plainId_ = NewUser("plain", home_.id);
        strangerId_ = NewUser("stranger", other_.id);
        Login(kListsAdmin, adminId_);
        Login(kListsPlain, plainId_);
    }
    // Hides the base method to supply the default session. The qualified call is needed: an
    // unqualified one would find this same method and recurse without end.
    std::string Run(const std::string& method, const std::vector<std::string>& params, const char* session = kListsAdmin) {
        return RpcDatabaseTest::Run(method, params, session);
    }
    // Counts rows instead of fetching one, so a test can tell a missing row from a doubled one. A
    // column name cannot be a bound parameter, so it is joined into the text together with the
    // value, which must contain no single quote. Owner 0 means the global lists.
    int64_t Rows(int64_t owner, int type, const std::string& column, const std::string& value) {
        return Int("select count(*) from lists where ownerid=? and listtype=? and " + column + "='" + value + "'",
                   owner, type);
    }

    // An empty text leaves the fault message unchecked and compares the number alone. Since
    // session comes last, a row that names another caller must also give a text, hence the "" in
    // such rows.
    struct Case {
        std::string method;
        std::vector<std::string> params;
        int fault;             // -1: success
        std::string text = {}; // after "<method> failed: "; "-" for empty
        const char* session = kListsAdmin;
    };
    // Rows run in order against the same database, so a later row may rely on what an earlier one
    // added or removed. The checks don't stop the loop, and a failed row can make the following
    // ones fail as well.
    void RunCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const std::string answer = Run(c.method, c.params, c.session);
            SCOPED_TRACE(c.method + " " + (c.params.empty() ? "" : c.params.front()) + ": " + answer);
            EXPECT_EQ(FaultCode(answer), c.fault);
            if (c.text == "-") {
                EXPECT_EQ(FaultString(answer), c.method + " failed: ");
            } else if (!c.text.empty()) {
                EXPECT_EQ(FaultString(answer), c.method + " failed: " + c.text);
            }
        }
    }

    // Filled in by SetUp. The rows of a user's list carry the user's id as ownerid, those of a
    // domain's list the domain's id.
    int64_t adminId_ = 0, plainId_ = 0, strangerId_ = 0;
};

TEST_F(ListMethodsDb, AddedValuesLandInTheirListAndColumn) {
    const std::string d = home_.Name;
    const std::string host = Unique("h") + ".test";
    struct Case {
        std::string method, value;
        int64_t owner;
        int type;
        const char* column;
    };
    // The value is looked up exactly as it was sent: 0x7f.1 is kept in that form and not rewritten
    // as 127.0.0.1. Values classed as addresses go to the ip column, the others to val.
    const Case cases[] = {
        {"AddToDomainWhitelist", "1.2.3.4", home_.id, 14, "ip"},
        {"AddToDomainWhitelist", host, home_.id, 12, "val"},
        {"AddToDomainWhitelist", "x@" + host, home_.id, 10, "val"},
        {"AddToDomainBlacklist", "10.1", home_.id, 15, "ip"},
        {"AddToDomainBlacklist", "255.255.255.255", home_.id, 13, "val"},
        {"AddToDomainBlacklist", "1.2.3.4/24", home_.id, 13, "val"},
        {"AddToDomainWhitelist", "0x7f.1", home_.id, 14, "ip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.value);
        EXPECT_EQ(FaultCode(Run(c.method, {c.value, "why", d})), -1);
        EXPECT_EQ(Rows(c.owner, c.type, c.column, c.value), 1);
    }
    // The user lists: lower-cased, val; the general method keeps any form.
    const std::string plain = "plain@" + home_.Name;
    EXPECT_EQ(FaultCode(Run("AddToUserWhitelist", {"  Friend@X.Test ", "c", plain})), -1);
    EXPECT_EQ(Rows(plainId_, 20, "val", "friend@x.test"), 1);
    // The owner is found despite the leading space and capitals. He is a user, so the address goes
    // to val under 21; below, the same kind of value with a domain as owner goes to ip under 14.
    EXPECT_EQ(FaultCode(Run("AddToBlacklist", {"9.9.9.9", "c", " PLAIN@" + home_.Name})), -1);
    EXPECT_EQ(Rows(plainId_, 21, "val", "9.9.9.9"), 1);
    EXPECT_EQ(FaultCode(Run("AddToWhitelist", {"2.2.2.2", "c", home_.Name})), -1);
    EXPECT_EQ(Rows(home_.id, 14, "ip", "2.2.2.2"), 1);
}

TEST_F(ListMethodsDb, OppositeListRepeatedAddAndDelete) {
    const std::string d = home_.Name;
    const std::string host = Unique("o") + ".test";
    // A value on one list is refused on the opposite one, with fault 0 and no text. Adding it
    // again to its own list succeeds and replaces the comment.
    RunCases({
        {"AddToDomainBlacklist", {host, "first", d}, -1},
        {"AddToDomainWhitelist", {host, "other", d}, 0, "-"},
        {"AddToDomainBlacklist", {host, "second", d}, -1},
    });
    EXPECT_EQ(Rows(home_.id, 12, "val", host), 0);
    EXPECT_EQ(Int("select count(*) from lists where ownerid=? and listtype=13 and val='" + host +
                      "' and cast(comment as varchar(20))='second'",
                  home_.id),
              1);

    // Two rows of the same value: a delete removes one; then none are left.
    const std::string global = Unique("g") + ".test";
    // Inserted through the procedure directly, because a repeated add through the domain method
    // above leaves a single row and could not produce the pair.
    for (int i = 0; i < 2; ++i) Exec("execute procedure insert_list(0, 2, '" + global + "', '', 'c')");
    // The last two rows also complete the check of the repeated add: the first delete of host
    // succeeds and the second finds nothing, so no row with the comment "first" was left behind.
    RunCases({
        {"DeleteFromGlobalWhitelist", {global}, -1},
        {"DeleteFromGlobalWhitelist", {global}, -1},
        {"DeleteFromGlobalWhitelist", {global}, 0, "-"},
        {"DeleteFromDomainBlacklist", {host, d}, -1},
        {"DeleteFromDomainBlacklist", {host, d}, 0, "-"},
    });
    EXPECT_EQ(Rows(0, 2, "val", global), 0);
}

TEST_F(ListMethodsDb, UserListsCompareExactlyAndCheckTheCaller) {
    const std::string plain = "plain@" + home_.Name;
    const std::string stranger = "stranger@" + other_.Name;
    RunCases({
        {"AddToUserWhitelist", {"Pal@X.test", "c", plain}, -1, "", kListsPlain},
        {"GetUserWhitelist", {plain}, -1, "", kListsPlain},
        {"GetUserWhitelist", {stranger}, 2, "", kListsPlain},
        {"AddToUserBlacklist", {"pal@x.test", "c", stranger}, 2, "", kListsPlain},
        {"AddToUserWhitelist", {"no-at", "c", plain}, 8, "Email address (no-at) is not valid"},
        {"AddToUserBlacklist", {"No-At ", "c", "nobody@" + home_.Name}, 8, "Email address (no-at) is not valid"},
        {"AddToUserWhitelist", {"no-at", "c", "nobody@" + home_.Name}, 8},
        {"DeleteFromUserWhitelist", {"Pal@X.test", plain}, 0, "-"},
        {"DeleteFromUserWhitelist", {"nopal", plain}, 0, "-"},
        {"DeleteFromUserWhitelist", {"pal@x.test", plain}, -1, "", kListsPlain},
        {"GetUserWhitelist", {}, 12, Help("GetUserWhitelist")},
        {"AddToUserWhitelist", {"a@b", "c"}, 1, Help("AddToUserWhitelist")},
        {"AddToUserWhitelist", {"a@b", std::string(257, 'c'), plain}, 1, Help("AddToUserWhitelist")},
        {"DeleteFromUserBlacklist", {"a@b"}, 1, Help("DeleteFromUserBlacklist")},
    });
}

TEST_F(ListMethodsDb, FaultsOfTheDomainGlobalAndGeneralMethods) {
    const std::string d = home_.Name;
    // Longer than the methods accept; where the message names the length, it is this 257.
    const std::string longText(257, 'x');
    // The white and black forms of a general method differ and must not be merged: for an unknown
    // owner GetWhitelist answers 12 with its help, GetBlacklist 0 without text. An overlong value
    // gives 1 from AddToWhitelist but 8 from AddToBlacklist. A surplus parameter of the Get
    // methods is ignored, even an overlong one.
    RunCases({
        {"GetDomainWhitelist", {}, 12, Help("GetDomainWhitelist")},
        {"GetDomainWhitelist", {"none.invalid"}, 8},
        {"GetDomainWhitelist", {other_.Name}, 2, "", kListsPlain},
        {"GetDomainBlacklist", {d, longText}, -1},
        {"GetGlobalWhitelist", {}, 2, "", kListsPlain},
        {"GetGlobalBlacklist", {"IP", "extra"}, -1},
        {"AddToDomainWhitelist", {"a", "b"}, 1, Help("AddToDomainWhitelist")},
        {"AddToGlobalWhitelist", {"a"}, 1, Help("AddToGlobalWhitelist")},
        {"DeleteFromGlobalWhitelist", {}, 1, Help("DeleteFromGlobalWhitelist")},
        {"DeleteFromDomainWhitelist", {longText, d}, 1, Help("DeleteFromDomainWhitelist")},
        {"GetWhitelist", {"nobody.invalid"}, 12, Help("GetWhitelist")},
        {"GetWhitelist", {longText}, 12, Help("GetWhitelist")},
        {"GetBlacklist", {"nobody.invalid"}, 0, "-"},
        {"GetBlacklist", {longText}, 8, "EMail has invalid length (257)"},
        {"AddToWhitelist", {"v"}, 1, Help("AddToWhitelist")},
        {"AddToWhitelist", {"v", "c", longText}, 8, "EMail has invalid length (257)"},
        {"AddToWhitelist", {longText, "c"}, 1, Help("AddToWhitelist")},
        {"AddToBlacklist", {longText, "c"}, 8, "EMail has invalid length (257)"},
        {"AddToBlacklist", {"v", "c", "nobody.invalid"}, 0, "-"},
        {"DeleteFromWhitelist", {}, 1, Help("DeleteFromWhitelist")},
        {"DeleteFromWhitelist", {"v", longText}, 8},
        {"DeleteFromBlacklist", {longText}, 8},
        {"DeleteFromBlacklist", {"absent.test", d}, 0, "-"},
    });
}

TEST_F(ListMethodsDb, KindWordsChooseTheDomainLists) {
    const std::string d = home_.Name;
    const std::string host = Unique("k") + ".test";
    // One value of each kind, so the domain's white lists 10, 12 and 14 hold one row each. Without
    // them the comparisons below mean nothing, hence the assertion.
    for (const std::string& value : {"k@" + host, host, std::string("3.3.3.3")})
        ASSERT_EQ(FaultCode(Run("AddToDomainWhitelist", {value, "c", d})), -1);
    // Returns the list numbers in the order of the answer. The strings come flat, five to a row,
    // so 15 strings give those at 1, 6 and 11; the bound skips an incomplete last row.
    auto values = [&](const std::vector<std::string>& params) {
        std::vector<std::string> out;
        const std::vector<std::string> strings = rpctest::Strings(Run("GetDomainWhitelist", params));
        // Members: Id, Type, IP, Val, Comments.
        for (size_t i = 0; i + 4 < strings.size(); i += 5) out.push_back(strings[i + 1]);
        return out;
    };
    using V = std::vector<std::string>;
    // The order counts as well, since whole vectors are compared. "email" and "IP" narrow the
    // answer to one list, while "host" and unknown words leave all three. A kind word is read from
    // the second parameter alone, so "IP" after "nonsense" has no effect.
    EXPECT_EQ(values({d}), (V{"10", "12", "14"}));
    EXPECT_EQ(values({d, "host"}), (V{"10", "12", "14"}));
    EXPECT_EQ(values({d, "email"}), (V{"10"}));
    EXPECT_EQ(values({d, "IP"}), (V{"14"}));
    EXPECT_EQ(values({d, "nonsense", "IP"}), (V{"10", "12", "14"}));
    // The general method reads all three lists of the domain.
    const std::vector<std::string> general = rpctest::Strings(Run("GetWhitelist", {d}));
    // Three rows of five strings each.
    EXPECT_EQ(general.size(), 15u);
}

TEST_F(ListMethodsDb, AChangeMarksTheCachedListForReading) {
    const std::string host = Unique("cache") + ".test";
    CRulesMgr& rules = GetRulesMgr();
    // This read must come before the add: it brings the list into the cache, so the later read can
    // show the new host only if the add marked the list as changed.
    const std::vector<std::string> before = rules.GetListValues(Db(), ListType::BlackHost, 0);
    ASSERT_EQ(std::count(before.begin(), before.end(), host), 0);
    ASSERT_EQ(FaultCode(Run("AddToGlobalBlacklist", {host, "c"})), -1);
    std::vector<std::string> after = rules.GetListValues(Db(), ListType::BlackHost, 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), host), 1);
    ASSERT_EQ(FaultCode(Run("DeleteFromGlobalBlacklist", {host})), -1);
    // The list was read again after the add, so the delete has to set a mark of its own for the
    // host to vanish here.
    after = rules.GetListValues(Db(), ListType::BlackHost, 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), host), 0);
}

} // namespace
