#pragma once
// CSystemMailWorker: makes and queues, on a thread and connection of its
// own, the system mail that a page hands on, so that the page answers
// without waiting for it: an answer that does the same work for every
// request tells by its time nobody whether a mail went. Jobs run one at a
// time in the order posted; the worker's end runs what is still queued
// first, so that no mail asked for is lost.
#include "foundation/log/SessionLog.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class CSmtpDB;

class CSystemMailWorker {
public:
    using Job = std::function<void(CSmtpDB& db, CSessionLog& log)>;
    // Where a job's log goes once the job has run; by default to the log
    // file of the type it was posted with. Tests read it here.
    using LogSink = std::function<void(CSessionLog& log, int logType)>;

    // A flood of requests cannot grow the queue beyond this many jobs.
    static constexpr size_t kMaxQueued = 1000;

    explicit CSystemMailWorker(LogSink sink = {});
    // Runs what is queued, then ends the thread.
    ~CSystemMailWorker();
    CSystemMailWorker(const CSystemMailWorker&) = delete;
    CSystemMailWorker& operator=(const CSystemMailWorker&) = delete;

    // Queues the job with a log of its own, like `like` (its tag and
    // session number) but without its lines; the thread starts, and opens
    // its connection, with the first job. False, with nothing queued, when
    // the worker cannot run (no thread, or no connection) or already holds
    // kMaxQueued jobs: the caller does the job itself.
    bool Post(Job job, const CSessionLog& like, int logType);
    // Returns once every job posted so far has run (or the worker has
    // ended); what the jobs wrote is visible to the caller then.
    void Drain();

private:
    class Thread;
    struct Posted {
        Job job;
        CSessionLog log;
        int logType = 0;
    };

    // On the worker's thread: the queued jobs, in order, on its connection.
    // After the `last` run nothing more is taken.
    void RunQueued(CSmtpDB& db, bool last);

    LogSink sink_;
    std::mutex lock_;
    std::condition_variable idle_;
    std::deque<Posted> jobs_;
    bool busy_ = false;
    bool ended_ = false;
    std::unique_ptr<Thread> thread_;
};
