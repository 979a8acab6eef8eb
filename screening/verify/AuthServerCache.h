#pragma once
// CAuthServerCache: the process-wide cache of the verification sources of
// each domain, in preference order, kept per (domain id, fall-back flag)
// until Clear. Lists are handed out as copies, so Clear never pulls a list
// from under a caller.
#include "database/connection/Records.h"
#include "foundation/threads/Lock.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class CSmtpDB;

class CAuthServerCache {
public:
    CAuthServerCache() = default;
    virtual ~CAuthServerCache() = default;

    // Always true. A list that could not be read is handed out but not
    // kept, so the next lookup reads it again.
    bool Lookup(CSmtpDB& db, int64_t domainId, std::vector<AuthServerRecord>& list, bool fallBack);
    void Clear();

private:
    using Key = std::pair<int64_t, int>;
    CRWLock lock_;
    std::map<Key, std::vector<AuthServerRecord>> lists_;
};

CAuthServerCache& GetAuthServerCache();
