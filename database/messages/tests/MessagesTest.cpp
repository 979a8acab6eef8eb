// The messages rows: refused attempts and the no-log rules, the delivery
// queue's life cycle, atomic taking of due rows and the destination marks.
#include "database/connection/MessagesSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/messages/Messages.h"
#include "database/messages/tests/MessagesFixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>

// Runs the message row functions against a real database that the whole suite shares, from writing
// a row through taking, deferring and delivering it to removing it. Rows outlive the test that
// wrote them, so each test looks only at its own addresses, destination keys or row ids. Settings
// are shared as well: a test that switches one on removes it again, because
// StoreSettingsHoldUntilTheRefreshPoint starts by requiring that invalid recipients are logged.
// Queue files live in a folder that belongs to the single test.
class MessagesTest : public dbtest::SharedMessageDb {
protected:
    qmtest::TempDir queue_{"qmmessages"};
    // Matches the recipient exactly as stored. WriteMessage stores addresses in lower case, so the
    // argument has to be lower case too.
    static std::int64_t RowsTo(const std::string& rcpt) {
        return Int("select count(*) from messages where rcptto=?", rcpt);
    }
};

TEST_F(MessagesTest, RefusedAttemptsFollowTheNoLogSettings) {
    struct Case {
        const char* setting; // set to YES for the case; nullptr: none set
        std::int16_t state;
        MessageReason reason;
        bool stored;
    };
    // The settings that name a reason work only on refused rows: an incomplete row with reason
    // MailLookup is stored despite NoLogMailLookup. NoLogIncomplete goes by the state alone, so it
    // drops an incomplete row whatever its reason and leaves refused ones.
    const Case cases[] = {
        {nullptr, kMsgRefused, MessageReason::InvalidRecipient, true},
        {"NoLogInvalidRCPT", kMsgRefused, MessageReason::InvalidRecipient, false},
        {"NoLogInvalidRCPT", kMsgRefused, MessageReason::InvalidSender, true},
        {"NoLogInvalidSender", kMsgRefused, MessageReason::InvalidSender, false},
        {"NoLogDynamicScreen", kMsgRefused, MessageReason::DynamicScreening, false},
        {"NoLogDynamicScreen", kMsgRefused, MessageReason::MailLookup, true},
        {"NoLogMailLookup", kMsgRefused, MessageReason::MailLookup, false},
        {"NoLogMailLookup", kMsgIncomplete, MessageReason::MailLookup, true},
        {"NoLogIncomplete", kMsgIncomplete, MessageReason::None, false},
        {"NoLogIncomplete", kMsgIncomplete, MessageReason::InvalidRecipient, false},
        {"NoLogIncomplete", kMsgRefused, MessageReason::None, true},
    };
    const char* all[] = {"NoLogInvalidRCPT", "NoLogInvalidSender", "NoLogDynamicScreen", "NoLogMailLookup",
                         "NoLogIncomplete"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "none") + " state " + std::to_string(c.state) + " reason " +
                     std::to_string(StoredNumber(c.reason)));
        // All five names are written for every case, so the YES of the case before cannot linger;
        // an empty value removes the row. The comparison goes through std::string to compare text,
        // not pointers.
        for (const char* name : all)
            SetGlobal("Archiving", name, c.setting && std::string(c.setting) == name ? "YES" : "");
        MessageRecord r = Accepted("refused" + std::to_string(n++) + "@example.org");
        r.state = c.state;
        r.reason = c.reason;
        r.messageFile = queue_.Str() + "/" + std::to_string(n) + ".msg";
        std::ofstream(r.messageFile, std::ios::binary) << "Subject: s\r\n\r\nbody\r\n";
        // Dropping a row by setting counts as success, so the result is true for every case and
        // only the row count tells the two outcomes apart.
        EXPECT_TRUE(WriteMessage(r, Db(), true, false));
        EXPECT_EQ(RowsTo(r.rcptto), c.stored ? 1 : 0);
        // A dropped attempt does not even take a transcript id.
        EXPECT_EQ(r.logid != 0, c.stored);
        // The copy the caller asked to be deleted goes, kept or not.
        EXPECT_FALSE(std::filesystem::exists(r.messageFile));
    }
    for (const char* name : all) SetGlobal("Archiving", name, "");
}

