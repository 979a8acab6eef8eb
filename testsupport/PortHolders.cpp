/*
 * Reads the kernel's socket tables under /proc/net for sockets that would take traffic for an
 * address and port, then finds their holders by matching inodes against the descriptor links of
 * the processes in /proc. Find joins the two steps, and the public functions judge its result by
 * process group and ancestry. Nothing is cached: each query reads /proc again, so an answer
 * describes one moment only. WaitUntilHeldBy repeats the query until the wanted process tree holds
 * the port or a reason to give up appears.
 */
#include "testsupport/PortHolders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace qmtest {

namespace {

// One socket of a /proc/net table that takes connections or datagrams.
struct TableEntry {
    std::string boundTo;
    bool everyAddress = false;
    // Bound to the very address asked for; this lets WaitUntilHeldBy rank it above a socket bound
    // to every address.
    bool exact = false;
    // The key that joins a table row to the descriptor links HoldersOf reads.
    unsigned long inode = 0;
};

// An IPv4 address as /proc/net/tcp prints it: the 32-bit word in memory
// order, in hexadecimal.
std::string Ipv4Of(const std::string& hex) {
    in_addr address{};
    address.s_addr = uint32_t(std::strtoul(hex.c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The table prints an IPv6 address as four words of eight digits, each in the machine's own byte
// order, so each is converted separately. On a little-endian machine ::1 ends in the word
// "01000000", stored as 00 00 00 01. Words missing from a short text stay zero.
std::string Ipv6Of(const std::string& hex) {
    in6_addr address{};
    for (int word = 0; word < 4 && hex.size() >= size_t(word + 1) * 8; ++word) {
        const uint32_t value = uint32_t(std::strtoul(hex.substr(size_t(word) * 8, 8).c_str(), nullptr, 16));
        std::copy_n(reinterpret_cast<const unsigned char*>(&value), 4, address.s6_addr + word * 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

// The listening (TCP) or unconnected bound (UDP) sockets of one table on
// `port` that take what is sent to `address` ("0.0.0.0": any of them).
void ReadInetTable(const std::string& table, bool ipv6, bool udp, const std::string& address, int port,
                   std::vector<TableEntry>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The two queue sizes are joined by a colon and read as one field, as are the timer's two
        // values, which makes the inode the tenth. A row that does not parse this far is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        // State 0A is a listening TCP socket. UDP has no listening state: an unconnected socket
        // shows 07 and a remote side of zeros, such as "00000000:0000", while a connected one
        // takes datagrams from its own peer only.
        const bool taking = udp ? state == "07" && remote.find_first_not_of("0:") == std::string::npos : state == "0A";
        const size_t colon = local.find(':');
        if (!taking || colon == std::string::npos) continue;
        // The port is plain hexadecimal, without swapped bytes: "0019" is 25.
        if (int(std::strtoul(local.substr(colon + 1).c_str(), nullptr, 16)) != port) continue;
        const std::string bound = ipv6 ? Ipv6Of(local.substr(0, colon)) : Ipv4Of(local.substr(0, colon));
        TableEntry entry;
        entry.everyAddress = bound == "0.0.0.0" || bound == "::";
        // Addresses are compared as text, so `address` must be spelled as inet_ntop prints it. The
        // second form is an IPv6 socket bound to an IPv4 address, which takes IPv4 connections
        // although it stands in the IPv6 table.
        entry.exact = bound == address || bound == "::ffff:" + address;
        entry.boundTo = (ipv6 ? "[" + bound + "]" : bound) + ":" + std::to_string(port);
        entry.inode = inode;
        if (entry.everyAddress || entry.exact || address == "0.0.0.0") out.push_back(entry);
    }
}

// The listening sockets of the Unix domain bound to `path`.
void ReadUnixTable(const std::string& path, std::vector<TableEntry>& out) {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, bound;
        unsigned long inode = 0;
        // The path comes last and is absent for unnamed sockets; reading it then fails and the row
        // is skipped.
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> bound)) continue;
        const bool listening = (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0; // __SO_ACCEPTCON
        if (listening && bound == path) out.push_back({bound, false, true, inode});
    }
}

// Empty when the process has ended or its command line cannot be read.
std::string CommandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments are separated by NULs and may hold line breaks: one line.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c >= 0 && c < ' '; }, ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.size() > 100 ? text.substr(0, 100) + "..." : text;
}

// The processes holding each of these socket inodes.
std::map<unsigned long, std::vector<PortHolder>> HoldersOf(const std::vector<TableEntry>& entries) {
    std::map<unsigned long, std::vector<PortHolder>> holders;
    // Enters every wanted inode with an empty list, so that the lookup below can tell wanted
    // sockets from others, and a socket without a visible holder still has an entry.
    for (const TableEntry& entry : entries) holders[entry.inode];
    DIR* processes = ::opendir("/proc");
    if (!processes) return holders;
    while (const dirent* process = ::readdir(processes)) {
        const pid_t pid = pid_t(std::atoi(process->d_name));
        // Names that are not numbers, such as "self", convert to 0.
        if (pid <= 0) continue;
        const std::string folder = "/proc/" + std::string(process->d_name) + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        // The process has ended or this one may not look into it; a socket only it holds keeps an
        // empty list.
        if (!fds) continue;
        while (const dirent* fd = ::readdir(fds)) {
            char target[64] = {};
            // readlink writes no terminating NUL, so the last byte of the zeroed buffer is kept
            // back. A socket's link reads "socket:[12345]": the number starts after eight
            // characters and strtoul stops at the bracket.
            const ssize_t n = ::readlink((folder + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 8 || std::string(target, 8) != "socket:[") continue;
            auto found = holders.find(std::strtoul(target + 8, nullptr, 10));
            if (found == holders.end()) continue;
            auto& list = found->second;
            // A process may have the same socket open on several descriptors; it is listed once.
            if (std::none_of(list.begin(), list.end(), [pid](const PortHolder& h) { return h.pid == pid; }))
                list.push_back({pid, CommandLineOf(pid)});
        }
        ::closedir(fds);
    }
    ::closedir(processes);
    return holders;
}

struct Found {
    std::vector<TableEntry> entries;
    std::vector<Listener> listeners; // in the same order
};

Found Find(Transport transport, const std::string& address, int port) {
    Found found;
    switch (transport) {
        case Transport::Tcp:
            ReadInetTable("/proc/net/tcp", false, false, address, port, found.entries);
            ReadInetTable("/proc/net/tcp6", true, false, address, port, found.entries);
            break;
        case Transport::Udp:
            ReadInetTable("/proc/net/udp", false, true, address, port, found.entries);
            ReadInetTable("/proc/net/udp6", true, true, address, port, found.entries);
            break;
        case Transport::Unix:
            ReadUnixTable(address, found.entries);
            break;
    }
    // Spares the walk through every process's descriptors while nothing holds the port.
    if (found.entries.empty()) return found;
    auto holders = HoldersOf(found.entries);
    for (const TableEntry& entry : found.entries) found.listeners.push_back({entry.boundTo, holders[entry.inode]});
    return found;
}

// Returns 0 when the process is gone, which ends the walk in IsWithin.
pid_t ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream rest(stat.substr(nameEnd + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

std::string Where(Transport transport, const std::string& address, int port) {
    return transport == Transport::Unix ? address : address + ":" + std::to_string(port);
}

} // namespace

std::vector<Listener> ListenersFor(Transport transport, const std::string& address, int port) {
    return Find(transport, address, port).listeners;
}

bool IsWithin(pid_t root, pid_t pid) {
    if (root <= 0 || pid <= 0) return false;
    // Catches a descendant whose parent has ended and which now hangs under another process,
    // provided `root` leads its own group. A failed getpgid gives -1, which never equals `root`.
    if (::getpgid(pid) == root) return true;
    for (int depth = 0; pid > 1 && depth < 64; ++depth, pid = ParentOf(pid))
        if (pid == root) return true;
    return false;
}

bool HeldOnlyWithin(pid_t root, const Listener& listener) {
    const auto& holders = listener.holders;
    // all_of is true for an empty list, so a listener with no visible holder has to be refused
    // first.
    return !holders.empty() &&
           std::all_of(holders.begin(), holders.end(), [root](const PortHolder& h) { return IsWithin(root, h.pid); });
}

bool HeldWithin(pid_t root, Transport transport, const std::string& address, int port) {
    const auto listeners = ListenersFor(transport, address, port);
    return std::any_of(listeners.begin(), listeners.end(),
                       [root](const Listener& listener) { return HeldOnlyWithin(root, listener); });
}

std::string DescribeForeignHolder(const std::string& where, const Listener& listener) {
    std::string text = where + " is held by another program: ";
    if (listener.holders.empty()) text += "a process this test cannot see";
    for (size_t i = 0; i < listener.holders.size(); ++i)
        text += (i ? ", pid " : "pid ") + std::to_string(listener.holders[i].pid) + " (" + listener.holders[i].program +
                ")";
    return text + " on " + listener.boundTo;
}

bool WaitUntilHeldBy(pid_t root, Transport transport, const std::string& address, int port,
                     std::chrono::milliseconds limit, const std::function<bool()>& stillRunning,
                     const std::function<void()>& waitStep, std::string* problem) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Each round looks before it checks the limit, so even a limit of zero gets one look.
        const Found found = Find(transport, address, port);
        const Listener* foreign = nullptr;
        bool ours = false, oursExact = false;
        for (size_t i = 0; i < found.listeners.size(); ++i) {
            if (HeldOnlyWithin(root, found.listeners[i])) {
                ours = true;
                oursExact = oursExact || found.entries[i].exact;
            } else if (!foreign) {
                foreign = &found.listeners[i];
            }
        }
        // The kernel gives a connection to the listener bound to its very
        // address before one bound to every address.
        if (ours && (!foreign || oursExact)) return true;
        if (foreign) {
            *problem = DescribeForeignHolder(Where(transport, address, port), *foreign);
            return false;
        }
        if (!stillRunning()) {
            *problem = "the peer ended before it held " + Where(transport, address, port);
            return false;
        }
        // The message counts whole seconds: a limit of 1500 ms reads "1 s".
        if (std::chrono::steady_clock::now() >= deadline) {
            *problem = "the peer did not hold " + Where(transport, address, port) + " within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
            return false;
        }
        // The only pause in the loop: a step that returns at once makes it reread /proc without
        // rest.
        waitStep();
    }
}

std::string ForeignHolderOfPort(int port) {
    for (const Listener& listener : ListenersFor(Transport::Tcp, "0.0.0.0", port)) {
        // Stricter than HeldOnlyWithin: even a child of this process that shares the socket makes
        // it foreign, as does a holder that cannot be seen.
        const bool ownProcess =
            !listener.holders.empty() && std::all_of(listener.holders.begin(), listener.holders.end(),
                                                     [](const PortHolder& h) { return h.pid == ::getpid(); });
        if (!ownProcess) return DescribeForeignHolder("port " + std::to_string(port), listener);
    }
    return {};
}

} // namespace qmtest
