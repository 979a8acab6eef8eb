#pragma once
// DNS look-ups through c-ares, asked synchronously by the calling thread, as
// the mail code expects of the system resolver. The name server is the
// system's (resolv.conf) unless one is configured: `DnsServer` and `DnsPort`
// in the configuration file, or SetDnsServer (tests use a server on
// loopback). Results keep the Windows resolver's status numbers, so "name
// does not exist" (9003), "name exists, no records" (9501), "server failure"
// (9002) and "time-out" (1460) stay distinct.
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

inline constexpr int kDnsSuccess = 0;
inline constexpr int kDnsFormatError = 9001;
inline constexpr int kDnsServerFailure = 9002;
inline constexpr int kDnsNameError = 9003;
inline constexpr int kDnsNotImplemented = 9004;
inline constexpr int kDnsRefused = 9005;
inline constexpr int kDnsNoRecords = 9501;
inline constexpr int kDnsBadPacket = 9502;
inline constexpr int kDnsTimeout = 1460;

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsTypePtr = 12;
inline constexpr uint16_t kDnsTypeMx = 15;
inline constexpr uint16_t kDnsTypeTxt = 16;

// One resource record of an answer. Only the fields of its type are filled.
struct DnsRecord {
    std::string owner; // the record's name
    uint16_t type = 0;
    uint32_t ttl = 0;                 // seconds
    uint32_t address = 0;             // A: IPv4 address, network order
    std::string target;               // PTR, CNAME: target; MX: exchange
    uint16_t preference = 0;          // MX
    std::vector<std::string> strings; // TXT, in order
};

// Uses this server for every later look-up; an empty address goes back to
// the configured or system servers. Process-wide.
void SetDnsServer(const std::string& address, uint16_t port);
// Per-try time-out and number of tries (defaults 2000 ms, 2 tries).
void SetDnsTimeouts(uint32_t timeoutMs, int tries);

// Asks for records of one type (class IN) of a name, without search-domain
// expansion. Returns a status above; with 0, `answer` holds the answer and
// additional records in the order the server gave them.
int DnsQuery(const std::string& name, uint16_t type, std::vector<DnsRecord>& answer);

// The IPv4 addresses of a host name (the hosts file first, then DNS), in the
// order found. 0, or a Winsock number: 11001 no such host, 11002 try again
// (server failure, time-out), 11003 no recovery, 11004 no address records.
int ResolveHostAddresses(const std::string& host, std::vector<uint32_t>& addresses);

} // namespace qm
