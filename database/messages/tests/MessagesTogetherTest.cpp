// The rows of one message stored together: every record gets its row, body
// and attachment files in one transaction, or none does and every queue file
// stays as it was.
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "database/messages/tests/MessagesFixture.h"
#include "foundation/mail/tests/AttachmentCorpus.h"

#include <filesystem>
#include <fstream>

using namespace mailtest;

namespace {

namespace fs = std::filesystem;

// Stores several records of one message in a single WriteMessagesTogether call and reads rows and
// bodies back from the shared database. Copies makes three records with a queue file each, and
// Pointers turns them into the list the call takes; ids, body ids and lowered addresses come back
// through those pointers. The tests cover bodies of different sizes, from files and from memory, a
// database that is closed, and a record that the settings keep out of the log.
class MessagesTogetherTest : public dbtest::SharedMessageDb {
protected:
    qmtest::TempDir queue_{"qmtogether"};
    // Three records of one message, each with its own copy of the body;
    // the tag keeps each test's addresses apart in the shared database.
    std::vector<MessageRecord> Copies(const std::string& body, const std::string& tag) {
        std::vector<MessageRecord> records;
        // The capital in "One" and in the domain lets a test see the address being lowered.
        for (const char* name : {"One", "two", "three"}) {
            MessageRecord r = Accepted(name + tag + "@Local.test");
            const std::string rcpt = r.rcptto;
            // A transcript id set beforehand stands for one the caller has already drawn; storing
            // must keep 42 and not replace it.
            r.logid = 42;
            r.messageFile = queue_.Str() + "/" + rcpt + ".msg";
            std::ofstream(r.messageFile, std::ios::binary) << body;
            records.push_back(r);
        }
        return records;
    }
    // The pointers lead into the vector itself, so it must not grow or be moved from while they
    // are in use. Results written through them appear in the caller's records.
    static std::vector<MessageRecord*> Pointers(std::vector<MessageRecord>& records) {
        std::vector<MessageRecord*> out;
        for (MessageRecord& r : records) out.push_back(&r);
        return out;
    }
};

TEST_F(MessagesTogetherTest, EveryRecordGetsItsRowBodyAndParts) {
    // Of these two parts only one ends up as an attachment file, yet the body read back must again
    // contain both, byte for byte.
    const std::string body = Multipart({Part(100), Part(20000)});
    std::vector<MessageRecord> records = Copies(body, "-stored");
    ASSERT_TRUE(WriteMessagesTogether(Pointers(records), Db()));
    for (const MessageRecord& r : records) {
        SCOPED_TRACE(r.rcptto);
        EXPECT_NE(r.id, 0);
        EXPECT_TRUE(fs::exists(r.messageFile)); // the caller's to remove
        EXPECT_EQ(r.attachmentFiles.size(), 1u);
        EXPECT_EQ(Int("select logid from messages where id=?", r.id), 42); // kept, not drawn anew
        EXPECT_EQ(Int("select count(*) from messages where rcptto=?", r.rcptto), 1);
        const std::string out = queue_.Str() + "/back.msg";
        ASSERT_TRUE(ReadMsgBodyToFile(Db(), r.msgbodyid, out));
        EXPECT_TRUE(qmtest::ReadFile(out) == body) << "written back differs";
    }
    EXPECT_EQ(records[0].rcptto, "one-stored@local.test");
}

TEST_F(MessagesTogetherTest, BodyOfEverySizeComesBackByteForByteWithItsRow) {
    // Short bodies travel in the row's statement, long ones as blobs of
    // their own: either way the stored body and row are the same.
    std::string binary = "Subject: 8-bit\r\n\r\n";
    // The counter is an int because a char could never reach 256 and the loop would not end. Every
    // byte value occurs once, zero included, so a body handled as a C string would come back
    // short.
    for (int c = 0; c < 256; ++c) binary.push_back(char(c));
    struct Case {
        const char* tag;
        std::string body;
    };
    const Case cases[] = {
        {"-empty", ""},
        {"-binary", binary + "\r\n"},
        {"-at-limit", "Subject: x\r\n\r\n" + std::string(32000 - 15, 'a')},
        {"-above-limit", "Subject: x\r\n\r\n" + std::string(32001 - 15, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        std::vector<MessageRecord> records = Copies(c.body, c.tag);
        // Only the first record gets these values, so a mix-up between the records of one call
        // would show in its row.
        records[0].destination = "L:7";
        records[0].attempts = 3;
        records[0].retryat = 1234567;
        records[0].quarant = MessageQuarant::User;
        ASSERT_TRUE(WriteMessagesTogether(Pointers(records), Db()));
        // The empty body goes through the same checks and has to come back as an empty file.
        for (const MessageRecord& r : records) {
            const std::string out = queue_.Str() + "/back.msg";
            ASSERT_TRUE(ReadMsgBodyToFile(Db(), r.msgbodyid, out));
            EXPECT_TRUE(qmtest::ReadFile(out) == c.body) << r.rcptto << ": written back differs";
            EXPECT_EQ(Int("select msgbodyid from messages where id=?", r.id), r.msgbodyid);
            EXPECT_EQ(Int("select logid from messages where id=?", r.id), 42);
        }
        const std::int64_t first = records[0].id;
        EXPECT_EQ(Int("select attempts from messages where id=?", first), 3);
        EXPECT_EQ(Int("select retryat from messages where id=?", first), 1234567);
        EXPECT_EQ(Int("select quarant from messages where id=?", first), StoredNumber(MessageQuarant::User));
        // Every case stores a row for L:7, so the recipient is needed to pick out this one. It is
        // already in lower case here, as the call changed it in the record.
        EXPECT_EQ(Int("select count(*) from messages where destination='L:7' and subject='Hello' and ip='192.0.2.1' "
                      "and state=" + std::to_string(kMsgQueued) + " and rcptto=?",
                      records[0].rcptto),
                  1);
    }
}

TEST_F(MessagesTogetherTest, ABodyHeldInMemoryIsStoredAsAFileWouldBe) {
    // Inline in the row's statement, or as a blob of its own; alone or
    // together with others.
    const std::string shortBody = "Subject: x\r\n\r\nshort\r\n";
    const std::string longBody = "Subject: x\r\n\r\n" + std::string(40000, 'c') + "\r\n";
    for (const std::string* body : {&shortBody, &longBody}) {
        SCOPED_TRACE(body->size());
        // The size keeps the addresses of the two rounds apart: the short body is 14 + 5 + 2 = 21
        // bytes, giving "-text21", the long one 40016.
        const std::string tag = "-text" + std::to_string(body->size());
        std::vector<MessageRecord> records = Copies("", tag);
        for (MessageRecord& r : records) {
            // Copies has written an empty file for each record. File and path are both removed, so
            // the text in memory is the only source of the body.
            fs::remove(r.messageFile);
            r.messageFile.clear();
            r.messageText = *body;
        }
        // The third record is copied out and stored by WriteMessage, the other two by the joint
        // call. It goes back into the list only after the write, when it carries its ids, so that
        // one loop can check both ways.
        MessageRecord alone = records.back();
        records.pop_back();
        ASSERT_TRUE(WriteMessagesTogether(Pointers(records), Db()));
        ASSERT_TRUE(WriteMessage(alone, Db(), true, false));
        records.push_back(alone);
        for (const MessageRecord& r : records) {
            // An id of 0 would mean that the text was not stored as a body at all.
            ASSERT_NE(r.msgbodyid, 0) << r.rcptto;
            const std::string out = queue_.Str() + "/back.msg";
            ASSERT_TRUE(ReadMsgBodyToFile(Db(), r.msgbodyid, out));
            EXPECT_TRUE(qmtest::ReadFile(out) == *body) << r.rcptto << ": written back differs";
            EXPECT_EQ(Int("select msgbodyid from messages where id=?", r.id), r.msgbodyid);
        }
    }
}

TEST_F(MessagesTogetherTest, AFailedTransactionStoresNoRowAndKeepsEveryCopyWhole) {
    const std::string body = Multipart({Part(100), Part(30000)});
    std::vector<MessageRecord> records = Copies(body, "-failed");
    // Opened and closed again, so the write fails for want of a connection while the suite's own
    // database stays usable for the counts.
    CSmtpDB closed;
    ASSERT_TRUE(OpenDatabase(closed));
    CloseDatabase(closed);
    // Ids start above 0, so this counts the whole table, and a row stored under any address would
    // be noticed.
    const auto before = Int("select count(*) from messages where id>?", std::int64_t{0});
    EXPECT_FALSE(WriteMessagesTogether(Pointers(records), closed));
    EXPECT_FALSE(closed.LastError().empty());
    for (const MessageRecord& r : records) {
        SCOPED_TRACE(r.rcptto);
        EXPECT_EQ(r.id, 0);
        ASSERT_TRUE(fs::exists(r.messageFile));
        // The file must still hold the whole message, large part included, so that the caller can
        // try again from it.
        EXPECT_TRUE(qmtest::ReadFile(r.messageFile) == body);
    }
    EXPECT_EQ(Int("select count(*) from messages where id>?", std::int64_t{0}), before);
}

TEST_F(MessagesTogetherTest, ARecordKeptOutOfTheLogIsDropped) {
    // The value is accepted in mixed case as well as the YES used elsewhere.
    SetGlobal("Archiving", "NoLogInvalidRCPT", "Yes");
    std::vector<MessageRecord> records = Copies("Subject: x\r\n\r\nbody\r\n", "-dropped");
    records[1].state = kMsgRefused;
    records[1].reason = MessageReason::InvalidRecipient;
    // A record dropped by setting is no failure: the call reports success and stores its
    // neighbours. Id 0 is how the caller can tell which one was dropped.
    ASSERT_TRUE(WriteMessagesTogether(Pointers(records), Db()));
    SetGlobal("Archiving", "NoLogInvalidRCPT", "");
    EXPECT_EQ(records[1].id, 0);
    EXPECT_EQ(Int("select count(*) from messages where rcptto=?", std::string("two-dropped@local.test")), 0);
    EXPECT_NE(records[0].id, 0);
    EXPECT_NE(records[2].id, 0);
}

} // namespace
