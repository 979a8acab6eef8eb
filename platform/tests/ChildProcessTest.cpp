/*
 * Runs real programs through ChildProcess and checks what they were given, how they ended and what
 * they left behind. The usual course is to fill a ChildOptions, start the child and collect its
 * result with Finish or Terminate. RunCaptured does this in one call where the output is what
 * matters; StartPiped and WaitForText serve tests that act on a child while it runs. Environment,
 * signal mask and signal handling belong to the whole test process, so a test that changes them
 * puts them back. The programs used are common Unix tools and python3, and some tests read /proc.
 */
#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/Event.h"
#include "platform/Wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Makes a folder with a unique name and removes it with its contents at the end of the scope, also
// when an ASSERT leaves the test early.
class ScratchFolder {
public:
    ScratchFolder() {
        // mkdtemp writes the unique name over the six X characters, so it needs a buffer it may
        // change.
        std::string pattern = (fs::temp_directory_path() / "qm-child-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        // With an error_code a failed removal is ignored; the other overload would throw out of
        // the destructor and end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A file that cannot be opened gives an empty string, so the caller cannot tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program with its output on a pipe and returns what it wrote.
std::string RunCaptured(qm::ChildOptions options, qm::ChildExit* exit = nullptr) {
    // The options are a copy, so the caller's own stay as they were and can be used for another
    // run.
    options.output = qm::ChildOutput::Pipe;
    qm::ChildProcess child;
    std::string error;
    EXPECT_TRUE(child.Start(options, &error)) << error;
    std::string out;
    // The output is read before Finish, because a child that fills the pipe stops until somebody
    // reads. At most 1 MiB (1 << 20) is kept.
    EXPECT_TRUE(child.ReadOutput(&out, 1 << 20, 30000));
    const qm::ChildExit result = child.Finish();
    if (exit) *exit = result;
    return out;
}

// Starts the program with its output on a pipe the test reads.
bool StartPiped(qm::ChildProcess& child, std::vector<std::string> argv) {
    qm::ChildOptions options;
    options.argv = std::move(argv);
    options.output = qm::ChildOutput::Pipe;
    return child.Start(options);
}

// Reads the pipe until `text` appears (the child is then known to be ready).
bool WaitForText(qm::ChildProcess& child, const std::string& text) {
    // One read may bring only part of the text, say "rea" and then "dy", so the pieces are
    // gathered and the whole is searched. What was read is gone from the pipe afterwards. The
    // result is false at the end of the output, on a read error, or when 30 seconds pass without
    // new data; that time starts again with each poll.
    std::string seen;
    while (seen.find(text) == std::string::npos) {
        pollfd p{child.OutputFd(), POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        char buffer[256];
        const ssize_t n = ::read(child.OutputFd(), buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, size_t(n));
    }
    return true;
}

// The arguments are full of characters a shell would act on. If a shell stood in between, the
// command substitution would create the file the last check looks for.
TEST(ChildProcessTest, ArgumentsReachTheProgramUnchanged) {
    const std::vector<std::string> args = {"two words", "it's \"quoted\"", "$(touch /tmp/qm-pwned)",
                                           "`id`",      "a;b|c",           ""};
    qm::ChildOptions options;
    // printf repeats its format for each further argument, so every one comes back in brackets on
    // its own line. The empty last one shows as "[]", so losing it would be noticed.
    options.argv = {"printf", "[%s]\n"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::string expected;
    for (const std::string& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(RunCaptured(options), expected);
    EXPECT_FALSE(fs::exists("/tmp/qm-pwned"));
}

TEST(ChildProcessTest, WorkingFolderAndEnvironment) {
    ScratchFolder dir;
    qm::ChildOptions pwd;
    pwd.argv = {"/bin/pwd"};
    pwd.workingDir = dir.Path();
    // The temporary folder may be reached through a symbolic link, while pwd prints the resolved
    // path; canonical makes the two comparable.
    EXPECT_EQ(RunCaptured(pwd), fs::canonical(dir.Path()).string() + "\n");

    qm::ChildOptions env;
    env.argv = {"/usr/bin/env"};
    // A given list replaces the whole environment, so the output must be these two lines and
    // nothing inherited.
    env.environment = std::vector<std::string>{"ONLY=this one", "LANG=C"};
    EXPECT_EQ(RunCaptured(env), "ONLY=this one\nLANG=C\n");

    ::setenv("QM_CHILD_INHERITED", "yes", 1);
    // Without a list the child inherits the parent's variables, among them the one just set.
    env.environment.reset();
    EXPECT_NE(RunCaptured(env).find("QM_CHILD_INHERITED=yes\n"), std::string::npos);
    ::unsetenv("QM_CHILD_INHERITED");
}

TEST(ChildProcessTest, OutputFileIsAppendedOrReplacedAndPrivate) {
    ScratchFolder dir;
    const std::string log = dir.Path() + "/out.log";
    qm::ChildOptions options;
    // This fails and writes its message to standard error, so one command tests both the exit
    // status and the joined output.
    options.argv = {"ls", "/no/such/folder/at/all"};
    options.output = qm::ChildOutput::File;
    options.outputPath = log;
    for (int i = 0; i < 2; ++i) {
        qm::ChildProcess child;
        ASSERT_TRUE(child.Start(options));
        EXPECT_FALSE(child.Finish().Succeeded());
    }
    const std::string twice = ReadFile(log);
    EXPECT_NE(twice.find("/no/such/folder/at/all"), std::string::npos); // standard error joined the file
    // Two appended runs leave the same message twice, so both halves are equal. Had the second run
    // replaced the first, the halves of a single message would differ.
    EXPECT_EQ(twice.substr(twice.size() / 2), twice.substr(0, twice.size() / 2));
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file still holds the two messages, so the exact comparison below shows that they were
    // replaced.
    options.appendOutput = false;
    options.errorsToOutput = false;
    options.argv = {"echo", "fresh"};
    qm::ChildProcess child;
    ASSERT_TRUE(child.Start(options));
    EXPECT_TRUE(child.Finish().Succeeded());
    EXPECT_EQ(ReadFile(log), "fresh\n");
}

TEST(ChildProcessTest, ExitStatusAndStartFailures) {
    // The code counts only when exited is true. For the child ended by a signal it is a filler,
    // and the signal is compared instead.
    struct Case {
        std::vector<std::string> argv;
        bool exited;
        int code;
    };
    // In the last row $$ is the shell's own process id, so the shell ends itself with SIGUSR1.
    for (const Case& c : {Case{{"true"}, true, 0}, Case{{"false"}, true, 1}, Case{{"sh", "-c", "exit 4"}, true, 4},
                          Case{{"sh", "-c", "kill -USR1 $$"}, false, 0}}) {
        qm::ChildOptions options;
        options.argv = c.argv;
        qm::ChildProcess child;
        ASSERT_TRUE(child.Start(options)) << c.argv[0];
        const qm::ChildExit exit = child.Finish();
        EXPECT_EQ(exit.exited, c.exited) << c.argv.back();
        if (c.exited)
            EXPECT_EQ(exit.code, c.code) << c.argv.back();
        else
            EXPECT_EQ(exit.signal, SIGUSR1);
        EXPECT_FALSE(child.Running());
    }

    ScratchFolder dir;
    const std::string notExecutable = dir.Path() + "/plain.txt";
    std::ofstream(notExecutable) << "text\n";
    // Each row fails for a different reason: a name not found, a file without execute permission,
    // a missing working folder, and no program at all. Start has to report them itself, with a
    // text containing `expected`, instead of leaving an exit status to be read later.
    struct Failure {
        std::vector<std::string> argv;
        std::string workingDir;
        std::string expected;
    };
    for (const Failure& f :
         {Failure{{"qm-no-such-program"}, "", "not found"}, Failure{{notExecutable}, "", "cannot run program"},
          Failure{{"true"}, dir.Path() + "/missing", "cannot change to working folder"},
          Failure{{}, "", "no program"}}) {
        qm::ChildOptions options;
        options.argv = f.argv;
        options.workingDir = f.workingDir;
        qm::ChildProcess child;
        std::string error;
        EXPECT_FALSE(child.Start(options, &error));
        EXPECT_NE(error.find(f.expected), std::string::npos) << error;
        EXPECT_FALSE(child.Started());
    }
}

// The shell starts sleep in the background, prints its process id and waits. That gives a
// grandchild, which has to end together with the shell.
TEST(ChildProcessTest, WaitTimesOutThenTerminateEndsTheWholeGroup) {
    qm::ChildProcess child;
    ASSERT_TRUE(StartPiped(child, {"sh", "-c", "sleep 300 & echo $!; wait"}));
    // The id is read byte by byte up to the line break, so nothing depends on how the output is
    // split into reads.
    std::string line;
    char c;
    while (::read(child.OutputFd(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = std::stoi(line);
    // The sleeper is not a child of the test, so waitpid cannot be used on it. The reference is
    // taken while the sleeper still runs, so that its end can be observed later.
    qm::ProcessRef sleeper(grandchild);
    ASSERT_TRUE(sleeper.Valid());

    // A wait of 0 only looks and does not block; the empty result means the child is still
    // running.
    EXPECT_FALSE(child.Wait(0).has_value());
    EXPECT_TRUE(child.Running());
    const qm::ChildExit exit = child.Terminate(5000);
    EXPECT_EQ(exit.signal, SIGTERM);
    // A signal sent to the shell alone would leave the sleeper running for 300 seconds, and this
    // wait would fail.
    EXPECT_TRUE(sleeper.WaitGone(10000));
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.Wait(0)->signal, SIGTERM); // the result stays
}

TEST(ChildProcessTest, IgnoredTermIsFollowedByKill) {
    qm::ChildProcess child;
    // The empty trap makes the shell ignore SIGTERM. "ready" is printed only after the trap is
    // set; without waiting for it, SIGTERM could arrive earlier and end the shell the ordinary
    // way.
    ASSERT_TRUE(StartPiped(child, {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}));
    ASSERT_TRUE(WaitForText(child, "ready"));
    EXPECT_EQ(child.Terminate(200).signal, SIGKILL);
}

// Blocked and ignored signals survive an exec, so a child would keep them unless they are reset.
// The first half shows that SIGTERM still ends the child; the second reads the child's own masks.
TEST(ChildProcessTest, BlockedOrIgnoredSignalsOfTheParentAreNotInherited) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    struct sigaction ignore {
    }, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);

    qm::ChildOptions options;
    options.argv = {"sleep", "300"};
    qm::ChildProcess child;
    // The result is checked only after the signal settings are restored, since a failing ASSERT
    // returns at once and would leave them changed for later tests.
    const bool started = child.Start(options);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(started);
    EXPECT_EQ(child.Terminate(10000).signal, SIGTERM);

    qm::ChildOptions status;
    status.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    ::pthread_sigmask(SIG_BLOCK, &term, &old);
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    const std::string masks = RunCaptured(status);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Each mask is a hexadecimal number with one bit per signal. An inherited SIGTERM (15) would
    // show as 4000 in SigBlk, an inherited SIGPIPE (13) as 1000 in SigIgn.
    EXPECT_EQ(masks, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ChildProcessTest, LimitsEndRunawayWork) {
    qm::ChildOptions wall;
    wall.argv = {"sleep", "300"};
    wall.wallTimeMs = 100;
    qm::ChildProcess sleeper;
    ASSERT_TRUE(sleeper.Start(wall));
    const qm::ChildExit timedOut = sleeper.Finish();
    EXPECT_TRUE(timedOut.timedOut);
    EXPECT_FALSE(timedOut.Succeeded());

    qm::Event stop(qm::EventReset::Manual, true);
    qm::ChildProcess stopped;
    // This child carries the 100 ms limit as well, yet the end must be reported as cancelled.
    ASSERT_TRUE(stopped.Start(wall));
    const qm::ChildExit cancelled = stopped.Finish(&stop);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.signal, SIGTERM);
    EXPECT_FALSE(cancelled.Succeeded());

    qm::ChildOptions cpu;
    // The loop uses shell builtins only, so the processor time is spent in the limited process
    // itself. The wall limit of 60 seconds is far off, so a timeout would mean the CPU limit had
    // not worked.
    cpu.argv = {"sh", "-c", "while :; do :; done"};
    cpu.cpuSeconds = 1;
    cpu.wallTimeMs = 60000;
    qm::ChildProcess spinner;
    ASSERT_TRUE(spinner.Start(cpu));
    const qm::ChildExit cpuEnd = spinner.Finish();
    EXPECT_FALSE(cpuEnd.timedOut);
    // SIGXCPU comes from the soft CPU limit and SIGKILL from the hard one; either shows that the
    // limit ended the child.
    EXPECT_TRUE(cpuEnd.signal == SIGXCPU || cpuEnd.signal == SIGKILL) << cpuEnd.signal;

    qm::ChildOptions memory;
    // Asks for 512 MiB under a limit of 256 MiB. Python survives the refused allocation and
    // reports MemoryError, so the proof is in the captured output, not in a signal.
    memory.argv = {"python3", "-c", "x = bytearray(512 * 1024 * 1024)"};
    memory.memoryBytes = 256ull * 1024 * 1024;
    qm::ChildExit memoryEnd;
    const std::string said = RunCaptured(memory, &memoryEnd);
    EXPECT_FALSE(memoryEnd.Succeeded());
    EXPECT_NE(said.find("MemoryError"), std::string::npos) << said;
}

TEST(ChildProcessTest, PipeOutputIsCappedButDrained) {
    qm::ChildOptions options;
    options.argv = {"head", "-c", "1000000", "/dev/zero"};
    options.output = qm::ChildOutput::Pipe;
    qm::ChildProcess child;
    ASSERT_TRUE(child.Start(options));
    std::string out;
    // Only 1000 of the 1000000 bytes are kept, but the rest must be read too. Otherwise head would
    // block on the full pipe, or fail when it is closed, and Finish would not report success.
    EXPECT_TRUE(child.ReadOutput(&out, 1000, 30000));
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_TRUE(child.Finish().Succeeded());
}

TEST(ChildProcessTest, StrayDescriptorsStayWithTheParent) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0); // deliberately without close-on-exec
    // Takes the lowest free descriptor from 200 upwards, far above those ls opens for itself, so
    // finding the number in the listing means it was inherited.
    const int stray = ::fcntl(fds[0], F_DUPFD, 200);
    qm::ChildOptions options;
    options.argv = {"ls", "/proc/self/fd"};
    const std::string open = RunCaptured(options);
    ::close(stray);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(open.find(std::to_string(stray) + "\n"), std::string::npos) << open;
}

TEST(ChildProcessTest, EndJoinsAThreadWaitAndProcessRefChecksCommandLine) {
    qm::ChildProcess child;
    // The word after the script becomes the shell's $0 and thus the fourth argument; its blanks
    // show whether arguments are kept whole. The final ":" keeps sleep from being the last
    // command, which some shells run in their own place, changing the command line.
    ASSERT_TRUE(StartPiped(child, {"sh", "-c", "echo ready; sleep 300; :", "name with blanks"}));
    // Read before the shell has run, the command line may still be the
    // fork's, or empty while the exec replaces it.
    ASSERT_TRUE(WaitForText(child, "ready"));
    EXPECT_EQ(qm::WaitForOne(child, 0), qm::kWaitTimeout);

    qm::ProcessRef ref(child.Pid());
    ASSERT_TRUE(ref.Valid());
    const std::vector<std::string> cmd = ref.CommandLine();
    ASSERT_EQ(cmd.size(), 4u);
    EXPECT_EQ(cmd[3], "name with blanks");
    EXPECT_FALSE(ref.WaitGone(0));
    EXPECT_TRUE(ref.Signal(SIGKILL));
    // Waiting without a limit is possible here because SIGKILL has been sent and cannot be
    // ignored.
    EXPECT_EQ(qm::WaitForOne(child, qm::kInfinite), 0u);
    EXPECT_TRUE(ref.WaitGone(0));
    EXPECT_EQ(child.Wait(0)->signal, SIGKILL);
    EXPECT_TRUE(ref.CommandLine().empty());

    // 0x3fffffff is 1073741823, above the largest process id Linux hands out (4194304), so no
    // process can have it.
    EXPECT_FALSE(qm::ProcessRef(0x3fffffff).Valid());
    EXPECT_TRUE(qm::ProcessRef(0x3fffffff).CommandLine().empty());
}

TEST(ChildProcessTest, FindProgramSearchesPathOnlyForBareNames) {
    // A name with a slash is a path already and comes back unchanged, whereas a bare name is
    // looked up in PATH and gives an empty string when nothing is found.
    EXPECT_EQ(qm::FindProgram("./local"), "./local");
    // Only the last letter is compared, because the folder that holds sh differs between systems.
    EXPECT_EQ(qm::FindProgram("sh").back(), 'h');
    EXPECT_TRUE(qm::FindProgram("qm-no-such-program").empty());
    EXPECT_TRUE(qm::FindProgram("").empty());
}

} // namespace
