#pragma once
// Helpers of the TLS and certificate tests: running the openssl and curl
// programs as real peers, and a certificate folder of the test's own.
#include "foundation/config/Settings.h"
#include "foundation/tls/Certificate.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qmtest {

// Polls until the condition holds or the time-out passes.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A program run with a pipe to its standard input and both of its outputs
// in a file. The destructor ends it when it still runs.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, std::string outputPath) : outputPath_(std::move(outputPath)) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[0]);
        input_ = pipeFds[1];
    }
    ~ChildProcess() {
        CloseInput();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    void Write(const std::string& text) {
        if (input_ >= 0) (void)!write(input_, text.data(), text.size());
    }
    void CloseInput() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    std::string Output() const { return ReadFile(outputPath_); }
    bool WaitForOutput(const std::string& needle, int timeoutMs = 20000) const {
        return WaitFor([&] { return Output().find(needle) != std::string::npos; }, timeoutMs);
    }
    // The exit status, or -1 when it did not end in time.
    int WaitExit(int timeoutMs = 30000) {
        if (pid_ <= 0) return -1;
        int status = 0;
        bool done = WaitFor(
            [&] {
                if (exited_) return true;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exited_;
            },
            timeoutMs);
        return done ? status_ : -1;
    }

private:
    std::string outputPath_;
    pid_t pid_ = -1;
    int input_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// Runs a program to its end; its exit status and output.
struct CommandResult {
    int status = -1;
    std::string output;
};
inline CommandResult RunCommand(const std::vector<std::string>& args, const std::string& input = {}) {
    TempDir dir("qmcmd");
    ChildProcess child(args, (dir.Path() / "out.txt").string());
    child.Write(input);
    child.CloseInput();
    CommandResult result;
    result.status = child.WaitExit(60000);
    result.output = child.Output();
    return result;
}

// A certificate folder of the test's own; the globals lose their server
// certificate at the end.
class CertificateFolderScope {
public:
    CertificateFolderScope() : dir_("qmcerts") { SetCertificateFolder(dir_.Str()); }
    ~CertificateFolderScope() {
        SetCertificateSettings(nullptr);
        GetSspiFunctionTable().SetServerCertificate(nullptr);
        SetCertificateFolder("");
    }
    std::string Folder() const { return dir_.Str() + "/"; }
    std::string StoreFolder(const char* location, const char* store) const {
        return Folder() + location + "/" + store + "/";
    }

private:
    TempDir dir_;
};

// The PEM file of the certificate with that thumbprint.
inline std::string PemPathOf(const std::string& storeFolder, const std::string& thumbprint) {
    std::string hex;
    for (char c : thumbprint)
        if (c != ' ') hex += c;
    return storeFolder + hex + ".pem";
}

// Creates a self-signed server certificate in LocalMachine/Root and makes it
// the server certificate of the globals; its thumbprint.
inline std::string LoadSelfSignedServerCertificate(CSettings& sslTls, const std::string& host = "localhost") {
    if (CreateCertificate("", "", "C=US, O=Quillmere Test, CN=" + host, "Root", false, false, true,
                          host + ",127.0.0.1.test", 2048, 2) != 0)
        return {};
    StoredCertificatePtr found =
        FindCertificateBySubject(nullptr, "C=US, O=Quillmere Test, CN=" + host, "Root", kCertLocalMachine);
    std::string thumbprint;
    if (!found || !GetCertificateThumbprint(found->certificate.get(), thumbprint)) return {};
    sslTls.SetString("CertificateID", "LocalMachine|Root|" + thumbprint);
    SetCertificateSettings(&sslTls);
    return GetServerCertificate(GetSspiFunctionTable()) ? thumbprint : std::string();
}

} // namespace qmtest
