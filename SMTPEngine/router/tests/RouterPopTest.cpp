// The router's road for fetched (POP) mail: one row per recipient with its
// own log id, no redirects, and the gateway's header names never taken in.
#include "SMTPEngine/router/tests/RouterTestSupport.h"
#include "database/connection/Records.h"
#include "database/directory/Domains.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"

#include <gtest/gtest.h>

namespace {

using namespace routertest;
namespace fs = std::filesystem;

class RouterPopTest : public RouterDbTest {};

// Two of the gateway's own header names come in with the fetched mail, one in lower case, one in
// mixed case. The last line looks like a header but stands after the blank line, so it is body
// text and has to survive.
const char kFetched[] =
    "x-qm-holdq-authuser: boss\r\n"
    "From: Sender <sender@far.test>\r\n"
    "X-QM-HoldQ-FromDES: 1\r\n"
    "To: bob@pop.test, carol@pop.test\r\n"
    "Subject: Fetched\r\n"
    "\r\n"
    "name: value\r\n";

TEST_F(RouterPopTest, EachRecipientGetsItsOwnRowAndLogId) {
    DomainRecord domain;
    domain.Name = "pop.test";
    ASSERT_TRUE(WriteDomain(db_, domain, 0)) << db_.LastError();
    // Both recipients name a redirect, the second with redirectcopy as well, so an empty redirect
    // list at the end shows that POP3=1 overrides either form.
    const std::string control = Control("POP3=1\r\nRecipientCount=2\r\nRemoteIP=5.6.7.8\r\n",
                                        {"rcpt=bob@pop.test\r\nredirect=x@other.test\r\n",
                                         "rcpt=carol@pop.test\r\nredirect=y@other.test\r\nredirectcopy=1\r\n"});
    const std::string message = Queue("QM000000001", kFetched, control);
    // The pass counts messages, not recipients: one queued file with two recipients answers 1.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"bob@pop.test|2|0|-|Fetched|body|sender@far.test",
                                                "carol@pop.test|2|0|-|Fetched|body|sender@far.test"}));
    EXPECT_TRUE(router_.redirects.empty());
    EXPECT_FALSE(fs::exists(message));
    // A shared log id would count as 1 here, and a row left at 0 is not counted, so 2 means that
    // each row has an id of its own.
    EXPECT_EQ(Int("select count(distinct logid) from messages where logid > 0"), 2);
    EXPECT_EQ(Int("select count(*) from messages where ip = '5.6.7.8' and destination = 'L:" +
                  std::to_string(domain.id) + "' and todomainid = " + std::to_string(domain.id)),
              2);
    std::string body;
    ASSERT_TRUE(ReadMsgBody(body, db_, Int("select min(msgbodyid) from messages")));
    EXPECT_EQ(body.find("boss"), std::string::npos) << body;
    EXPECT_EQ(body.find("FromDES"), std::string::npos) << body;
    EXPECT_NE(body.find("name: value"), std::string::npos) << body;
}

} // namespace
