#pragma once
// Reading a screening DNS answer by name: which records belong to the name
// asked for (its CNAME chain included) and which are extra records.
#include "platform/Dns.h"

#include <cstdint>
#include <string>
#include <vector>

// Lower case, without a trailing dot.
std::string NormalDnsName(const std::string& name);
bool SameDnsName(const std::string& a, const std::string& b);

// A name of two or more labels of 1 to 63 characters, 253 in all (a
// trailing dot allowed).
bool IsWellFormedDomain(const std::string& name);

// "d.c.b.a.IN-ADDR.ARPA" for the network-order address a.b.c.d.
std::string ReverseLookupName(uint32_t networkOrder);

// The records of `type` owned by `name` or by a name its CNAME records in
// the answer lead to; extra records of other names are left out.
std::vector<const qm::DnsRecord*> AnswerRecords(const std::vector<qm::DnsRecord>& answer, const std::string& name,
                                                uint16_t type);
inline std::vector<const qm::DnsRecord*> AnswerAddresses(const std::vector<qm::DnsRecord>& answer,
                                                         const std::string& name) {
    return AnswerRecords(answer, name, qm::kDnsTypeA);
}
