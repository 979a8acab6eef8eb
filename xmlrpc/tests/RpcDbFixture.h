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

// The session keys of MakeCallers' three callers.
constexpr const char* kAdmin = "RPCADMINRPCADMIN";
constexpr const char* kDomainAdmin = "RPCDOMADMRPCDOMA";
constexpr const char* kPlain = "RPCPLAINRPCPLAIN";

class RpcDatabaseTest : public dbtest::SharedDatabaseTest {
protected:
    // The program's parts the calls reach, with a session table of this test's own.
    qmtest::TestProgram program_;
    void SetUp() override {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
        program_.Sessions().ClearForTest();
        SharedDatabaseTest::SetUp();
    }
    void TearDown() override { program_.Sessions().ClearForTest(); }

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
        program_.Sessions().Create(session, user, browser);
    }
    // home_ and other_; a global administrator, an administrator of home_
    // and a plain user of home_, logged on as kAdmin, kDomainAdmin and kPlain.
    void MakeCallers() {
        home_ = NewDomain("home");
        other_ = NewDomain("other");
        const int64_t boss = NewUser("boss", home_.id);
        WriteUserAdminDomains(Db(), boss, {0});
        Login(kAdmin, boss);
        const int64_t dom = NewUser("dadmin", home_.id);
        WriteUserAdminDomains(Db(), dom, {home_.id});
        Login(kDomainAdmin, dom);
        Login(kPlain, NewUser("plain", home_.id));
    }
    // Runs a create method as kAdmin; the id of the newest row of `table`
    // named `name`.
    int64_t CreateRow(const std::string& method, const std::string& table, const std::string& name,
                      const std::vector<std::string>& params) {
        EXPECT_EQ(FaultCode(Run(method, params)), -1);
        return Int("select max(id) from " + table + " where name='" + name + "'");
    }
    // A column of one row as text; "<none>" without the row.
    std::string Column(const std::string& table, const std::string& column, int64_t id) {
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("select cast(" + column + " as varchar(256)) from " + table + " where id=?");
        st.Set(1, id);
        st.Execute();
        return st.Fetch() ? st.GetString(1) : std::string("<none>");
    }
    static std::string Help(const std::string& method) {
        xmlrpc::EnsureTableFilled();
        return xmlrpc::MethodRow(size_t(xmlrpc::FindMethod(method))).help;
    }
    std::string Run(const std::string& method, const std::vector<std::string>& params, const char* session = kAdmin) {
        Call call(program_.Get(), CallXml("quillmere." + method, params), session, &Db());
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
