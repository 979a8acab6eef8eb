#pragma once
// The addresses of the domains' own mail servers, so that mail they hand
// over is known by the client address. Built from the mailservers rows by
// resolving each server's name; lookups read a stable map and never wait
// for DNS.
#include "database/connection/Records.h"
#include "foundation/threads/Lock.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CDesIPList {
public:
    using TickSource = uint32_t (*)();
    // A failed rebuild is tried again sooner than a clean one.
    static constexpr uint32_t kRetryPeriodMs = 300000;
    static constexpr uint32_t kRefreshPeriodMs = 3600000;

    explicit CDesIPList(TickSource tick = nullptr);
    virtual ~CDesIPList() = default;
    CDesIPList(const CDesIPList&) = delete;
    CDesIPList& operator=(const CDesIPList&) = delete;

    static CDesIPList& Instance();

    // address in network order. resolveFailure tells whether the last
    // rebuild missed a server name.
    bool Lookup(uint32_t address, std::string& label, bool& resolveFailure);
    // Replaces the map; true when every server resolved.
    bool Rebuild(const std::vector<MailServerRecord>& servers);
    bool NeedsRefresh();

private:
    CRWLock lock_;
    std::mutex rebuildLock_; // one rebuild at a time
    std::map<uint32_t, std::string> map_;
    bool resolveFailure_ = false;
    uint32_t lastRebuild_ = 0;
    TickSource tick_;
};
