/*
 * Finds who listens on a port in two steps joined by the socket inode. The kernel tables are
 * parsed into pairs of port and inode, then the descriptor links under /proc are searched for the
 * one naming that inode, and its process gives the program name. FindTcpPortOwner runs both steps
 * and stops at the first listener on the port that yields a name. Nothing is kept between calls,
 * so each lookup reads /proc afresh.
 */
#include "setup/TcpPorts.h"

#include "platform/AtomicFile.h"
#include "setup/SetupErrors.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace qmsetup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";
const char* const kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// strtoull would skip leading blanks and take a sign, so the first character must be a digit; the
// end check then refuses trailing text.
bool ParseNumber(const std::string& text, int base, uint64_t& value) {
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, base);
    return *end == '\0';
}

std::string FileNameOfProgram(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    // A program whose file was replaced keeps running from the old one.
    constexpr std::string_view kDeleted = " (deleted)";
    // Strictly longer, so a file named exactly like the suffix does not end up with an empty name.
    if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        name.resize(name.size() - kDeleted.size());
    return name;
}

bool IsProcessFolder(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

std::vector<TcpListener> ParseListeningSockets(std::string_view tableText) {
    std::vector<TcpListener> listeners;
    std::istringstream lines{std::string(tableText)};
    std::string line;
    std::getline(lines, line); // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != kListenState) continue;
        // The port is the hexadecimal part after the last colon: "0100007F:0019" gives 0x19, port
        // 25.
        const auto colon = local.rfind(':');
        uint64_t port = 0;
        if (colon == std::string::npos || !ParseNumber(local.substr(colon + 1), 16, port) || port > 0xFFFF) continue;
        uint64_t node = 0;
        if (!ParseNumber(inode, 10, node)) continue;
        listeners.push_back({static_cast<uint16_t>(port), node});
    }
    return listeners;
}

std::vector<TcpListener> ReadListeningSockets(std::string* error) {
    std::vector<TcpListener> all;
    int readable = 0;
    for (const char* table : kTables) {
        std::string text;
        if (!qm::ReadWholeFile(table, text)) continue; // no IPv6 table on a system without IPv6
        ++readable;
        const std::vector<TcpListener> some = ParseListeningSockets(text);
        all.insert(all.end(), some.begin(), some.end());
    }
    // The error is set only when both tables fail, since one is enough to answer from.
    if (readable == 0 && error) *error = "Unable to read the TCP tables /proc/net/tcp and /proc/net/tcp6";
    return all;
}

std::string SocketOwnerName(uint64_t inode) {
    if (inode == 0) return {};
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        if (!IsProcessFolder(*proc)) continue;
        std::error_code fdError;
        // fdError belongs to this one process: a descriptor folder that cannot be read moves the
        // search on to the next process, whereas an error in ec ends it.
        for (fs::directory_iterator fd(proc->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd->path(), linkError);
            if (linkError || target.string() != wanted) continue;
            std::error_code exeError;
            const fs::path exe = fs::read_symlink(proc->path() / "exe", exeError);
            if (!exeError) return FileNameOfProgram(exe.string());
            // Without a readable exe link the name comes from comm, which the kernel cuts to 15
            // characters and ends with a newline.
            std::string comm;
            if (qm::ReadWholeFile((proc->path() / "comm").string(), comm)) {
                while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
                return comm;
            }
            return {};
        }
    }
    return {};
}

TcpPortOwner FindTcpPortOwner(const SetupErrors& errors, uint16_t port, const char* caller) {
    TcpPortOwner owner;
    std::string error;
    const std::vector<TcpListener> listeners = ReadListeningSockets(&error);
    if (!error.empty()) {
        errors.Report(caller, error);
        return owner;
    }
    for (const TcpListener& listener : listeners) {
        if (listener.port != port) continue;
        // Set before the name is known, so a port whose holder cannot be found still counts as in
        // use. The loop goes on because another listener on it, say the IPv6 one, may give a name.
        owner.inUse = true;
        owner.programName = SocketOwnerName(listener.inode);
        if (!owner.programName.empty()) break;
    }
    return owner;
}

} // namespace qmsetup
