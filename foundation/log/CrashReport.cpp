#include "foundation/log/CrashReport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/log/CrashReportChannel.h"
#include "foundation/log/LogClock.h"
#include "foundation/threads/ThreadContext.h"

// Everything the handler uses is prepared beforehand in fixed buffers: a
// fault may come from inside the allocator or while a lock is held.
namespace {

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t PathBytes = 4096;
constexpr std::size_t ReportBytes = 64 * 1024;
constexpr std::size_t AltStackBytes = 256 * 1024;
constexpr int DeliveryWaitMs = 3000;

char g_dumpFolder[PathBytes]; // ends with "/"
char g_executable[PathBytes];
char g_report[ReportBytes];
std::size_t g_reportLength = 0;
std::atomic<int> g_reportingThread{0};
std::atomic<bool> g_installed{false};

int CurrentThread() { return static_cast<int>(::syscall(SYS_gettid)); }

void WriteAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        ssize_t wrote = ::write(fd, text, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        text += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
}

// One stamped report line, as the log writes it ("%" in values is harmless:
// they only ever go in as arguments).
__attribute__((format(printf, 1, 2))) void CrashLine(const char* format, ...) {
    char line[1024];
    std::time_t now = std::time(nullptr);
    LogTime t = LogTimeFrom(now);
    int stamp = std::snprintf(line, sizeof line, "%s %04d-%02d-%02d %02d:%02d:%02d: ", ShortWeekdayName(t.weekday),
                              t.year, t.month, t.day, t.hour, t.minute, t.second);
    va_list args;
    va_start(args, format);
    int text = std::vsnprintf(line + stamp, sizeof line - stamp - 1, format, args);
    va_end(args);
    std::size_t length =
        static_cast<std::size_t>(stamp) + (text < 0 ? 0 : std::min<std::size_t>(text, sizeof line - stamp - 2));
    line[length++] = '\n';
    if (g_reportLength + length <= ReportBytes) {
        std::memcpy(g_report + g_reportLength, line, length);
        g_reportLength += length;
    }
}

struct ModuleSearch {
    std::uintptr_t address;
    const char* name = nullptr;
    int segment = 0;
    std::uintptr_t offset = 0;
};

int FindModule(dl_phdr_info* info, std::size_t, void* data) {
    ModuleSearch* search = static_cast<ModuleSearch*>(data);
    int loadSegment = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        ++loadSegment;
        std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (search->address >= start && search->address <= start + header.p_memsz) {
            search->name = info->dlpi_name;
            search->segment = loadSegment;
            search->offset = search->address - start;
            return 1;
        }
    }
    return 0;
}

std::uintptr_t StackPointer(const ucontext_t* context) {
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(context->uc_mcontext.sp);
#else
    (void)context;
    return 0;
#endif
}

std::uintptr_t InstructionPointer(const ucontext_t* context) {
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(context->uc_mcontext.pc);
#else
    (void)context;
    return 0;
#endif
}

// A fault within 64 KiB of the stack pointer is the stack running into its guard page.
bool IsStackFault(int signal, const siginfo_t* info, const ucontext_t* context) {
    if (signal != SIGSEGV) return false;
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    std::uintptr_t sp = StackPointer(context);
    std::uintptr_t distance = address > sp ? address - sp : sp - address;
    return sp != 0 && distance < 64 * 1024;
}

void WriteRegisters(const ucontext_t* context) {
    CrashLine("Registers:");
#if defined(__x86_64__)
    const greg_t* r = context->uc_mcontext.gregs;
    CrashLine("RAX:%016llX\tRBX:%016llX\tRCX:%016llX\tRDX:%016llX", (unsigned long long)r[REG_RAX],
              (unsigned long long)r[REG_RBX], (unsigned long long)r[REG_RCX], (unsigned long long)r[REG_RDX]);
    CrashLine("RSI:%016llX\tRDI:%016llX\tR8:%016llX\tR9:%016llX", (unsigned long long)r[REG_RSI],
              (unsigned long long)r[REG_RDI], (unsigned long long)r[REG_R8], (unsigned long long)r[REG_R9]);
    CrashLine("R10:%016llX\tR11:%016llX\tR12:%016llX\tR13:%016llX", (unsigned long long)r[REG_R10],
              (unsigned long long)r[REG_R11], (unsigned long long)r[REG_R12], (unsigned long long)r[REG_R13]);
    CrashLine("R14:%016llX\tR15:%016llX", (unsigned long long)r[REG_R14], (unsigned long long)r[REG_R15]);
    CrashLine("CS:RIP:%04llX:%016llX", (unsigned long long)(r[REG_CSGSFS] & 0xFFFF), (unsigned long long)r[REG_RIP]);
    CrashLine("RSP:%016llX  RBP:%016llX", (unsigned long long)r[REG_RSP], (unsigned long long)r[REG_RBP]);
    CrashLine("Flags:%08llX", (unsigned long long)r[REG_EFL]);
#elif defined(__aarch64__)
    for (int i = 0; i < 31; i += 4)
        CrashLine("X%d:%016llX X%d:%016llX", i, (unsigned long long)context->uc_mcontext.regs[i], i + 1,
                  (unsigned long long)(i + 1 < 31 ? context->uc_mcontext.regs[i + 1] : 0));
    CrashLine("PC:%016llX  SP:%016llX", (unsigned long long)context->uc_mcontext.pc,
              (unsigned long long)context->uc_mcontext.sp);
#else
    (void)context;
    CrashLine("(not available on this machine)");
#endif
}

