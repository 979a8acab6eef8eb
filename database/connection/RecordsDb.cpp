#include "database/connection/RecordsDb.h"

#include "foundation/config/Settings.h"
#include "foundation/log/Log.h"
#include "foundation/text/PasswordScrambler.h"

DbCall::DbCall(CSmtpDB& db, fb::Transaction::Access access) : db_(db), tr_(Checked(db), access), st_(Checked(db), tr_) {
    tr_.Start();
}

fb::Statement& DbCall::Prepared(const std::string& sql) { return db_.Statements().Get(tr_.Db(), tr_, sql); }

DbLookup::DbLookup(CSmtpDB& db) : db_(db), tr_(db.Lookups().Enter(DbCall::Checked(db))) {}

DbLookup::~DbLookup() { db_.Lookups().Leave(failed_); }

fb::Statement& DbLookup::Prepared(const std::string& sql) { return db_.Statements().Get(tr_.Db(), tr_, sql); }

fb::Database& DbCall::Checked(CSmtpDB& db) {
    if (!db.Handle()) throw fb::LogicException("no database connection");
    return *db.Handle();
}

bool EncodeStoredPassword(CSmtpDB& db, std::string_view plain, std::string& stored) {
    if (qm::EncodePassword(stored, plain) && stored.size() <= kStoredPasswordWidth) return true;
    stored.clear();
    const std::string text = "The password is too long to be stored (or holds a NUL character).";
    db.SetLastError(text);
    LogLine(text);
    return false;
}

std::string DecodeStoredPassword(const std::string& stored) {
    std::string plain;
    qm::DecodePassword(plain, stored);
    return plain;
}

bool ReadSettingValue(CSmtpDB& db, int64_t domainId, const char* section, const char* name, std::string& value) {
    // Read for every recipient who switched the spam filter off.
    return RunDbLookup(db, [&](DbLookup& lookup) {
        auto& st = lookup.Prepared("SELECT val FROM settings WHERE domainid=? AND name=? AND section=?");
        for (int64_t owner : {domainId, int64_t{0}}) {
            st.Set(1, owner);
            st.Set(2, name);
            st.Set(3, section);
            st.Execute();
            if (st.Fetch()) {
                value = st.GetString(1);
                return true;
            }
            if (owner == 0) break;
        }
        return false;
    });
}

bool ReadSettingBool(CSmtpDB& db, int64_t domainId, const char* section, const char* name, bool defaultValue) {
    std::string v;
    return ReadSettingValue(db, domainId, section, name, v) ? CSettings::ReadsTrue(v) : defaultValue;
}

int ReadSettingInt(CSmtpDB& db, int64_t domainId, const char* section, const char* name, int defaultValue) {
    std::string v;
    return ReadSettingValue(db, domainId, section, name, v) && !v.empty() ? CSettings::ReadsInt(v) : defaultValue;
}

bool ReadLinkedDomains(CSmtpDB& db, const char* sql, int64_t id, std::vector<DomainRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(sql);
        st.Set(1, id);
        st.Execute();
        while (st.Fetch()) {
            DomainRecord r;
            r.id = st.GetInt64(1);
            r.Name = st.GetString(2);
            list.push_back(std::move(r));
        }
        return true;
    });
}
