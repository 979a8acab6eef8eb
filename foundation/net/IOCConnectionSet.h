#pragma once
// The set of live completion-port connections. A worker handles a completion
// only after LockConnection found the connection still in the set and entered
// its lock; removal takes it out of the set first and then waits for the
// connection's lock, so a connection is never deleted under a running
// completion and a completion for a connection already gone is dropped.
#include "foundation/net/IOCSocket.h"

#include <mutex>
#include <unordered_set>

class CIOCConnectionSet {
public:
    CIOCConnectionSet() = default;
    // Deletes the connections still in the set.
    ~CIOCConnectionSet();
    CIOCConnectionSet(const CIOCConnectionSet&) = delete;
    CIOCConnectionSet& operator=(const CIOCConnectionSet&) = delete;

    void Add(CIOCSocket* connection);
    bool Contains(CIOCSocket* connection);
    size_t Size();

    // When the connection is still in the set, enters its lock (under the
    // set's lock) and answers true; the caller leaves it with Unlock.
    bool LockConnection(CIOCSocket* connection);
    void UnlockConnection(CIOCSocket* connection) { connection->ConnectionLock().Unlock(); }

    // Takes the connection out, closes it and deletes it once no completion
    // runs on it. Call outside every connection's lock (the engine does it
    // when a connection reports that it has closed).
    void RemoveAndDelete(CIOCSocket* connection);
    void DeleteAll();

private:
    std::mutex mutex_;
    std::unordered_set<CIOCSocket*> connections_;
};