// The dump: a small text file of our own with what a later analysis needs
// and the report cannot hold: the memory map of the process.
bool WriteCrashDump(int signal, const siginfo_t* info, const ucontext_t* context, void* const* frames, int frameCount,
                    const char* threadName, const char* phase) {
    const char* message = nullptr;
    if (::mkdir(g_dumpFolder, 0750) != 0 && errno != EEXIST) {
        CrashLine("*** Unable to create crash dump file ***");
        return false;
    }
    if (!RotateCrashDumps(g_dumpFolder, &message)) {
        CrashLine("%s", message);
        return false;
    }
    char path[PathBytes + 32];
    std::snprintf(path, sizeof path, "%sQuillmere.dmp", g_dumpFolder);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        CrashLine("*** Unable to create crash dump file ***");
        return false;
    }
    char text[1024];
    int n = std::snprintf(text, sizeof text,
                          "QMDUMP 1\nProcess: %d\nThread: %d %s\nPhase: %s\nSignal: %d\nCode: %d\n"
                          "Address: %016llX\nInstruction: %016llX\nStack pointer: %016llX\nTime: %lld\nFrames:\n",
                          (int)::getpid(), CurrentThread(), threadName, phase, signal, info->si_code,
                          (unsigned long long)(std::uintptr_t)info->si_addr,
                          (unsigned long long)InstructionPointer(context), (unsigned long long)StackPointer(context),
                          (long long)std::time(nullptr));
    WriteAll(fd, text, static_cast<std::size_t>(n));
    for (int i = 0; i < frameCount; ++i) {
        n = std::snprintf(text, sizeof text, "%016llX\n", (unsigned long long)(std::uintptr_t)frames[i]);
        WriteAll(fd, text, static_cast<std::size_t>(n));
    }
    WriteAll(fd, "Maps:\n", 6);
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        ssize_t got;
        while ((got = ::read(maps, text, sizeof text)) > 0) WriteAll(fd, text, static_cast<std::size_t>(got));
        ::close(maps);
    }
    bool ok = ::close(fd) == 0;
    if (!ok) {
        ::unlink(path);
        CrashLine("*** Unable to create crash dump file ***");
        return false;
    }
    CrashLine("*** Created crash dump file: %s ***", path);
    return true;
}

void BuildReport(int signal, const siginfo_t* info, const ucontext_t* context) {
    ThreadContext& current = CurrentThreadContext();
    const char* threadName = current.name ? current.name : "Unnamed thread";
    const char* phase = current.phase ? current.phase : "unknown phase";
    g_reportLength = 0;

    CrashLine("----------");
    CrashLine("%s: Exception %s (signal %d, code %d) in %s", threadName,
              GetExceptionName(signal, info->si_code, IsStackFault(signal, info, context)), signal, info->si_code,
              phase);
    utsname system;
    if (::uname(&system) == 0) CrashLine("OS version: %s %s %s", system.sysname, system.release, system.machine);

    std::uintptr_t pc = InstructionPointer(context);
    char module[PathBytes];
    int segment = 0;
    std::uintptr_t offset = 0;
    if (GetFaultModule(reinterpret_cast<const void*>(pc), module, sizeof module, segment, offset))
        CrashLine("Fault address:  %016llX %02X:%016llX %s", (unsigned long long)pc, segment,
                  (unsigned long long)offset, module);
    else
        CrashLine("Fault address:  %016llX (in no loaded module)", (unsigned long long)pc);
    if (signal == SIGSEGV || signal == SIGBUS)
        CrashLine("Data address:   %016llX", (unsigned long long)(std::uintptr_t)info->si_addr);
    WriteRegisters(context);

    void* frames[64];
    int frameCount = ::backtrace(frames, 64);
    WriteCrashDump(signal, info, context, frames, frameCount, threadName, phase);
    CrashLine("Call stack:");
    CrashLine("Address");
    for (int i = 0; i < frameCount; ++i) CrashLine("%016llX", (unsigned long long)(std::uintptr_t)frames[i]);
    CrashLine("----------");
}

