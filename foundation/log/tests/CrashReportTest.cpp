/*
 * Tests crash reporting from its pieces up to a whole process: the renaming of older dumps, the
 * naming of faults, the lookup of a module by address, and real crashes. For a real crash the test
 * forks a child that runs a log thread and a worker faulting on purpose. The parent waits for the
 * child to die, then checks its signal, the System log and the dump folder.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "foundation/log/CrashReport.h"
#include "foundation/log/LogQueue.h"
#include "foundation/log/LogThread.h"
#include "foundation/log/tests/LogTestSupport.h"

namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

std::string Content(const fs::path& path) { return qmtest::ReadFile(path); }

// Each file is created with its own name as content, so the result shows where it moved:
// "Quillmere(2).dmp" holding "Quillmere.dmp" went up one place. With five dumps the old number 5
// disappears, and a lone number 3 still becomes 4. The plain name is free afterwards in each case.
TEST(CrashDumpRotation, ShiftsOlderDumpsAndKeepsAtMostFive) {
    struct Case {
        std::vector<std::string> existing; // names present before, content = name
        std::map<std::string, std::string> after;
    };
    const Case cases[] = {
        {{"Quillmere.dmp", "Quillmere(2).dmp", "Quillmere(3).dmp", "Quillmere(4).dmp"},
         {{"Quillmere(2).dmp", "Quillmere.dmp"},
          {"Quillmere(3).dmp", "Quillmere(2).dmp"},
          {"Quillmere(4).dmp", "Quillmere(3).dmp"},
          {"Quillmere(5).dmp", "Quillmere(4).dmp"}}},
        {{"Quillmere.dmp", "Quillmere(2).dmp", "Quillmere(3).dmp", "Quillmere(4).dmp", "Quillmere(5).dmp"},
         {{"Quillmere(2).dmp", "Quillmere.dmp"},
          {"Quillmere(3).dmp", "Quillmere(2).dmp"},
          {"Quillmere(4).dmp", "Quillmere(3).dmp"},
          {"Quillmere(5).dmp", "Quillmere(4).dmp"}}},
        {{"Quillmere(3).dmp"}, {{"Quillmere(4).dmp", "Quillmere(3).dmp"}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        qmtest::TempDir dir("qmdump");
        for (const std::string& name : c.existing) Touch(dir.Path() / name, name);
        const char* message = nullptr;
        ASSERT_TRUE(RotateCrashDumps((dir.Str() + "/").c_str(), &message));
        std::map<std::string, std::string> after;
        // The whole folder is collected, so a file left over or added by mistake fails the
        // comparison too.
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            after[entry.path().filename().string()] = Content(entry.path());
        EXPECT_EQ(after, c.after) << c.existing.size() << " dumps before";
    }
}

TEST(CrashReportPieces, ExceptionNamesAndFaultModule) {
    struct Case {
        int signal;
        int code;
        // The same signal and code give two names, depending on this flag: an access violation, or
        // a stack overflow when it is set.
        bool stack;
        const char* name;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, "ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_MAPERR, true, "STACK_OVERFLOW"},
        {SIGFPE, FPE_INTDIV, false, "INT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_FLTDIV, false, "FLT_DIVIDE_BY_ZERO"},
        {SIGBUS, BUS_ADRALN, false, "DATATYPE_MISALIGNMENT"},
        {SIGILL, ILL_ILLOPC, false, "ILLEGAL_INSTRUCTION"},
        {SIGILL, ILL_PRVOPC, false, "PRIV_INSTRUCTION"},
        {SIGABRT, SI_TKILL, false, "ABORT"},
        {SIGSYS, 0, false, "Bad system call"}, // outside the table: the system's text
    };
    for (const Case& c : cases) EXPECT_STREQ(GetExceptionName(c.signal, c.code, c.stack), c.name) << c.signal;

    char module[4096];
    int segment = 0;
    std::uintptr_t offset = 0;
    InstallCrashHandlers(qmtest::TempDir("qmroot").Str());
    ASSERT_TRUE(
        GetFaultModule(reinterpret_cast<const void*>(&GetExceptionName), module, sizeof module, segment, offset));
    // GetExceptionName is linked into the test program, so its address has to resolve to that
    // executable.
    EXPECT_EQ(fs::path(module).filename(), "foundation_log_tests");
    EXPECT_GE(segment, 1);
    // Address 16 lies in no loaded module, so the lookup must report failure.
    EXPECT_FALSE(GetFaultModule(reinterpret_cast<const void*>(16), module, sizeof module, segment, offset));
}

#if !defined(__SANITIZE_THREAD__)

enum class Fault { NullPointer, DivideByZero, StackOverflow, NullPointerWithQueueLocked };

// The sanitizers are switched off here because they would report the bad store themselves before
// the plain fault could happen.
__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteThroughNull() {
    // The store itself is volatile too: an optimising compiler may drop a
    // plain store through a pointer it knows is null.
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

__attribute__((no_sanitize("undefined"), noinline)) int DivideByZero() {
    // Volatile operands keep the compiler from working out the division in advance; on x86 the
    // divide instruction then raises SIGFPE.
    volatile int dividend = 100;
    volatile int zero = 0;
    return dividend / zero;
}

__attribute__((noinline)) int Recurse(int depth) {
    // Each call takes at least 2048 bytes, so a stack of 8 MiB is used up within 4096 calls.
    // Reading the frame after the inner call keeps the recursion from being turned into a loop.
    volatile char frame[2048];
    frame[0] = static_cast<char>(depth);
    if (depth == -1) // never: only keeps the compiler from calling the recursion endless
        return 0;
    return Recurse(depth + 1) + frame[0];
}

// Set by the parent before the fork; the child's worker reads the inherited copy.
Fault g_fault;

// A worker whose loop faults at its first timer.
class FaultingThread : public CThread {
public:
    FaultingThread() {
        m_name = "Crash Worker";
        m_period = 1;
        m_noDatabase = true;
    }
    void SetStop(qm::Waitable* stop) { m_handles = {stop}; }

protected:
    bool OnStartup() override {
        // Done at startup, ahead of the first timer and its fault. The overflow case needs a
        // handler that does not run on the worker's own stack, which is full by then.
        PrepareThreadForCrashReports();
        return CThread::OnStartup();
    }
    void OnTimer() override {
        switch (g_fault) {
            case Fault::NullPointer:
                WriteThroughNull();
                break;
            case Fault::DivideByZero:
                DivideByZero();
                break;
            case Fault::StackOverflow:
                Recurse(0);
                break;
            case Fault::NullPointerWithQueueLocked:
                // The fault happens inside the callback of RunLocked, so the report has to get out
                // although the queue is locked at that moment.
                CLogQueue::Instance().RunLocked(&WriteThroughNull);
                break;
        }
    }
};

[[noreturn]] void RunFaultingChild(const std::string& root) {
    // A core limit of zero keeps these deliberate crashes from leaving core files behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // The root and the settings source must be in place before the log thread starts, since its
    // writer reads the settings when it opens the files.
    logtest::installRoot = root;
    SetLogSettingsSource(LogSettingsSource{&logtest::Lookup, &logtest::Root});
    InstallCrashHandlers(root);
    qm::Event stopLog{qm::EventReset::Manual, false};
    qm::Event stopWorker{qm::EventReset::Manual, false};
    // Both threads are left undeleted, because the process is meant to end by a signal while they
    // run.
    CLogThread* log = new CLogThread;
    log->SetStopEvent(&stopLog);
    log->Start();
    FaultingThread* worker = new FaultingThread;
    worker->SetStop(&stopWorker);
    worker->Start();
    sleep(120); // the fault ends the process long before
    // Reached only if no fault ended the process; the parent then sees a normal exit with status
    // 99 and fails. _exit skips the exit handlers and static destructors inherited from the
    // parent.
    _exit(99);
}

class CrashReportProcessTest : public ::testing::TestWithParam<std::tuple<Fault, int, const char*>> {};

TEST_P(CrashReportProcessTest, FaultInAWorkerIsReportedDumpedAndEndsTheProcess) {
    auto [fault, expectedSignal, name] = GetParam();
    qmtest::TempDir root("qmcrash");
    fs::create_directories(root.Path() / "CrashDumps");
    for (const char* old :
         {"Quillmere.dmp", "Quillmere(2).dmp", "Quillmere(3).dmp", "Quillmere(4).dmp", "Quillmere(5).dmp"})
        Touch(root.Path() / "CrashDumps" / old, old);

    g_fault = fault;
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never returns from this call, so the checks below run in the parent alone.
    if (child == 0) RunFaultingChild(root.Str());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The process must die from the signal itself; a handler that reported the crash and then
    // exited normally would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), expectedSignal);

    std::string system = Content(root.Path() / "Logs" / "Quillmere-System.log");
    EXPECT_NE(system.find(std::string("Crash Worker: Exception ") + name), std::string::npos) << system;
    EXPECT_NE(system.find(" in Run()\r\n"), std::string::npos);
    EXPECT_NE(system.find("Fault address:  "), std::string::npos);
    EXPECT_NE(system.find("Call stack:\r\n"), std::string::npos);
    EXPECT_NE(system.find("*** Created crash dump file: " + (root.Path() / "CrashDumps" / "Quillmere.dmp").string()),
              std::string::npos);

    std::vector<std::string> dumps;
    for (const auto& entry : fs::directory_iterator(root.Path() / "CrashDumps"))
        dumps.push_back(entry.path().filename().string());
    // Five old dumps and a new one still leave five: the oldest is gone, and number 2 holds what
    // was the newest.
    EXPECT_EQ(dumps.size(), 5u);
    EXPECT_EQ(Content(root.Path() / "CrashDumps" / "Quillmere(2).dmp"), "Quillmere.dmp");
    // rfind with position 0 can match only at the start, so this checks that the dump begins with
    // its header line.
    EXPECT_EQ(Content(root.Path() / "CrashDumps" / "Quillmere.dmp").rfind("QMDUMP 1\n", 0), 0u);
}

// The null pointer and the stack overflow both end in SIGSEGV, so only the exception name in the
// log tells them apart.
INSTANTIATE_TEST_SUITE_P(Faults, CrashReportProcessTest,
                         ::testing::Values(std::make_tuple(Fault::NullPointer, SIGSEGV, "ACCESS_VIOLATION"),
                                           std::make_tuple(Fault::DivideByZero, SIGFPE, "INT_DIVIDE_BY_ZERO"),
                                           std::make_tuple(Fault::StackOverflow, SIGSEGV, "STACK_OVERFLOW"),
                                           std::make_tuple(Fault::NullPointerWithQueueLocked, SIGSEGV,
                                                           "ACCESS_VIOLATION")));

#endif

} // namespace
