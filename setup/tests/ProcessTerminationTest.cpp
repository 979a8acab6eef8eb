// Ending an installation's programs: real child processes running a copy of
// sleep(1), one inside the installation folder and one of the same name
// outside it.
#include "setup/ProcessTermination.h"
#include "setup/SetupErrors.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

// Starts real processes and checks which of them a termination call ends. SleepingProgram copies
// sleep(1) into a folder under a chosen name, spawns it and returns once the copy is really
// running, so the call under test finds it by name and place. Afterwards WaitForEnd() is for
// programs that must have been ended and EndSignal() for those that must still run. Reported
// failures reach g_errors through the fixture's callback.
extern char** environ;

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_errors;

void RecordError(const char*, const char* text) { g_errors.push_back(text); }

// A copy of sleep(1) named programName in folder, started with a long sleep.
class SleepingProgram {
public:
    SleepingProgram(const fs::path& folder, const std::string& programName) {
        fs::create_directories(folder);
        path_ = folder / programName;
        // A real copy is needed: the system reports a process under the file it runs from, and a
        // link would lead back to /bin/sleep, outside the folder.
        fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
        const std::string file = path_.string();
        char* argv[] = {const_cast<char*>(file.c_str()), const_cast<char*>("300"), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, file.c_str(), nullptr, nullptr, argv, environ), 0);
        WaitUntilRunningProgram();
    }
    ~SleepingProgram() {
        // Once reaped, the process number may belong to another process, so a signal is sent only
        // while the child is still ours.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The signal that ended it; 0 while it still runs.
    int EndSignal() {
        // WNOHANG makes waitpid return 0 at once while the child runs. An ordinary exit gives -1,
        // so it cannot be mistaken for either a signal or a running program.
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done != pid_) return 0;
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    // Blocks until the process ended; the signal that ended it.
    int WaitForEnd() {
        // Waits because a killed process may take a moment to end. If it was not killed at all,
        // this lasts until the 300 seconds of sleep are over and then gives -1.
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

private:
    // Between fork and exec the child still runs this test program.
    void WaitUntilRunningProgram() {
        if (pid_ <= 0) return;
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        // Polls every millisecond, for about 100 seconds at least, then gives up without failing
        // the test. The link holds the resolved path, so a symbolic link in the folder's path
        // would keep the two from ever matching.
        for (int attempt = 0; attempt < 100000; ++attempt) {
            std::error_code ec;
            if (fs::read_symlink(exe, ec) == path_) return;
            usleep(1000);
        }
    }
    fs::path path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class ProcessTermination : public ::testing::Test {
protected:
    qmsetup::SetupErrors errors_;
    void SetUp() override {
        g_errors.clear();
        errors_.SetCallback(&RecordError);
    }
    qmtest::TempDir installation_{"qmsetup-root"};
    qmtest::TempDir elsewhere_{"qmsetup-other"};
};

TEST_F(ProcessTermination, EndsOnlyTheProgramsInsideTheInstallation) {
    SleepingProgram insideA(installation_.Path() / "App", "qmsleeper");
    SleepingProgram insideB(installation_.Path() / "bin", "qmsleeper");
    SleepingProgram outside(elsewhere_.Path() / "App", "qmsleeper");
    SleepingProgram otherName(installation_.Path() / "App", "qmwaiter");

    // The name is given in another case than the files have, and still matches. The answer 1 means
    // success, not a count, as two programs are ended.
    EXPECT_EQ(qmsetup::TerminateInstalledProcesses(errors_, "QMSleeper", installation_.Str()), 1);
    EXPECT_EQ(insideA.WaitForEnd(), SIGKILL);
    EXPECT_EQ(insideB.WaitForEnd(), SIGKILL);
    EXPECT_EQ(outside.EndSignal(), 0) << "a program of that name outside the installation";
    EXPECT_EQ(otherName.EndSignal(), 0);
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(ProcessTermination, RefusesFoldersThatAreNoInstallation) {
    SleepingProgram outside(elsewhere_.Path(), "qmsleeper");
    // "/proc/.." is the root folder in disguise, so comparing the text with "/" would not catch
    // it. Each refusal must answer 0 and report exactly one error, and the sleeper outside must
    // survive.
    for (const std::string& root :
         {std::string(), std::string("/"), std::string("/proc/.."), installation_.Str() + "/missing"}) {
        g_errors.clear();
        EXPECT_EQ(qmsetup::TerminateInstalledProcesses(errors_, "qmsleeper", root), 0) << root;
        EXPECT_EQ(g_errors.size(), 1u) << root;
    }
    EXPECT_EQ(outside.EndSignal(), 0);
}

TEST(ProgramPlace, LiesUnderComparesWholeFolderNames) {
    // "/opt/qq" begins with the text "/opt/q" but is another folder. The root does not lie under
    // itself, a trailing slash makes no difference, and an empty root holds nothing.
    struct Case {
        const char* program;
        const char* root;
        bool under;
    } cases[] = {
        {"/opt/q/App/Quillmere", "/opt/q", true},   {"/opt/q/App/Quillmere", "/opt/q/", true},
        {"/opt/qq/App/Quillmere", "/opt/q", false}, {"/opt/q", "/opt/q", false},
        {"/usr/bin/sleep", "/opt/q", false},        {"/opt/q/x", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmsetup::ProgramLiesUnder(c.program, c.root), c.under) << c.program << " in " << c.root;
}

} // namespace
