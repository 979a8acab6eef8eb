// AddDMSForDomain and AddUVSForDomain by who asks and by where the server or
// source is linked already: a domain's administrator links only what no
// domain outside his own uses; a global administrator links anything.
#include "database/directory/AuthServers.h"
#include "database/directory/MailServers.h"
#include "xmlrpc/tests/RpcDbFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rpctest::FaultCode;
using rpctest::kAdmin;
using rpctest::kDomainAdmin;

class LinkScopeMethodsDb : public rpctest::RpcDatabaseTest {
protected:
    void SetUp() override {
        RpcDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MakeCallers();
        // The domain administrator's second domain.
        second_ = NewDomain("second");
        const int64_t admin = Int("select userid from domainadmins where domainid=?", home_.id);
        WriteUserAdminDomains(Db(), admin, {home_.id, second_.id});
        // His session reads the new rights at its next call.
        program_.Sessions().MarkUserChanged(admin);
    }

    // A mail server or source linked to the domains given (0: the default link).
    int64_t NewItem(bool server, const std::vector<int64_t>& domains) {
        std::vector<int64_t> named;
        bool isDefault = false;
        for (const int64_t d : domains) {
            if (d == 0)
                isDefault = true;
            else
                named.push_back(d);
        }
        int64_t id = 0;
        if (server) {
            MailServerRecord r;
            r.Name = Unique("scoped");
            r.Server = "127.0.0.1";
            r.Default = isDefault ? 1 : 0;
            EXPECT_TRUE(WriteMailServer(Db(), r, id));
            EXPECT_TRUE(WriteMailServerDomains(Db(), id, named));
        } else {
            AuthServerRecord r;
            r.Name = Unique("scoped");
            r.Host = "127.0.0.1";
            r.Default = isDefault ? 1 : 0;
            EXPECT_TRUE(WriteAuthServer(Db(), r, id));
            EXPECT_TRUE(WriteAuthServerDomains(Db(), id, named));
        }
        return id;
    }
    int64_t LinksToHome(bool server, int64_t id) {
        return server ? Int("select count(*) from domainmailservers where domainid=? and mailserverid=?", home_.id, id)
                      : Int("select count(*) from domainauthservers where domainid=? and authid=?", home_.id, id);
    }

    DomainRecord second_;
};

TEST_F(LinkScopeMethodsDb, ADomainAdministratorLinksOnlyWhatNoOtherDomainUses) {
    struct Case {
        const char* usedBy;
        std::vector<int64_t> domains;
        int domainAdminFault; // -1: linked
    };
    const std::vector<Case> cases = {
        {"no domain", {}, -1},
        {"his domain only (linked already)", {home_.id}, -1},
        {"his other domain", {second_.id}, -1},
        {"other.com", {other_.id}, 2},
        {"his other domain and other.com", {second_.id, other_.id}, 2},
        {"his domain and other.com (linked already)", {home_.id, other_.id}, -1},
        {"the defaults", {0}, 2},
    };
    for (const bool server : {true, false}) {
        const std::string method = server ? "AddDMSForDomain" : "AddUVSForDomain";
        for (const Case& c : cases) {
            SCOPED_TRACE(method + ", used by " + c.usedBy);
            for (const char* caller : {kDomainAdmin, kAdmin}) {
                SCOPED_TRACE(caller);
                const int64_t id = NewItem(server, c.domains);
                const int64_t before = LinksToHome(server, id);
                const int expected = caller == kAdmin ? -1 : c.domainAdminFault;
                EXPECT_EQ(FaultCode(Run(method, {std::to_string(id), home_.Name}, caller)), expected);
                // A refusal writes nothing; a link is one row, never a second.
                EXPECT_EQ(LinksToHome(server, id), expected == -1 ? 1 : before);
            }
        }
    }
}

} // namespace
