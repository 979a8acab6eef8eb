#include "foundation/net/IOCConnectionSet.h"

#include <vector>

CIOCConnectionSet::~CIOCConnectionSet() { DeleteAll(); }

void CIOCConnectionSet::Add(CIOCSocket* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.insert(connection);
}

bool CIOCConnectionSet::Contains(CIOCSocket* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.count(connection) != 0;
}

size_t CIOCConnectionSet::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

bool CIOCConnectionSet::LockHTTPSocket(CIOCSocket* connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connections_.count(connection)) return false;
        ++entering_[connection]; // the removal waits for us before it deletes
    }
    EnterConnectionLock(connection);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.count(connection)) {
            // Still live: a removal from now on waits for this lock.
            LeaveEntry(connection);
            return true;
        }
    }
    // Removed while we waited: the remover closes it; leave it before saying
    // so, as the remover deletes it once we have.
    connection->ConnectionLock().Unlock();
    std::lock_guard<std::mutex> lock(mutex_);
    LeaveEntry(connection);
    return false;
}

void CIOCConnectionSet::LeaveEntry(CIOCSocket* connection) {
    auto found = entering_.find(connection);
    if (--found->second > 0) return;
    entering_.erase(found);
    entriesLeft_.notify_all();
}

void CIOCConnectionSet::RemoveAndDelete(CIOCSocket* connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connections_.erase(connection)) return;
    }
    // A worker that entered before the erase holds its lock: wait for it.
    EnterConnectionLock(connection);
    connection->Close(0);
    connection->ConnectionLock().Unlock();
    {
        // Workers still on their way in see it gone and leave at once.
        std::unique_lock<std::mutex> lock(mutex_);
        entriesLeft_.wait(lock, [&] { return entering_.count(connection) == 0; });
    }
    delete connection;
}

void CIOCConnectionSet::DeleteAll() {
    std::vector<CIOCSocket*> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.assign(connections_.begin(), connections_.end());
    }
    for (CIOCSocket* c : all) RemoveAndDelete(c);
}
