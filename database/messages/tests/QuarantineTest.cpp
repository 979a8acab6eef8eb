// Quarantine release and deletion, directly and through a user's report key.
#include "database/messages/Messages.h"
#include "database/messages/Quarantine.h"
#include "database/messages/tests/MessagesFixture.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

class QuarantineTest : public dbtest::SharedMessageDb {
protected:
    void SetUp() override {
        SharedMessageDb::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SetGlobal("Archiving", "DeleteMsgAfterDelete", "YES");
    }
    // A quarantined message for the user, with a body holding one attachment file.
    std::int64_t Quarantined(std::int64_t userId, MessageQuarant quarant, std::int64_t age = 3600) {
        MessageRecord r = Accepted("q" + std::to_string(userId) + "@example.org");
        r.touserid = userId;
        r.todomainid = 1;
        r.state = kMsgQuarantined;
        r.quarant = quarant;
        r.datetime = fb::Timestamp::FromUnixTime(Now() - age);
        const std::string path = queue_.Str() + "/QM000000002.MSG";
        std::string big =
            "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n"
            "Content-Type: application/zip\r\n\r\n";
        for (int i = 0; i < 200; ++i) big += std::string(76, 'A') + "\r\n";
        big += "--x--\r\n";
        std::ofstream(path, std::ios::binary) << big;
        r.messageFile = path;
        EXPECT_TRUE(WriteMessage(r, Db(), true, false));
        EXPECT_EQ(r.attachmentFiles.size(), 1u);
        files_[r.id] = AttachmentsDir() + r.attachmentFiles.at(0);
        return r.id;
    }
    static std::int64_t State(std::int64_t id) { return Int("select state from messages where id=?", id); }
    static std::int64_t Quarant(std::int64_t id) { return Int("select quarant from messages where id=?", id); }
    // Runs one statement, committed on a transaction of its own.
    template <class... Values>
    static void Exec(const std::string& sql, const Values&... values) {
        fb::Transaction tr(*Db().Handle());
        tr.Start();
        fb::Statement st(*Db().Handle(), tr);
        st.Prepare(sql);
        int index = 0;
        (st.Set(++index, values), ...);
        st.Execute();
        tr.Commit();
    }

    qmtest::TempDir queue_{"qmqueue"};
    std::map<std::int64_t, std::string> files_;
};

TEST_F(QuarantineTest, ReleaseAndDeleteOnlyFromState6) {
    const std::int64_t user = AddUser("plain@example.org");
    const std::int64_t a = Quarantined(user, MessageQuarant::User);
    EXPECT_TRUE(ReleaseFromQuarantine(Db(), a));
    EXPECT_EQ(State(a), kMsgQueued);
    EXPECT_EQ(Quarant(a), 3);
    EXPECT_FALSE(ReleaseFromQuarantine(Db(), a));
    EXPECT_EQ(Quarant(a), 3);
    EXPECT_FALSE(DeleteFromQuarantine(Db(), a));

    const std::int64_t b = Quarantined(user, MessageQuarant::Admin);
    EXPECT_TRUE(DeleteFromQuarantine(Db(), b));
    EXPECT_EQ(State(b), kMsgDeleted);
    EXPECT_EQ(Quarant(b), 6);
    EXPECT_EQ(Int("select msgbodyid from messages where id=?", b), 0);
    EXPECT_FALSE(fs::exists(files_[b]));

    SetGlobal("Archiving", "DeleteMsgAfterDelete", "");
    const std::int64_t c = Quarantined(user, MessageQuarant::Admin);
    EXPECT_TRUE(DeleteFromQuarantine(Db(), c));
    EXPECT_NE(Int("select msgbodyid from messages where id=?", c), 0);
    EXPECT_TRUE(fs::exists(files_[c]));
}

