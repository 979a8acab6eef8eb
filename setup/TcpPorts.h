#pragma once
// Which program listens on a local TCP port. The kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6) say whether a socket listens on the
// port; the descriptors under /proc/<pid>/fd say which process holds it,
// when this process may look at them.
#include "setup/SetupErrors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmsetup {

struct TcpListener {
    uint16_t port = 0;
    uint64_t inode = 0; // the socket's inode, as in "socket:[inode]"
};

// The listening sockets of one table's text (the header line is skipped,
// lines that cannot be read are ignored).
std::vector<TcpListener> ParseListeningSockets(std::string_view tableText);

// The listening sockets of both tables; empty, with a reason in *error, when
// neither table can be read.
std::vector<TcpListener> ReadListeningSockets(std::string* error);

// The program file name (without its folder) of the process holding the
// socket; empty when no process that this one may inspect holds it.
std::string SocketOwnerName(uint64_t inode);

struct TcpPortOwner {
    bool inUse = false;
    std::string programName; // empty when it could not be found
};

// Looks the port up; a table that cannot be read is reported and the port
// then counts as free.
TcpPortOwner FindTcpPortOwner(const SetupErrors& errors, uint16_t port, const char* caller);

} // namespace qmsetup
