#include "database/connection/SettingsRows.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"

namespace {

// Runs work in a transaction of its own; a database error is reported and
// answers false. A connection that is not open answers false as well.
template <class Work>
bool InTransaction(CSmtpDB& db, Work work) {
    fb::Database* handle = db.Handle();
    if (!handle || !handle->Connected()) return false;
    try {
        fb::Transaction tr(*handle);
        tr.Start();
        fb::Statement st(*handle, tr);
        work(st, tr);
        tr.Commit();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// Rows of get_section_settings (id, name, val). Replacing: a row replaces an
// entry of the same name; otherwise such an entry keeps its value.
void ReadOwnerRows(fb::Statement& st, std::string_view section, int64_t owner, SettingValueMap& map, bool replace) {
    st.Prepare("select * from get_section_settings(?,?)");
    st.Set(1, section);
    st.Set(2, owner);
    st.Execute();
    while (st.Fetch()) {
        std::string name = st.GetString(2);
        auto it = map.find(name);
        if (it != map.end() && !replace) continue;
        SettingValueRecord record{st.GetInt64(1), st.GetString(3)};
        if (it != map.end())
            it->second = std::move(record);
        else
            map.emplace(std::move(name), std::move(record));
    }
}

} // namespace

size_t ReadSectionSettings(std::string_view section, SettingValueMap& map, CSmtpDB& db, int64_t owner,
                           bool includeGlobal) {
    InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        if (owner != 0) ReadOwnerRows(st, section, owner, map, true);
        if (owner == 0 || includeGlobal) ReadOwnerRows(st, section, 0, map, false);
    });
    return map.size();
}

size_t ReadUserSectionSettings(std::string_view section, SettingValueMap& map, CSmtpDB& db, int64_t userId,
                               bool fallBack) {
    int64_t domainId = 0;
    bool ok = InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare("select * from get_user_section_settings(?,?)");
        st.Set(1, section);
        st.Set(2, userId);
        st.Execute();
        while (st.Fetch()) map[st.GetString(2)] = SettingValueRecord{st.GetInt64(1), st.GetString(3)};
        if (!fallBack) return;
        st.Prepare(
            "select first 1 domains.id from domains join domainusers on "
            "domains.id=domainusers.domainid where domainusers.userid=?");
        st.Set(1, userId);
        st.Execute();
        if (st.Fetch()) domainId = st.GetInt64(1);
    });
    if (ok && fallBack) {
        SettingValueMap domainValues;
        ReadSectionSettings(section, domainValues, db, domainId, true);
        for (auto& [name, record] : domainValues) map.emplace(name, record);
    }
    return map.size();
}

int64_t InsertSetting(CSmtpDB& db, int64_t owner, std::string_view section, std::string_view name,
                      std::string_view value) {
    int64_t id = 0;
    InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare("INSERT into settings (domainid,section,name,val) values (?,?,?,?)");
        st.Set(1, owner);
        st.Set(2, section);
        st.Set(3, name);
        st.Set(4, value);
        st.Execute();
        st.Prepare("select id from settings where domainid=? and section=? and name=?");
        st.Set(1, owner);
        st.Set(2, section);
        st.Set(3, name);
        st.Execute();
        if (st.Fetch()) id = st.GetInt64(1);
    });
    return id;
}

bool UpdateSetting(CSmtpDB& db, int64_t rowId, std::string_view value) {
    return InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare("UPDATE settings SET val=? where id=?");
        st.Set(1, value);
        st.Set(2, rowId);
        st.Execute();
    });
}

int64_t InsertUserSetting(CSmtpDB& db, int64_t userId, std::string_view section, std::string_view name,
                          std::string_view value) {
    // The new id is read back so that a later save updates this row
    // instead of inserting a second one.
    int64_t id = 0;
    InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare("INSERT into usersettings (userid,section,name,val) values (?,?,?,?)");
        st.Set(1, userId);
        st.Set(2, section);
        st.Set(3, name);
        st.Set(4, value);
        st.Execute();
        st.Prepare("select max(id) from usersettings where userid=? and section=? and name=?");
        st.Set(1, userId);
        st.Set(2, section);
        st.Set(3, name);
        st.Execute();
        if (st.Fetch()) id = st.GetInt64(1);
    });
    return id;
}

bool ReadStyledDomains(CSmtpDB& db, std::vector<StyledDomain>& domains) {
    return InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare(
            "select domains.id, domains.name from domains inner join customdomainstyles on "
            "domains.id = customdomainstyles.domainid");
        st.Execute();
        while (st.Fetch()) domains.push_back(StyledDomain{st.GetInt64(1), st.GetString(2)});
    });
}

bool HasDomainStyle(CSmtpDB& db, int64_t domainId) {
    bool found = false;
    InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare(
            "SELECT 1 FROM rdb$database WHERE  EXISTS( SELECT * FROM customdomainstyles WHERE "
            "domainid=?)");
        st.Set(1, domainId);
        st.Execute();
        found = st.Fetch();
    });
    return found;
}

bool DeleteDomainStyles(CSmtpDB& db, int64_t domainId) {
    return InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare("DELETE FROM customdomainstyles where domainid=?");
        st.Set(1, domainId);
        st.Execute();
    });
}

bool WriteDomainStyle(CSmtpDB& db, int64_t domainId, int32_t fileType, std::string_view contentType,
                      std::string_view fileBytes) {
    return InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare("DELETE FROM customdomainstyles where domainid=? AND file_type=?");
        st.Set(1, domainId);
        st.Set(2, fileType);
        st.Execute();
        st.Prepare(
            "INSERT INTO customdomainstyles (domainid, file_type, mime_type, file_data) VALUES "
            "(?,?,?,?)");
        st.Set(1, domainId);
        st.Set(2, fileType);
        st.Set(3, contentType);
        st.Set(4, fileBytes);
        st.Execute();
    });
}

bool ReadDomainStyle(CSmtpDB& db, int64_t domainId, int32_t fileType, std::string& contentType,
                     std::string& fileBytes) {
    bool found = false;
    bool ok = InTransaction(db, [&](fb::Statement& st, fb::Transaction&) {
        st.Prepare("SELECT mime_type, file_data FROM customdomainstyles where domainid=? AND file_type=?");
        st.Set(1, domainId);
        st.Set(2, fileType);
        st.Execute();
        if (st.Fetch()) {
            contentType = st.GetString(1);
            fileBytes = st.GetString(2);
            found = true;
        }
    });
    if (ok && !found && domainId != 0) return ReadDomainStyle(db, 0, fileType, contentType, fileBytes);
    return found;
}

bool LoadGlobalSettings(CSmtpDB& db, SettingsSectionMap& sections) {
    fb::Database* handle = db.Handle();
    if (!handle || !handle->Connected()) return false;
    try {
        fb::Transaction tr(*handle);
        tr.Start();
        fb::Statement st(*handle, tr);
        st.Prepare("select id,section,name,val from settings where domainid=0");
        st.Execute();
        while (st.Fetch()) SetSectionValue(sections, st.GetString(2), st.GetString(3), st.GetString(4));
        tr.Commit();
        return true;
    } catch (const fb::Exception&) {
        // The caller decides what a failed load means.
        return false;
    }
}
