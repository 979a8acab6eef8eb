#include "database/directory/PasswordChange.h"

#include "database/connection/RecordsDb.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Watchers {
    std::mutex lock;
    std::vector<CPasswordChangeWatch*> watching;
};

Watchers& ProgramWatchers() {
    static Watchers watchers;
    return watchers;
}

void EndPasswordResets(fb::Statement& st, int64_t userId) {
    st.Prepare("delete from passwordresets where userid=?");
    BindParameters(st, userId);
    st.Execute();
}

} // namespace

// Under the lock: a watch that is going away is not told.
void TellPasswordChanged(int64_t account) {
    Watchers& watchers = ProgramWatchers();
    std::lock_guard<std::mutex> hold(watchers.lock);
    for (CPasswordChangeWatch* watch : watchers.watching) watch->changed_(account);
}

CPasswordChangeWatch::CPasswordChangeWatch(std::function<void(int64_t account)> changed)
    : changed_(std::move(changed)) {
    Watchers& watchers = ProgramWatchers();
    std::lock_guard<std::mutex> hold(watchers.lock);
    watchers.watching.push_back(this);
}

CPasswordChangeWatch::~CPasswordChangeWatch() {
    Watchers& watchers = ProgramWatchers();
    std::lock_guard<std::mutex> hold(watchers.lock);
    std::erase(watchers.watching, this);
}

bool StoreUserPassword(fb::Statement& st, int64_t userId, const std::string& stored, PasswordOwner owner) {
    const std::string account = owner == PasswordOwner::SwitchedOn ? " where id=? and isenabled=1" : " where id=?";
    // The update answers the password it replaced: no read of its own.
    st.Prepare("update users set pwd=?" + account + " returning old.pwd");
    BindParameters(st, stored, userId);
    st.Execute();
    if (!st.Fetch() || st.AffectedRows() != 1) return false;
    // Compared as passwords: a row saved again with its own ends nothing.
    if (DecodeStoredPassword(st.GetString(1)) == DecodeStoredPassword(stored)) return true;
    EndPasswordResets(st, userId);
    TellPasswordChanged(userId);
    return true;
}
