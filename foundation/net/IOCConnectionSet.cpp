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

bool CIOCConnectionSet::LockConnection(CIOCSocket* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connections_.count(connection)) return false;
    connection->ConnectionLock().Lock();
    return true;
}

void CIOCConnectionSet::RemoveAndDelete(CIOCSocket* connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connections_.erase(connection)) return;
    }
    // A worker that found it before the erase holds its lock: wait for it.
    connection->ConnectionLock().Lock();
    connection->Close(0);
    connection->ConnectionLock().Unlock();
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
