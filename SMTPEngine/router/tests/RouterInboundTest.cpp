// The routing pass over the Inbound folder: lock files, messages without a
// control file, a pass that cannot finish, and the scheduling rhythm.
#include "SMTPEngine/router/tests/RouterTestSupport.h"
#include "database/connection/Records.h"
#include "database/messages/Messages.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

using namespace routertest;
namespace fs = std::filesystem;

// Routes messages from the Inbound folder in one or more passes and checks what each pass leaves
// in the database, the control files and the Temp folder. Many tests make a first pass fail, by a
// lock, a missing Temp folder or a trigger that refuses a row, then remove the cause and route
// again, expecting each row once. The marks in the control file carry the progress from one pass
// to the next. The last tests replace the router's clock, spawner and memory release with counting
// ones to watch when it schedules and when it gives memory back. RoutingPass returns the number of
// messages finished, so a message with one recipient still open does not count.
const std::string kParams = "EnvelopeSender=a@remote.test\r\nSubject=Hello\r\nLogID=5\r\n";

class RouterInboundTest : public RouterDbTest {
protected:
    // 800 lines of 57 bytes add 45,600 bytes, which is more than the router keeps in memory for
    // one copy.
    static std::string LargeMessage() {
        std::string message = kSimpleMessage;
        for (int i = 0; i < 800; ++i) message += "A line of the body, long enough to fill forty kilobytes\r\n";
        return message;
    }
};

// Files made in a folder while it is watched.
class FilesMadeIn {
public:
    // Watching for creation also catches files that are removed again before the pass ends, which
    // a listing of the folder afterwards would miss. Without IN_NONBLOCK the last read in Count()
    // would wait for further events instead of ending the loop.
    explicit FilesMadeIn(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
    }
    ~FilesMadeIn() { ::close(fd_); }
    // Reading takes the events out of the queue, so a second call counts only files made since the
    // first.
    int Count() const {
        int count = 0;
        // The kernel writes inotify_event records into the buffer, and they are read in place,
        // hence the alignment. Records vary in length: a fixed header and then len bytes of name,
        // so the step to the next one is the sum of both.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;
                 at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                ++count;
        return count;
    }

private:
    int fd_;
};

// While the lock is there the pass must leave everything alone: no row, the message file still in
// place, and a result of 0. With the lock gone the same files are routed normally, and the control
// file goes too.
TEST_F(RouterInboundTest, ReceiversLockBlocksRoutingUntilRemoved) {
    std::string message = Queue("QM000000001", kSimpleMessage, Control(kParams, {"rcpt=b@local.test\r\n"}));
    std::ofstream(Inbound() + "QM000000001.LCK") << "";
    EXPECT_EQ(router_.RoutingPass(Inbound()), 0);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(fs::exists(message));
    fs::remove(Inbound() + "QM000000001.LCK");
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_FALSE(fs::exists(Inbound() + "QM000000001.ctl"));
}

// The lock's name without .LCK must equal the message's whole base name, whatever the case of the
// letters. QM00000001 is one digit short and QM000000011.MSG has an extension too many, so neither
// blocks QM000000011.
TEST_F(RouterInboundTest, LockOfAnyCaseBlocksOnlyItsOwnMessage) {
    struct Case {
        const char* lock;
        int routed;
    };
    const Case cases[] = {{"QM000000011.LCK", 0}, {"qm000000011.lck", 0}, {"Qm000000011.lCk", 0},
                          {"QM000000012.LCK", 1}, {"QM00000001.LCK", 1},  {"QM000000011.MSG.LCK", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lock);
        Queue("QM000000011", kSimpleMessage, Control(kParams, {"rcpt=b@local.test\r\n"}));
        std::ofstream(Inbound() + c.lock) << "";
        EXPECT_EQ(router_.RoutingPass(Inbound()), c.routed);
        fs::remove(Inbound() + c.lock);
        // Routes the message if the lock had held it back and finds nothing to do otherwise.
        // Either way the folder is empty again before the next case queues the same name.
        router_.RoutingPass(Inbound());
        EXPECT_FALSE(fs::exists(Inbound() + "QM000000011.ctl"));
    }
}

