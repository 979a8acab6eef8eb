/*
 * Makes blocking DNS look-ups out of asynchronous c-ares queries. A look-up copies the
 * process-wide server settings under a mutex, opens a channel of its own, starts one query and
 * polls the channel's sockets on the calling thread. The completion callback fills an outcome
 * struct on the caller's stack; for record queries it first decodes the raw reply. The c-ares
 * status is then translated into Windows resolver or Winsock numbers. Settings changed during a
 * look-up affect later ones only.
 */
#include "platform/Dns.h"

#include "platform/ConfigFile.h"
#include "platform/Socket.h"
#include "platform/WinsockErrors.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qm {

namespace {

struct ServerChoice {
    std::string address;
    uint16_t port = 53;
    uint32_t timeoutMs = 2000;
    int tries = 2;
};

std::mutex g_serverMutex;
// Set while g_server comes from SetDnsServer with a non-empty address; it keeps CurrentServer from
// overwriting that choice with the configuration file.
bool g_serverSetByCall = false;
bool g_serverLoaded = false;
ServerChoice g_server;

// Returns a copy, so the mutex is held during the first file read but not during the network
// look-up.
ServerChoice CurrentServer() {
    std::lock_guard<std::mutex> lock(g_serverMutex);
    if (!g_serverSetByCall && !g_serverLoaded) {
        // Read once: a look-up must not re-read the file every time.
        ConfigFile config;
        g_server.address = config.GetString("DnsServer", "");
        g_server.port = uint16_t(config.GetDword("DnsPort", 53));
        g_serverLoaded = true;
    }
    return g_server;
}

// ares_library_init is not thread-safe; call_once makes other threads wait until the first has
// finished it.
void InitLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One channel per look-up: no state is shared between threads.
class Channel {
public:
    explicit Channel(const ServerChoice& server) {
        InitLibraryOnce();
        ares_options options{};
        options.timeout = int(server.timeoutMs);
        options.tries = server.tries;
        // Hand a server failure or refusal to the caller as such, instead of
        // counting it as an unreachable server (which would read as a time-out).
        options.flags = ARES_FLAG_NOCHECKRESP;
        // c-ares reads only the option fields named in this mask; a field set without its bit is
        // ignored.
        int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
        if (ares_init_options(&channel_, &options, mask) != ARES_SUCCESS) {
            // A failed set-up leaves channel_ null instead of throwing, so callers test get()
            // before they start a query.
            channel_ = nullptr;
            return;
        }
        // An empty address keeps the servers c-ares took from the system, and the port setting is
        // then ignored.
        if (!server.address.empty()) {
            ares_addr_port_node node{};
            node.family = AF_INET;
            node.udp_port = server.port;
            node.tcp_port = server.port;
            // Only dotted IPv4 text passes inet_pton. Anything else fails the whole channel rather
            // than falling back to the system's servers.
            if (::inet_pton(AF_INET, server.address.c_str(), &node.addr.addr4) != 1 ||
                ares_set_servers_ports(channel_, &node) != ARES_SUCCESS) {
                ares_destroy(channel_);
                channel_ = nullptr;
            }
        }
    }
    ~Channel() {
        if (channel_) ares_destroy(channel_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ares_channel get() const { return channel_; }

    // Drives the channel until every query finished (c-ares's own time-outs
    // bound this).
    void Run() {
        for (;;) {
            // The sockets are fetched afresh each round, because processing can open or close
            // them, for instance when a query is retried over TCP.
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
            pollfd fds[ARES_GETSOCK_MAXNUM];
            nfds_t n = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short events = 0;
                if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
                if (!events) continue;
                fds[n++] = pollfd{socks[i], events, 0};
            }
            if (n == 0) return; // nothing pending any more
            timeval tv{};
            timeval* left = ares_timeout(channel_, nullptr, &tv);
            // A null result means that no query has a deadline, so the wait is 1000 ms. Otherwise
            // 1 s and 500000 µs give 1500 ms.
            int waitMs = left ? int(left->tv_sec * 1000 + left->tv_usec / 1000) : 1000;
            int rc = ::poll(fds, n, waitMs);
            if (rc < 0 && errno != EINTR) return;
            // Here zero is an expired wait and a negative value is EINTR. Processing without
            // sockets lets c-ares check its deadlines and resend or end a query; without it a
            // silent server would keep this loop going.
            if (rc <= 0) {
                ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                continue;
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (!fds[i].revents) continue;
                // Errors and hang-ups are passed on as readable, so that c-ares meets the socket
                // error when it reads.
                ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
                ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
                ares_process_fd(channel_, r, w);
            }
        }
    }

private:
    ares_channel channel_ = nullptr;
};

// A refused connection counts as a time-out, as in both cases no server answered. A status not
// listed becomes a server failure.
int DnsStatusOf(int aresStatus) {
    switch (aresStatus) {
        case ARES_SUCCESS:
            return kDnsSuccess;
        case ARES_ENODATA:
            return kDnsNoRecords;
        case ARES_EFORMERR:
            return kDnsFormatError;
        case ARES_ESERVFAIL:
            return kDnsServerFailure;
        case ARES_ENOTFOUND:
            return kDnsNameError;
        case ARES_ENOTIMP:
            return kDnsNotImplemented;
        case ARES_EREFUSED:
            return kDnsRefused;
        case ARES_EBADRESP:
            return kDnsBadPacket;
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED:
            return kDnsTimeout;
        case ARES_ENOMEM:
            return WSAENOBUFS;
        case ARES_EBADNAME:
            return kDnsFormatError;
        default:
            return kDnsServerFailure;
    }
}

// Coarser than DnsStatusOf: server failure, time-out and refused connection all become
// WSATRY_AGAIN, while a query refused by the server falls to WSANO_RECOVERY.
int WinsockStatusOf(int aresStatus) {
    switch (aresStatus) {
        case ARES_SUCCESS:
            return 0;
        case ARES_ENOTFOUND:
        case ARES_EBADNAME:
            return WSAHOST_NOT_FOUND;
        case ARES_ENODATA:
            return WSANO_DATA;
        case ARES_ESERVFAIL:
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED:
            return WSATRY_AGAIN;
        case ARES_ENOMEM:
            return WSAENOBUFS;
        default:
            return WSANO_RECOVERY;
    }
}

// A small reader of the wire format: the answer and additional sections
// with owner names and time to live, which c-ares's typed parsers drop.
class AnswerReader {
public:
    AnswerReader(const unsigned char* buf, int len) : buf_(buf), len_(len) {}

