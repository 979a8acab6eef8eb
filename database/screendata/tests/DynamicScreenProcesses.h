#pragma once
// Writers in two processes at once: the test program runs itself again as
// a child that executes one named child test against the parent's database
// and engine mutex. The child test skips unless the parent's variables are
// set, so it is harmless when ctest runs it on its own.
#include "database/connection/GlobalMutex.h"
#include "database/connection/SmtpDB.h"
#include "foundation/config/EngineServices.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dbtest {

// The parent's installation root ("/" at the end) as the child sees it.
inline constexpr const char* kChildRootVariable = "QM_WRITER_CHILD_ROOT";

// The child's installation root, or nullptr when not run as a child.
inline const char* ChildRoot() { return std::getenv(kChildRootVariable); }

// This test program run again with only the given test; its environment is
// the parent's (with the database configuration) plus the installation root.
// A child still running when the object goes (a failed assertion) is killed.
class ChildTest {
public:
    ChildTest(const std::string& testName, const std::string& root) {
        const std::string setting = std::string(kChildRootVariable) + "=" + root;
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(const_cast<char*>(setting.c_str()));
        env.push_back(nullptr);
        std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=" + testName;
        char* argv[] = {exe.data(), filter.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, env.data()) != 0) pid_ = -1;
    }
    ~ChildTest() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Reap();
        }
    }
    ChildTest(const ChildTest&) = delete;
    ChildTest& operator=(const ChildTest&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Waits for the end; true when it ended normally with status 0 (its test passed).
    bool Succeeded() { return pid_ > 0 && Reap() && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Reap();
        }
    }
    // Waits until the file exists; false when the child ended first.
    bool AwaitFile(const std::string& path) {
        while (!std::filesystem::exists(path)) {
            if (pid_ <= 0 || waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                return std::filesystem::exists(path);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    bool Reap() {
        const bool reaped = waitpid(pid_, &status_, 0) == pid_;
        pid_ = -1;
        return reaped;
    }
    pid_t pid_ = -1;
    int status_ = 0;
};

// In the child: waits until the parent creates the file; false when the
// parent is gone first.
inline bool AwaitParentFile(const std::string& path) {
    const pid_t parent = getppid();
    while (!std::filesystem::exists(path)) {
        if (getppid() != parent) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void TouchFile(const std::string& path) { std::ofstream(path) << "1"; }

// Runs `work` on `threads` threads, each with a connection of its own, all
// released at once when `go` (a file path; empty: at once) appears. The
// connections are open before `ready` (when not empty) is created.
inline bool RunOnThreads(int threads, const std::function<void(CSmtpDB&)>& work, const std::string& ready,
                         const std::string& go) {
    std::vector<std::unique_ptr<CSmtpDB>> connections;
    for (int i = 0; i < threads; ++i) {
        connections.push_back(std::make_unique<CSmtpDB>());
        if (!OpenDatabase(*connections.back())) return false;
    }
    if (!ready.empty()) TouchFile(ready);
    if (!go.empty() && !AwaitParentFile(go)) return false;
    std::vector<std::thread> running;
    for (auto& c : connections) running.emplace_back([&work, db = c.get()] { work(*db); });
    for (auto& t : running) t.join();
    for (auto& c : connections) CloseDatabase(*c);
    return true;
}

// A child's view of the parent's installation: the database it configured
// and the engine mutex under its root, published for the given use.
class ChildInstallation {
public:
    ChildInstallation(const std::string& root, GlobalMutexUse use) : use_(use) {
        SetInstallRoot(root);
        ResetDatabasePath();
        ok_ = mutex_.Create(root);
        if (ok_) PublishGlobalMutex(use_, &mutex_);
    }
    ~ChildInstallation() { PublishGlobalMutex(use_, nullptr); }
    bool Ok() const { return ok_; }
    CGlobalMutex& Mutex() { return mutex_; }

private:
    GlobalMutexUse use_;
    CGlobalMutex mutex_;
    bool ok_ = false;
};

} // namespace dbtest
