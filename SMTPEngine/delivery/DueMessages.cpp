#include "SMTPEngine/delivery/DueMessages.h"

#include "SMTPEngine/delivery/KeyTakes.h"
#include "database/messages/Messages.h"

#include <iterator>
#include <vector>

std::shared_ptr<DueMessageHandout::Key> DueMessageHandout::Find(const std::string& key) {
    const std::lock_guard<std::mutex> guard(keysLock_);
    std::shared_ptr<Key>& found = keys_[key];
    if (!found) found = std::make_shared<Key>();
    return found;
}

void DueMessageHandout::ForgetIfDone(const std::string& keyName, const std::shared_ptr<Key>& key) {
    const std::lock_guard<std::mutex> guard(keysLock_);
    const auto found = keys_.find(keyName);
    if (found == keys_.end() || found->second != key) return;
    ForgetIfDoneLocked(found);
}

void DueMessageHandout::ForgetIfDoneLocked(std::map<std::string, std::shared_ptr<Key>>::iterator found) {
    // A key is kept while its sessions run: its last read tells the takes
    // they ask for whether anything is left.
    if (sessions_.count(found->first)) return;
    Key& key = *found->second;
    const std::lock_guard<std::mutex> keyGuard(key.lock);
    if (key.ready.empty() && key.taking.empty()) keys_.erase(found);
}

void DueMessageHandout::StartSession(const std::string& keyName) {
    {
        const std::lock_guard<std::mutex> guard(keysLock_);
        ++sessions_[keyName];
    }
    const std::shared_ptr<Key> key = Find(keyName);
    const std::lock_guard<std::mutex> guard(key->lock);
    key->ready.clear();
}

void DueMessageHandout::EndSession(const std::string& keyName) {
    const std::lock_guard<std::mutex> guard(keysLock_);
    const auto found = sessions_.find(keyName);
    if (found == sessions_.end() || --found->second > 0) return;
    sessions_.erase(found);
    const auto key = keys_.find(keyName);
    if (key != keys_.end()) ForgetIfDoneLocked(key);
}

int DueMessageHandout::Sessions(const std::string& keyName) {
    const std::lock_guard<std::mutex> guard(keysLock_);
    const auto found = sessions_.find(keyName);
    return found == sessions_.end() ? 0 : found->second;
}

bool DueMessageHandout::HandOut(CSmtpDB& db, const std::string& keyName, Key& key, ReadMark asked,
                                MessageRecord& record, bool& failed) {
    const std::lock_guard<std::mutex> guard(key.lock);
    if (key.ready.empty()) {
        if (key.lastFoundNone > asked) return false;
        const ReadMark read = ++readsBegun_;
        // Rows being taken are still due in a new snapshot: they are left
        // out, so that no two sessions ever try the same row.
        std::vector<MessageRecord> rows;
        if (!ReadDueMsgs(db, keyName, kRowsPerRead, key.taking, rows)) {
            failed = true;
            return false;
        }
        key.lastFoundNone = rows.empty() ? read : 0;
        key.ready.assign(rows.begin(), rows.end());
    }
    if (key.ready.empty()) return false;
    record = key.ready.front();
    key.ready.pop_front();
    key.taking.insert(record.id);
    return true;
}

bool DueMessageHandout::TakeNext(CSmtpDB& db, const std::string& keyName, std::int64_t retryAt, MessageRecord& record) {
    TakenBody unused;
    return TakeNext(db, keyName, retryAt, record, unused);
}

bool DueMessageHandout::TakeNext(CSmtpDB& db, const std::string& keyName, std::int64_t retryAt, MessageRecord& record,
                                 TakenBody& body, DeliveredMsg* delivered) {
    const ReadMark asked = ReadsBegun();
    const std::shared_ptr<Key> key = Find(keyName);
    // Rows other processes take meanwhile are passed over; a row that stays
    // due but can never be taken must not hold the session for ever.
    for (int round = 0; round < kMaxPassedOver; ++round) {
        MessageRecord candidate;
        bool failed = false;
        if (!HandOut(db, keyName, *key, asked, candidate, failed)) {
            if (!failed) ForgetIfDone(keyName, key);
            return false;
        }
        // Taken outside the key's lock: the other sessions go on meanwhile.
        // A row without a recipient fails unsent: its body is not wanted.
        const std::int64_t bodyId = candidate.rcptto.empty() ? 0 : candidate.msgbodyid;
        const DueMsgTake taken =
            TakeDueMsg(db, candidate.id, retryAt, bodyId, body, delivered && !delivered->stored ? delivered : nullptr);
        {
            const std::lock_guard<std::mutex> guard(key->lock);
            key->taking.erase(candidate.id);
        }
        if (taken == DueMsgTake::Failed) return false;
        if (taken == DueMsgTake::Taken) {
            record = candidate;
            return true;
        }
        // Gone: another process took it, or it is no longer due.
    }
    return false;
}

DueMessageHandout::Take DueMessageHandout::TakeNextInCall(DbCall& call, CSmtpDB& db, const std::string& keyName,
                                                          std::int64_t retryAt, MessageRecord& record, TakenBody& body,
                                                          DeliveredMsg* delivered, bool& deliveredDone,
                                                          std::vector<std::int64_t>& held, ReadMark asked) {
    const std::shared_ptr<Key> key = Find(keyName);
    for (int round = 0; round < kMaxPassedOver; ++round) {
        MessageRecord candidate;
        bool failed = false;
        if (!HandOut(db, keyName, *key, asked, candidate, failed)) {
            if (failed) return Take::NotTaken;
            // The session's last sent message is stored in this commit all
            // the same, rather than in one of its own.
            if (delivered && !deliveredDone) deliveredDone = StoreDeliveredInCall(call, *delivered);
            return Take::NoneDue;
        }
        // Held before the take: should it throw, the caller's Release
        // still lets the row go.
        held.push_back(candidate.id);
        const std::int64_t bodyId = candidate.rcptto.empty() ? 0 : candidate.msgbodyid;
        bool done = false;
        const DueMsgTake taken =
            TakeDueMsgInCall(call, candidate.id, retryAt, bodyId, body, deliveredDone ? nullptr : delivered, done);
        deliveredDone = deliveredDone || done;
        if (taken == DueMsgTake::Taken) {
            record = candidate;
            return Take::Taken;
        }
        // Gone: nothing of this row is written in the transaction.
        held.pop_back();
        const std::lock_guard<std::mutex> guard(key->lock);
        key->taking.erase(candidate.id);
    }
    return Take::NotTaken;
}

void DueMessageHandout::Release(const std::string& keyName, const std::vector<std::int64_t>& held) {
    const std::shared_ptr<Key> key = Find(keyName);
    {
        const std::lock_guard<std::mutex> guard(key->lock);
        for (const std::int64_t id : held) key->taking.erase(id);
    }
    ForgetIfDone(keyName, key);
}

std::shared_ptr<KeyTakes> DueMessageHandout::Takes(const std::string& keyName) {
    const std::lock_guard<std::mutex> guard(keysLock_);
    std::shared_ptr<KeyTakes> takes = takes_[keyName].lock();
    if (!takes) {
        // Keys whose sessions all ended go.
        for (auto it = takes_.begin(); it != takes_.end();) it = it->second.expired() ? takes_.erase(it) : std::next(it);
        takes = std::make_shared<KeyTakes>(*this, keyName);
        takes_[keyName] = takes;
    }
    return takes;
}