// The file is kept unchanged in the Bad folder below Inbound, and the message does not count as
// routed.
TEST_F(RouterInboundTest, MessageWithoutControlFileMovesToBad) {
    std::string message = Inbound() + "QM000000002.MSG";
    std::ofstream(message) << kSimpleMessage;
    EXPECT_EQ(router_.RoutingPass(Inbound()), 0);
    EXPECT_FALSE(fs::exists(message));
    EXPECT_EQ(qmtest::ReadFile(Inbound() + "Bad/QM000000002.MSG"), kSimpleMessage);
    EXPECT_TRUE(Rows().empty());
}

TEST_F(RouterInboundTest, PassThatCannotFinishStoresOnlyTheMissingRowsLater) {
    // With this setting a rejected recipient's row has no body, so it needs no copy in Temp and
    // can be stored even while the folder is missing.
    SetGlobal("Archiving", "DeleteMsgAfterReject", "Yes");
    std::string message =
        Queue("QM000000003", kSimpleMessage,
              Control(kParams, {"rcpt=a1@local.test\r\nreject=1\r\n", "rcpt=a2@local.test\r\n",
                                "rcpt=a3@local.test\r\nredirect=x@other.test\r\nredirectcopy=1\r\n"}));
    SetGlobal("Directories", "Temp", folder_.Str() + "/missing/temp/"); // no copy can be made
    // a2 and a3 each need a copy and fail, so the message stays unfinished although a1's row is
    // already in the database.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 0);
    EXPECT_EQ(Rows(), std::vector<std::string>{"a1@local.test|8|0|-|Hello|nobody|a@remote.test"});
    EXPECT_TRUE(fs::exists(message));

    SetGlobal("Directories", "Temp", Temp());
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    // a1 still appears once: the second pass adds the two missing rows and does not repeat the
    // first.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"a1@local.test|8|0|-|Hello|nobody|a@remote.test",
                                                "a2@local.test|2|0|-|Hello|body|a@remote.test",
                                                "a3@local.test|2|0|-|Hello|body|a@remote.test"}));
    EXPECT_EQ(router_.redirects, std::vector<std::string>{"x@other.test"});
    EXPECT_FALSE(fs::exists(message));
    SetGlobal("Archiving", "DeleteMsgAfterReject", "No");
}

TEST_F(RouterInboundTest, AddressListedTwiceKeepsBothRowsAfterAPassThatCannotFinish) {
    // The rejected d's row is stored, the other d's and u's copies cannot be
    // made: the next pass must not take the first row for the second's.
    SetGlobal("Archiving", "DeleteMsgAfterReject", "Yes");
    std::string message = Queue("QM000000006", kSimpleMessage,
                                Control(kParams, {"rcpt=d@local.test\r\nreject=1\r\n", "rcpt=D@local.test\r\n",
                                                  "rcpt=u@local.test\r\n"}));
    SetGlobal("Directories", "Temp", folder_.Str() + "/missing/temp/");
    EXPECT_EQ(router_.RoutingPass(Inbound()), 0);
    EXPECT_EQ(Rows(), std::vector<std::string>{"d@local.test|8|0|-|Hello|nobody|a@remote.test"});

    SetGlobal("Directories", "Temp", Temp());
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    // States 8 and 2 show one row for each of the two sections: the rejected one from the first
    // pass, the queued one from the second.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"d@local.test|8|0|-|Hello|nobody|a@remote.test",
                                                "d@local.test|2|0|-|Hello|body|a@remote.test",
                                                "u@local.test|2|0|-|Hello|body|a@remote.test"}));
    EXPECT_FALSE(fs::exists(message));
    SetGlobal("Archiving", "DeleteMsgAfterReject", "No");
}

