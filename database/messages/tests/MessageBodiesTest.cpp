// Stored bodies: large top-level parts move into attachment files and come
// back byte for byte.
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "database/messages/tests/MessagesFixture.h"

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
const std::string CRLF = "\r\n";

// Body lines of base64-looking text making exactly `size` bytes.
std::string Filler(std::size_t size, char c = 'Q') {
    std::string out;
    while (out.size() + 78 <= size)
        out += std::string(76, c) + CRLF;
    const std::size_t rest = size - out.size();
    if (rest >= 2)
        out += std::string(rest - 2, c) + CRLF;
    else
        out += std::string(rest, c);  // only for sizes no test uses
    return out;
}

// A part (headers, blank line, body) of exactly `size` bytes.
std::string Part(std::size_t size, const std::string& type = "application/octet-stream") {
    const std::string head = "Content-Type: " + type + CRLF + "Content-Transfer-Encoding: base64" + CRLF + CRLF;
    return head + Filler(size - head.size());
}

std::string Headers(const std::string& contentType) {
    return "From: Sender <sender@example.com>" + CRLF + "To: rcpt@example.org" + CRLF + "Subject: test" + CRLF +
           "MIME-Version: 1.0" + CRLF + "Content-Type: " + contentType + CRLF + CRLF;
}

std::string Multipart(const std::vector<std::string>& parts, bool closed = true, const std::string& b = "b1") {
    std::string m = Headers("multipart/mixed; boundary=\"" + b + "\"; charset=us-ascii") +
                    "This is a preamble." + CRLF;
    for (const auto& p : parts)
        m += "--" + b + CRLF + p;
    if (closed)
        m += "--" + b + "--" + CRLF + "epilogue" + CRLF;
    return m;
}

struct CorpusCase {
    const char* name;
    std::string message;
    int movedParts;
};

std::vector<CorpusCase> Corpus() {
    const std::string text = "Content-Type: text/plain; charset=utf-8" + CRLF + CRLF + "Hello" + CRLF;
    const std::string qp = "Content-Type: text/html; charset=iso-8859-1" + CRLF +
                           "Content-Transfer-Encoding: quoted-printable" + CRLF + CRLF +
                           Filler(12000, '=');
    const std::string nested = "Content-Type: multipart/alternative; boundary=inner" + CRLF + CRLF + "--inner" +
                               CRLF + text + "--inner" + CRLF + Part(11000, "text/html") + "--inner--" + CRLF;
    const std::string eightBit = "From: J\xf6rg M\xfcller <j@example.com>" + CRLF + "Subject: Gr\xfc\xdf" "e" + CRLF +
                                 "Content-Type: multipart/mixed; BOUNDARY=zz" + CRLF + CRLF + "--zz" + CRLF + text +
                                 "--zz" + CRLF + Part(20000) + "--zz--" + CRLF;
    std::string forged = Multipart({text + kAttachmentMarkerLine.data(), Part(15000)});
    std::string lfOnly = "Content-Type: multipart/mixed; boundary=q\n\n--q\n" + std::string(12000, 'x') + "\n--q--\n";
    return {
        {"base64 attachment", Multipart({text, Part(30000, "application/pdf")}), 1},
        {"nested multipart", Multipart({text, nested}), 1},
        {"quoted-printable part", Multipart({qp, text}), 1},
        {"8-bit headers", eightBit, 1},
        {"part at the threshold", Multipart({text, Part(10240)}), 1},
        {"part one byte over", Multipart({text, Part(10241)}), 1},
        {"part one byte under", Multipart({text, Part(10239)}), 0},
        {"two large parts", Multipart({Part(11000), text, Part(12000)}), 2},
        {"small parts only", Multipart({text, Part(6000), Part(6000)}), 0},
        {"no closing boundary", Multipart({text, Part(20000)}, false), 0},
        {"not multipart", Headers("text/plain") + Filler(30000), 0},
        {"marker line in the body", forged, 0},
        {"bare line feeds", lfOnly, 0},
    };
}

std::string ReadAll(const std::string& path) { return qmtest::ReadFile(path); }

