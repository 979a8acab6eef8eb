// The router's failure notice for a rejected recipient, built and queued for
// real: one notice to the sender, with a null return path, the recorded
// error as its transcript and the received message attached.
#include "SMTPEngine/router/tests/RouterTestSupport.h"
#include "testsupport/ProjectTexts.h"
#include "services/tests/SystemMessageTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace routertest;

// The router's notices render through a queue of the test's own.
class NoticeRouter : public CRouterThread {
public:
    explicit NoticeRouter(Services& services) : CRouterThread(nullptr, nullptr, services) {}
};

class RouterNoticeTest : public RouterDbTest {
protected:
    // A skip or fatal failure in the base SetUp only returns from that function, so the test here
    // has to look for it before it touches db_.
    void SetUp() override {
        qmtest::UseProjectLanguageTexts();
        RouterDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folders_ = std::make_unique<systemmsgtest::Folders>();
        SetGlobal("Directories", "Temp", Temp());
        qm::SetTempFolder(Temp());
        SetGlobal("Domain", "DefaultDomainID", "5");
        Exec("insert into domains (id, name) values (5, 'default.example')");
        router_.UseDatabase(&db_);
    }
    void TearDown() override {
        // This also runs after an early return from SetUp, when folders_ is still null and the
        // reset does nothing.
        folders_.reset();
        RouterDbTest::TearDown();
        qmtest::ForgetProjectLanguageTexts();
    }

    std::unique_ptr<systemmsgtest::Folders> folders_;
    // Declaration order matters from here on: services_ is built from messages_ and router_ from
    // services_, so each member must come after the one it uses. Destruction then runs the other
    // way round.
    const CSystemMessageQueue messages_{&systemmsgtest::RenderWithXsltproc};
    Services services_ = RouterServices(messages_);
    NoticeRouter router_{services_};
};

TEST_F(RouterNoticeTest, ARejectedRecipientBringsOneNoticeToTheSender) {
    // b arrives already refused, with the error to report, while c has an ordinary local
    // destination. Only b may bring a notice.
    Queue("QM000000001", kSimpleMessage,
          Control("EnvelopeSender=a@remote.test\r\nSubject=Hello\r\nLogID=77\r\n",
                  {"rcpt=b@local.test\r\nreject=1\r\nerror=550 <b@local.test> Rejected\r\n\r\n",
                   "rcpt=c@local.test\r\ndest=L:1\r\n"}));
    // The pass counts the queued message, not its recipients: the answer is 1 although three rows
    // result. The notice's row ends in an empty sender field, which is its null return path.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    EXPECT_EQ(Rows(), (std::vector<std::string>{
                          "a@remote.test|2|0|-|Delivery failed: b@local.test|body|",
                          "b@local.test|8|0|-|Hello|body|a@remote.test",
                          "c@local.test|2|0|-|Hello|body|a@remote.test",
                      }));
    const auto queued = systemmsgtest::QueuedMessages(db_, folders_->Temp());
    // This points into queued, which must stay unchanged while notice is in use.
    const systemmsgtest::Queued* notice = nullptr;
    for (const auto& q : queued)
        if (q.row.rcptto == "a@remote.test") notice = &q;
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->row.destination, "D:remote.test");
    const auto mail = systemmsgtest::ReadAsMailReader(notice->eml, folders_->Temp());
    EXPECT_NE(mail.at("text").find("--> 550 <b@local.test> Rejected"), std::string::npos) << mail.at("text");
    EXPECT_NE(mail.at("part").find(";filename=QM000000001.eml"), std::string::npos) << mail.at("part");
    // kSimpleMessage is an array, so sizeof counts its terminating null, and one is taken off.
    // Equal sizes mean the attached copy gained and lost no bytes.
    EXPECT_EQ(mail.at("attached-bytes"), std::to_string(sizeof kSimpleMessage - 1));
}

} // namespace