TEST_F(MessagesTest, StoreSettingsHoldUntilTheRefreshPoint) {
    ASSERT_FALSE(MessageStoreSettingsOf(Db()).noLogInvalidRecipient);
    {
        // A row written behind the store's back is not read per message.
        fb::Transaction tr(*Db().Handle());
        // Inserted by hand because SetGlobal would refresh the settings at once and hide the
        // caching this test is about.
        tr.Start();
        fb::Statement st(*Db().Handle(), tr);
        st.Execute("insert into settings (domainid,section,name,val) values (0,'Archiving','NoLogInvalidRCPT','Y')");
        tr.Commit();
    }
    // The row is committed by now, so only the remembered settings can explain the old value.
    EXPECT_FALSE(MessageStoreSettingsOf(Db()).noLogInvalidRecipient);
    RefreshMessageStoreSettings();
    EXPECT_TRUE(MessageStoreSettingsOf(Db()).noLogInvalidRecipient);

    // Saving a global section is a refresh point.
    CSettingsMap archiving(&Db(), 0);
    // The section is loaded for domain 0, the same owner the inserted row has. After Save the new
    // value must show without a call to RefreshMessageStoreSettings here.
    ASSERT_TRUE(archiving.Load("Archiving", 0, false));
    archiving.SetString("NoLogInvalidRCPT", "NO");
    ASSERT_TRUE(archiving.Save(false));
    EXPECT_FALSE(MessageStoreSettingsOf(Db()).noLogInvalidRecipient);
    SetGlobal("Archiving", "NoLogInvalidRCPT", "");
}

TEST_F(MessagesTest, OverlongAndEightBitTextIsCutNotLost) {
    // 300 letters and the 12 of "@Example.ORG" make 312 bytes. The cut at 256 falls inside the
    // letters, so nothing of the domain is left in the stored address.
    MessageRecord r = Accepted(std::string(300, 'a') + "@Example.ORG");
    r.subject = std::string(400, 'S');
    // The literal is in two pieces because a hex escape takes every hex digit that follows:
    // "\xfeb" would be read as one escape. The two bytes are not valid UTF-8 and are left out of
    // the stored text, while the rest is kept.
    r.mailfrom =
        "bad\xff\xfe"
        "byte@example.com";
    r.fromuser = "J\xc3\x96RG"; // UTF-8 capitals are lowered too
    ASSERT_TRUE(WriteMessage(r, Db(), false, false));
    ASSERT_NE(r.id, 0);
    MessageRecord back;
    ASSERT_TRUE(ReadMessage(back, Db(), r.id));
    EXPECT_EQ(back.subject, std::string(256, 'S'));
    EXPECT_EQ(back.rcptto.size(), 256u);
    EXPECT_EQ(back.rcptto, std::string(256, 'a'));
    EXPECT_EQ(back.mailfrom, "badbyte@example.com");
    EXPECT_EQ(back.fromuser, "j\xc3\xb6rg");
    EXPECT_EQ(back.fromdomain, "example.com");
}

