#pragma once
// The seam between the worker-thread base and the database layer: each
// worker owns one connection of its own, made by a process-wide factory that
// the database layer registers at start-up (its connection class implements
// CThreadDatabase). Until a factory is registered, a worker gets a stand-in
// that never connects, so a worker that needs the database fails its start-up.
#include <functional>
#include <memory>

class CThreadDatabase {
public:
    virtual ~CThreadDatabase() = default;
    // Opens the connection; false when that failed (the layer logs why).
    virtual bool Open() = 0;
    virtual bool IsConnected() const = 0;
    virtual void Close() = 0;
    // Called once the connection is open, on the worker's own thread, where
    // Windows impersonated the account of section Advanced (NTLogonName...).
    // A Linux process runs as its service account: the database layer reads
    // those settings here and logs once that they are ignored.
    virtual void ApplyThreadAccount() {}
};

using ThreadDatabaseFactory = std::function<std::unique_ptr<CThreadDatabase>()>;

// Registers (or, with an empty function, removes) the factory. Workers made
// afterwards use it.
void RegisterThreadDatabaseFactory(ThreadDatabaseFactory factory);

// A new, unopened connection from the registered factory, or the stand-in.
std::unique_ptr<CThreadDatabase> CreateThreadDatabase();
