#include "screening/dns/DesIPList.h"

#include "foundation/log/Log.h"
#include "platform/Dns.h"
#include "platform/Tick.h"

#include <arpa/inet.h>

namespace {
// A dotted IPv4 address as the classic parser reads it; the broadcast
// address cannot be told from a parse failure, so it is a name.
bool ParseDotted(const std::string& text, uint32_t& address) {
    address = ::inet_addr(text.c_str());
    return address != INADDR_NONE;
}
} // namespace

CDesIPList::CDesIPList(TickSource tick) : tick_(tick ? tick : &qm::TickCount) {}

CDesIPList& CDesIPList::Instance() {
    static CDesIPList list;
    return list;
}

bool CDesIPList::Lookup(uint32_t address, std::string& label, bool& resolveFailure) {
    CSingleReadLock guard(lock_);
    resolveFailure = resolveFailure_;
    const auto it = map_.find(address);
    if (it == map_.end()) return false;
    label = it->second;
    return true;
}

bool CDesIPList::Rebuild(const std::vector<MailServerRecord>& servers) {
    std::lock_guard<std::mutex> serial(rebuildLock_);
    // Names resolve before the writer lock is taken, so lookups meanwhile
    // answer from the old map instead of waiting for DNS.
    std::map<uint32_t, std::string> map;
    bool failure = false;
    for (const MailServerRecord& server : servers) {
        const std::string& label = server.Name.empty() ? server.Server : server.Name;
        uint32_t address = 0;
        if (ParseDotted(server.Server, address)) {
            map.emplace(address, label);
            continue;
        }
        std::vector<uint32_t> addresses;
        if (qm::ResolveHostAddresses(server.Server, addresses) != 0 || addresses.empty()) {
            failure = true;
            LogFormat(LogSystem, "Error - Unable to resolve IP of domain mail server: %s", server.Server.c_str());
            continue;
        }
        for (const uint32_t each : addresses) map.emplace(each, label); // the first server keeps it
    }
    lock_.LockWrite();
    map_.swap(map);
    resolveFailure_ = failure;
    lastRebuild_ = tick_();
    lock_.UnlockWrite();
    return !failure;
}

bool CDesIPList::NeedsRefresh() {
    CSingleReadLock guard(lock_);
    const uint32_t elapsed = tick_() - lastRebuild_;
    return elapsed > (resolveFailure_ ? kRetryPeriodMs : kRefreshPeriodMs);
}