void SleepMilliseconds(int ms) {
    timespec pause{0, ms * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void RestoreDefault(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

void OnFatalSignal(int signal, siginfo_t* info, void* rawContext) {
    int saved = errno;
    int self = CurrentThread();
    int expected = 0;
    if (!g_reportingThread.compare_exchange_strong(expected, self)) {
        // A fault inside the report itself, or a second thread faulting while
        // the first reports: let the first finish (bounded), then end.
        if (expected != self) {
            for (int waited = 0; waited < 2 * DeliveryWaitMs && g_reportingThread.load() != -1; waited += 10)
                SleepMilliseconds(10);
        }
        RestoreDefault(signal);
        if (info->si_code <= 0) ::raise(signal);
        errno = saved;
        return;
    }

    BuildReport(signal, info, static_cast<const ucontext_t*>(rawContext));
    WriteAll(2, g_report, g_reportLength);
    if (!CrashReportChannel::Deliver(g_report, g_reportLength, DeliveryWaitMs))
        CrashReportChannel::WriteDirect(g_report, g_reportLength);
    g_reportingThread.store(-1);

    // The fault takes its usual course: the faulting instruction runs again
    // under the default action; a sent signal is raised again.
    RestoreDefault(signal);
    if (info->si_code <= 0) ::raise(signal);
    errno = saved;
}

// Frees this thread's alternate stack when the thread ends.
struct AltStackOwner {
    void* base = nullptr;
    ~AltStackOwner() {
        if (!base) return;
        stack_t current;
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == base && !(current.ss_flags & SS_ONSTACK)) {
            stack_t off;
            std::memset(&off, 0, sizeof off);
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            ::munmap(base, AltStackBytes);
        }
    }
};
thread_local AltStackOwner t_altStack;

} // namespace

const char* GetExceptionName(int signal, int code, bool stackFault) {
    switch (signal) {
        case SIGSEGV:
            return stackFault ? "STACK_OVERFLOW" : "ACCESS_VIOLATION";
        case SIGBUS:
            return code == BUS_ADRALN ? "DATATYPE_MISALIGNMENT" : "IN_PAGE_ERROR";
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV:
                    return "INT_DIVIDE_BY_ZERO";
                case FPE_INTOVF:
                    return "INT_OVERFLOW";
                case FPE_FLTDIV:
                    return "FLT_DIVIDE_BY_ZERO";
                case FPE_FLTOVF:
                    return "FLT_OVERFLOW";
                case FPE_FLTUND:
                    return "FLT_UNDERFLOW";
                case FPE_FLTRES:
                    return "FLT_INEXACT_RESULT";
                case FPE_FLTINV:
                    return "FLT_INVALID_OPERATION";
                case FPE_FLTSUB:
                    return "ARRAY_BOUNDS_EXCEEDED";
                default:
                    return "FLOAT_EXCEPTION";
            }
        case SIGILL:
            return (code == ILL_PRVOPC || code == ILL_PRVREG) ? "PRIV_INSTRUCTION" : "ILLEGAL_INSTRUCTION";
        case SIGTRAP:
            return code == TRAP_TRACE ? "SINGLE_STEP" : "BREAKPOINT";
        case SIGABRT:
            return "ABORT";
        default: {
            const char* text = ::sigdescr_np(signal);
            return text ? text : "Unknown signal";
        }
    }
}

bool GetFaultModule(const void* address, char* moduleName, std::size_t nameSize, int& segment, std::uintptr_t& offset) {
    ModuleSearch search;
    search.address = reinterpret_cast<std::uintptr_t>(address);
    if (!::dl_iterate_phdr(&FindModule, &search) || !search.name) return false;
    const char* name = search.name[0] ? search.name : g_executable;
    std::snprintf(moduleName, nameSize, "%s", name);
    segment = search.segment;
    offset = search.offset;
    return true;
}

bool RotateCrashDumps(const char* folder, const char** message) {
    char name[PathBytes + 32];
    char target[PathBytes + 32];
    struct stat info;
    for (int n = 4; n >= 1; --n) {
        if (n == 1)
            std::snprintf(name, sizeof name, "%sQuillmere.dmp", folder);
        else
            std::snprintf(name, sizeof name, "%sQuillmere(%d).dmp", folder, n);
        if (::stat(name, &info) != 0) continue;
        std::snprintf(target, sizeof target, "%sQuillmere(%d).dmp", folder, n + 1);
        if (n == 4 && ::stat(target, &info) == 0 && ::unlink(target) != 0) {
            *message = "*** Unable to delete oldest crash dump file ***";
            return false;
        }
        if (::rename(name, target) != 0) {
            *message = "*** Unable to rename existing crash dump file ***";
            return false;
        }
    }
    return true;
}

bool InstallCrashHandlers(const std::string& installRoot) {
    std::string folder = installRoot;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder += "CrashDumps/";
    std::snprintf(g_dumpFolder, sizeof g_dumpFolder, "%s", folder.c_str());
    ::mkdir(g_dumpFolder, 0750);

    if (g_installed.exchange(true)) return true;
    ssize_t length = ::readlink("/proc/self/exe", g_executable, sizeof g_executable - 1);
    g_executable[length > 0 ? length : 0] = '\0';
    // Load what the handler will need now, not during a fault.
    void* frames[4];
    ::backtrace(frames, 4);
    CrashReportChannel::Wake();
    CurrentThreadContext();
    PrepareThreadForCrashReports();

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    for (int signal : FatalSignals) ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
}

void PrepareThreadForCrashReports() {
    if (t_altStack.base) return;
    void* base = ::mmap(nullptr, AltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = base;
    stack.ss_size = AltStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(base, AltStackBytes);
        return;
    }
    t_altStack.base = base;
}
