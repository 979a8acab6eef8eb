// Mail to the learning addresses against a real database: the forwarded
// messages in the training folders, the delivered row, and the notice to a
// sender who attached nothing.
#include "SMTPEngine/router/tests/RouterMailTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using namespace routertest;
using namespace systemmsgtest;

// Mails a forwarded message to a learning address, routes it and checks three results: the files
// saved in the training folder, the row stored for the mail itself, and a notice to the sender
// when nothing was attached. Forward() builds the mail from a list of inner messages, and an empty
// list gives the case without attachments. The fixture points the spam and ham settings at folders
// of its own, Saved() reads them back, and real_ does the routing. Sender details come from the
// control file, which decides whether there is anyone to notify.
const std::string kInnerOne = "From: x@spam.test\r\nSubject: one\r\n\r\nBuy now\r\n";
const std::string kInnerTwo = "From: y@spam.test\r\nSubject: two\r\n\r\nCheap\r\n";

// Builds a multipart mail with a text part first and then one message/rfc822 part for each entry.
// The text part is there even for an empty list, so the mail stays well formed with nothing to
// learn from.
std::string Forward(const std::vector<std::string>& inner) {
    std::string text =
        "From: me@local.test\r\nTo: learn@local.test\r\nSubject: Fwd\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nPlease learn\r\n";
    for (const std::string& message : inner)
        text += "--B\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n" + message +
                "\r\n"; // this line break belongs to the boundary
    return text + "--B--\r\n";
}

class RouterLearnTest : public RouterMailTest {
protected:
    void SetUp() override {
        RouterMailTest::SetUp();
        // A skip or fatal failure in the base SetUp only leaves that function, so it has to be
        // checked here before the folders and the database are used.
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* folder : {"spam", "ham"}) std::filesystem::create_directories(folder_.Str() + "/" + folder);
        SetGlobal("Directories", "BayesSpam", folder_.Str() + "/spam/");
        SetGlobal("Directories", "BayesHam", folder_.Str() + "/ham/");
    }
    void TearDown() override {
        // Cleared before the base TearDown, while the fixture is still in place.
        SetGlobal("Archiving", "DeleteMsgAfterDelivery", "");
        RouterMailTest::TearDown();
    }
    // A directory is listed in no fixed order, so the contents are sorted. kInnerOne sorts before
    // kInnerTwo because its sender x comes before y, which matches the order the test expects.
    std::vector<std::string> Saved(const char* folder) {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Str() + "/" + folder))
            if (entry.path().extension() == ".msg") files.push_back(ReadAll(entry.path()));
        std::sort(files.begin(), files.end());
        return files;
    }
};

const std::string kParams =
    "EnvelopeSender=me@local.test\r\nFromIsLocal=1\r\nFromDomainID=3\r\nFromUser=me\r\n"
    "FromDomain=local.test\r\nSubject=Fwd\r\nLogID=5\r\n";

TEST_F(RouterLearnTest, ForwardedMessagesGoToTheirTrainingFolder) {
    struct Case {
        const char* name;
        const char* section;
        const char* folder;
        int reason;
    };
    const Case cases[] = {
        {"spam", "learnspam=1\r\nbayes=3\r\n", "spam", 36},
        {"ham", "learnham=1\r\nbayes=4\r\n", "ham", 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows are cleared between the cases, but the folders need not be, since spam and ham
        // each use their own.
        Exec("delete from messages");
        Queue("QM00000006", Forward({kInnerOne, kInnerTwo}),
              Control(kParams, {std::string("rcpt=learn@local.test\r\ndest=L:3\r\n") + c.section}));
        EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
        // The attachments must be saved byte for byte, without the line break that Forward() adds
        // in front of the boundary.
        EXPECT_EQ(Saved(c.folder), (std::vector<std::string>{kInnerOne, kInnerTwo}));
        const auto rows = QueuedMessages(db_, Dirs().Temp());
        // The learning mail is stored as one row that is already delivered; reason 36 marks
        // learning as spam, 37 as ham.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].row.state, kMsgDelivered);
        EXPECT_EQ(StoredNumber(rows[0].row.reason), c.reason);
        EXPECT_NE(maintenancetest::DrainLog().find("2 attached messages to learn from"), std::string::npos);
    }
}

TEST_F(RouterLearnTest, NothingAttachedBringsANoticeToTheSender) {
    SetGlobal("Archiving", "DeleteMsgAfterDelivery", "YES");
    Queue("QM00000007", Forward({}),
          Control(kParams, {"rcpt=learn@local.test\r\ndest=L:3\r\nlearnspam=1\r\nbayes=3\r\n"}));
    EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
    EXPECT_TRUE(Saved("spam").empty());
    const std::string log = maintenancetest::DrainLog();
    EXPECT_NE(log.find("No attached message to learn from"), std::string::npos) << log;
    const auto rows = QueuedMessages(db_, Dirs().Temp());
    // The mail itself and the notice: the first is delivered like any learning mail, the second is
    // queued for the sender.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].row.state, kMsgDelivered);
    EXPECT_EQ(rows[0].row.msgbodyid, 0); // the body went with DeleteMsgAfterDelivery
    const MessageRecord& notice = rows[1].row;
    EXPECT_EQ(notice.state, kMsgQueued);
    // The empty sender is the null return path usual for notices, so a failed delivery of it
    // brings no further bounce.
    EXPECT_EQ(notice.mailfrom, "");
    EXPECT_EQ(notice.rcptto, "me@local.test");
    EXPECT_EQ(notice.destination, "L:3");
    // The size comes from the row's filesize, which is still known although the body was not kept.
    EXPECT_EQ(notice.subject,
              "me@local.test -> learn@local.test (" + std::to_string(rows[0].row.filesize) + " bytes) Learn Spam");
    const auto mail = ReadAsMailReader(rows[1].eml, Dirs().Temp());
    EXPECT_NE(mail.at("from").find("<noreply@local.test>"), std::string::npos) << mail.at("from");
    EXPECT_NE(mail.at("text").find("no attached message to learn from"), std::string::npos) << mail.at("text");
}

// With an empty EnvelopeSender there is nobody to write to, so the pass leaves the delivered row
// alone. Reason 37 shows that the mail was still handled as ham learning.
TEST_F(RouterLearnTest, ANullSenderGetsNoNotice) {
    Queue("QM00000008", Forward({}),
          Control("EnvelopeSender=\r\nSubject=Fwd\r\n",
                  {"rcpt=learn@local.test\r\ndest=L:3\r\nlearnham=1\r\nbayes=4\r\n"}));
    EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
    const auto rows = QueuedMessages(db_, Dirs().Temp());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(StoredNumber(rows[0].row.reason), 37);
}

} // namespace
