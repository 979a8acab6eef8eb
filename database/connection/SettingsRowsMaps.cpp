// Loading and saving of the settings maps through the settings rows.
#include "database/connection/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SettingsRows.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"

namespace {

// The rows of a verification source (table authserversettings).
bool ReadAuthServerRows(CSmtpDB& db, int64_t authServerId, SettingValueMap& map) {
    // An owner without rows still counts as success here, unlike the section loads, which answer
    // whether the map holds entries. Of two rows with the same name the last one read stays.
    return CommitWhenOpen(db, [&](fb::Statement& st) {
        st.Prepare("select id, name, val from authserversettings where authid=?");
        st.Set(1, authServerId);
        st.Execute();
        while (st.Fetch()) map[st.GetString(2)] = SettingValueRecord{st.GetInt64(1), st.GetString(3)};
        return true;
    });
}

// Writes one value of a row table: update by id, or insert and answer the
// new id. 0 on error (reported).
int64_t WriteRow(CSmtpDB& db, int64_t id, const char* table, const char* ownerColumn, int64_t owner,
                 const std::string* section, const std::string& name, const std::string& value) {
    // The lambda changes id by reference: an insert replaces the 0 with the new row's id, which is
    // answered only when CommitWhenOpen succeeded.
    const bool written = CommitWhenOpen(db, [&](fb::Statement& st) {
        // Table and column names are constants of this file.
        if (id != 0) {
            st.Prepare(std::string("UPDATE ") + table + " SET val=? where id=?");
            st.Set(1, value);
            st.Set(2, id);
            st.Execute();
        } else {
            // A null section leaves that column out of both statements. With authserversettings
            // and authid the insert becomes "INSERT into authserversettings (authid,name,val)
            // values (?,?,?)"; with a section there are four columns and four marks.
            std::string where = std::string(ownerColumn) + "=?" + (section ? " and section=?" : "") + " and name=?";
            st.Prepare(std::string("INSERT into ") + table + " (" + ownerColumn + (section ? ",section" : "") +
                       ",name,val) values (?," + (section ? "?," : "") + "?,?)");
            // Counting keeps the positions right in both forms: name is parameter 3 with a section
            // and 2 without.
            int n = 1;
            st.Set(n++, owner);
            if (section) st.Set(n++, *section);
            st.Set(n++, name);
            st.Set(n++, value);
            st.Execute();
            st.Prepare(std::string("select max(id) from ") + table + " where " + where);
            n = 1;
            st.Set(n++, owner);
            if (section) st.Set(n++, *section);
            st.Set(n++, name);
            st.Execute();
            id = st.Fetch() ? st.GetInt64(1) : 0;
        }
        return true;
    });
    return written ? id : 0;
}

} // namespace

// ---- CSettingsMap --------------------------------------------------------------------

bool CSettingsMap::Load(std::string_view section, int64_t domainId, bool fallBack) {
    if (!db_) return false;
    section_.assign(section);
    domainId_ = domainId;
    // The old values must go first, because ReadSectionSettings adds to what the map holds and
    // counts it in its answer.
    ResetStored();
    size_t count = ReadSectionSettings(section, values_, *db_, domainId, false);
    if (fallBack && domainId != 0) {
        // The owner's own rows first; what the global rows add is borrowed.
        SettingValueMap own = values_;
        // Reading owner 0 adds only names still lacking, so own shows what came from the owner.
        // With A in own and A, B as global rows, only B is marked borrowed.
        count = ReadSectionSettings(section, values_, *db_, 0, false);
        for (const auto& [name, record] : values_)
            if (own.find(name) == own.end()) borrowed_.insert(name);
    }
    return count != 0;
}

bool CSettingsMap::LoadForDomain(std::string_view section, int64_t domainId) {
    // Load overwrites domainId_, under which Save inserts new rows, so the map's own id is put
    // back afterwards.
    int64_t ownDomain = domainId_;
    bool loaded = Load(section, domainId, true);
    domainId_ = ownDomain;
    return loaded;
}