TEST_F(MessagesTest, DeliveryLifeCycle) {
    const std::string dest = "D:life.example";
    MessageRecord r = Accepted("Life@Example.org");
    r.destination = dest;
    r.datetime = fb::Timestamp::FromUnixTime(Now() - 60);
    // Other tests add rows too, so the counter is compared with its value at the start and not
    // with a fixed number.
    const std::int64_t estimate = MessageRowEstimate;
    ASSERT_TRUE(WriteMessage(r, Db(), false, false));
    EXPECT_EQ(MessageRowEstimate, estimate + 1);
    // WriteMessage lowers the recipient in the caller's record but leaves the sender there as it
    // was given. The stored sender is lower case all the same, as ReadMsgSender shows further
    // down.
    EXPECT_EQ(r.rcptto, "life@example.org");
    EXPECT_EQ(r.mailfrom, "Sender@Example.COM");

    std::map<std::string, int> dests;
    ASSERT_TRUE(GetMsgDestinations(dests, Db()));
    EXPECT_EQ(dests[dest], 1);

    // Taken: due no longer, one attempt counted.
    MessageRecord taken;
    // The last argument is the new retry time. The row is not due again for 600 seconds, which is
    // why a second take right after it finds nothing.
    ASSERT_TRUE(TakeNextMsg(taken, Db(), dest, Now() + 600));
    EXPECT_EQ(taken.id, r.id);
    EXPECT_EQ(taken.rcptto, "life@example.org");
    // The record shows the attempts from before this take; the row itself already holds 1.
    EXPECT_EQ(taken.attempts, 0);
    EXPECT_FALSE(TakeNextMsg(taken, Db(), dest, Now() + 600));
    dests.clear();
    ASSERT_TRUE(GetMsgDestinations(dests, Db()));
    EXPECT_EQ(dests.count(dest), 0u);

    // Deferred and due again, then retried.
    ASSERT_TRUE(SetMsgRetryAt(Db(), r.id, Now() - 5, kMsgDeferred));
    // GetNextMsg only looks at the due row and leaves it due, so the TakeNextMsg after it still
    // finds the same one.
    ASSERT_TRUE(GetNextMsg(taken, Db(), dest));
    EXPECT_EQ(taken.state, kMsgDeferred);
    ASSERT_TRUE(TakeNextMsg(taken, Db(), dest, Now() + 600));
    // The first take made it 1 and SetMsgRetryAt made it 2. This take returns 2 and stores 3, the
    // number read back at the end.
    EXPECT_EQ(taken.attempts, 2);
    // The take has just pushed the retry time 600 seconds ahead; clearing it makes the row due at
    // once, without counting an attempt.
    ASSERT_TRUE(ClearMsgRetryAt(Db(), r.id));
    ASSERT_TRUE(GetNextMsg(taken, Db(), dest));

    // Delivered: out of the queue.
    ASSERT_TRUE(SetMsgState(Db(), r.id, kMsgDelivered));
    EXPECT_FALSE(GetNextMsg(taken, Db(), dest));
    MessageRecord back;
    ASSERT_TRUE(ReadMessage(back, Db(), r.id));
    EXPECT_EQ(back.state, kMsgDelivered);
    EXPECT_EQ(back.attempts, 3);
    EXPECT_EQ(back.retryat, 0);
    std::string sender;
    ASSERT_TRUE(ReadMsgSender(Db(), r.id, sender));
    EXPECT_EQ(sender, "sender@example.com");

    // Bayes marks only rows with a body; the learning run moves 1..4 on.
    EXPECT_TRUE(SetMsgBayes(Db(), r.id, 1));
    // This message was written without a body, so the call succeeds but leaves the mark at 0.
    EXPECT_EQ(Int("select bayes from messages where id=?", r.id), 0);

    ASSERT_TRUE(RemoveMessage(Db(), r.id));
    EXPECT_EQ(MessageRowEstimate, estimate);
    EXPECT_FALSE(ReadMessage(back, Db(), r.id));
    // The transcript goes together with its message row.
    EXPECT_EQ(Int("select count(*) from messagelogs where id=?", r.logid), 0);
}

