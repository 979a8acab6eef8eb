// Each recipient's state against a real database: the rules' decisions,
// the quarantine options, looping mail, redirects and the automatic
// white-list entry, as the stored rows show them.
#include "SMTPEngine/router/tests/RouterTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace routertest;

// Feeds messages with hand-written control files through RoutingPass and compares what the
// database and the fixture's router_ hold afterwards. The first test walks a table: the tables are
// emptied, the case's settings inserted, one message queued and routed, then rows, redirects and
// the message file are checked. The other two tests follow the same path for the failure notice of
// a rejected recipient and for the list entry made for outgoing mail. router_ records redirects
// and notices instead of a case reading them from rows, and the record grows from pass to pass, so
// the table loop has to empty it.
struct DispositionCase {
    const char* name;
    std::vector<const char*> sql; // settings and users of the case
    std::string special;          // MaxHopCount
    std::string parameters;
    std::vector<std::string> recipients;
    std::vector<std::string> rows; // Rows() after one pass
    std::vector<std::string> redirects;
};

// Subject and EnvelopeSender come back as the fifth and the last field of the expected rows.
// HopCount=3 has no effect in the cases that use it, as their limit is 0.
const std::string kParams = "EnvelopeSender=a@remote.test\r\nHopCount=3\r\nSubject=Hello\r\nLogID=77\r\n";

class RouterDispositionTest : public RouterDbTest {};

