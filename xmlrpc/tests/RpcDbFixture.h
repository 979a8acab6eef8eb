#pragma once
// The database fixture of the method tests: language texts from the
// source tree, fresh sessions, and helpers to make domains, users and
// logged-on callers and to run one call through the page.
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "xmlrpc/tests/XmlRpcTestCall.h"

#include <string>
#include <vector>

namespace rpctest {

class RpcDatabaseTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
        CSessionMap::Instance().ClearForTest();
        SharedDatabaseTest::SetUp();
    }
    void TearDown() override { CSessionMap::Instance().ClearForTest(); }

    DomainRecord NewDomain(const std::string& stem) {
        DomainRecord domain;
        domain.Name = Unique(stem) + ".test";
        EXPECT_TRUE(WriteDomain(Db(), domain, 0));
        return domain;
    }
    int64_t NewUser(const std::string& mailbox, int64_t domainId) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.Password = "secret";
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domainId));
        return id;
    }
    // A session of that user under that key.
    void Login(const char* session, int64_t id) {
        UserSession user;
        user.userId = id;
        user.Load(Db());
        BrowserSession browser;
        browser.userId = id;
        CSessionMap::Instance().Create(session, user, browser);
    }
    // home_ and other_; a global administrator, an administrator of home_
    // and a plain user of home_, logged on under the three keys.
    void MakeCallers(const char* admin, const char* domainAdmin, const char* plain) {
        home_ = NewDomain("home");
        other_ = NewDomain("other");
        const int64_t boss = NewUser("boss", home_.id);
        WriteUserAdminDomains(Db(), boss, {0});
        Login(admin, boss);
        const int64_t dom = NewUser("dadmin", home_.id);
        WriteUserAdminDomains(Db(), dom, {home_.id});
        Login(domainAdmin, dom);
        Login(plain, NewUser("plain", home_.id));
    }
    static std::string Help(const std::string& method) {
        xmlrpc::EnsureTableFilled();
        return xmlrpc::MethodRow(size_t(xmlrpc::FindMethod(method))).help;
    }
    std::string Run(const std::string& method, const std::vector<std::string>& params, const char* session) {
        Call call(CallXml("quillmere." + method, params), session, &Db());
        return call.Run();
    }

    // One call of a table: the fault expected (-1 success) and its text
    // after "<method> failed: " (empty: not compared).
    struct FaultCase {
        std::string method;
        std::vector<std::string> params;
        const char* session;
        int fault;
        std::string text;
    };
    void RunFaultCases(const std::vector<FaultCase>& cases) {
        for (const FaultCase& c : cases) {
            const std::string answer = Run(c.method, c.params, c.session);
            SCOPED_TRACE(c.method + ": " + answer);
            EXPECT_EQ(FaultCode(answer), c.fault);
            if (!c.text.empty()) EXPECT_EQ(FaultString(answer), c.method + " failed: " + c.text);
        }
    }

    DomainRecord home_, other_;
};

} // namespace rpctest