// A held message whose body is gone could only fail once released: it stays
// held, on either path, and can still be deleted. Gone is the row's body id
// cleared, or the body record removed under an id the row still names.
TEST_F(QuarantineTest, AMessageWithoutItsBodyIsNotReleased) {
    const std::int64_t user = AddUser("nobody-kept@example.org");
    std::string key;
    ASSERT_TRUE(InsertQuarantineReport(Db(), key, user));
    const struct {
        const char* name;
        const char* removal;
    } ways[] = {
        {"body id cleared", "update messages set msgbodyid=0 where id=?"},
        {"body record removed", "delete from messagebodies where id=(select msgbodyid from messages where id=?)"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const std::int64_t direct = Quarantined(user, MessageQuarant::User);
        const std::int64_t byKey = Quarantined(user, MessageQuarant::User);
        for (const std::int64_t id : {direct, byKey}) Exec(way.removal, id);

        EXPECT_FALSE(ReleaseFromQuarantine(Db(), direct));
        EXPECT_FALSE(ReleaseFromQuarantine(Db(), byKey, user, key));
        EXPECT_EQ(State(direct), kMsgQuarantined);
        EXPECT_EQ(Quarant(direct), 1);
        EXPECT_EQ(State(byKey), kMsgQuarantined);
        EXPECT_EQ(Quarant(byKey), 1);
        EXPECT_TRUE(DeleteFromQuarantine(Db(), byKey, user, key));
        EXPECT_EQ(State(byKey), kMsgDeleted);
        EXPECT_TRUE(DeleteFromQuarantine(Db(), direct));
    }
}

TEST_F(QuarantineTest, ReportKeysActOnlyOnTheirOwnersMessages) {
    const std::int64_t alice = AddUser("alice@example.org");
    const std::int64_t bob = AddUser("bob@example.org");
    std::string aliceKey, bobKey;
    ASSERT_TRUE(InsertQuarantineReport(Db(), aliceKey, alice));
    ASSERT_TRUE(InsertQuarantineReport(Db(), bobKey, bob));
    EXPECT_EQ(aliceKey.size(), 32u);
    EXPECT_EQ(aliceKey.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(aliceKey, bobKey);
    EXPECT_TRUE(ReadQuarantineReportTime(Db(), aliceKey, alice));
    EXPECT_FALSE(ReadQuarantineReportTime(Db(), bobKey, alice));

    const std::int64_t m1 = Quarantined(alice, MessageQuarant::User);
    const std::int64_t m2 = Quarantined(alice, MessageQuarant::User);
    const std::int64_t m3 = Quarantined(alice, MessageQuarant::User);
    const std::int64_t adminHeld = Quarantined(alice, MessageQuarant::Admin);
    const std::int64_t later = Quarantined(alice, MessageQuarant::User, -3600); // after the report
    const std::int64_t bobs = Quarantined(bob, MessageQuarant::User);

    struct Refused {
        const char* what;
        std::int64_t msg, user;
        std::string key;
    };
    const Refused refused[] = {
        {"another user's key", m1, bob, bobKey},
        {"own key for another user's message", bobs, alice, aliceKey},
        {"key of another user given with this user", m1, alice, bobKey},
        {"unknown key", m1, alice, std::string(32, 'F')},
        {"empty key", m1, alice, ""},
        {"own key for the administrative quarantine", adminHeld, alice, aliceKey},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(ReleaseFromQuarantine(Db(), r.msg, r.user, r.key));
        EXPECT_FALSE(DeleteFromQuarantine(Db(), r.msg, r.user, r.key));
        EXPECT_EQ(State(r.msg), kMsgQuarantined);
    }
    EXPECT_FALSE(DeleteAllFromUserQuarantine(Db(), alice, bobKey));
    EXPECT_EQ(State(m2), kMsgQuarantined);

    EXPECT_TRUE(ReleaseFromQuarantine(Db(), m1, alice, aliceKey));
    EXPECT_EQ(State(m1), kMsgQueued);
    EXPECT_TRUE(DeleteFromQuarantine(Db(), m2, alice, aliceKey));
    EXPECT_EQ(State(m2), kMsgDeleted);
    EXPECT_FALSE(fs::exists(files_[m2]));

    EXPECT_TRUE(DeleteAllFromUserQuarantine(Db(), alice, aliceKey));
    EXPECT_EQ(State(m3), kMsgDeleted);
    EXPECT_EQ(Quarant(m3), 5);
    EXPECT_FALSE(fs::exists(files_[m3]));
    EXPECT_EQ(State(m1), kMsgQueued);
    EXPECT_EQ(State(adminHeld), kMsgQuarantined);
    EXPECT_EQ(State(later), kMsgQuarantined);
    EXPECT_EQ(State(bobs), kMsgQuarantined);
    EXPECT_TRUE(fs::exists(files_[bobs]));
}

TEST_F(QuarantineTest, FilesGoOnlyWhenTheDeletionCommits) {
    const std::int64_t user = AddUser("rollback@example.org");
    std::string key;
    ASSERT_TRUE(InsertQuarantineReport(Db(), key, user));
    const std::int64_t ids[] = {Quarantined(user, MessageQuarant::User), Quarantined(user, MessageQuarant::User)};
    std::map<std::int64_t, std::int64_t> bodies;
    for (const std::int64_t id : ids) {
        Exec("update messages set subject='refuse second' where id=?", id);
        bodies[id] = Int("select msgbodyid from messages where id=?", id);
        ASSERT_NE(bodies[id], 0);
    }
    // Whichever message comes first is marked deleted and loses its body in
    // the transaction; marking the second one fails, rolling back both.
    Exec("create exception qm_test_refused 'refused by the test'");
    Exec(
        "create trigger qm_test_refuse_second for messages active before update position 0 as "
        "declare variable n integer; declare variable ignored integer; "
        "begin if (new.subject = 'refuse second' and new.state <> old.state) then begin "
        "n = coalesce(cast(rdb$get_context('USER_TRANSACTION', 'qm_test_marked') as integer), 0) + 1; "
        "ignored = rdb$set_context('USER_TRANSACTION', 'qm_test_marked', n); "
        "if (n > 1) then exception qm_test_refused; end end");

    EXPECT_FALSE(DeleteAllFromUserQuarantine(Db(), user, key));
    for (const std::int64_t id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(State(id), kMsgQuarantined);
        EXPECT_EQ(Quarant(id), StoredNumber(MessageQuarant::User));
        EXPECT_EQ(Int("select msgbodyid from messages where id=?", id), bodies[id]);
        EXPECT_EQ(Int("select count(*) from messagebodies where id=?", bodies[id]), 1);
        EXPECT_EQ(Int("select count(*) from attachments where msgbodyid=?", bodies[id]), 1);
        EXPECT_TRUE(fs::exists(files_[id]));
    }

    Exec("drop trigger qm_test_refuse_second");
    Exec("drop exception qm_test_refused");
    EXPECT_TRUE(DeleteAllFromUserQuarantine(Db(), user, key));
    for (const std::int64_t id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(State(id), kMsgDeleted);
        EXPECT_EQ(Int("select msgbodyid from messages where id=?", id), 0);
        EXPECT_EQ(Int("select count(*) from attachments where msgbodyid=?", bodies[id]), 0);
        EXPECT_FALSE(fs::exists(files_[id]));
    }
}

TEST_F(QuarantineTest, OldReportsExpire) {
    const std::int64_t user = AddUser("expire@example.org");
    std::string key;
    ASSERT_TRUE(InsertQuarantineReport(Db(), key, user));
    ASSERT_TRUE(ExpireQuarantineReports(1, Db()));
    EXPECT_TRUE(ReadQuarantineReportTime(Db(), key, user));
    {
        fb::Transaction tr(*Db().Handle());
        tr.Start();
        fb::Statement st(*Db().Handle(), tr);
        st.Prepare("update quarantine_reports set datetime=? where guid=?");
        st.Set(1, fb::Timestamp::FromUnixTime(Now() - 3 * 86400));
        st.Set(2, key);
        st.Execute();
        tr.Commit();
    }
    ASSERT_TRUE(ExpireQuarantineReports(1, Db()));
    EXPECT_FALSE(ReadQuarantineReportTime(Db(), key, user));
}
