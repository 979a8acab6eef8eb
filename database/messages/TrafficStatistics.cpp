#include "database/messages/TrafficStatistics.h"

#include "database/connection/GlobalMutex.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/ScriptRow.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The engine mutex's bandwidth holder for one write. Before the engine has
// published its holder (tools, tests in one process) the writers of this
// process still exclude each other.
class BandwidthLock {
public:
    BandwidthLock() : mutex_(PublishedGlobalMutex(GlobalMutexUse::LogBandwidth)) {
        if (mutex_ && mutex_->Wait()) return;
        mutex_ = nullptr;
        Local().lock();
    }
    ~BandwidthLock() {
        if (mutex_)
            mutex_->Release();
        else
            Local().unlock();
    }
    BandwidthLock(const BandwidthLock&) = delete;
    BandwidthLock& operator=(const BandwidthLock&) = delete;

private:
    static std::mutex& Local() {
        static std::mutex local;
        return local;
    }
    CGlobalMutex* mutex_;
};

// The byte counts of one time slot.
struct SlotCounts {
    int64_t localin = 0;
    int64_t internetin = 0;
    int64_t internetout = 0;
    int64_t localout = 0;
};

// The process's bandwidth writes. Sessions that end together would each
// wait for the lock and write on their own; here the counts that arrive
// while one write runs are summed, per slot, and go in the next write, done
// by one of their writers. Every writer returns once a write holding its
// counts has finished, and every count goes in exactly one write.
class BandwidthWrites {
public:
    static BandwidthWrites& Process() {
        static BandwidthWrites writes;
        return writes;
    }

    void Add(CSmtpDB& db, const fb::Timestamp& slot, const SlotCounts& counts) {
        std::unique_lock<std::mutex> guard(lock_);
        AddPending(slot, counts);
        const uint64_t mine = ++added_;
        while (written_ < mine) {
            if (writing_) {
                done_.wait(guard);
                continue;
            }
            writing_ = true;
            std::map<SlotKey, Pending> batch;
            batch.swap(pending_);
            const uint64_t upTo = added_;
            guard.unlock();
            std::vector<Pending> failed;
            for (const auto& entry : batch)
                if (!Write(db, entry.second)) failed.push_back(entry.second);
            guard.lock();
            // Counts this connection could not write stay for the next
            // write, which may run on another.
            for (const Pending& back : failed) AddPending(back.slot, back.counts);
            writing_ = false;
            written_ = upTo;
            done_.notify_all();
        }
    }

private:
    using SlotKey = std::pair<int32_t, uint32_t>;
    struct Pending {
        fb::Timestamp slot;
        SlotCounts counts;
    };

    // Called with lock_ held.
    void AddPending(const fb::Timestamp& slot, const SlotCounts& counts) {
        Pending& pending = pending_[{slot.DayNumber(), slot.Ticks()}];
        pending.slot = slot;
        pending.counts.localin += counts.localin;
        pending.counts.internetin += counts.internetin;
        pending.counts.internetout += counts.internetout;
        pending.counts.localout += counts.localout;
    }

    static bool Write(CSmtpDB& db, const Pending& pending) {
        // The lock is taken before the transaction starts, so the procedure
        // sees every earlier writer's committed row and adds to it.
        BandwidthLock lock;
        const SlotCounts& c = pending.counts;
        return ExecuteCommitted(db, "execute procedure log_bandwidth(?,?,?,?,?)", pending.slot, c.localin,
                                c.internetin, c.internetout, c.localout);
    }

    std::mutex lock_;
    std::condition_variable done_;
    std::map<SlotKey, Pending> pending_;
    uint64_t added_ = 0;   // counts handed in
    uint64_t written_ = 0; // counts whose write has finished
    bool writing_ = false;
};

int64_t TotalTicks(const fb::Timestamp& t) {
    return static_cast<int64_t>(t.DayNumber()) * 86400 * fb::Timestamp::kTicksPerSecond + t.Ticks();
}

// The table's newest datetime; none when the table is empty or holds no date.
std::optional<fb::Timestamp> NewestDate(fb::Statement& st, const char* table) {
    st.Execute(std::string("select max(datetime) from ") + table);
    if (!st.Fetch() || st.IsNull(1)) return std::nullopt;
    return st.GetTimestamp(1);
}

// The distance from the newest date to now in days, counted in whole minutes
// and kept in single precision, as the reports always did.
float DaysToNow(const fb::Timestamp& newest, const fb::Timestamp& now) {
    const int64_t minutes = (TotalTicks(now) - TotalTicks(newest)) / (60 * int64_t{fb::Timestamp::kTicksPerSecond});
    return static_cast<float>(minutes) / 1440.0f;
}