    // Goes through the message front to back, since a record's start is known only once the one
    // before it is decoded. On false, out may already hold some records, which the caller has to
    // clear.
    bool Read(std::vector<DnsRecord>& out) {
        if (len_ < 12) return false;
        int qd = U16(4), an = U16(6), ns = U16(8), ar = U16(10);
        answerCount_ = an;
        pos_ = 12;
        for (int i = 0; i < qd; ++i) {
            std::string ignored;
            if (!Name(ignored) || !Skip(4)) return false;
        }
        // Authority records are decoded as well, only to move pos_ past them. With an = 1, ns = 2
        // and ar = 1, records 0 and 3 are kept and 1 and 2 dropped.
        for (int i = 0; i < an + ns + ar; ++i) {
            DnsRecord rec;
            if (!Record(rec)) return false;
            // The authority section (name servers, SOA) is no part of the answer.
            if (i < an || i >= an + ns) out.push_back(std::move(rec));
        }
        return true;
    }
    // Records of the answer section alone.
    int AnswerCount() const { return answerCount_; }

private:
    // U16 and U32 read big-endian numbers without a bounds check; their callers first make sure
    // that the bytes exist.
    int U16(int at) const { return (buf_[at] << 8) | buf_[at + 1]; }
    uint32_t U32(int at) const {
        // The casts keep a top byte of 0x80 or more from being shifted into the sign of an int.
        // Bytes 00 00 0E 10 give 3600.
        return (uint32_t(buf_[at]) << 24) | (uint32_t(buf_[at + 1]) << 16) | (uint32_t(buf_[at + 2]) << 8) |
               buf_[at + 3];
    }
    bool Skip(int n) {
        if (pos_ + n > len_) return false;
        pos_ += n;
        return true;
    }
    // The whole message is passed because a compressed name can point back into it. used receives
    // the bytes taken at this place alone: 2 for a bare pointer, however long the expanded name
    // is.
    bool NameAt(int at, std::string& out, long* used) {
        char* name = nullptr;
        long enclen = 0;
        if (ares_expand_name(buf_ + at, buf_, len_, &name, &enclen) != ARES_SUCCESS) return false;
        out = name;
        ares_free_string(name);
        if (used) *used = enclen;
        return true;
    }
    bool Name(std::string& out) {
        long used = 0;
        if (!NameAt(pos_, out, &used)) return false;
        pos_ += int(used);
        return pos_ <= len_;
    }
    // After the owner name come 10 fixed bytes: type (2), class (2), time to live (4) and data
    // length (2). The class is not looked at.
    bool Record(DnsRecord& rec) {
        if (!Name(rec.owner) || pos_ + 10 > len_) return false;
        rec.type = uint16_t(U16(pos_));
        rec.ttl = U32(pos_ + 4);
        int rdlen = U16(pos_ + 8);
        pos_ += 10;
        if (pos_ + rdlen > len_) return false;
        const int rd = pos_;
        switch (rec.type) {
            case kDnsTypeA:
                if (rdlen != 4) return false;
                std::memcpy(&rec.address, buf_ + rd, 4);
                break;
            case kDnsTypeCname:
            case kDnsTypePtr:
                if (!NameAt(rd, rec.target, nullptr)) return false;
                break;
            case kDnsTypeMx:
                // Two bytes of preference and at least one byte of name.
                if (rdlen < 3) return false;
                rec.preference = uint16_t(U16(rd));
                if (!NameAt(rd + 2, rec.target, nullptr)) return false;
                break;
            case kDnsTypeTxt:
                // The data is a run of strings, each led by its length byte. Lengths 3 and 2 in 7
                // bytes put p at 0, 4 and then 7, where the loop ends with two strings.
                for (int p = rd; p < rd + rdlen;) {
                    int n = buf_[p];
                    if (p + 1 + n > rd + rdlen) return false;
                    rec.strings.emplace_back(reinterpret_cast<const char*>(buf_ + p + 1), size_t(n));
                    p += 1 + n;
                }
                break;
            default:
                break;
        }
        // Moves by the declared length, not by what the case above read, so that types without a
        // case are stepped over too.
        pos_ = rd + rdlen;
        return true;
    }

