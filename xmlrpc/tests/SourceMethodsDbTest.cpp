// The verification-source methods through the page against the real
// database server: method and scope words, the directory settings, the
// logon rules, and the answer cache emptied by a link change.
#include "screening/verify/AuthServerCache.h"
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

using rpctest::kAdmin;
using rpctest::kDomainAdmin;
using rpctest::kPlain;

// Sends the verification-source calls through the page and compares their answers with the
// authservers rows, the authserversettings rows and the ListUVS output. Sources are created by
// kAdmin under unique names, and their ids are passed back as text to later calls. The first test
// moves one source from SMTP to LDAP to AD, so its steps and the fault cases after them build on
// each other. The second looks up the same domain in the shared cache before and after each link
// change.
class SourceMethodsDb : public rpctest::RpcDatabaseTest {
protected:
    void SetUp() override {
        RpcDatabaseTest::SetUp();
        // MakeCallers writes domains and users, so it must not run when the base could not finish
        // its own setup.
        if (IsSkipped() || HasFatalFailure()) return;
        MakeCallers();
    }
    // Creates a source and answers its id.
    int64_t Create(const std::string& name, const std::vector<std::string>& params) {
        // CreateRow picks the highest id with this name, so the name must be unique and equal to
        // the first parameter.
        return CreateRow("CreateUVS", "authservers", name, params);
    }
    // The string members of the source's struct in ListUVS, as name=value.
    std::string Listed(int64_t id) {
        // The text searched for has no white space between its tags, so the answer is compacted
        // first. The result is a raw piece of XML running from the Id member to the end of its
        // struct, which is why callers search it for <string> elements. It is empty when the id is
        // not listed.
        const std::string answer = rpctest::Compact(Run("ListUVS", {}));
        const std::string start = "<name>Id</name><value><string>" + std::to_string(id) + "</string>";
        const size_t at = answer.find(start);
        if (at == std::string::npos) return "";
        return answer.substr(at, answer.find("</struct>", at) - at);
    }
    // Fixes the table to authservers. It hides the base version, so the qualified name is needed
    // to reach it.
    std::string Column(const std::string& column, int64_t id) {
        return RpcDatabaseTest::Column("authservers", column, id);
    }
};