TEST_F(RouterInboundTest, RecipientsMarkedByAnEarlierPassAreSkipped) {
    // As a crash after the first row leaves it.
    Queue("QM000000004", kSimpleMessage,
          Control(kParams + ctl::RedirectsDone.name + "=x@other.test\r\n",
                  {"rcpt=b1@local.test\r\n" + ctl::Routed.name + "=1\r\n",
                   "rcpt=b2@local.test\r\nredirect=x@other.test\r\nredirectcopy=1\r\n"}));
    // The database holds no row for b1, so its absence from the result shows that the mark alone
    // makes the pass skip a recipient.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    EXPECT_EQ(Rows(), std::vector<std::string>{"b2@local.test|2|0|-|Hello|body|a@remote.test"});
    // The address is listed as done, so b2's redirect is not sent again, though the copy that goes
    // with it is still stored.
    EXPECT_TRUE(router_.redirects.empty());
}

TEST_F(RouterInboundTest, RowCommittedJustBeforeACrashIsNotStoredAgain) {
    // The crash came after the row of b1 committed, before its mark.
    MessageRecord row;
    // The row is written by hand with the LogID of kParams and, below, with the same date and time
    // as the control file's TakenAt, which ties it to this message.
    row.rcptto = "B1@local.test";
    row.logid = 5;
    row.state = kMsgQueued;
    row.datetime = fb::Timestamp::FromStored(740000, 123456);
    ASSERT_TRUE(WriteMessage(row, db_, false, true));
    // Pending without Routed leaves open whether a row was committed, so the pass has to find out
    // from the database: b1 has its row, b2 has none.
    Queue("QM000000005", kSimpleMessage,
          Control(kParams + ctl::TakenAt.name + "=740000 123456\r\n",
                  {"rcpt=B1@local.test\r\n" + ctl::Pending.name + "=1\r\n",
                   "rcpt=b2@local.test\r\n" + ctl::Pending.name + "=1\r\n"}));
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"b1@local.test|2|0|-||nobody|",
                                                "b2@local.test|2|0|-|Hello|body|a@remote.test"}));
}

TEST_F(RouterInboundTest, RowTheDatabaseRefusesHoldsBackNoOtherRecipient) {
    // The rows of a message are stored together; one the database refuses
    // must not cost the others theirs.
    Exec("create table refused_rcpt (rcpt varchar(256))");
    Exec("create exception row_refused 'refused by the test'");
    // The trigger looks up each new recipient in refused_rcpt, so a test can lift the refusal by
    // deleting the row and need not touch the trigger.
    Exec("create trigger refuse_rcpt for messages before insert as begin "
         "if (exists(select 1 from refused_rcpt where rcpt = new.rcptto)) then exception row_refused; end");
    Exec("insert into refused_rcpt (rcpt) values ('c2@local.test')");
    std::string message = Queue(
        "QM000000007", kSimpleMessage,
        Control(kParams, {"rcpt=c1@local.test\r\n", "rcpt=C2@local.test\r\n", "rcpt=c3@local.test\r\n"}));
    // Two of three rows are stored, yet the result is 0 because c2 is still open and the message
    // must stay for another pass.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 0);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"c1@local.test|2|0|-|Hello|body|a@remote.test",
                                                "c3@local.test|2|0|-|Hello|body|a@remote.test"}));
    EXPECT_TRUE(fs::exists(message));
    EXPECT_TRUE(fs::is_empty(Temp())); // no copy is left behind

    Exec("delete from refused_rcpt");
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    // c2 is stored last but listed between the others, so Rows() does not follow the order of
    // storing. c1 and c3 are not stored a second time.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"c1@local.test|2|0|-|Hello|body|a@remote.test",
                                                "c2@local.test|2|0|-|Hello|body|a@remote.test",
                                                "c3@local.test|2|0|-|Hello|body|a@remote.test"}));
    EXPECT_FALSE(fs::exists(message));
}