bool CSettingsMap::Save(bool all) {
    if (!db_) return false;
    bool ok = true;
    auto write = [&](const std::string& name, int64_t id, const std::string& value) {
        // A failed update clears ok but keeps the id, since the row it names is still the one to
        // update.
        if (id != 0) return UpdateSetting(*db_, id, value) ? id : (ok = false, id);
        int64_t newId = InsertSetting(*db_, domainId_, section_, name, value);
        if (newId == 0) ok = false;
        return newId;
    };
    // With all set, this loop only moves the changes into the stored values and the loop below
    // writes them, so no change is written twice. A changed name leaves borrowed_ here, before
    // that loop tests it, because the value is now this owner's own.
    for (const auto& [name, change] : pending_) {
        int64_t id = all ? change.id : write(name, change.id, change.value);
        StoreValue(name, id, change.value);
        borrowed_.erase(name);
    }
    if (all) {
        // A value borrowed from the global rows is not this owner's to write.
        for (auto& [name, record] : values_)
            if (!IsBorrowed(name)) record.id = write(name, record.id, record.value);
    }
    pending_.clear();
    if (domainId_ == 0) RefreshMessageStoreSettings(); // the store keeps a snapshot of global values
    return ok;
}

bool CSettingsMap::LoadAndWriteXml(std::string_view section, CXmlDocument& doc, int64_t domainId) {
    bool loaded = Load(section, domainId, true);
    // The element is written even when nothing was loaded. The member section_ is passed because a
    // string_view need not end in a null character.
    WriteXml(doc, section_.c_str(), domainId);
    return loaded;
}

// ---- CUserSettingsMap, CAuthServerSettingMap ---------------------------------------------

bool CUserSettingsMap::Load(std::string_view section, bool fallBack) {
    if (!db_) return false;
    section_.assign(section);
    ResetStored();
    // Read without fall-back first, to learn which names are the user's own before the second read
    // completes the map.
    size_t count = ReadUserSectionSettings(section, values_, *db_, userId_, false);
    if (fallBack) {
        // Entries from the domain or the global rows carry ids of table
        // settings: they are never written back under those ids.
        SettingValueMap own = values_;
        count = ReadUserSectionSettings(section, values_, *db_, userId_, true);
        for (const auto& [name, record] : values_)
            if (own.find(name) == own.end()) borrowed_.insert(name);
    }
    return count != 0;
}

bool CUserSettingsMap::Save() {
    if (!db_) return false;
    bool ok = true;
    for (const auto& [name, change] : pending_) {
        int64_t id = WriteRow(*db_, change.id, "usersettings", "userid", userId_, &section_, name, change.value);
        ok = ok && id != 0;
        // WriteRow answers 0 on failure; the former id is kept then, so a failed update does not
        // lose the link to its row.
        StoreValue(name, id != 0 ? id : change.id, change.value);
        borrowed_.erase(name);
    }
    pending_.clear();
    return ok;
}

bool CAuthServerSettingMap::Load() {
    if (!db_) return false;
    ResetStored();
    return ReadAuthServerRows(*db_, authServerId_, values_);
}

bool CAuthServerSettingMap::Save() {
    if (!db_) return false;
    bool ok = true;
    for (const auto& [name, change] : pending_) {
        int64_t id =
            WriteRow(*db_, change.id, "authserversettings", "authid", authServerId_, nullptr, name, change.value);
        ok = ok && id != 0;
        StoreValue(name, id != 0 ? id : change.id, change.value);
    }
    pending_.clear();
    return ok;
}

// ---- CGlobalSettingsMap ---------------------------------------------------------------

bool CGlobalSettingsMap::Load(CSmtpDB* db, std::string_view section) {
    // Held across the database read as well, so no reader sees the section emptied or half filled.
    CSingleWriteLock guard(lock_);
    db_ = db;
    // The base member is named explicitly: it takes no lock, and this thread already holds the
    // write lock. For owner 0 the fall-back argument has no effect, so nothing is marked borrowed.
    bool loaded = CSettingsMap::Load(section, 0, true);
    PublishLanguage();
    return loaded;
}

bool CGlobalSettingsMap::Save(CSmtpDB* db) {
    CSingleWriteLock guard(lock_);
    db_ = db;
    // Only pending changes are written; stored values that were not changed cause no update.
    bool saved = CSettingsMap::Save(false);
    PublishLanguage();
    return saved;
}
