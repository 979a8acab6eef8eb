#pragma once
// Who holds a port: the listening sockets of this network namespace that
// would take a connection (or datagram) meant for an address and port, and
// the processes holding them, read from /proc. A test's peer counts as ready
// only once a process of its own holds its port: a probe by connecting would
// take any server's answer for the peer's, and a test would then talk to a
// gateway that happens to run on the same machine.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qmtest {

enum class Transport { Tcp, Udp, Unix };

struct PortHolder {
    pid_t pid = 0;
    std::string program; // its command line, shortened
};

struct Listener {
    std::string boundTo;             // "0.0.0.0:25", "[::]:25", a socket's path
    std::vector<PortHolder> holders; // empty: held by no process this one can see
};

// The listeners that take what is sent to address:port (a path for Unix,
// port unused): bound to that address or to every address.
std::vector<Listener> ListenersFor(Transport transport, const std::string& address, int port);

// Whether `pid` is `root`, runs under it or is in its process group.
bool IsWithin(pid_t root, pid_t pid);

// Whether `root` and the processes under it, and no other process, hold the
// listener: a socket that a process outside shares (one that a forked child
// holds until its exec, say) is the outside process's.
bool HeldOnlyWithin(pid_t root, const Listener& listener);

// Whether `root` or a process under it holds a listener for address:port at
// this moment, and no process outside them holds the same listener.
bool HeldWithin(pid_t root, Transport transport, const std::string& address, int port);

// "127.0.0.1:25 is held by another program: pid 812 (quillmere) on 0.0.0.0:25",
// where `where` is "127.0.0.1:25".
std::string DescribeForeignHolder(const std::string& where, const Listener& listener);

// Waits until `root` or a process under it holds a listener for
// address:port (HeldOnlyWithin). Fails at once, with `*problem` naming the port and its
// holder, when another program holds one; fails when `stillRunning` says the
// peer ended or the limit passes. `waitStep` waits a little (reading the
// peer's output, say) between two looks.
bool WaitUntilHeldBy(pid_t root, Transport transport, const std::string& address, int port,
                     std::chrono::milliseconds limit, const std::function<bool()>& stillRunning,
                     const std::function<void()>& waitStep, std::string* problem);

// For a test that must have a fixed port on every address: empty while the
// port is free (or held by this process), else who holds it.
std::string ForeignHolderOfPort(int port);

} // namespace qmtest