TEST_F(RouterInboundTest, MessagesOfOnePassAreStoredInTheirOrderAroundOneRoutedOnItsOwn) {
    // Plain messages are stored together; the redirect between them is
    // routed on its own, after the ones before it and before the ones after.
    Queue("QM000000021", kSimpleMessage, Control(kParams, {"rcpt=e1@local.test\r\n", "rcpt=e2@local.test\r\n"}));
    Queue("QM000000022", kSimpleMessage,
          Control(kParams, {"rcpt=e3@local.test\r\nredirect=x@other.test\r\nredirectcopy=1\r\n"}));
    Queue("QM000000023", kSimpleMessage, Control(kParams, {"rcpt=e4@local.test\r\n"}));
    Queue("QM000000024", kSimpleMessage, Control(kParams, {"rcpt=e5@local.test\r\n"}));
    // The redirected message counts like the plain ones, so the result is 4, while the rows number
    // five because the first message has two recipients.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 4);
    std::vector<std::string> order;
    fb::Transaction tr(Db());
    tr.Start();
    fb::Statement st(Db(), tr);
    // Read by id, which shows the order of storing; Rows() would not show it.
    st.Execute("select rcptto from messages order by id");
    while (st.Fetch()) order.push_back(st.GetString(1));
    EXPECT_EQ(order, (std::vector<std::string>{"e1@local.test", "e2@local.test", "e3@local.test", "e4@local.test",
                                               "e5@local.test"}));
    EXPECT_EQ(router_.redirects, std::vector<std::string>{"x@other.test"});
    for (const char* left : {"QM000000021.ctl", "QM000000022.ctl", "QM000000023.ctl", "QM000000024.ctl"})
        EXPECT_FALSE(fs::exists(Inbound() + left)) << left;
    EXPECT_TRUE(fs::is_empty(Temp()));
}

TEST_F(RouterInboundTest, RowRefusedAmongMessagesStoredTogetherHoldsBackOnlyItsOwnMessage) {
    // The refused message keeps its recipient marked pending on disk, as the
    // marks of every message stored together are written before the commit.
    Exec("create table refused_rcpt (rcpt varchar(256))");
    Exec("create exception row_refused 'refused by the test'");
    Exec("create trigger refuse_rcpt for messages before insert as begin "
         "if (exists(select 1 from refused_rcpt where rcpt = new.rcptto)) then exception row_refused; end");
    Exec("insert into refused_rcpt (rcpt) values ('f2@local.test')");
    const std::string first = Queue("QM000000031", kSimpleMessage, Control(kParams, {"rcpt=f1@local.test\r\n"}));
    const std::string refused = Queue("QM000000032", kSimpleMessage, Control(kParams, {"rcpt=f2@local.test\r\n"}));
    const std::string third = Queue("QM000000033", kSimpleMessage, Control(kParams, {"rcpt=f3@local.test\r\n"}));
    // The first and third messages are finished although the one between them was refused, so a
    // refusal must not undo its neighbours.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 2);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"f1@local.test|2|0|-|Hello|body|a@remote.test",
                                                "f3@local.test|2|0|-|Hello|body|a@remote.test"}));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(third));
    ASSERT_TRUE(fs::exists(refused));
    RouteControl control;
    // The control file is read back from disk, as a later pass would find it. Pending set and
    // Routed not set means the row was attempted but never confirmed.
    ASSERT_TRUE(control.Read(Inbound() + "QM000000032.ctl"));
    ASSERT_EQ(control.recipients.size(), 1u);
    EXPECT_TRUE(control.recipients[0].Get(ctl::Pending));
    EXPECT_FALSE(control.recipients[0].Get(ctl::Routed));
    EXPECT_TRUE(fs::is_empty(Temp()));

    Exec("delete from refused_rcpt");
    // Pending alone must not make the pass skip f2: no row of it is found, so it is stored now,
    // and the total of three shows that f1 and f3 were not repeated.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    EXPECT_EQ(Rows().size(), 3u);
    EXPECT_FALSE(fs::exists(refused));
}