TEST_F(SourceMethodsDb, CreateAndEditWords) {
    const std::string ldap = Unique("ldap");
    const int64_t ldapId =
        Create(ldap, {ldap, "dir.test", "389", "ldap", "logon", "cn=root", "searchscope", "Subtree"});
    const std::string listed = Listed(ldapId);
    EXPECT_NE(listed.find("objectclass=publicFolder"), std::string::npos) << listed;
    EXPECT_NE(listed.find("<string>subtree</string>"), std::string::npos) << listed;
    EXPECT_NE(listed.find("<string>cn=root</string>"), std::string::npos) << listed;

    const std::string smtp = Unique("smtp");
    const int64_t smtpId = Create(smtp, {smtp, "mx.test", "25", "SMTP"});
    EXPECT_EQ(Column("requirepw", smtpId), "0");
    // A search filter on an SMTP source is accepted but stores nothing: no settings row may appear
    // for it.
    EXPECT_EQ(FaultCode(Run("EditUVS", {std::to_string(smtpId), "searchfilter", "(x=1)"})), -1);
    EXPECT_EQ(Int("select count(*) from authserversettings where authid=?", smtpId), 0);
    // Method and directory setting arrive in one call, and basedn is kept because the source
    // becomes LDAP in that same call. The column then holds 4 for LDAP, and 5 after the change to
    // AD.
    EXPECT_EQ(FaultCode(Run("EditUVS", {std::to_string(smtpId), "authmethod", "ldap", "basedn", "dc=test"})), -1);
    EXPECT_EQ(Column("authmethod", smtpId), "4");
    EXPECT_NE(Listed(smtpId).find("<string>dc=test</string>"), std::string::npos) << Listed(smtpId);
    // The word method works like authmethod. This edit passes without a logon, which CreateUVS
    // demands for AD in the cases below.
    EXPECT_EQ(FaultCode(Run("EditUVS", {std::to_string(smtpId), "method", "ad"})), -1);
    EXPECT_EQ(Column("authmethod", smtpId), "5");

    // The EditUVS case with a logon finds the source at AD, so the SMTP password rule is judged by
    // the method named in that call, even though it comes after the logon. An unknown domain
    // answers 8 here, and deleting an unknown source id counts as success.
    RunFaultCases({
        {"CreateUVS", {"ad", "ad.test", "389", "AD"}, kAdmin, 8, "AD/NT authentication method requires a logon name"},
        {"CreateUVS",
         {"s", "s.test", "25", "smtp", "logon", "u"},
         kAdmin,
         8,
         "SMTP authentication method requires a password if logon is set"},
        {"CreateUVS",
         {"l", "l.test", "389", "ldap", "searchscope", "deep"},
         kAdmin,
         8,
         "Valid search scopes are Base, OneLevel and Subtree"},
        {"CreateUVS", {"l", "l.test", "389", "x500"}, kAdmin, 8, "Valid authmethods are Vetto, SMTP, LDAP and AD"},
        {"CreateUVS", {"l", "l.test", "389"}, kAdmin, 1, Help("CreateUVS")},
        {"CreateUVS", {"l", "l.test", "389", "smtp"}, kDomainAdmin, 2, ""},
        {"EditUVS", {"x", "port", "1"}, kAdmin, 8, "Invalid User Verification Source"},
        {"EditUVS",
         {std::to_string(smtpId), "logon", "u", "method", "smtp"},
         kAdmin,
         8,
         "SMTP authentication method requires a password if logon is set"},
        {"DeleteUVS", {"987654321"}, kAdmin, -1, ""},
        {"ListDomainsForUVS", {}, kAdmin, 1, Help("ListDomainsForUVS")},
        {"ListDomainsForUVS", {"987654321"}, kAdmin, 8, "Auth Server Does Not Exist"},
        {"ListUVSForDomain", {other_.Name}, kDomainAdmin, 2, ""},
        {"ListUVSForDomain", {home_.Name}, kPlain, 2, ""},
        {"ListUVSForDomain", {"unknown.invalid"}, kAdmin, 8, ""},
        {"ListUVSForDomain", {home_.Name}, kDomainAdmin, -1, ""},
    });
}

TEST_F(SourceMethodsDb, ALinkChangeEmptiesTheCache) {
    const std::string name = Unique("vetto");
    const int64_t id = Create(name, {name, "vetto.test", "2525", "Vetto", "password", "pw"});
    EXPECT_EQ(Column("requirepw", id), "1");
    std::vector<AuthServerRecord> list;
    // Asking before the link exists gives the cache a chance to keep an empty answer; if adding
    // the link did not clear it, the next lookup would still find nothing.
    GetAuthServerCache().Lookup(Db(), home_.id, list, false);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(FaultCode(Run("AddUVSForDomain", {std::to_string(id), home_.Name}, kDomainAdmin)), -1);
    GetAuthServerCache().Lookup(Db(), home_.id, list, false);
    // Stops the test here on any other size, so that list[0] below is valid.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, id);
    const std::vector<std::string> domains = rpctest::Strings(Run("ListDomainsForUVS", {std::to_string(id)}));
    EXPECT_NE(std::find(domains.begin(), domains.end(), home_.Name), domains.end());
    EXPECT_EQ(FaultCode(Run("DeleteUVSForDomain", {std::to_string(id), home_.Name}, kDomainAdmin)), -1);
    // The list still holds one entry from the lookup before, so finding it empty shows both that
    // the removal reached the cache and that Lookup replaces old contents.
    GetAuthServerCache().Lookup(Db(), home_.id, list, false);
    EXPECT_TRUE(list.empty());
    // No list answer carries a password.
    EXPECT_EQ(rpctest::Compact(Run("ListUVS", {})).find("<string>pw</string>"), std::string::npos);
}

} // namespace
