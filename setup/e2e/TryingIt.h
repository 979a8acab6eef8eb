#pragma once
// The README's "Trying it" commands as the end-to-end tests run them: the
// blocks marked "<!-- trying-it: NAME -->", with the addresses, ports and
// paths of a real installation replaced by the test's own.
#include "testsupport/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tryingit {

// States of table messages the README names.
inline constexpr int kDelivered = 3;
inline constexpr int kDeferred = 10;

// The ClamAV plug-in as cmake --install lays it out under `root`, pointed at
// clamd's `socket`: folders and file writable by their owner alone.
inline void InstallClamAVPlugin(const std::string& root, const std::string& socket) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(root) / "Plugins" / "ClamAV";
    fs::create_directories(folder);
    fs::copy_file(QM_CLAMAV_PLUGIN, folder / "QMAV_ClamAVPlugin.so", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "ClamAV.ini") << "[clamd]\nSocket=" << socket << "\n";
    const fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    for (const fs::path& path : {folder.parent_path(), folder, folder / "QMAV_ClamAVPlugin.so"})
        fs::permissions(path, mode, fs::perm_options::replace);
}

// The text of the block after the marker: a fenced block's lines, or the
// indented lines (four blanks taken off); empty when the README has none.
inline std::string Block(const std::string& name) {
    std::ifstream readme(std::string(QM_SOURCE_DIR) + "/README.md");
    const std::string marker = "<!-- trying-it: " + name + " -->";
    std::string line, text;
    bool found = false, fenced = false;
    while (std::getline(readme, line)) {
        if (!found) {
            found = line == marker;
            continue;
        }
        if (text.empty() && !fenced && line.rfind("```", 0) == 0) {
            fenced = true;
            continue;
        }
        if (fenced) {
            if (line.rfind("```", 0) == 0) break;
            text += line + "\n";
        } else if (line.rfind("    ", 0) == 0) {
            text += line.substr(4) + "\n";
        } else {
            break;
        }
    }
    return text;
}

// The command lines of a block; a line ending in "|" goes on with the next.
inline std::vector<std::string> Lines(const std::string& block) {
    std::vector<std::string> lines;
    std::istringstream in(block);
    std::string line;
    while (std::getline(in, line)) {
        if (!lines.empty() && !lines.back().empty() && lines.back().back() == '|')
            lines.back() += "\n" + line;
        else
            lines.push_back(line);
    }
    return lines;
}

// Every `from` replaced by its `to` in one pass from left to right: a
// replacement is never looked at again (a port may hold another's digits).
inline std::string Replaced(const std::string& text, const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const std::pair<std::string, std::string>* first = nullptr;
        size_t firstAt = std::string::npos;
        for (const auto& change : changes) {
            const size_t found = text.find(change.first, at);
            if (found < firstAt) {
                firstAt = found;
                first = &change;
            }
        }
        if (!first) break;
        out.append(text, at, firstAt - at);
        out += first->second;
        at = firstAt + first->first.size();
    }
    if (at < text.size()) out.append(text, at, std::string::npos);
    return out;
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// QMDBTool on the test's database (the configuration of QUILLMERE_CONFIG);
// its exit status and standard output. The tool's installation root (its
// sessions file) is the folder above `program`'s. The client library's own
// caches are no leaks of the tool's.
inline int DbTool(const std::string& command, std::string* out, const std::string& program = QMDBTOOL_PROGRAM) {
    qmtest::TempDir scratch("qmtrydbtool");
    const auto suppressions = scratch.WriteFile("lsan.supp", "leak:libfbclient.so\n");
    return qmtest::RunShell("LSAN_OPTIONS=print_suppressions=0:suppressions=" + Quote(suppressions.string()) + " " +
                                Quote(program) + " " + command + " </dev/null",
                            out);
}

// The password `reset` printed for the address; empty when none.
inline std::string PrintedPassword(const std::string& out, const std::string& address) {
    const std::string mark = "Password of " + address + ": ";
    const size_t at = out.find(mark);
    if (at == std::string::npos) return {};
    const size_t from = at + mark.size();
    return out.substr(from, out.find('\n', from) - from);
}

// The administrator's password, for the commands that take it from
// QM_PASSWORD, in the environment only while the object lives: it never
// appears on a command line or in the test's output.
class PasswordInEnvironment {
public:
    explicit PasswordInEnvironment(const std::string& password) { setenv("QM_PASSWORD", password.c_str(), 1); }
    ~PasswordInEnvironment() { unsetenv("QM_PASSWORD"); }
    PasswordInEnvironment(const PasswordInEnvironment&) = delete;
    PasswordInEnvironment& operator=(const PasswordInEnvironment&) = delete;
};

} // namespace tryingit
