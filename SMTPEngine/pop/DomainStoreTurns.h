#pragma once
// DomainStoreTurns: the POP sessions of one domain store their fetched groups
// one at a time within the process. A session takes its domain's turn before
// the group's transaction begins and gives it back once that transaction is
// committed or rolled back, so the next group's snapshot sees the recipients
// the previous one recorded: a message fetched through several accounts of
// the domain then reaches each mailbox once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

class DomainStoreTurns {
public:
    // Holds a domain's turn until it is destroyed.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : turns_(other.turns_), domainId_(other.domainId_) { other.turns_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class DomainStoreTurns;
        Turn(DomainStoreTurns& turns, int64_t domainId) : turns_(&turns), domainId_(domainId) {}
        DomainStoreTurns* turns_;
        int64_t domainId_;
    };

    // The turns of every session in the process.
    static DomainStoreTurns& Process();

    DomainStoreTurns() = default;
    DomainStoreTurns(const DomainStoreTurns&) = delete;
    DomainStoreTurns& operator=(const DomainStoreTurns&) = delete;

    // Waits until no other holder has the domain's turn, then holds it.
    [[nodiscard]] Turn Take(int64_t domainId);

    // For tests: waits at most `limit` until `count` takers wait for the
    // domain's turn; true when they do.
    bool WaitForWaiting(int64_t domainId, size_t count, std::chrono::milliseconds limit);

private:
    struct Domain {
        bool held = false;
        size_t waiting = 0;
    };
    void Give(int64_t domainId);

    std::mutex lock_;
    std::condition_variable changed_;
    // Only domains whose turn is held or waited for.
    std::map<int64_t, Domain> domains_;
};
