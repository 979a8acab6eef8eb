#pragma once
// The set of live completion-port connections. A worker handles a completion
// only after LockHTTPSocket found the connection still in the set and entered
// its lock; removal takes it out of the set first and then waits for the
// connection's lock and for every worker still on its way into it, so a
// connection is never deleted under a running completion and a completion for
// a connection already gone (or going) is dropped.
//
// Nobody waits for anything while holding the set's own lock: a worker inside
// a connection may wait for the thread that removes other connections.
#include "foundation/net/IOCSocket.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

class CIOCConnectionSet {
public:
    CIOCConnectionSet() = default;
    // Deletes the connections still in the set.
    virtual ~CIOCConnectionSet();
    CIOCConnectionSet(const CIOCConnectionSet&) = delete;
    CIOCConnectionSet& operator=(const CIOCConnectionSet&) = delete;

    void Add(CIOCSocket* connection);
    bool Contains(CIOCSocket* connection);
    size_t Size();

    // When the connection is in the set, enters its lock and answers true
    // once it is still there; the caller leaves it with Unlock.
    bool LockHTTPSocket(CIOCSocket* connection);
    void UnlockConnection(CIOCSocket* connection) { connection->ConnectionLock().Unlock(); }

    // Takes the connection out, closes it and deletes it once no completion
    // runs on it. Call outside every connection's lock (the engine does it
    // when a connection reports that it has closed).
    void RemoveAndDelete(CIOCSocket* connection);
    void DeleteAll();

protected:
    // Enters the connection's lock; called without the set's lock. A test's
    // set sees here who is about to wait for a connection.
    virtual void EnterConnectionLock(CIOCSocket* connection) { connection->ConnectionLock().Lock(); }

private:
    // One worker less on its way into the connection.
    void LeaveEntry(CIOCSocket* connection);

    std::mutex mutex_;
    std::condition_variable entriesLeft_;
    std::unordered_set<CIOCSocket*> connections_;
    // Workers between finding a connection and checking it again in its lock.
    std::unordered_map<CIOCSocket*, int> entering_;
};