TEST_F(MessagesTest, TwoThreadsNeverTakeTheSameRow) {
    const std::string dest = "D:race.example";
    constexpr int kRows = 120;
    for (int i = 0; i < kRows; ++i) {
        MessageRecord r = Accepted("race" + std::to_string(i) + "@example.org");
        r.destination = dest;
        ASSERT_TRUE(WriteMessage(r, Db(), false, false));
    }
    // Each thread writes only to its own slot, and the slots are read after both joins, so they
    // need no lock.
    std::vector<std::int64_t> taken[2];
    std::string errors[2];
    std::atomic<int> ready{0};
    auto sender = [&](int n) {
        CSmtpDB db;
        // A failed open is handled only after the meeting point below. Returning before the count
        // went up would leave the other thread waiting forever.
        const bool open = OpenDatabase(db);
        // Both start taking together, so that their reads overlap.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        if (!open) {
            errors[n] = db.LastError();
            return;
        }
        // The loop ends when no row is due or when a take fails; the error text saved after it
        // tells which. The retry time an hour ahead keeps taken rows from coming due again during
        // the run.
        MessageRecord r;
        while (TakeNextMsg(r, db, dest, Now() + 3600)) taken[n].push_back(r.id);
        errors[n] = db.LastError();
        CloseDatabase(db);
    };
    std::thread a(sender, 0), b(sender, 1);
    a.join();
    b.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    std::set<std::int64_t> all(taken[0].begin(), taken[0].end());
    for (auto id : taken[1]) EXPECT_TRUE(all.insert(id).second) << "row " << id << " taken twice";
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kRows));
    // Building the set hides a row that one thread took twice. Exactly one attempt on each of the
    // 120 rows rules that out.
    EXPECT_EQ(Int("select count(*) from messages where destination=? and attempts=1", dest), kRows);
}

TEST_F(MessagesTest, DestinationMarks) {
    std::int16_t result = 0;
    // Local keys are never marked.
    EXPECT_FALSE(InsertDestIP(Db(), "L:12", "198.51.100.1", 2));
    EXPECT_FALSE(ClearTriedDestIP(Db(), "L:12"));
    // True means that the address carries no mark that counts for this destination and may be
    // used.
    EXPECT_TRUE(ReadDestIPResult("L:12", Db(), "198.51.100.1", result));

    // Mark 1 stands for unreachable, mark 2 for tried.
    ASSERT_TRUE(InsertDestIP(Db(), "D:a.example", "198.51.100.1", 1));
    ASSERT_TRUE(InsertDestIP(Db(), "D:a.example", "198.51.100.2", 2));
    // Unreachable counts for every destination; tried only for its own.
    EXPECT_FALSE(ReadDestIPResult("D:b.example", Db(), "198.51.100.1", result));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(ReadDestIPResult("D:b.example", Db(), "198.51.100.2", result));
    EXPECT_FALSE(ReadDestIPResult("D:a.example", Db(), "198.51.100.2", result));
    EXPECT_EQ(result, 2);
    ASSERT_TRUE(ClearTriedDestIP(Db(), "D:a.example"));
    EXPECT_TRUE(ReadDestIPResult("D:a.example", Db(), "198.51.100.2", result));
    // The limit lies 60 seconds ahead so that marks written just now already count as old. The
    // unreachable mark, which ClearTriedDestIP is not asked to remove, goes here.
    ASSERT_TRUE(ExpireDestIP(Db(), fb::Timestamp::FromUnixTime(Now() + 60)));
    EXPECT_TRUE(ReadDestIPResult("D:b.example", Db(), "198.51.100.1", result));
}

TEST_F(MessagesTest, RetentionListsOldRowsOfAState) {
    MessageRecord r = Accepted("old@example.org");
    r.state = kMsgFailed;
    // Ten days old: past a limit of 5 days, but not yet past one of 20. The lists are searched for
    // this one id because the shared database may hold other failed rows.
    r.datetime = fb::Timestamp::FromUnixTime(Now() - 10 * 86400);
    ASSERT_TRUE(WriteMessage(r, Db(), false, false));
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(ReadMsgIdsByState(5, Db(), kMsgFailed, ids));
    EXPECT_NE(std::find(ids.begin(), ids.end(), r.id), ids.end());
    ids.clear();
    ReadMsgIdsByState(20, Db(), kMsgFailed, ids);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), r.id), ids.end());
}
