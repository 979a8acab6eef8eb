/*
 * Hands one report from a faulting thread to the log thread through atomic variables and an
 * eventfd. Deliver fills the slot, signals the wake and polls until ConfirmWritten sets the flag
 * or the time runs out; the log thread copies the text with TakePending, writes it and confirms.
 * The path and size published beforehand let WriteDirect work without an answer from the log
 * thread. There is a single slot, so the text must stay valid while Deliver waits.
 */
#include "foundation/log/CrashReportChannel.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

class WakeDescriptor : public qm::Waitable {
public:
    WakeDescriptor() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    int WaitFd() const override { return fd_; }
    bool TryAcquire(short) override {
        // One read returns the whole counter and resets it to zero, so several signals count as
        // one. With the counter at zero the non-blocking read fails and the result is false at
        // once.
        uint64_t value;
        return ::read(fd_, &value, sizeof value) == sizeof value;
    }
    void Signal() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

WakeDescriptor& TheWake() {
    static WakeDescriptor* wake = new WakeDescriptor; // lives as long as the process
    return *wake;
}

std::atomic<int> g_logThread{0};
std::atomic<const char*> g_pendingText{nullptr};
std::atomic<std::size_t> g_pendingLength{0};
std::atomic<bool> g_written{false};

constexpr std::size_t PathBytesInCrashReportChannel = 4096;
char g_paths[2][PathBytesInCrashReportChannel];
std::atomic<int> g_currentPath{-1};
std::atomic<long long> g_systemSize{0};

int CurrentThreadInCrashReportChannel() { return static_cast<int>(::syscall(SYS_gettid)); }

void SleepMillisecondsInCrashReportChannel(int ms) {
    timespec pause{0, ms * 1000000L};
    // A signal can cut the sleep short; nanosleep then leaves the remaining time in pause and the
    // loop sleeps only that.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

} // namespace

namespace CrashReportChannel {

qm::Waitable& Wake() { return TheWake(); }

void SetLogThread(int threadId) {
    TheWake(); // made before any fault can need it
    g_logThread.store(threadId);
}

bool TakePending(std::string& text) {
    const char* pending = g_pendingText.load();
    if (!pending) return false;
    text.assign(pending, g_pendingLength.load());
    return true;
}

void ConfirmWritten() {
    g_pendingText.store(nullptr);
    g_written.store(true);
}

void PublishSystemFile(const char* path, long long logicalSize) {
    // The path goes into the buffer not in use, so the current one stays whole until the index
    // moves: index -1 gives buffer 0, then 1, then 0 again.
    int next = g_currentPath.load() == 0 ? 1 : 0;
    std::strncpy(g_paths[next], path, PathBytesInCrashReportChannel - 1);
    g_paths[next][PathBytesInCrashReportChannel - 1] = '\0';
    g_systemSize.store(logicalSize);
    g_currentPath.store(next);
}

void PublishSystemSize(long long logicalSize) { g_systemSize.store(logicalSize); }

bool Deliver(const char* text, std::size_t length, int waitMilliseconds) {
    int logThread = g_logThread.load();
    if (logThread == 0 || logThread == CurrentThreadInCrashReportChannel()) return false;
    g_written.store(false);
    // The length is stored before the pointer, because TakePending takes a non-null pointer as the
    // sign that both are set.
    g_pendingLength.store(length);
    g_pendingText.store(text);
    TheWake().Signal();
    // Polls in steps of 10 ms, rounded up: a wait of 25 checks at 0, 10 and 20 and so sleeps three
    // times.
    for (int waited = 0; waited < waitMilliseconds; waited += 10) {
        if (g_written.load()) return true;
        SleepMillisecondsInCrashReportChannel(10);
    }
    g_pendingText.store(nullptr);
    // The confirmation may have come during the last sleep, after the last check in the loop.
    return g_written.load();
}

void WriteDirect(const char* text, std::size_t length) {
    int current = g_currentPath.load();
    int fd = current >= 0 ? ::open(g_paths[current], O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        [[maybe_unused]] ssize_t n = ::write(2, text, length);
        return;
    }
    struct stat info;
    long long at = g_systemSize.load();
    // The file can be longer than its text because of pre-allocated zeros, so writing starts at
    // the published end, but not past the real size, which would leave a gap.
    if (::fstat(fd, &info) != 0 || at > info.st_size) at = info.st_size;
    // CR LF line ends, as the log thread writes them; converted in pieces
    // to need no allocation.
    char piece[1024];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // One character can take two bytes ("\n" becomes CR LF), so the piece is written out once
        // fewer than two are free.
        if (used + 2 > sizeof piece) {
            ssize_t wrote = ::pwrite(fd, piece, used, at);
            at += wrote > 0 ? wrote : 0;
            used = 0;
        }
        if (text[i] == '\n') piece[used++] = '\r';
        piece[used++] = text[i];
    }
    if (used) {
        ssize_t wrote = ::pwrite(fd, piece, used, at);
        at += wrote > 0 ? wrote : 0;
    }
    g_systemSize.store(at);
    ::close(fd);
}

} // namespace CrashReportChannel
