/*
 * Keeps one process-wide connection factory behind a mutex and makes every new connection from a
 * copy of it.
 */
#include "foundation/threads/ThreadDatabase.h"

#include <mutex>

namespace {

// What a worker gets while no database layer is registered.
class NoThreadDatabase : public CThreadDatabase {
public:
    bool Open() override { return false; }
    bool IsConnected() const override { return false; }
    void Close() override {}
};

std::mutex factoryMutex;
ThreadDatabaseFactory& Factory() {
    static ThreadDatabaseFactory factory;
    return factory;
}

} // namespace

void RegisterThreadDatabaseFactory(ThreadDatabaseFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex);
    Factory() = std::move(factory);
}

std::unique_ptr<CThreadDatabase> CreateThreadDatabase() {
    ThreadDatabaseFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        factory = Factory();
    }
    if (factory)
        if (auto db = factory()) return db;
    return std::make_unique<NoThreadDatabase>();
}
