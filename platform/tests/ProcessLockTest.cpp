// Locks shared between processes: the named mutex and the Active lock, seen
// from a second process, released when their holder ends or is killed.
#include "platform/ActiveLock.h"
#include "platform/NamedMutex.h"
#include "platform/RunFolder.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace {

using namespace qm;

const char* kMutexName = "Global\\Tarnwick Quillmere Mutex";
const char* kActiveName = "Global\\Quillmere Active";

// A child process that runs `hold` (which takes a lock), reports 'L' on a
// pipe, then waits for a byte from the parent, releases (`release`) and
// reports 'U', and finally sleeps until killed.
class LockHolderChild {
public:
    // The fork happens here, and the child never leaves this constructor, so the rest of the test
    // runs in the parent alone. Each side closes the pipe ends it does not use; the parent's read
    // can then report end of file once the child is gone.
    template <class Hold, class Release>
    LockHolderChild(Hold hold, Release release) {
        int toChild[2], toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            // 'F' tells the parent that the lock was not obtained, so a test expecting 'L' fails
            // at once instead of waiting.
            char c = hold() ? 'L' : 'F';
            (void)!::write(toParent[1], &c, 1);
            if (::read(toChild[0], &c, 1) == 1) {
                release();
                c = 'U';
                (void)!::write(toParent[1], &c, 1);
            }
            // Keeps the child alive with whatever it still holds. It must not return, or it would
            // run the parent's test code a second time.
            for (;;) ::pause();
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        toChild_ = toChild[1];
        fromChild_ = toParent[0];
    }
    ~LockHolderChild() {
        Kill();
        ::close(toChild_);
        ::close(fromChild_);
    }
    // Blocks until the child reports, and gives 0 if the pipe ends without a byte, as when the
    // child has died.
    char Next() {
        char c = 0;
        return ::read(fromChild_, &c, 1) == 1 ? c : 0;
    }
    void AskToRelease() { (void)!::write(toChild_, "r", 1); }
    // Waits for the child after killing it, so the process has ended by the time this returns and
    // a test can check its locks straight away. Resetting pid_ makes the destructor's call
    // harmless after an explicit one and avoids signalling a process number that may have been
    // reused.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
};

class ProcessLocks : public ::testing::Test {
protected:
    // The lock and pid files of each test go into a new folder, so tests do not see each other's
    // locks.
    void SetUp() override { ASSERT_TRUE(PrepareRunFolder(runFolder)); }
    qmtest::TempDir dir;
    std::string runFolder = dir.Str() + "/run/";
};

TEST_F(ProcessLocks, NamedMutexPassesToAnotherProcessOnlyOnceReleased) {
    // The lambdas run in the child and fill its own copy of this pointer; the parent's copy stays
    // null. The release lambda finds the mutex because it runs in the same process as the hold
    // lambda.
    std::unique_ptr<NamedMutex> theirs;
    LockHolderChild child(
        [&] {
            theirs = NamedMutex::Open(runFolder, kMutexName);
            return theirs && theirs->Lock();
        },
        [&] { theirs->Unlock(); });
    ASSERT_EQ(child.Next(), 'L');
    auto mine = NamedMutex::Open(runFolder, kMutexName);
    ASSERT_TRUE(mine);
    // TryLock is used because Lock would wait here for a child that has not yet been asked to
    // release.
    EXPECT_FALSE(mine->TryLock());
    child.AskToRelease();
    ASSERT_EQ(child.Next(), 'U');
    EXPECT_TRUE(mine->TryLock());
    EXPECT_TRUE(mine->Unlock());
}

TEST_F(ProcessLocks, NamedMutexIsFreedWhenItsHolderIsKilled) {
    std::unique_ptr<NamedMutex> theirs;
    LockHolderChild child(
        [&] {
            theirs = NamedMutex::Open(runFolder, kMutexName);
            return theirs && theirs->Lock();
        },
        [] {});
    ASSERT_EQ(child.Next(), 'L');
    auto mine = NamedMutex::Open(runFolder, kMutexName);
    EXPECT_FALSE(mine->TryLock());
    child.Kill();
    EXPECT_TRUE(mine->Lock()); // would hang if the kill left it held
    EXPECT_TRUE(mine->Unlock());
}