void WriteAllTo(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

class MessageBodiesTest : public dbtest::SharedMessageDb {
protected:
    qmtest::TempDir queue_{"qmqueue"};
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
        EXPECT_FALSE(fs::exists(r.messageFile));
        ASSERT_NE(r.msgbodyid, 0);
        EXPECT_EQ(static_cast<int>(r.attachmentFiles.size()), c.movedParts);
        EXPECT_EQ(Int("select count(*) from attachments where msgbodyid=?", r.msgbodyid), c.movedParts);
        for (const auto& name : r.attachmentFiles) {
            EXPECT_TRUE(fs::exists(AttachmentsDir() + name)) << name;
            EXPECT_EQ(std::count(name.begin(), name.end(), '/'), 4) << "hour folders: " << name;
        }

        std::string stored;
        ASSERT_TRUE(ReadMsgBody(stored, Db(), r.msgbodyid));
        std::size_t markers = 0;
        for (auto at = stored.find(kAttachmentMarkerLine); at != std::string::npos;
             at = stored.find(kAttachmentMarkerLine, at + 1))
            ++markers;
        if (c.movedParts > 0) {
            EXPECT_EQ(markers, static_cast<std::size_t>(c.movedParts));
            EXPECT_LT(stored.size(), c.message.size());
        } else {
            EXPECT_EQ(stored, c.message);
        }

        const std::string out = queue_.Str() + "/out.msg";
        ASSERT_TRUE(ReadMsgBodyToFile(Db(), r.msgbodyid, out));
        EXPECT_TRUE(ReadAll(out) == c.message) << "written back differs";
    }
}

TEST_F(MessageBodiesTest, FailedStoreKeepsTheQueueFileWhole) {
    const std::string message = Multipart({Part(30000), Part(20000)});
    CSmtpDB closed;
    ASSERT_TRUE(OpenDatabase(closed));
    CloseDatabase(closed);
    MessageRecord r = Accepted("lost@example.org");
    r.messageFile = QueueFile(message);
    const auto before = Int("select count(*) from messages where id>?", std::int64_t{0});
    EXPECT_FALSE(WriteMessage(r, closed, true, false));
    EXPECT_EQ(r.id, 0);
    EXPECT_FALSE(closed.LastError().empty());
    ASSERT_TRUE(fs::exists(r.messageFile));
    EXPECT_TRUE(ReadAll(r.messageFile) == message);
    EXPECT_EQ(Int("select count(*) from messages where id>?", std::int64_t{0}), before);
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(AttachmentsDir()))
        if (e.is_regular_file() && e.path().extension() == ".MSG" && fs::file_size(e.path()) > 0 &&
            Int("select count(*) from attachments where filename=?",
                fs::relative(e.path(), AttachmentsDir()).string()) == 0)
            ++files;
    EXPECT_EQ(files, 0u) << "attachment files left without a row";
}

TEST_F(MessageBodiesTest, StripLeavesSmallFilesAndFailuresAlone) {
    const std::string small = Multipart({Part(3000)});  // the whole file is under the threshold
    std::vector<std::string> names;
    const std::string path = QueueFile(small);
    EXPECT_TRUE(StripAttachments(path, names, AttachmentsDir()));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(ReadAll(path) == small);

    // An Attachments folder that cannot be made: nothing moves, nothing is lost.
    const std::string big = Multipart({Part(30000)});
    WriteAllTo(path, big);
    EXPECT_FALSE(StripAttachments(path, names, "/proc/no-such-folder/"));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(ReadAll(path) == big);
}

TEST_F(MessageBodiesTest, UpdateReplacesTheBodyAndRemovesTheOldFiles) {
    MessageRecord r = Accepted("update@example.org");
    r.messageFile = QueueFile(Multipart({Part(20000)}));
    ASSERT_TRUE(WriteMessage(r, Db(), true, false));
    ASSERT_EQ(r.attachmentFiles.size(), 1u);
    const std::string oldFile = AttachmentsDir() + r.attachmentFiles[0];
    const std::int64_t oldBody = r.msgbodyid;

    r.messageFile.clear();  // update without a body: the old one goes
    ASSERT_TRUE(WriteMessage(r, Db(), false, true));
    EXPECT_EQ(r.msgbodyid, 0);
    EXPECT_FALSE(fs::exists(oldFile));
    EXPECT_EQ(Int("select count(*) from messagebodies where id=?", oldBody), 0);
    EXPECT_EQ(Int("select count(*) from attachments where msgbodyid=?", oldBody), 0);
    EXPECT_EQ(Int("select msgbodyid from messages where id=?", r.id), 0);

    // RemoveMsgBody drops body, rows and files.
    r.messageFile = QueueFile(Multipart({Part(20000)}));
    ASSERT_TRUE(WriteMessage(r, Db(), true, true));
    ASSERT_EQ(r.attachmentFiles.size(), 1u);
    const std::string file = AttachmentsDir() + r.attachmentFiles[0];
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(RemoveMsgBody(Db(), r.id));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Int("select msgbodyid from messages where id=?", r.id), 0);
    std::string text;
    EXPECT_FALSE(ReadMsgBody(text, Db(), 0));
}
