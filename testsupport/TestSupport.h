#pragma once
// Small helpers shared by the test programs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qmtest {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qmtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Str() const { return path_.string(); }
    // Writes a file below the folder and returns its full path.
    std::filesystem::path WriteFile(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// A folder the Firebird server's account can write, for test databases
// (QM_TEST_DB_DIR, set by the test script). Empty when not configured.
std::string FirebirdTestDir();

// A unique database file name inside FirebirdTestDir().
std::string NewTestDatabasePath(const std::string& stem);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// A loopback port nobody listens on, for a test's server to bind later:
// below the kernel's ephemeral range, and no other test process was given
// it lately.
uint16_t UnusedLoopbackPort();

// A listening TCP socket on 127.0.0.1 at a port of its own (written to
// `port`); -1 when it cannot be made.
int ListenOnLoopback(int backlog, int& port);

// Runs a test's own fixed command line through the shell (no outside
// input); its exit status, -1 when it could not start or did not exit, and
// its standard output into *output.
int RunShell(const std::string& command, std::string* output = nullptr);
// The standard output of such a command.
std::string ShellOutput(const std::string& command);

// Looks at `done` again and again (a few times in a tenth of a second) until
// it holds; false once `limit` has passed without. For what sends no signal
// a test could wait on: rows in a database, a file another process writes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

} // namespace qmtest
