// Redirect copies against a real database: where each goes, what it holds,
// and a copy that could not be made in one pass made in the next; and the
// BATV return path of mail that a local sender sends out.
#include "SMTPEngine/router/tests/RouterMailTestSupport.h"
#include "database/screendata/Selectors.h"
#include "screening/verify/BatvTag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>

namespace {

using namespace routertest;

class RouterRedirectTest : public RouterMailTest {
protected:
    void SetUp() override {
        RouterMailTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it is
        // asked for here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        Exec("insert into users (id, isvalid, isenabled, mailbox) values (12, 1, 1, 'box')");
        Exec("insert into domainusers (id, domainid, userid) values (1, 3, 12)");
    }
    void TearDown() override {
        // Global settings outlast the fixture; left on, BATV would tag return paths in tests that
        // run later.
        SetGlobal("BATV", "Enable", "");
        RouterMailTest::TearDown();
    }

    // The stored rows as "rcpt|destination|todomainid|touserid|mailfrom".
    std::vector<std::string> Copies() {
        std::vector<std::string> rows;
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Execute("select rcptto, destination, todomainid, touserid, mailfrom from messages order by id");
        while (st.Fetch())
            rows.push_back(st.GetString(1) + "|" + st.GetString(2) + "|" + std::to_string(st.GetInt64(3)) + "|" +
                           std::to_string(st.GetInt64(4)) + "|" + st.GetString(5));
        return rows;
    }
    // Makes "router-key" the key in use: the rows of domain 0 go first, the new one is written,
    // and LoadKeys comes last because it reads the keys from the database.
    void UseBatvKey() {
        Exec("delete from selectors where domainid=0");
        DkimSelectorRecord key;
        key.Name = "2026/01/01";
        key.PrivateKey = "router-key";
        key.PublicKey = "public";
        ASSERT_TRUE(WriteSelector(db_, key)) << db_.LastError();
        SetGlobal("BATV", "Enable", "YES");
        GetBATV().LoadKeys(db_);
    }
};

// User 12 and domain 3 are the ids that SetUp links, so the sender counts as a known local user.
const std::string kLocalSender =
    "EnvelopeSender=me@local.test\r\nFromIsLocal=1\r\nFromUserID=12\r\nFromDomainID=3\r\n"
    "Subject=Hello\r\nLogID=77\r\nFromUser=me\r\nFromDomain=local.test\r\n";

TEST_F(RouterRedirectTest, CopiesGoWhereTheirAddressLeads) {
    UseBatvKey();
    struct Case {
        const char* address;
        std::string row;
    };
    // An unknown local name goes to domain 3 with user 0, the mailbox "box" adds user 12, and a
    // foreign address gets a D: destination with both ids 0 and its domain in lower case.
    const Case cases[] = {
        {"nobody@local.test", "nobody@local.test|L:3|3|0|me@local.test"},
        {"box@local.test", "box@local.test|L:3|3|12|me@local.test"},
        {"x@Other.test", "x@other.test|D:other.test|0|0|me@local.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Each case expects exactly one row, so the row of the case before has to go.
        Exec("delete from messages");
        Queue("QM00000001", kSimpleMessage,
              Control(kLocalSender, {std::string("rcpt=b@local.test\r\ndest=L:3\r\nredirect=") + c.address + "\r\n"}));
        EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
        EXPECT_EQ(Copies(), std::vector<std::string>{c.row});
        const std::string log = maintenancetest::DrainLog();
        EXPECT_NE(log.find("me@local.test -> " + std::string(c.address) + " ("), std::string::npos) << log;
        const std::string body = StoredBody(c.row.substr(0, c.row.find('|')));
        EXPECT_EQ(body.rfind("Received: from ", 0), 0u) << body;
        EXPECT_NE(body.find("for <" + std::string(c.address) + ">"), std::string::npos) << body;
        // The message itself follows unchanged: no result headers.
        EXPECT_NE(body.find("\r\n" + std::string(kSimpleMessage)), std::string::npos) << body;
        EXPECT_EQ(body.find("X-QM"), std::string::npos) << body;
    }
}

TEST_F(RouterRedirectTest, LongLinesArriveWholeWithCrLf) {
    const std::string longLine(10000, 'x');
    // The message has bare line feeds and no final line end; the copy must come out with CRLF
    // throughout, a closing one after "end" included, and the 10000 characters unbroken.
    Queue("QM00000002", "Subject: long\nFrom: a@remote.test\n\n" + longLine + "\nend",
          Control(kLocalSender, {"rcpt=b@local.test\r\ndest=L:3\r\nredirect=x@other.test\r\n"}));
    EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
    const std::string body = StoredBody("x@other.test");
    EXPECT_NE(body.find("\r\n\r\n" + longLine + "\r\nend\r\n"), std::string::npos) << body.size();
    for (size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 1))
        ASSERT_EQ(body[at - 1], '\r') << at;
}

TEST_F(RouterRedirectTest, ACopyThatCouldNotBeMadeIsMadeInTheNextPassOnce) {
    Queue("QM00000003", kSimpleMessage,
          Control(kLocalSender, {"rcpt=b@local.test\r\ndest=L:3\r\nredirect=x@other.test\r\n"}));
    // A temporary folder under a file: nothing can be written there.
    SetGlobal("Directories", "Temp", Inbound() + "QM00000003.msg/temp/");
    // The answer 0 means that the message stays queued: the copy failed, so no row is stored and
    // the files are kept for another pass.
    EXPECT_EQ(real_.RoutingPass(Inbound()), 0);
    EXPECT_TRUE(Copies().empty());
    EXPECT_NE(maintenancetest::DrainLog().find("redirect address x@other.test could not be written"),
              std::string::npos);
    SetGlobal("Directories", "Temp", Temp());
    // With a usable Temp folder the same queue files go through, and the pass after it finds
    // nothing left, which is why just one row exists at the end.
    EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
    EXPECT_EQ(real_.RoutingPass(Inbound()), 0);
    EXPECT_EQ(Copies().size(), 1u);
}

// A local sender's mail to another domain leaves with a tagged return path
// the validator accepts; mail to a local recipient and redirect copies keep
// the plain one.
TEST_F(RouterRedirectTest, OutboundMailOfLocalSendersCarriesABatvTag) {
    UseBatvKey();
    // The first recipient has redirectcopy=1, so it keeps its own delivery beside the copy; with
    // the local recipient that makes three rows from one message.
    Queue("QM00000004", kSimpleMessage,
          Control(kLocalSender, {"rcpt=far@remote.test\r\ndest=D:remote.test\r\nredirect=y@other.test\r\n"
                                 "redirectcopy=1\r\n",
                                 "rcpt=box@local.test\r\ndest=L:3\r\ndomainid=3\r\nuserid=12\r\n"}));
    EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
    std::map<std::string, std::string> mailFrom;
    for (const std::string& row : Copies()) {
        const size_t bar = row.find('|');
        mailFrom[row.substr(0, bar)] = row.substr(row.rfind('|') + 1);
    }
    ASSERT_EQ(mailFrom.size(), 3u);
    EXPECT_EQ(mailFrom["box@local.test"], "me@local.test");
    EXPECT_EQ(mailFrom["y@other.test"], "me@local.test");
    const std::string tagged = mailFrom["far@remote.test"];
    EXPECT_TRUE(std::regex_match(tagged, std::regex("prvs=1[0-9]{3}[0-9a-f]{6}=me@local\\.test"))) << tagged;
    // Validate takes the tag off in place, so it needs a writable copy; afterwards the buffer must
    // hold the plain address again.
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s", tagged.c_str());
    EXPECT_EQ(GetBATV().Validate(buffer, nullptr), CBATV::kValid);
    EXPECT_STREQ(buffer, "me@local.test");
}

} // namespace
