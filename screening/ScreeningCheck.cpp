/*
 * Answers the questions about resolver statuses and client addresses that check modules share. The
 * address tests take `address` in network order and parse the client's dotted text on each call,
 * so text that does not parse matches nothing. The logging method reads the status the last DNS
 * query left in the state.
 */
#include "screening/ScreeningCheck.h"

#include "foundation/text/Str.h"
#include "platform/Dns.h"
#include "platform/Socket.h"

#include <arpa/inet.h>

const char* DnsStatusText(int status) {
    switch (status) {
        case qm::kDnsSuccess:
            return "The operation completed successfully.";
        case qm::kDnsFormatError:
            return "DNS server unable to interpret format.";
        case qm::kDnsServerFailure:
            return "DNS server failure.";
        case qm::kDnsNameError:
            return "DNS name does not exist.";
        case qm::kDnsNotImplemented:
            return "DNS request not supported by name server.";
        case qm::kDnsRefused:
            return "DNS operation refused.";
        case qm::kDnsNoRecords:
            return "No records found for given DNS query.";
        case qm::kDnsBadPacket:
            return "Bad DNS packet.";
        case qm::kDnsTimeout:
            return "The DNS query timed out.";
        default:
            return "Unknown DNS error.";
    }
}

bool IsDnsLookupErrorStatus(int status) {
    return status != qm::kDnsSuccess && status != qm::kDnsNameError && status != qm::kDnsNoRecords;
}

bool ClientAddressIs(const std::string& clientIp, uint32_t address) {
    uint32_t client = 0;
    return qm::ParseDottedAddress(clientIp, client) && client == address;
}

bool ClientInNetwork(const std::string& clientIp, uint32_t address, int prefix) {
    uint32_t client = 0;
    if (!qm::ParseDottedAddress(clientIp, client) || prefix < 0) return false;
    // Prefix 24 gives 0xFFFFFF00, turned to network order to fit both addresses. Prefix 0 is
    // handled apart because shifting a 32-bit value by 32 is undefined; its mask of 0 matches
    // every readable client.
    const uint32_t mask = prefix == 0 ? 0 : htonl(~uint32_t(0) << (32 - prefix));
    return ((address ^ client) & mask) == 0;
}

bool IsPublicAddress(uint32_t address) {
    const uint32_t host = ntohl(address);
    struct Network {
        uint32_t base, mask;
    };
    static constexpr Network kPrivate[] = {
        {0x7F000000, 0xFF000000}, // 127.0.0.0/8
        {0x0A000000, 0xFF000000}, // 10.0.0.0/8
        {0xAC100000, 0xFFF00000}, // 172.16.0.0/12
        {0xC0A80000, 0xFFFF0000}, // 192.168.0.0/16
        {0xA9FE0000, 0xFFFF0000}, // 169.254.0.0/16
    };
    for (const Network& network : kPrivate)
        if ((host & network.mask) == network.base) return false;
    return true;
}

void ScreeningCheck::LogDnsLookupError(int level, int textId) {
    // Call this before another query replaces LastDnsStatus.
    CStr text;
    text.FormatResource(textId, DnsStatusText(state_.lookups.LastDnsStatus), state_.lookups.LastDnsStatus);
    Note(text, level);
}
