// Stored bodies: large top-level parts move into attachment files and come
// back byte for byte through the store (the splitting itself is tested with
// foundation/mail).
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "database/messages/tests/MessagesFixture.h"
#include "foundation/mail/AttachmentSplit.h"
#include "foundation/mail/tests/AttachmentCorpus.h"

#include <filesystem>
#include <fstream>

using namespace mailtest;

namespace {

namespace fs = std::filesystem;

// Stores messages from queue files, reads them back and compares them byte for byte, and checks
// the messages, messagebodies and attachments rows against the files on disk. QueueFile() writes
// the text, WriteMessage takes it over, moves large parts into files below AttachmentsDir() and
// leaves a marker line for each in the stored body. ReadMsgBody gives that shortened text, while
// ReadMsgBodyToFile puts the parts back. A successful store removes the queue file, and a failed
// one must leave it whole.
std::string ReadAll(const std::string& path) { return qmtest::ReadFile(path); }

// Binary mode keeps the bytes unchanged on every platform. The stream is a temporary, so the file
// is closed when the call returns.
void WriteAllTo(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

class MessageBodiesTest : public dbtest::SharedMessageDb {
protected:
    qmtest::TempDir queue_{"qmqueue"};
    // The name is always the same, so a second call overwrites the first file. Each message has to
    // be stored before the next is written.
    std::string QueueFile(const std::string& text) {
        const std::string path = queue_.Str() + "/QM000000001.MSG";
        WriteAllTo(path, text);
        return path;
    }
};

TEST_F(MessageBodiesTest, CorpusIsStoredAndWrittenBackByteForByte) {
    for (const auto& c : Corpus()) {
        SCOPED_TRACE(c.name);
        MessageRecord r = Accepted("corpus@example.org");
        r.messageFile = QueueFile(c.message);
        ASSERT_TRUE(WriteMessage(r, Db(), true, false));
        // Once the store has succeeded the database holds the message, and the queue file is gone.
        EXPECT_FALSE(fs::exists(r.messageFile));
        ASSERT_NE(r.msgbodyid, 0);
        EXPECT_EQ(static_cast<int>(r.attachmentFiles.size()), c.movedParts);
        EXPECT_EQ(Int("select count(*) from attachments where msgbodyid=?", r.msgbodyid), c.movedParts);
        for (const auto& name : r.attachmentFiles) {
            EXPECT_TRUE(fs::exists(AttachmentsDir() + name)) << name;
            // Four slashes mean four folder levels in front of the file name, as in a/b/c/d/name.
            EXPECT_EQ(std::count(name.begin(), name.end(), '/'), 4) << "hour folders: " << name;
        }

        std::string stored;
        ASSERT_TRUE(ReadMsgBody(stored, Db(), r.msgbodyid));
        std::size_t markers = 0;
        // Each search starts one character past the last hit, so the loop moves on and ends at
        // npos.
        for (auto at = stored.find(kAttachmentMarkerLine); at != std::string::npos;
             at = stored.find(kAttachmentMarkerLine, at + 1))
            ++markers;
        if (c.movedParts > 0) {
            EXPECT_EQ(markers, static_cast<std::size_t>(c.movedParts));
            EXPECT_LT(stored.size(), c.message.size());
        } else {
            // Without a moved part the body is stored unchanged, with no marker added.
            EXPECT_EQ(stored, c.message);
        }

        const std::string out = queue_.Str() + "/out.msg";
        ASSERT_TRUE(ReadMsgBodyToFile(Db(), r.msgbodyid, out));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole messages.
        EXPECT_TRUE(ReadAll(out) == c.message) << "written back differs";
    }
}

TEST_F(MessageBodiesTest, FailedStoreKeepsTheQueueFileWhole) {
    const std::string message = Multipart({Part(30000), Part(20000)});
    // Opened and then closed, so the store fails on a lost connection with parts that are large
    // enough to be moved.
    CSmtpDB closed;
    ASSERT_TRUE(OpenDatabase(closed));
    CloseDatabase(closed);
    MessageRecord r = Accepted("lost@example.org");
    r.messageFile = QueueFile(message);
    const auto before = Int("select count(*) from messages where id>?", std::int64_t{0});
    EXPECT_FALSE(WriteMessage(r, closed, true, false));
    // The id stays 0, so the caller cannot take the record for a stored one.
    EXPECT_EQ(r.id, 0);
    EXPECT_FALSE(closed.LastError().empty());
    ASSERT_TRUE(fs::exists(r.messageFile));
    EXPECT_TRUE(ReadAll(r.messageFile) == message);
    EXPECT_EQ(Int("select count(*) from messages where id>?", std::int64_t{0}), before);
    std::size_t files = 0;
    // Looks for files that the failed store created and did not clean up. A file counts when it is
    // a non-empty .MSG and no attachments row names its path relative to AttachmentsDir().
    for (const auto& e : fs::recursive_directory_iterator(AttachmentsDir()))
        if (e.is_regular_file() && e.path().extension() == ".MSG" && fs::file_size(e.path()) > 0 &&
            Int("select count(*) from attachments where filename=?",
                fs::relative(e.path(), AttachmentsDir()).string()) == 0)
            ++files;
    EXPECT_EQ(files, 0u) << "attachment files left without a row";
}

TEST_F(MessageBodiesTest, UpdateReplacesTheBodyAndRemovesTheOldFiles) {
    MessageRecord r = Accepted("update@example.org");
    r.messageFile = QueueFile(Multipart({Part(20000)}));
    ASSERT_TRUE(WriteMessage(r, Db(), true, false));
    ASSERT_EQ(r.attachmentFiles.size(), 1u);
    const std::string oldFile = AttachmentsDir() + r.attachmentFiles[0];
    const std::int64_t oldBody = r.msgbodyid;

    // The record still has its old msgbodyid; it is the empty messageFile that makes the update
    // drop the body.
    r.messageFile.clear(); // update without a body: the old one goes
    ASSERT_TRUE(WriteMessage(r, Db(), false, true));
    EXPECT_EQ(r.msgbodyid, 0);
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_EQ(Int("select count(*) from messagebodies where id=?", oldBody), 0);
    EXPECT_EQ(Int("select count(*) from attachments where msgbodyid=?", oldBody), 0);
    EXPECT_EQ(Int("select msgbodyid from messages where id=?", r.id), 0);

    // RemoveMsgBody drops body, rows and files.
    r.messageFile = QueueFile(Multipart({Part(20000)}));
    // An update can also give a body to a row that has none, with its parts moved out as on
    // insert.
    ASSERT_TRUE(WriteMessage(r, Db(), true, true));
    ASSERT_EQ(r.attachmentFiles.size(), 1u);
    const std::string file = AttachmentsDir() + r.attachmentFiles[0];
    EXPECT_TRUE(fs::exists(file));
    // Takes the id of the message, not of the body, since it also has to reset msgbodyid in the
    // messages row.
    EXPECT_TRUE(RemoveMsgBody(Db(), r.id));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Int("select msgbodyid from messages where id=?", r.id), 0);
    std::string text;
    // Body id 0 stands for no body, so reading it fails instead of giving an empty text.
    EXPECT_FALSE(ReadMsgBody(text, Db(), 0));
}
