/*
 * Looks up, counts, lists and expires the dynamicscreen rows, which are found by ip. A write holds
 * a lock around its whole transaction, so that reading the stored count and writing the new one
 * act as a single step among writers. Times are Unix seconds in 32 bits; callers give windows in
 * seconds, which are turned into a moment in the past and compared with the stored times.
 */
#include "database/screendata/DynamicScreen.h"

#include "database/connection/GlobalMutex.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <mutex>

namespace {

// The engine mutex's dynamic-screening holder for one write. Before the
// engine has published its holder the writers of this process still
// exclude each other.
class DynamicScreenLock {
public:
    // Falls back to the local mutex when no holder is published or the wait fails. Setting mutex_
    // to null then records which of the two locks the destructor has to give back.
    DynamicScreenLock() : mutex_(PublishedGlobalMutex(GlobalMutexUse::DynamicScreen)) {
        if (mutex_ && mutex_->Wait()) return;
        mutex_ = nullptr;
        Local().lock();
    }
    ~DynamicScreenLock() {
        if (mutex_)
            mutex_->Release();
        else
            Local().unlock();
    }
    DynamicScreenLock(const DynamicScreenLock&) = delete;
    DynamicScreenLock& operator=(const DynamicScreenLock&) = delete;

private:
    static std::mutex& Local() {
        // One mutex for the whole process, created on first use.
        static std::mutex local;
        return local;
    }
    CGlobalMutex* mutex_;
};

// The dynamicscreen row but its id.
const RowField<DynamicScreenRecord> kScreenColumns[] = {
    {"first", &DynamicScreenRecord::first},
    {"blocked", &DynamicScreenRecord::blocked},
    {"ip", &DynamicScreenRecord::ip},
    {"cnt", &DynamicScreenRecord::cnt},
};

const auto ScreenRow = IdRowReader(kScreenColumns);

std::string ScreenSelect() {
    return "select " + IdColumnList<DynamicScreenRecord>(kScreenColumns) + " from dynamicscreen ";
}

// The moment the window of that many seconds began; a window reaching back
// before the column's range starts at its lowest value.
int32_t SecondsAgo(int32_t window) {
    // The subtraction is done in 64 bits so that it cannot overflow: at 1700000000 a window of
    // 3600 gives 1699996400.
    return static_cast<int32_t>(std::clamp<int64_t>(int64_t{std::time(nullptr)} - window, INT32_MIN, INT32_MAX));
}

} // namespace

int32_t DynamicScreenSecondsNow() { return static_cast<int32_t>(std::time(nullptr)); }

bool ReadDynamicScreen(DynamicScreenRecord& record, CSmtpDB& db, const std::string& ip) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(ScreenSelect() + "where ip = ?");
        st.Set(1, ip);
        st.Execute();
        if (!st.Fetch()) return false;
        record = ScreenRow(st);
        return true;
    });
}

bool WriteDynamicScreen(DynamicScreenRecord& record, CSmtpDB& db) {
    // Taken before the transaction starts, so that the read below sees every
    // earlier writer's committed count.
    DynamicScreenLock lock;
    RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // Id 0 means that the caller knows no row yet. If the ip already has one, its count is
        // added: 5 stored and 2 given are written as 7. With an id set, the caller's cnt is taken
        // as the full count.
        if (record.id == 0) {
            st.Prepare("select id,cnt from dynamicscreen where ip=?");
            st.Set(1, record.ip);
            st.Execute();
            if (st.Fetch()) {
                // The caller's record is changed too, so it carries the id and the new total
                // afterwards.
                record.id = st.GetInt64(1);
                record.cnt += st.GetInt32(2);
            }
        }
        if (record.id == 0) {
            st.Prepare(InsertStatement<DynamicScreenRecord>("dynamicscreen", kScreenColumns));
        } else {
            st.Prepare(UpdateByIdStatement<DynamicScreenRecord>("dynamicscreen", kScreenColumns));
            // The four columns take parameters 1 to 4, so the id is the fifth. Another entry in
            // kScreenColumns would shift this number.
            st.Set(5, record.id);
        }
        // An update writes all four columns, so first and blocked also take the caller's values,
        // not just the count.
        BindRow<DynamicScreenRecord>(st, kScreenColumns, record);
        st.Execute();
        call.Commit();
        return true;
    });
    return true;
}

bool ReadBlockedDynamicScreen(CSmtpDB& db, std::vector<DynamicScreenRecord>& list, int32_t windowSeconds) {
    return ReadDynamicScreenBlockedSince(db, list, SecondsAgo(windowSeconds));
}

bool ReadDynamicScreenBlockedSince(CSmtpDB& db, std::vector<DynamicScreenRecord>& list, int32_t since) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(ScreenSelect() + "where blocked >= ? order by ip");
        st.Set(1, since);
        st.Execute();
        while (st.Fetch()) list.push_back(ScreenRow(st));
        return true;
    });
}

bool ExpireDynamicScreen(CSmtpDB& db, int32_t screeningWindow, int32_t connectionWindow) {
    // Both conditions must hold: a row with an old first stays while its blocked time is still
    // inside the screening window. The comparison is strict, so a row blocked exactly at the limit
    // is kept, in step with the >= of the list query.
    ExecuteCommitted(db, "delete from dynamicscreen where first < ? and blocked < ?", SecondsAgo(connectionWindow),
                     SecondsAgo(screeningWindow));
    return true;
}