// "Held" here means kept back to be stored together with other messages, not the hold state; the
// rows end up queued, with state 2.
TEST_F(RouterInboundTest, HeldMessagesWhoseCopiesCannotBeWrittenAreStoredOnceByALaterPass) {
    // Too large to be kept in memory: each copy needs a file.
    const std::string large = LargeMessage();
    const std::string first =
        Queue("QM000000041", large, Control(kParams, {"rcpt=g1@local.test\r\n", "rcpt=g2@local.test\r\n"}));
    const std::string second = Queue("QM000000042", large, Control(kParams, {"rcpt=g3@local.test\r\n"}));
    SetGlobal("Directories", "Temp", folder_.Str() + "/missing/temp/"); // no copy can be made
    // Unlike a rejected recipient without a body, all three recipients need a copy, so neither
    // message gets a row and both stay.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 0);
    EXPECT_TRUE(Rows().empty());
    for (const std::string& message : {first, second}) {
        ASSERT_TRUE(fs::exists(message));
        RouteControl control;
        // Turns the path ending in QM000000041.MSG into the one ending in QM000000041.ctl by
        // cutting at the last dot.
        ASSERT_TRUE(control.Read(message.substr(0, message.rfind('.')) + ".ctl"));
        for (const CCtlParameters& rcpt : control.recipients) {
            EXPECT_TRUE(rcpt.Get(ctl::Pending));
            EXPECT_FALSE(rcpt.Get(ctl::Routed));
        }
    }

    SetGlobal("Directories", "Temp", Temp());
    // Two messages are finished, giving three rows. The pending marks left by the failed pass
    // cause neither a lost row nor a double one.
    EXPECT_EQ(router_.RoutingPass(Inbound()), 2);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"g1@local.test|2|0|-|Hello|body|a@remote.test",
                                                "g2@local.test|2|0|-|Hello|body|a@remote.test",
                                                "g3@local.test|2|0|-|Hello|body|a@remote.test"}));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::is_empty(Temp()));
}

TEST_F(RouterInboundTest, SmallHeldCopiesAreStoredFromMemoryLargeOnesFromFiles) {
    struct Case {
        const char* rcpt;
        std::string message;
        int filesMade;
    };
    const Case cases[] = {{"small@local.test", kSimpleMessage, 0}, {"large@local.test", LargeMessage(), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rcpt);
        Queue("QM000000051", c.message, Control(kParams, {std::string("rcpt=") + c.rcpt + "\r\n"}));
        // Set up after queueing and just before the pass, so that it sees what the pass itself
        // creates in Temp.
        const FilesMadeIn made(Temp());
        EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
        EXPECT_EQ(made.Count(), c.filesMade);
        const std::string stored = StoredBody(c.rcpt);
        // Compared from the blank line after the headers on, so the test does not depend on the
        // stored headers being the same as the queued ones.
        EXPECT_NE(stored.find(c.message.substr(c.message.find("\r\n\r\n"))), std::string::npos);
        // filesize has to match the body as stored, not the size of the file that was queued.
        EXPECT_EQ(Int(std::string("select filesize from messages where rcptto='") + c.rcpt + "'"),
                  static_cast<int64_t>(stored.size()));
        EXPECT_TRUE(fs::is_empty(Temp()));
    }
}

