#pragma once
// DueMessageHandout: the due messages of each destination key, handed to
// the send sessions of this process in retry order, each message to one
// session. One session at a time reads the next rows of a key; every
// session then takes its own row in a transaction of its own. Sessions that
// all took the first due row themselves would wait for each other's commit
// and take turns; here they never touch the same row.
#include "database/messages/MessageRecord.h"
#include "database/messages/Messages.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CSmtpDB;
class DbCall;
class KeyTakes;

class DueMessageHandout {
public:
    // How a take on a shared transaction ended: NotTaken when due rows were
    // all found gone or the database failed.
    enum class Take { Taken, NoneDue, NotTaken };
    // Counts the reads of due rows begun, of every key.
    using ReadMark = std::uint64_t;

    // Rows read for a key at once: a message queued meanwhile with an
    // earlier retry time waits for at most that many.
    static constexpr int kRowsPerRead = 16;
    // Rows one take may find gone before it gives up.
    static constexpr int kMaxPassedOver = 1000;

    // Takes the key's next due message for delivery on the session's
    // connection: reserved until `retryAt` with one more attempt counted
    // (TakeDueMsg). False when none is due or the database failed.
    bool TakeNext(CSmtpDB& db, const std::string& key, std::int64_t retryAt, MessageRecord& record);
    // TakeNext that reads the message's stored body in the take's
    // transaction as well (TakenBody) and, with `delivered` given, records
    // the session's last sent message in it (its `stored` tells whether that
    // happened; when not, the caller records it on its own).
    bool TakeNext(CSmtpDB& db, const std::string& key, std::int64_t retryAt, MessageRecord& record, TakenBody& body,
                  DeliveredMsg* delivered = nullptr);
    // TakeNext on the call's transaction, for takes that share one commit
    // (TakeDueMsgInCall): the rows taken stay held from the other sessions
    // until the caller gives them up with Release after its commit or
    // rollback; `held` collects them. `deliveredDone` as there. `asked` is
    // ReadsBegun when the take was asked for.
    Take TakeNextInCall(DbCall& call, CSmtpDB& db, const std::string& key, std::int64_t retryAt, MessageRecord& record,
                        TakenBody& body, DeliveredMsg* delivered, bool& deliveredDone, std::vector<std::int64_t>& held,
                        ReadMark asked);
    // The reads begun so far. A read begun after a take was asked for saw
    // every row due then: when it found none, that take finds none either,
    // without a read of its own (the sessions of a key all end together).
    ReadMark ReadsBegun() const { return readsBegun_.load(); }
    void Release(const std::string& key, const std::vector<std::int64_t>& held);
    // The key's shared taker of its sessions' takes ahead: made on first
    // use, kept while a session holds it.
    std::shared_ptr<KeyTakes> Takes(const std::string& key);
    // A new session of the key reads the due rows anew rather than take
    // what an earlier session left. Each started session ends with
    // EndSession.
    void StartSession(const std::string& key);
    void EndSession(const std::string& key);
    // The key's sessions started and not ended.
    int Sessions(const std::string& key);

private:
    struct Key {
        std::mutex lock;
        std::deque<MessageRecord> ready; // read, not handed out, in retry order
        std::set<std::int64_t> taking;   // handed out, the session's take not done
        ReadMark lastFoundNone = 0;      // the last read, when it found no due row
    };
    std::shared_ptr<Key> Find(const std::string& key);
    // Drops a key that has nothing left to hand out and no session running.
    void ForgetIfDone(const std::string& keyName, const std::shared_ptr<Key>& key);
    // Called with keysLock_ held.
    void ForgetIfDoneLocked(std::map<std::string, std::shared_ptr<Key>>::iterator found);
    // The next row to take, marked as being taken; false when none is due.
    bool HandOut(CSmtpDB& db, const std::string& keyName, Key& key, ReadMark asked, MessageRecord& record,
                 bool& failed);

    std::atomic<ReadMark> readsBegun_{0};
    std::mutex keysLock_;
    std::map<std::string, std::shared_ptr<Key>> keys_;
    std::map<std::string, int> sessions_; // under keysLock_
    std::map<std::string, std::weak_ptr<KeyTakes>> takes_; // under keysLock_
};
