// The retry schedule with the notices it brings: the delay notice once the
// first hour is over, the failure notice when the message expires, none to
// bounces and no-reply senders, the sender's BATV tag removed; and what the
// notice looks like to the sender's mail reader.
#include "SMTPEngine/notices/DeliveryNotices.h"
#include "SMTPEngine/delivery/SendRetry.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/files/DateTime.h"
#include "services/tests/SystemMessageTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace systemmsgtest;

// A clock standing at one UTC moment.
class FixedClock : public IMaintenanceClock {
public:
    explicit FixedClock(int64_t utcSeconds) : utc_(utcSeconds) {}
    qm::SystemTime UtcNow() const override { return qm::UnixToSystemTime(utc_); }
    qm::SystemTime LocalNow() const override {
        qm::SystemTime local;
        qm::UtcToLocal(local, UtcNow());
        return local;
    }

private:
    int64_t utc_;
};

class DeliveryNoticeTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped()) return;
        environment_ = std::make_unique<Environment>();
        Folders::Set("RemoteDelivery", "FirstHourPeriod", "5");
        Folders::Set("RemoteDelivery", "RetryPeriod", "240");
        Folders::Set("RemoteDelivery", "FailDays", "5");
        if (!filled_) {
            Exec("insert into domains (id, name) values (5, 'default.example')");
            Exec("insert into domains (id, name) values (7, 'own.example')");
        }
        filled_ = true;
        Exec("delete from messages");
    }
    void TearDown() override { environment_.reset(); }

    // A deferred row of the sender to user@example with its message file.
    MessageRecord AddMessage(const std::string& sender, std::string& file) {
        file = qm::MakeTempFileName();
        WriteAll(file, "Subject: the original\r\nFrom: " + sender + "\r\n\r\nthe original text\r\n");
        MessageRecord record;
        record.state = kMsgQueued;
        record.destination = "D:example";
        record.rcptto = "user@example";
        record.mailfrom = sender;
        record.messageFile = qm::MakeTempFileName();
        fs::copy_file(file, record.messageFile, fs::copy_options::overwrite_existing);
        record.datetime = fb::Timestamp::FromUnixTime(1780000000);
        EXPECT_TRUE(WriteMessage(record, Db(), true, false)) << Db().LastError();
        MessageRecord stored;
        EXPECT_TRUE(ReadMessage(stored, Db(), record.id));
        return stored;
    }

    std::unique_ptr<Environment> environment_;
    const Folders& Dirs() const { return environment_->Dirs(); }
    const CSystemMessageQueue& Messages() const { return environment_->Messages(); }
    static inline bool filled_ = false;
};