void ShiftDates(fb::Statement& st, const char* table, float days) {
    // The shift is a number the program computed, never outside input.
    char shift[64];
    std::snprintf(shift, sizeof shift, "%f", static_cast<double>(days));
    st.Execute(std::string("update ") + table + " set datetime = datetime + " + shift);
}

// Moves the datetime column of a table by the newest row's distance to now.
// An empty table or one whose dates are all unset is left alone.
void ShiftTableDates(fb::Statement& st, const char* table, const fb::Timestamp& now) {
    const std::optional<fb::Timestamp> newest = NewestDate(st, table);
    if (!newest || newest->IsUnset()) return;
    ShiftDates(st, table, DaysToNow(*newest, now));
}

} // namespace

void LogBandwidth(CSmtpDB& db, int64_t localin, int64_t internetin, int64_t internetout, int64_t localout,
                  const fb::Timestamp& slot) {
    BandwidthWrites::Process().Add(db, slot, {localin, internetin, internetout, localout});
}

bool ExpireBandwidth(int ageDays, CSmtpDB& db) {
    return ExecuteCommitted(
        db, "DELETE FROM BANDWIDTH WHERE DATETIME<?",
        fb::Timestamp::FromUnixTime(static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(ageDays) * 86400));
}

bool FixUpDates(CSmtpDB& db) {
    const fb::Timestamp now = fb::Timestamp::NowUtc();
    return RunDbCall(db, [&](DbCall& call) {
        ShiftTableDates(call.St(), "messages", now);
        ShiftTableDates(call.St(), "bandwidth", now);
        call.Commit();
        return true;
    });
}

bool ShiftReportDates(fb::Database& db, const fb::Timestamp& now) {
    fb::Transaction tr(db);
    tr.Start();
    fb::Statement st(db, tr);
    const std::optional<fb::Timestamp> newest = NewestDate(st, "messages");
    if (!newest) return false;
    const float days = DaysToNow(*newest, now);
    for (const char* table : {"messages", "bandwidth"}) ShiftDates(st, table, days);
    tr.Commit();
    return true;
}

bool IsSpamDEnabled(CSmtpDB& db) {
    return QueryHasRow(db, "select id from settings where section='SpamD' and name='EnableSpamD' and val='YES'");
}

bool ReadScriptsByReasonPage(CSmtpDB& db, int64_t& total, int64_t pageSize, int64_t skip,
                             std::vector<ScriptRecord>& list, int64_t ownerId) {
    const bool oneOwner = ownerId >= 0;
    const std::string where = "where reason=" + std::to_string(StoredNumber(MessageReason::ContentFilter)) +
                              (oneOwner ? " and ownerid=?" : "");
    const PageQuery query{
        "select count(*) from filters " + where,
        "select first ? skip ? " + ScriptSelectList() + " from filters " + where + " order by LOWER(name)"};
    return ReadPage(db, query, pageSize, skip, oneOwner ? std::optional(ownerId) : std::nullopt, total, list,
                    [](fb::Statement& st) {
                        ScriptRecord r;
                        ReadScriptRow(st, r);
                        return r;
                    });
}

namespace {

// A user with one of its domains: what ReadUserRowWithDomain reads.
constexpr const char* kUserWithDomainSql =
    "select u.id, d.id, d.name, u.mailbox, u.realname FROM users u JOIN domainusers du ON du.userid=u.id JOIN "
    "domains d on d.id=du.domainid ";

// Fills only those five fields.
void ReadUserRowWithDomain(fb::Statement& st, UserRecord& record) {
    record.id = st.GetInt64(1);
    record.domainid = st.GetInt64(2);
    record.DomainName = st.GetString(3);
    record.Mailbox = st.GetString(4);
    record.RealName = st.GetString(5);
}

} // namespace

bool ReadUserWithDomain(UserRecord& record, CSmtpDB& db, int64_t userId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(std::string(kUserWithDomainSql) + "WHERE u.id=?");
        st.Set(1, userId);
        st.Execute();
        if (!st.Fetch()) return false;
        ReadUserRowWithDomain(st, record);
        return true;
    });
}

bool ReadEnabledUsersWithDomains(CSmtpDB& db, std::vector<UserRecord>& users) {
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(std::string(kUserWithDomainSql) + "WHERE u.isvalid=1 AND u.isenabled=1 ORDER BY u.id, d.id");
        st.Execute();
        while (st.Fetch()) ReadUserRowWithDomain(st, users.emplace_back());
        return true;
    });
}