TEST_F(RouterDispositionTest, StatesFromControlFiles) {
    const std::vector<DispositionCase> cases = {
        {"plain queued",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\ndest=L:1\r\n"},
         {"b@local.test|2|0|-|Hello|body|a@remote.test"},
         {}},
        {"discard wins over hold",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\ndiscard=1\r\nfileinto=hold\r\n"},
         {"b@local.test|7|0|-|Hello|body|a@remote.test"},
         {}},
        {"reject wins over hold",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nreject=1\r\nfileinto=hold\r\nerror=550 Rejected\r\n"},
         {"b@local.test|8|0|-|Hello|body|a@remote.test"},
         {}},
        {"hold",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nfileinto=hold\r\n"},
         {"b@local.test|11|0|held|Hello|body|a@remote.test"},
         {}},
        {"spam without a user",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nfileinto=spam\r\n"},
         {"b@local.test|6|2|-|Hello|body|a@remote.test"},
         {}},
        {"admin",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nfileinto=admin\r\nuserid=5\r\n"},
         {"b@local.test|6|2|-|Hello|body|a@remote.test"},
         {}},
        {"spam, user holds",
         {"insert into settings (domainid, section, name, val) values (0, 'Quarantine', 'HoldMsgs', 'YES')"},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nfileinto=spam\r\nuserid=5\r\ndomainid=1\r\n"},
         {"b@local.test|6|1|-|Hello|body|a@remote.test"},
         {}},
        {"spam, tag with colons",
         {"insert into settings (domainid, section, name, val) values (0, 'Quarantine', 'TagSubject', 'YES')",
          "insert into settings (domainid, section, name, val) values (0, 'Quarantine', 'SubjectTag', 'SP:AM:')"},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nfileinto=spam\r\nuserid=5\r\ndomainid=1\r\n"},
         {"b@local.test|2|0|-|[SPAM] Hello|body|a@remote.test"},
         {}},
        {"user's own options override the domain's",
         {"insert into users (id, mailbox) values (5, 'b')",
          "insert into settings (domainid, section, name, val) values (0, 'UserRights', 'AllowQuarantineConfig', "
          "'YES')",
          "insert into settings (domainid, section, name, val) values (0, 'Quarantine', 'HoldMsgs', 'YES')",
          "insert into usersettings (id, userid, section, name, val) values (1, 5, 'Quarantine', 'OverideOptions', "
          "'YES')",
          "insert into usersettings (id, userid, section, name, val) values (2, 5, 'Quarantine', 'HoldMsgs', 'NO')"},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nfileinto=spam\r\nuserid=5\r\ndomainid=1\r\n"},
         {"b@local.test|2|0|-|Hello|body|a@remote.test"},
         {}},
        {"max hop count 0 never loops",
         {},
         "0",
         "HopCount=31\r\nEnvelopeSender=a@remote.test\r\nSubject=Hello\r\n",
         {"rcpt=b@local.test\r\n"},
         {"b@local.test|2|0|-|Hello|body|a@remote.test"},
         {}},
        {"hop 31 over 30 is bad, not for discard or reject",
         {},
         "30",
         "HopCount=31\r\nEnvelopeSender=a@remote.test\r\nSubject=Hello\r\n",
         {"rcpt=b@local.test\r\n", "rcpt=c@local.test\r\ndiscard=1\r\n", "rcpt=d@local.test\r\nreject=1\r\n"},
         {"b@local.test|5|0|-|Hello|body|a@remote.test", "c@local.test|7|0|-|Hello|body|a@remote.test",
          "d@local.test|8|0|-|Hello|body|a@remote.test"},
         {}},
        {"redirect without copy",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nredirect=x@other.test\r\n"},
         {},
         {"x@other.test"}},
        {"redirect with copy",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nredirect=x@other.test\r\nredirectcopy=1\r\n"},
         {"b@local.test|2|0|-|Hello|body|a@remote.test"},
         {"x@other.test"}},
        {"two redirect to one address, one to a recipient",
         {},
         "0",
         kParams,
         {"rcpt=b@local.test\r\nredirect=\"x,y\"@other.test,c@local.test\r\n",
          "rcpt=c@local.test\r\nredirect=\"x,y\"@other.test\r\nredirectcopy=1\r\n"},
         {"c@local.test|2|0|-|Hello|body|a@remote.test"},
         {"x,y@other.test"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database: a HoldMsgs row left from one would still apply to the next
        // spam case, and old messages would turn up in Rows().
        Exec("delete from messages");
        Exec("delete from settings");
        Exec("delete from usersettings");
        Exec("delete from users");
        for (const char* sql : c.sql) Exec(sql);
        // Set for each case, also where it is 0, so that the 30 of the hop case does not reach the
        // redirect cases after it.
        SetGlobal("Special", "MaxHopCount", c.special);
        router_.redirects.clear();
        std::string message = Queue("QM000000001", kSimpleMessage, Control(c.parameters, c.recipients));
        // The result counts messages, not recipients or rows: it is 1 for the hop case with three
        // rows and for the redirect without copy, which stores none.
        EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_EQ(router_.redirects, c.redirects);
        // The queued file must go even when no row was stored, since a redirect without copy
        // finishes the message too.
        EXPECT_FALSE(std::filesystem::exists(message));
    }
}

// One recipient is rejected and the other accepted. Comparing the whole vector proves that a
// single notice is made and that the accepted address adds nothing to it; the error text comes out
// behind "--> " with a line break at its end.
TEST_F(RouterDispositionTest, RejectedRecipientGetsOneFailureNotice) {
    Queue("QM000000001", kSimpleMessage,
          Control(kParams, {"rcpt=b@local.test\r\nreject=1\r\nerror=550 Rejected\r\n\r\n", "rcpt=c@local.test\r\n"}));
    router_.RoutingPass(Inbound());
    EXPECT_EQ(router_.failureNotices, std::vector<std::string>{"--> 550 Rejected\r\n"});
}

// Sends two messages from the same local user to the same outside address. The second pass meets
// the entry made by the first and must not add another.
TEST_F(RouterDispositionTest, AutoExemptOutboundAddsOneEntry) {
    Exec("insert into users (id, mailbox) values (9, 'me')");
    Exec(
        "insert into usersettings (id, userid, section, name, val) values (1, 9, 'UserOptions', 'AutoExemptOutbound', "
        "'YES')");
    // FromUserID=9 ties the message to the user inserted above, whose own setting turns the
    // feature on, and it is the ownerid looked for at the end.
    const std::string params =
        "EnvelopeSender=me@local.test\r\nFromIsLocal=1\r\nFromUserID=9\r\nFromDomainID=1\r\n"
        "Authenticated=1\r\nSubject=Hi\r\n";
    // Gives the names QM000000000 and QM000000001, each routed in a pass of its own.
    for (int i = 0; i < 2; ++i) {
        Queue("QM00000000" + std::to_string(i), kSimpleMessage,
              Control(params, {"rcpt=friend@remote.test\r\ndest=D:remote.test\r\n"}));
        router_.RoutingPass(Inbound());
    }
    EXPECT_EQ(Int("select count(*) from lists where ownerid=9 and listtype=20 and val='friend@remote.test'"), 1);
    // Two rows show that both messages were really routed, so the single list entry is not due to
    // a second pass that did nothing.
    EXPECT_EQ(Int("select count(*) from messages"), 2);
}

} // namespace
