// The hidden maintenance names through the page against the real database
// server: who may call them, what ExecSQL logs, the key text GetBATVKey
// gives (read back by openssl) and BATVSign with signing off and on.
#include "database/screendata/Selectors.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogQueue.h"
#include "screening/verify/BatvTag.h"
#include "screening/verify/tests/VerifyFixture.h"
#include "testsupport/TestSupport.h"
#include "xmlrpc/tests/RpcDbFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using rpctest::Call;
using rpctest::CallXml;
using rpctest::FaultCode;
using rpctest::FaultString;

// Exercises the maintenance calls with a global administrator and a plain user, each logged on
// under one of these session keys. Most calls are built by hand as Call objects, because the tests
// need the request, the answer or the log as well as the fault code. PemKeyBody is first checked
// alone, then GetBATVKey's text is wrapped as a PEM file again and given to openssl. The signing
// test depends on order: the selector is stored, signing is tried while off, then the settings are
// turned on and the keys loaded before the call that must succeed.
constexpr const char* kMaintAdmin = "MAINTADMINMAINTA";
constexpr const char* kMaintPlain = "MAINTPLAINMAINTP";

// This text serves both as input for PemKeyBody and as the stored selector's public key, which
// openssl must be able to read, so arbitrary text cannot replace it.
const char* const kPublicPem =
    "-----BEGIN PUBLIC KEY-----\r\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPSubdWnX9IKKDpiW0RA1L01fLJ4t\r\n"
    "rplStXHT3M8xr7h1BqFdDGaZ3jM0Pz+PToHjFcuP0uipprrbMGTZr7ZJmA==\r\n"
    "-----END PUBLIC KEY-----\r\n";

TEST(PemKeyBody, DropsMarkerLinesAndBreaks) {
    // Both the carriage return and the line feed go, which joins the lines of 64 and 60 characters
    // into one of 124.
    EXPECT_EQ(xmlrpc::PemKeyBody(kPublicPem),
              "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPSubdWnX9IKKDpiW0RA1L01fLJ4t"
              "rplStXHT3M8xr7h1BqFdDGaZ3jM0Pz+PToHjFcuP0uipprrbMGTZr7ZJmA==");
    // Plain line feeds work too, the marker's label does not matter, and the last marker needs no
    // line end.
    EXPECT_EQ(xmlrpc::PemKeyBody("-----BEGIN X-----\nAB\nCD\n-----END X-----"), "ABCD");
    EXPECT_EQ(xmlrpc::PemKeyBody("no line feed"), "");
}

class MaintenanceMethodsDb : public rpctest::RpcDatabaseTest {
protected:
    void SetUp() override {
        RpcDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const DomainRecord home = NewDomain("maint");
        const int64_t admin = NewUser("boss", home.id);
        // The domain id 0 in the list is what makes this user a global administrator; the plain
        // user below gets no such entry and is refused.
        WriteUserAdminDomains(Db(), admin, {0});
        Login(kMaintAdmin, admin);
        Login(kMaintPlain, NewUser("plain", home.id));
        // Must match the mailbox and domain made above, because the ExecSQL log line names its
        // caller by this address.
        adminEmail_ = "boss@" + home.Name;
    }

    std::string adminEmail_;
};

TEST_F(MaintenanceMethodsDb, ExecSqlForGlobalAdministratorsOnly) {
    const std::string name = Unique("sqldomain") + ".test";
    // The statement is limited to one uniquely named domain, so running it leaves other rows in
    // the database alone.
    const std::string sql = "update domains set maxusers=77 where name='" + name + "'";
    DomainRecord domain;
    domain.Name = name;
    ASSERT_TRUE(WriteDomain(Db(), domain, 0));

    qmtest::TakeSystemLog(); // what earlier tests left queued
    // The lower-case name still finds the method, while the log line spells it ExecSQL. The second
    // parameter does not stop the call from succeeding.
    Call run(program_.Get(), CallXml("quillmere.execsql", {sql, "ignored"}), kMaintAdmin, &Db());
    // Set between building the call and running it, since the log line must carry this address.
    std::strncpy(run.request.http.clientAddress, "192.0.2.7", sizeof run.request.http.clientAddress - 1);
    EXPECT_EQ(FaultCode(run.Run()), -1) << run.answer;
    EXPECT_EQ(Int("select maxusers from domains where name='" + name + "'"), 77);
    const std::string line = "ExecSQL by " + adminEmail_ + " from 192.0.2.7: " + sql;
    EXPECT_NE(run.Log().find(line), std::string::npos) << run.Log();
    // The same line in the System log, at level 2.
    std::vector<int> levels;
    LogQueueEntry entry;
    // Empties the queue and keeps the level of each matching entry. Comparing with {2} therefore
    // also proves there is exactly one: a line logged twice would give {2, 2}.
    while (CLogQueue::Instance().Pop(entry))
        if (entry.logType == LogSystem && entry.text.find(line) != std::string::npos) levels.push_back(entry.level);
    EXPECT_EQ(levels, std::vector<int>{2});

    // Unlike the fixture's FaultCase, text here is the whole fault string, including the "failed:"
    // part.
    struct Case {
        std::string method;
        std::vector<std::string> params;
        const char* session;
        int fault;
        std::string text;
    };
    // An empty session key is refused with 2, just like the plain user. The address of 257
    // characters is refused with its length in the text.
    const std::vector<Case> cases = {
        {"ExecSQL", {sql}, kMaintPlain, 2, ""},
        {"EXECSQL", {sql}, "", 2, ""},
        {"ExecSQL", {}, kMaintAdmin, 1, "ExecSQL failed: SQL statement must be specified"},
        {"ExecSQL", {"update nosuchtable set x=1"}, kMaintAdmin, 11, ""},
        {"BATVSign", {}, kMaintAdmin, 1, "BATVSign failed: BATVSign requires the From address"},
        {"BATVSign", {std::string(257, 'a')}, kMaintAdmin, 8, "BATVSign failed: EMail has invalid length (257)"},
        {"FixUpDates", {}, kMaintPlain, 2, ""},
    };
    for (const Case& c : cases) {
        Call call(program_.Get(), CallXml("quillmere." + c.method, c.params), c.session, &Db());
        const std::string answer = call.Run();
        SCOPED_TRACE(c.method + ": " + answer);
        EXPECT_EQ(FaultCode(answer), c.fault);
        if (!c.text.empty()) EXPECT_EQ(FaultString(answer), c.text);
        // The rest of this text comes from the failed statement, so only the fixed beginning is
        // compared.
        if (c.fault == 11) EXPECT_NE(FaultString(answer).find("Unable to execute SQL statement: "), std::string::npos);
    }
}