TEST_F(RouterInboundTest, HeldCopiesKeptInMemoryStayWithinABoundHoweverManyRecipients) {
    std::string message = kSimpleMessage;
    while (message.size() < 30000) message += "A line of the body, long enough to fill thirty kilobytes\r\n";
    // 150 copies of at least 30,000 bytes make 4.5 million bytes, more than the 4 MiB (4,194,304
    // bytes) used as the bound below, so some copies must go to files.
    constexpr int kRecipients = 150;
    std::vector<std::string> recipients;
    for (int i = 0; i < kRecipients; ++i) recipients.push_back("rcpt=r" + std::to_string(i) + "@local.test\r\n");
    Queue("QM000000061", message, Control(kParams, recipients));
    const FilesMadeIn made(Temp());
    EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
    // The division rounds down to whole copies. If a stored body had 30,200 bytes, 138 would fit
    // in memory and the other 12 would each make a file.
    const int inMemory = int(4 * 1024 * 1024 / StoredBody("r0@local.test").size());
    EXPECT_EQ(made.Count(), kRecipients - inMemory);
    // Each recipient has a body, whether its copy was kept in memory or in a file.
    EXPECT_EQ(Int("select count(*) from messages where msgbodyid<>0"), kRecipients);
    EXPECT_TRUE(fs::is_empty(Temp()));
}

// Stands in for the real spawner: it counts the requests to send and starts no threads.
class CountingSpawner : public DeliverySpawner {
public:
    int sends = 0;
    void SpawnSendThreads(const std::string&, int) override { ++sends; }
    void SpawnPopThread(const PopSourceRecord&) override {}
};

TEST_F(RouterInboundTest, LongPassSchedulesAboutEveryTwoSecondsAndAtTheEnd) {
    // A queued row that is already due, so that each scheduling finds something to send and shows
    // up in the spawner's count.
    Exec("insert into messages (id, state, retryat, destination) values (1, 2, 0, 'L:1')");
    for (int i = 0; i < 500; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "QM%09d", i);
        // Locked messages: the pass walks them all without storing any.
        Queue(name, kSimpleMessage, Control(kParams, {"rcpt=b@local.test\r\n"}));
        std::ofstream(Inbound() + name + ".lck") << "";
    }
    uint32_t now = 0;
    // Replaces the real clock, so the test takes no ten seconds and does not depend on the speed
    // of the machine.
    router_.SetTickSource([&now] { return now += 20; }); // each look at the clock: 20 ms later
    CountingSpawner spawner;
    router_.SetSpawner(&spawner);
    router_.RoutingPass(Inbound());
    // About 500 looks at 20 ms: 10 s, so 4 or 5 times within, once at the end.
    EXPECT_GE(spawner.sends, 5);
    // The upper limit matters as much as the lower one: scheduling after each message would give
    // hundreds of calls.
    EXPECT_LE(spawner.sends, 6);
}

// Memory is released when the queue goes from having work to having none, not on each idle pass.
// An empty queue at the start releases nothing, and staying idle after a release does not bring
// another.
TEST_F(RouterInboundTest, FreedMemoryGoesBackOnceWhenTheQueueHasDrained) {
    int releases = 0;
    router_.SetMemoryRelease([&releases] { ++releases; });
    struct Step {
        const char* name;
        const char* sql; // run before the pass, when set
        bool queueMessage;
        int releasesAfter;
    };
    // The counts are running totals. A routed message leaves a due row, so the total stays 0 until
    // the row changes to state 3 and becomes 1. The inserted row 99 counts as new work, and
    // deleting it brings the total to 2.
    const Step steps[] = {
        {"nothing queued yet", nullptr, false, 0},
        {"a message routed", nullptr, true, 0},
        {"its row still due", nullptr, false, 0},
        {"delivered: the queue has drained", "update messages set state=3", false, 1},
        {"still idle", nullptr, false, 1},
        {"a due row again", "insert into messages (id, state, retryat, destination) values (99, 2, 0, 'L:1')", false, 1},
        {"drained again", "delete from messages", false, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.sql) Exec(step.sql);
        if (step.queueMessage) Queue("QM000000001", kSimpleMessage, Control(kParams, {"rcpt=b@local.test\r\n"}));
        router_.RoutingPass(Inbound());
        EXPECT_EQ(releases, step.releasesAfter);
    }
}

} // namespace