TEST_F(DeliveryNoticeTest, DeferralsBringTheNoticesTheMessageAgeCallsFor) {
    const std::string transcript = "--> RCPT To:<user@example>\r\n<-- 451 4.3.0 <user@example> try later\r\n";
    struct Case {
        const char* name;
        const char* sender;
        int ageMinutes;
        const char* firstHourPeriod;
        int result;
        int periodMinutes;    // -1: failed, no retry
        const char* noticeTo; // "" for none
        const char* subject;
    };
    const Case cases[] = {
        {"young", "alice@far.example", 10, "5", RetryRescheduled, 5, "", ""},
        {"first deferral after the hour", "alice@far.example", 70, "5", RetryDelayNoticeDue, 240, "alice@far.example",
         "Delivery delayed: user@example"},
        {"later deferral", "alice@far.example", 320, "5", RetryRescheduled, 240, "", ""},
        {"expired", "alice@far.example", 7201, "5", RetryExpired, -1, "alice@far.example",
         "Delivery failed: user@example"},
        {"first-hour period 0", "alice@far.example", 10, "0", RetryRescheduled, 1, "", ""},
        {"first-hour period 1", "alice@far.example", 10, "1", RetryRescheduled, 1, "", ""},
        {"bounce delayed", "", 70, "5", RetryDelayNoticeDue, 240, "", ""},
        {"bounce expired", "", 7201, "5", RetryExpired, -1, "", ""},
        {"no-reply sender", "No-Reply@far.example", 70, "5", RetryDelayNoticeDue, 240, "", ""},
        {"noreply sender expired", "NOREPLY@far.example", 7201, "5", RetryExpired, -1, "", ""},
        {"tagged sender", "prvs=0123456789=alice@far.example", 70, "5", RetryDelayNoticeDue, 240, "alice@far.example",
         "Delivery delayed: user@example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from messages");
        Folders::Set("RemoteDelivery", "FirstHourPeriod", c.firstHourPeriod);
        std::string file;
        const MessageRecord message = AddMessage(c.sender, file);
        const int64_t now = message.datetime.ToUnixTime() + int64_t(c.ageMinutes) * 60;

        EXPECT_EQ(DeferDelivery(Db(), Messages(), message, file, transcript, FixedClock(now)), c.result);

        const auto rows = QueuedMessages(Db(), Dirs().Temp());
        ASSERT_FALSE(rows.empty());
        const MessageRecord& after = rows[0].row;
        if (c.periodMinutes < 0) {
            EXPECT_EQ(after.state, kMsgFailed);
        } else {
            EXPECT_EQ(after.state, kMsgDeferred);
            EXPECT_EQ(after.retryat, now + int64_t(c.periodMinutes) * 60);
        }
        // The message file is not left behind.
        EXPECT_FALSE(fs::exists(file));
        if (std::string(c.noticeTo).empty()) {
            EXPECT_EQ(rows.size(), 1u);
            continue;
        }
        ASSERT_EQ(rows.size(), 2u);
        const Queued& notice = rows[1];
        EXPECT_EQ(notice.row.rcptto, c.noticeTo);
        EXPECT_EQ(notice.row.mailfrom, "");
        EXPECT_EQ(notice.row.destination, "D:far.example");
        EXPECT_EQ(notice.row.fromdomainid, 5);
        EXPECT_EQ(notice.row.datetime.ToUnixTime(), now);
        const auto mail = ReadAsMailReader(notice.eml, Dirs().Temp());
        EXPECT_EQ(mail.at("subject"), c.subject);
        EXPECT_EQ(mail.at("auto-submitted"), "auto-replied");
        EXPECT_NE(mail.at("from").find("<noreply@default.example>"), std::string::npos) << mail.at("from");
        EXPECT_EQ(mail.at("top"), "multipart/mixed");
        EXPECT_NE(mail.at("part").find("multipart/related"), std::string::npos) << mail.at("part");
        EXPECT_NE(mail.at("part").find("image/gif;cid=" + mail.at("cids") + ";"), std::string::npos);
        EXPECT_NE(mail.at("part").find(";filename=" + fs::path(file).stem().string() + ".eml"), std::string::npos)
            << mail.at("part");
        EXPECT_NE(mail.at("text").find("451 4.3.0 <user@example> try later"), std::string::npos) << mail.at("text");
        EXPECT_NE(mail.at("text").find("user@example"), std::string::npos);
        EXPECT_EQ(mail.at("text").find("&lt;"), std::string::npos) << mail.at("text");
        EXPECT_EQ(mail.at("defects"), "0");
    }
}

TEST_F(DeliveryNoticeTest, AFailureByHandOrByTheRouterStillEndsTheMessage) {
    struct Case {
        const char* name;
        const char* sender;
        bool setFailed;
        bool deleteFile;
        bool result;
        int notices;
    };
    const Case cases[] = {
        {"send session", "alice@far.example", true, true, true, 1},
        {"router reject", "alice@far.example", false, false, true, 1},
        {"no-reply sender", "no-reply@far.example", true, true, false, 0},
        {"bounce", "", true, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from messages");
        std::string file;
        const MessageRecord message = AddMessage(c.sender, file);
        EXPECT_EQ(SendPermFailureDSN("--> 550 no such user\r\n", file, Db(), Messages(), message, false, c.deleteFile,
                                     c.setFailed),
                  c.result);
        const auto rows = QueuedMessages(Db(), Dirs().Temp());
        ASSERT_EQ(rows.size(), 1u + c.notices);
        EXPECT_EQ(rows[0].row.state, c.setFailed ? kMsgFailed : kMsgQueued);
        EXPECT_EQ(fs::exists(file), !c.deleteFile);
        fs::remove(file);
    }
}

TEST_F(DeliveryNoticeTest, ATemplateThatDoesNotRenderSendsNothingButTheMessageStillFails) {
    fs::remove(Dirs().Templates() / "perm_delivery_failure.xsl");
    std::string file;
    const MessageRecord message = AddMessage("alice@far.example", file);
    EXPECT_FALSE(SendPermFailureDSN("", file, Db(), Messages(), message, false, true, true));
    const auto rows = QueuedMessages(Db(), Dirs().Temp());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].row.state, kMsgFailed);
    EXPECT_FALSE(fs::exists(file));
}

} // namespace
