// The cross-process database-open mutex.
#include "database/connection/GlobalMutex.h"
#include "database/schema/tests/DbFixture.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

constexpr const char* kChildRootVariable = "QM_GLOBAL_MUTEX_CHILD_ROOT";

// Runs only as the child process of the test below: takes the mutex, leaves
// a marker file, lets go.
TEST(GlobalMutexChild, TakeMutexAndLeaveMarker) {
    const char* root = std::getenv(kChildRootVariable);
    if (!root) GTEST_SKIP() << "runs as a child of GlobalMutexTest only";
    CGlobalMutex mutex;
    ASSERT_TRUE(mutex.Create(root));
    ASSERT_TRUE(mutex.Wait());
    std::ofstream(std::string(root) + "acquired") << "yes";
    EXPECT_TRUE(mutex.Release());
}

TEST(GlobalMutexTest, SecondProcessWaitsWhileTheFirstHoldsIt) {
    qmtest::TempDir root("qmmutex");
    const std::string rootPath = root.Str() + "/";
    CGlobalMutex mutex;
    ASSERT_TRUE(mutex.Create(rootPath));
    ASSERT_TRUE(mutex.Wait());

    const std::string setting = std::string(kChildRootVariable) + "=" + rootPath;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(setting.c_str()));
    env.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=GlobalMutexChild.*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);

    // While we hold the mutex the child cannot get past its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child did not wait";
    EXPECT_FALSE(std::filesystem::exists(rootPath + "acquired"));

    EXPECT_TRUE(mutex.Release());
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::exists(rootPath + "acquired"));
    EXPECT_FALSE(mutex.Release()); // not held any more
}

using PublishedMutexTest = dbtest::FreshDatabaseTest;

TEST_F(PublishedMutexTest, OpenWaitsOnThePublishedHolderAndReleasesIt) {
    CGlobalMutex open;
    ASSERT_TRUE(open.Create(inst_->Root()));
    PublishGlobalMutex(GlobalMutexUse::DatabaseOpen, &open);
    CSmtpDB second;
    const bool opened = OpenDatabase(second);
    PublishGlobalMutex(GlobalMutexUse::DatabaseOpen, nullptr);
    EXPECT_TRUE(opened) << second.LastError();
    EXPECT_FALSE(open.Release()); // the open let go of it
    EXPECT_EQ(PublishedGlobalMutex(GlobalMutexUse::LogBandwidth), nullptr);
}

} // namespace
