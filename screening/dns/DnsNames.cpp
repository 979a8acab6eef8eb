/*
 * Brings DNS names to one comparable form, checks their shape, builds reverse lookup names and
 * picks the records of an answer that belong to a queried name. NormalDnsName is the base:
 * SameDnsName and AnswerRecords compare only its output, so letter case and one trailing dot make
 * no difference. AnswerRecords hands out pointers into the caller's vector, which must outlive
 * them unchanged.
 */
#include "screening/dns/DnsNames.h"

#include <algorithm>
#include <cstdio>

std::string NormalDnsName(const std::string& name) {
    std::string out = name;
    if (!out.empty() && out.back() == '.') out.pop_back();
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool SameDnsName(const std::string& a, const std::string& b) { return NormalDnsName(a) == NormalDnsName(b); }

bool IsWellFormedDomain(const std::string& name) {
    std::string text = name;
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty() || text.size() > 253) return false;
    size_t labels = 0;
    // Running on to start == size lets an empty last label be seen: "a.." has lost one dot above,
    // and the empty label after "a." fails.
    for (size_t start = 0; start <= text.size(); ++labels) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        if (dot == start || dot - start > 63) return false;
        start = dot + 1;
    }
    return labels >= 2;
}

std::string ReverseLookupName(uint32_t networkOrder) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&networkOrder);
    char name[40];
    std::snprintf(name, sizeof name, "%d.%d.%d.%d.IN-ADDR.ARPA", bytes[3], bytes[2], bytes[1], bytes[0]);
    return name;
}

std::vector<const qm::DnsRecord*> AnswerRecords(const std::vector<qm::DnsRecord>& answer, const std::string& name,
                                                uint16_t type) {
    // The chain grows while a CNAME of a name in it points further; each
    // name joins once, so a loop in the answer ends.
    std::vector<std::string> chain{NormalDnsName(name)};
    // CNAME records may come in any order. With b to c listed before a to b, a query for a adds b
    // in the first pass and c in the second.
    for (bool grew = true; grew;) {
        grew = false;
        for (const qm::DnsRecord& record : answer) {
            if (record.type != qm::kDnsTypeCname) continue;
            const std::string owner = NormalDnsName(record.owner);
            const std::string target = NormalDnsName(record.target);
            if (std::find(chain.begin(), chain.end(), owner) == chain.end() ||
                std::find(chain.begin(), chain.end(), target) != chain.end())
                continue;
            chain.push_back(target);
            grew = true;
        }
    }
    std::vector<const qm::DnsRecord*> records;
    for (const qm::DnsRecord& record : answer)
        if (record.type == type && std::find(chain.begin(), chain.end(), NormalDnsName(record.owner)) != chain.end())
            records.push_back(&record);
    return records;
}