TEST_F(MaintenanceMethodsDb, FixUpDatesMovesTheNewestMessageToNow) {
    // Ensures the table has at least one message; coalesce makes the first id 1 when it was empty.
    Exec(
        "insert into messages (id, datetime) values ((select coalesce(max(id), 0) + 1 from messages), "
        "dateadd(-30 day to current_timestamp))");
    // Moves every message back, not just the new one, because a recent row from elsewhere would
    // otherwise be the newest and hide whether the call did anything.
    Exec("update messages set datetime = dateadd(-30 day to datetime)");
    // Stops the test if the newest message is not over a day old, as the final check would then
    // prove nothing.
    ASSERT_GT(Int("select datediff(second, max(datetime), current_timestamp) from messages"), 86400);
    Call call(program_.Get(), CallXml("quillmere.FIXUPDATES"), kMaintAdmin, &Db());
    EXPECT_EQ(FaultCode(call.Run()), -1) << call.answer;
    // The newest row now stands at the database's present (a minute's slack
    // for a slow run, not a wait).
    EXPECT_LE(std::abs(Int("select datediff(second, max(datetime), current_timestamp) from messages")), 60);
}

TEST_F(MaintenanceMethodsDb, BatvKeyTextAndSigning) {
    DkimSelectorRecord key;
    key.Name = "2999/01/01";
    key.PrivateKey = "maintenance-secret";
    key.PublicKey = kPublicPem;
    ASSERT_TRUE(WriteSelector(Db(), key));

    Call get(program_.Get(), CallXml("quillmere.GetBATVKey"), kMaintAdmin, &Db());
    const std::vector<std::string> strings = rpctest::Strings(get.Run());
    ASSERT_EQ(strings.size(), 1u) << get.answer;
    const std::string body = strings[0];
    // With no line break or dash left, neither the markers nor the line structure can have
    // survived.
    EXPECT_EQ(body.find_first_of("\r\n-"), std::string::npos);
    qmtest::TempDir dir{"qmbatvkey"};
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    // Cuts the body into lines of 64 characters, so 124 characters become lines of 64 and 60. The
    // markers are put back around them, and an exit code of 0 from openssl shows the key is still
    // readable.
    for (size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
    pem += "-----END PUBLIC KEY-----\n";
    const std::string file = dir.WriteFile("key.pem", pem).string();
    EXPECT_EQ(qmtest::RunShell("openssl pkey -pubin -noout -in " + file), 0);

    {
        // Lives only in this block, so it is gone before the same setting is turned on below.
        qmtest::ScopedGlobalSetting off("BATV", "Enable", "NO");
        Call sign(program_.Get(), CallXml("quillmere.BATVSign", {"alice@example.test"}), kMaintAdmin, &Db());
        const std::string answer = sign.Run();
        EXPECT_EQ(FaultCode(answer), 12);
        EXPECT_EQ(FaultString(answer), "BATVSign failed: Unable to perform BATV signing");
    }
    qmtest::ScopedGlobalSetting rotate("BATV", "AutoRotate", "NO");
    qmtest::ScopedGlobalSetting on("BATV", "Enable", "YES");
    // The selector was written straight to the database, so the keys are loaded here, after both
    // settings are in place and before signing.
    GetBATV().LoadKeys(Db());
    Call sign(program_.Get(), CallXml("quillmere.batvsign", {"alice@example.test"}), kMaintAdmin, &Db());
    const std::vector<std::string> tagged = rpctest::Strings(sign.Run());
    ASSERT_EQ(tagged.size(), 1u) << sign.answer;
    // rfind with position 0 matches only at the start. The address has 18 characters, so the two
    // checks pin the beginning and end of the result and leave the tag between them open.
    EXPECT_EQ(tagged[0].rfind("prvs=", 0), 0u) << tagged[0];
    EXPECT_EQ(tagged[0].substr(tagged[0].size() - 18), "alice@example.test");
    // Takes the selector out again by its name, since the database is shared with other tests.
    DeleteSelector(Db(), Int("select id from selectors where domainid=0 and name='2999/01/01'"));
}

} // namespace
