// The stored form of a message: large top-level parts move out into hour
// folders and come back byte for byte; nothing is lost when a step fails.
#include "foundation/mail/AttachmentSplit.h"
#include "foundation/mail/tests/AttachmentCorpus.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace mailtest;

class AttachmentSplitTest : public ::testing::Test {
protected:
    qmtest::TempDir queue_{"qmqueue"};
    qmtest::TempDir attachments_{"qmatt"};
    // The slash at the end is needed, as part names are appended to this string directly.
    std::string Folder() const { return attachments_.Str() + "/"; }
    std::string QueueFile(const std::string& text) {
        const std::string path = queue_.Str() + "/QM000000001.MSG";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is handed out. Each call overwrites the same file, so a path from an earlier
        // call stays good.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    static std::size_t Markers(const std::string& text) {
        std::size_t count = 0;
        for (auto at = text.find(kAttachmentMarkerLine); at != std::string::npos;
             at = text.find(kAttachmentMarkerLine, at + 1))
            ++count;
        return count;
    }
};

TEST_F(AttachmentSplitTest, CorpusSplitsAndRejoinsByteForByte) {
    for (const auto& c : Corpus()) {
        SCOPED_TRACE(c.name);
        const std::string path = QueueFile(c.message);
        std::vector<std::string> names;
        // A part never closed answers false; the message is kept whole either way.
        StripAttachments(path, names, Folder());
        ASSERT_EQ(static_cast<int>(names.size()), c.movedParts);
        const std::string stripped = qmtest::ReadFile(path);
        for (const auto& name : names) {
            EXPECT_TRUE(fs::exists(Folder() + name)) << name;
            EXPECT_EQ(std::count(name.begin(), name.end(), '/'), 4) << "hour folders: " << name;
        }
        if (c.movedParts > 0) {
            // One marker line is expected for each moved part; as it takes far less room than the
            // part, the file must also have shrunk.
            EXPECT_EQ(Markers(stripped), static_cast<std::size_t>(c.movedParts));
            EXPECT_LT(stripped.size(), c.message.size());
        } else {
            EXPECT_TRUE(stripped == c.message) << "a message kept whole is not rewritten";
        }

        // As the store does: only a message that lost parts is joined.
        if (!names.empty()) {
            // Joining empties the list it is given when it succeeds, so it works on a copy and the
            // names from stripping stay intact.
            std::vector<std::string> rejoin = names;
            ASSERT_TRUE(RejoinAttachments(path, rejoin, Folder()));
            EXPECT_TRUE(rejoin.empty());
        }
        EXPECT_TRUE(qmtest::ReadFile(path) == c.message) << "joined back differs";
    }
}

// Files made in the watched folders since the watch began, read without
// waiting: the kernel queues each event before the call that made it returns.
class CreatedFiles {
public:
    // Both ways a file can appear are watched: made in the folder, or renamed into it. The watch
    // does not reach into subfolders, but a new hour folder shows up as a creation in the
    // attachments folder itself.
    explicit CreatedFiles(const std::vector<std::string>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& folder : folders) ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~CreatedFiles() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    CreatedFiles(const CreatedFiles&) = delete;
    CreatedFiles& operator=(const CreatedFiles&) = delete;
    bool Watching() const { return fd_ >= 0; }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        // The kernel writes event structures into this buffer, so it needs their alignment. It
        // hands over whole events only, and 4096 bytes hold at least one with the longest file
        // name.
        alignas(inotify_event) char buffer[4096];
        // Once the queue is empty the non-blocking read fails with -1, which ends the loop. Events
        // vary in length: a fixed header, then len bytes of padded name, so each step adds both.
        // Reading removes the events, so a second call answers only newer ones.
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                names.push_back(reinterpret_cast<inotify_event*>(at)->name);
        return names;
    }

private:
    int fd_;
};

TEST_F(AttachmentSplitTest, MessagesKeptWholeAreNeitherCopiedNorRewritten) {
    for (const auto& c : Corpus()) {
        if (c.movedParts != 0) continue;
        SCOPED_TRACE(c.name);
        const std::string path = QueueFile(c.message);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        // The watch starts after the queue file is written, so that file's own creation is not
        // among the events.
        CreatedFiles created({queue_.Str(), attachments_.Str()});
        ASSERT_TRUE(created.Watching());
        // A stale entry shows that stripping clears the list even when it moves nothing.
        std::vector<std::string> names{"left from before"};
        StripAttachments(path, names, Folder());
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(created.Names(), std::vector<std::string>{}) << "no temporary copy, no part file, no hour folder";
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // A new file renamed over the old one would have another inode number even with the same
        // content. A rewrite in place keeps the number, so the content is compared as well.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_TRUE(qmtest::ReadFile(path) == c.message);
    }
}

TEST_F(AttachmentSplitTest, StoredWholeAnswersWhatStripWouldDoWithTheText) {
    auto cases = Corpus();
    cases.push_back({"short multipart", Multipart({Part(3000)}), 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        StripAttachments(QueueFile(c.message), names, Folder());
        // StoredWhole sees only the text, never the file, and has to agree with what stripping
        // really did as well as with the expected count.
        EXPECT_EQ(StoredWhole(c.message), names.empty());
        EXPECT_EQ(StoredWhole(c.message), c.movedParts == 0);
    }
}

TEST_F(AttachmentSplitTest, StripLeavesSmallFilesAndFailuresAlone) {
    const std::string small = Multipart({Part(3000)}); // the whole file is under the threshold
    std::vector<std::string> names;
    const std::string path = QueueFile(small);
    // Nothing to move counts as success, unlike the failure further down, although the list is
    // empty in both.
    EXPECT_TRUE(StripAttachments(path, names, Folder()));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(qmtest::ReadFile(path) == small);

    // An attachments folder that cannot be made: nothing moves, nothing is lost.
    const std::string big = Multipart({Part(30000)});
    // This writes to the same file as before, so path now names the big message.
    QueueFile(big);
    // No folder can be made under /proc, not even by root, so the failure does not depend on who
    // runs the test.
    EXPECT_FALSE(StripAttachments(path, names, "/proc/no-such-folder/"));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(qmtest::ReadFile(path) == big);
}

TEST_F(AttachmentSplitTest, RejoinWithAMissingPartFileKeepsTheRest) {
    const std::string message = Multipart({Part(11000), Part(12000)});
    const std::string path = QueueFile(message);
    std::vector<std::string> names;
    ASSERT_TRUE(StripAttachments(path, names, Folder()));
    ASSERT_EQ(names.size(), 2u);
    fs::remove(Folder() + names[0]);
    std::vector<std::string> rejoin = names;
    // A missing part file does not make joining fail: its marker goes, and the other part still
    // comes back.
    ASSERT_TRUE(RejoinAttachments(path, rejoin, Folder()));
    const std::string back = qmtest::ReadFile(path);
    EXPECT_EQ(Markers(back), 0u);
    // The difference is exactly the first part's 11000 bytes, headers and last line end included.
    // It also shows that names follow the order of the parts, as losing the second one would take
    // 12000.
    EXPECT_EQ(back.size(), message.size() - 11000);
}

} // namespace