    const unsigned char* buf_;
    int len_;
    int pos_ = 0;
    int answerCount_ = 0;
};

struct QueryOutcome {
    bool done = false;
    // Stays in place when Run gives up before the callback has run, so the look-up then reports a
    // time-out.
    int status = ARES_ETIMEOUT;
    std::vector<DnsRecord>* answer = nullptr;
};

// abuf belongs to c-ares and is gone after the callback, so the records are copied out here. A
// reply that cannot be decoded leaves no partial answer behind.
void OnQueryDone(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* outcome = static_cast<QueryOutcome*>(arg);
    outcome->done = true;
    outcome->status = status;
    if (status == ARES_SUCCESS) {
        AnswerReader reader(abuf, alen);
        if (!reader.Read(*outcome->answer)) {
            outcome->answer->clear();
            outcome->status = ARES_EBADRESP;
        } else if (reader.AnswerCount() == 0) {
            // Additional records alone answer nothing: the name has no
            // records of the type asked for.
            outcome->answer->clear();
            outcome->status = ARES_ENODATA;
        }
    }
}

struct HostOutcome {
    bool done = false;
    int status = ARES_ETIMEOUT;
    std::vector<uint32_t>* addresses = nullptr;
};

void OnHostDone(void* arg, int status, int, hostent* host) {
    auto* outcome = static_cast<HostOutcome*>(arg);
    outcome->done = true;
    outcome->status = status;
    if (status != ARES_SUCCESS || !host || host->h_length <= 0) return;
    for (char** a = host->h_addr_list; a && *a; ++a) {
        uint32_t address;
        // The query asks for AF_INET, so an entry has four bytes; they stay in network order.
        std::memcpy(&address, *a, 4);
        outcome->addresses->push_back(address);
    }
    if (outcome->addresses->empty()) outcome->status = ARES_ENODATA;
}

} // namespace

void SetDnsServer(const std::string& address, uint16_t port) {
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_server.address = address;
    g_server.port = port;
    g_serverSetByCall = !address.empty();
    // Makes the next look-up read the configuration file again if the address was empty; otherwise
    // g_serverSetByCall prevents the read. The time-outs are left alone.
    g_serverLoaded = false;
}

void SetDnsTimeouts(uint32_t timeoutMs, int tries) {
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_server.timeoutMs = timeoutMs;
    g_server.tries = tries < 1 ? 1 : tries;
}

// On success the vector can also hold types not asked for, such as a CNAME or additional A
// records, so callers have to check each record's type.
int DnsQuery(const std::string& name, uint16_t type, std::vector<DnsRecord>& answer) {
    answer.clear();
    Channel channel(CurrentServer());
    if (!channel.get()) return kDnsServerFailure;
    QueryOutcome outcome;
    outcome.answer = &answer;
    ares_query(channel.get(), name.c_str(), ns_c_in, type, OnQueryDone, &outcome);
    channel.Run();
    if (outcome.status != ARES_SUCCESS) answer.clear();
    return DnsStatusOf(outcome.status);
}

int ResolveHostAddresses(const std::string& host, std::vector<uint32_t>& addresses) {
    addresses.clear();
    Channel channel(CurrentServer());
    if (!channel.get()) return WSANO_RECOVERY;
    HostOutcome outcome;
    outcome.addresses = &addresses;
    // The callback can run before this returns, for example when the hosts file has the name; Run
    // then finds no socket and returns at once.
    ares_gethostbyname(channel.get(), host.c_str(), AF_INET, OnHostDone, &outcome);
    channel.Run();
    return WinsockStatusOf(outcome.status);
}

} // namespace qm
