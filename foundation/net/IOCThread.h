#pragma once
// CIOCThread: the base of the completion-port workers. A plain thread (not a
// CThread) that loops on the completion port and dispatches each finished
// read or write to its connection, under that connection's lock. It ends when
// the port is closed or it takes a quit packet (a completion without a key
// carrying operation 2; the owner posts one per worker).
#include "foundation/net/IOCConnectionSet.h"
#include "foundation/threads/ThreadDatabase.h"
#include "platform/SocketCompletionPort.h"
#include "platform/ThreadHandle.h"

#include <cstdint>
#include <memory>
#include <string>

class CIOCThread {
public:
    CIOCThread();
    // Neither stops nor waits for the thread.
    virtual ~CIOCThread();
    CIOCThread(const CIOCThread&) = delete;
    CIOCThread& operator=(const CIOCThread&) = delete;

    // The creator sets m_completionPort and m_connections first. Records the
    // start tick and starts the thread; false when it could not be created.
    bool Start();
    static unsigned Run(CIOCThread* thread);

    // Opens the thread's own database connection (its result ignored) and
    // applies the configured account; true.
    virtual bool OnStartup();
    virtual bool OnTimer(); // never called: the worker has no period
    virtual void OnShutdown();

    // One completion; false ends the loop.
    bool LoopStep();

    // Posts the packet that ends one worker.
    static void PostQuit(qm::SocketCompletionPort& port);

    uint32_t m_threadId = 0;
    std::string m_name;
    uint32_t m_startTick = 0;
    bool m_running = false;
    std::unique_ptr<CThreadDatabase> m_database;
    qm::SocketCompletionPort* m_completionPort = nullptr;
    std::unique_ptr<qm::ThreadHandle> m_threadHandle;
    // The live connections whose completions this worker may handle (the
    // engine's web-connection set).
    CIOCConnectionSet* m_connections = nullptr;
    bool m_noDatabase = false; // set before Start: never open a connection

protected:
    // The engine's check that a connection still lives, entering its lock.
    virtual bool LockHTTPSocket(CIOCSocket* connection);
    virtual void UnlockConnection(CIOCSocket* connection);
};