// Two objects opened on one name act as a single mutex with one owner and one depth. The two Locks
// raise the depth to 2, each Unlock lowers it by 1 through either object, and a third Unlock is
// refused.
TEST_F(ProcessLocks, NamedMutexIsRecursiveForItsThreadAndSharedByHolders) {
    auto first = NamedMutex::Open(runFolder, kMutexName);
    auto second = NamedMutex::Open(runFolder, kMutexName);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->Lock());
    EXPECT_TRUE(second->Lock()); // same thread: one more level
    // Starts as true so that the check below fails if the thread never stores its result. The
    // thread is joined before the value is read.
    bool otherThreadGot = true;
    std::thread([&] { otherThreadGot = first->TryLock(); }).join();
    EXPECT_FALSE(otherThreadGot);
    EXPECT_TRUE(second->Unlock());
    EXPECT_TRUE(first->Unlock());
    EXPECT_FALSE(first->Unlock());
    std::thread([&] {
        otherThreadGot = second->TryLock();
        // The thread must give the mutex back itself, since ownership belongs to the thread that
        // locked it.
        if (otherThreadGot) second->Unlock();
    }).join();
    EXPECT_TRUE(otherThreadGot);
}

TEST_F(ProcessLocks, ActiveLockIsSeenFromAnotherProcessUntilItsHolderDies) {
    EXPECT_FALSE(IsActiveLockHeld(runFolder, kActiveName)); // no lock file yet
    std::unique_ptr<ActiveLock> theirs;
    LockHolderChild child(
        [&] {
            theirs = ActiveLock::Acquire(runFolder, kActiveName);
            return theirs != nullptr;
        },
        [] {});
    ASSERT_EQ(child.Next(), 'L');
    EXPECT_TRUE(IsActiveLockHeld(runFolder, kActiveName));
    int error = 0;
    EXPECT_EQ(ActiveLock::Acquire(runFolder, kActiveName, &error), nullptr); // a second engine
    // The refusal is immediate and carries the code for a lock held elsewhere, which tells it
    // apart from a file error.
    EXPECT_EQ(error, EWOULDBLOCK);
    child.Kill();
    EXPECT_FALSE(IsActiveLockHeld(runFolder, kActiveName));
    auto mine = ActiveLock::Acquire(runFolder, kActiveName);
    EXPECT_TRUE(mine);
}

TEST_F(ProcessLocks, StopSignalsOnlyAnActiveEngine) {
    // A pid file alone proves nothing, as it can outlive its process and the number may belong to
    // another one; the lock decides whether anything is signalled.
    dir.WriteFile("run/Quillmere.pid", "999999\n"); // stale: no lock held
    EXPECT_FALSE(StopActiveEngine(runFolder, kActiveName));

    std::unique_ptr<ActiveLock> theirs;
    pid_t child = ::fork();
    if (child == 0) {
        theirs = ActiveLock::Acquire(runFolder, kActiveName);
        // Written after the lock is taken, so for a moment the lock is held while the file still
        // says 999999. The parent therefore polls for both the lock and the child's own number
        // before it asks for the stop.
        WritePidFile(runFolder);
        for (;;) ::pause();
    }
    while (!(IsActiveLockHeld(runFolder, kActiveName) && ReadPidFile(runFolder) == int(child))) ::usleep(1000);
    EXPECT_TRUE(StopActiveEngine(runFolder, kActiveName));
    int status = 0;
    // Reaping the child shows which signal ended it and makes sure it is gone before the lock is
    // checked again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(IsActiveLockHeld(runFolder, kActiveName));
}

TEST_F(ProcessLocks, RunFolderIsPrivate) {
    struct stat st {};
    ASSERT_EQ(::stat(runFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(runFolder.c_str(), 0755);
    // Preparing a folder that already exists also narrows its mode, here from 0755 back to 0700.
    EXPECT_TRUE(PrepareRunFolder(runFolder));
    ASSERT_EQ(::stat(runFolder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string link = dir.Str() + "/link";
    ASSERT_EQ(::symlink(runFolder.c_str(), link.c_str()), 0);
    int error = 0;
    // A symbolic link is refused even though it points to a properly prepared folder.
    EXPECT_FALSE(PrepareRunFolder(link, &error));
    EXPECT_EQ(error, ENOTDIR);
    // The backslash and the space are both replaced by underscores, which keeps the name a single
    // path component.
    EXPECT_EQ(LockFilePath("/r/", "Global\\Quillmere Active"), "/r/Global_Quillmere_Active.lock");
}

TEST_F(ProcessLocks, PidFileRoundTrip) {
    EXPECT_EQ(ReadPidFile(runFolder), std::nullopt);
    ASSERT_TRUE(WritePidFile(runFolder));
    EXPECT_EQ(ReadPidFile(runFolder), int(::getpid()));
    RemovePidFile(runFolder);
    EXPECT_EQ(ReadPidFile(runFolder), std::nullopt);
    dir.WriteFile("run/Quillmere.pid", "garbage\n");
    // Text that is not a number reads the same as no file at all.
    EXPECT_EQ(ReadPidFile(runFolder), std::nullopt);
}

} // namespace
