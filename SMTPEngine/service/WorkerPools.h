#pragma once
// CWorkerPools: the send and POP pools of the engine. It decides how many
// send threads a destination key gets and which POP host may be polled, and
// keeps every running worker until its end message (or the stop) takes it.
// The workers come from factories, so the pool rules hold whatever thread
// does the work.
#include "database/connection/Records.h"
#include "foundation/threads/Thread.h"
#include "platform/Event.h"
#include "services/EngineControl.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// A send worker for one destination key; `stop` must become its handle 0.
using SendWorkerFactory = std::function<std::unique_ptr<CThread>(const std::string& key, qm::Waitable* stop)>;
// A POP worker for one account; in test mode it fills `result` for the page.
using PopWorkerFactory = std::function<std::unique_ptr<CThread>(const PopSourceRecord& account, bool test,
                                                                TestRunHolder result, qm::Waitable* stop)>;
// A send worker that only tries one server ("TN<host>:<port>" key) and fills
// `result` for the page.
using TestSendWorkerFactory = std::function<std::unique_ptr<CThread>(
    const std::string& key, const MailServerRecord& server, TestRunHolder result, qm::Waitable* stop)>;

class CWorkerPools {
public:
    // Once `stop` is set no worker starts: a session begun during the stop
    // would only be cut short by it.
    CWorkerPools(qm::Event* stop, SendWorkerFactory sendFactory, PopWorkerFactory popFactory,
                 TestSendWorkerFactory testSendFactory = nullptr);
    // Workers still running are left to end on their own, their objects
    // kept (see Wait*).
    ~CWorkerPools();

    // Send pool: `due` messages wait for `key` ("L:<id>" own servers of a
    // domain, "D:<name>" a remote domain).
    void SpawnSendThreads(const std::string& key, int due);
    void ReleaseSendKey(const std::string& key);
    // A connection test of one server, counted like any send worker under
    // the key "TN<host>:<port>"; the handle of the started worker, or null
    // when the pool is over its size or that key already runs.
    qm::ThreadHandle* SpawnTestSendThread(const MailServerRecord& server, TestRunHolder result);
    static std::string TestSendKey(const MailServerRecord& server);
    void RemoveSendThread(const qm::ThreadHandle* handle);

    // POP pool: the handle of the started worker, or null.
    qm::ThreadHandle* SpawnPopThread(const PopSourceRecord& account, bool test, TestRunHolder result);
    void ReleasePopHost(const std::string& host);
    void RemovePopThread(const qm::ThreadHandle* handle);

    // A worker's end message (send or POP) takes it out of its pool; false
    // for any other message.
    bool HandleWorkerEnded(const qm::ThreadMessage& message);

    // Stop steps: up to 1000 ms for each worker, in start order. A worker
    // still running then leaves the pool with a quit in its queue, which
    // ends it even when a re-initialisation has reset the stop event before
    // it looked; its object is freed by a later wait once it has ended.
    void WaitSendThreads();
    void WaitPopThreads();
    // The program's last step before it frees what its workers share (the
    // engine's handout, events and queues): waits up to `timeoutMs` in all
    // for the workers that outlived those waits, frees the ended ones, and
    // says whether none is left running.
    static bool WaitOutlivingWorkers(uint32_t timeoutMs);

    // `Domain` settings read at each decision: missing or below 2 is 1.
    static unsigned SendPoolSize();
    static unsigned PopPoolSize();

    size_t SendThreadCount() const;
    int SendKeyCount(const std::string& key) const;
    size_t PopThreadCount() const;
    bool IsHostPolled(const std::string& host) const;

private:
    using Workers = std::vector<std::unique_ptr<CThread>>;
    // Starts the worker with the lock held; false (worker dropped) on failure.
    static bool StartWorker(std::unique_ptr<CThread> worker, Workers& workers);
    static std::unique_ptr<CThread> TakeWorker(Workers& workers, const qm::ThreadHandle* handle);
    static void DeleteEndedWorker(std::unique_ptr<CThread> worker);
    static void WaitWorkers(std::mutex& lock, Workers& workers);

    qm::Event* stop_;
    SendWorkerFactory sendFactory_;
    PopWorkerFactory popFactory_;
    TestSendWorkerFactory testSendFactory_;

    mutable std::mutex sendLock_;
    Workers sendThreads_;
    std::map<std::string, int> keyCounts_;

    mutable std::mutex popLock_;
    Workers popThreads_;
    std::set<std::string> polledHosts_;
};

// The engine's workers (WorkerFactories.cpp): a send thread for one
// destination key and a POP thread for one account. Each releases its key or
// host through `engine` when it ends and reports its end to the engine
// thread (1028, 1036).
class CEngine;
std::unique_ptr<CThread> MakeSendWorker(CEngine& engine, const std::string& key, qm::Waitable* stop);
std::unique_ptr<CThread> MakePopWorker(CEngine& engine, const PopSourceRecord& account, bool test, TestRunHolder result,
                                       qm::Waitable* stop);
std::unique_ptr<CThread> MakeTestSendWorker(CEngine& engine, const std::string& key, const MailServerRecord& server,
                                            TestRunHolder result, qm::Waitable* stop);
