/*
 * Answers from the map under the shared lock and turns to the database only on a miss.
 */
#include "screening/verify/AuthServerCache.h"

#include "database/directory/AuthServers.h"

bool CAuthServerCache::Lookup(CSmtpDB& db, int64_t domainId, std::vector<AuthServerRecord>& list, bool fallBack) {
    const Key key{domainId, fallBack ? 1 : 0};
    {
        CSingleReadLock read(lock_);
        auto found = lists_.find(key);
        if (found != lists_.end()) {
            list = found->second;
            return true;
        }
    }
    // Held across the database read, so Clear cannot fall between read and store; when two threads
    // miss together, emplace keeps the first entry.
    CSingleWriteLock write(lock_);
    // A failed read would switch verification off until the next edit.
    if (GetAuthServersByDomainID(db, domainId, list, fallBack)) lists_.emplace(key, list);
    return true;
}

void CAuthServerCache::Clear() {
    CSingleWriteLock write(lock_);
    lists_.clear();
}

CAuthServerCache& GetAuthServerCache() {
    static CAuthServerCache cache;
    return cache;
}
