/*
 * Runs the SQL behind the settings maps and the per-domain style files. The section reads use
 * look-ups prepared through RunDbLookup and fill a caller's map whose entries hold the row id
 * beside the value; the writes and the style functions go through CommitWhenOpen. That id ties
 * reading to writing: a value that has one can later be changed by updating its row, a value
 * without one has to be inserted. Which owner's value wins is settled by the order of reading, the
 * more specific owner before the general one.
 */
#include "database/connection/SettingsRows.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"

namespace {

// Rows of get_section_settings (id, name, val). Replacing: a row replaces an
// entry of the same name; otherwise such an entry keeps its value.
void ReadOwnerRows(DbLookup& lookup, std::string_view section, int64_t owner, SettingValueMap& map, bool replace) {
    auto& st = lookup.Prepared("select * from get_section_settings(?,?)");
    st.Set(1, section);
    st.Set(2, owner);
    st.Execute();
    while (st.Fetch()) {
        std::string name = st.GetString(2);
        auto it = map.find(name);
        // With replace false the first value in the map wins, also between two rows of the same
        // name; with replace true the last row read wins.
        if (it != map.end() && !replace) continue;
        SettingValueRecord record{st.GetInt64(1), st.GetString(3)};
        if (it != map.end())
            it->second = std::move(record);
        else
            map.emplace(std::move(name), std::move(record));
    }
}

// Inserts (owner, section, name, value) and answers the id that the select
// on (owner, section, name) reads back, 0 when it reads none. The id lets a
// later save update this row instead of inserting a second one.
int64_t InsertOwnedRow(CSmtpDB& db, const char* insertSql, const char* idSql, int64_t owner, std::string_view section,
                       std::string_view name, std::string_view value) {
    int64_t id = 0;
    CommitWhenOpen(db, [&](fb::Statement& st) {
        st.Prepare(insertSql);
        BindParameters(st, owner, section, name, value);
        st.Execute();
        // Parameters are bound by position, so insertSql must take owner, section, name, value and
        // idSql owner, section, name, in that order.
        st.Prepare(idSql);
        BindParameters(st, owner, section, name);
        st.Execute();
        if (st.Fetch()) id = st.GetInt64(1);
        return true;
    });
    return id;
}

} // namespace

size_t ReadSectionSettings(std::string_view section, SettingValueMap& map, CSmtpDB& db, int64_t owner,
                           bool includeGlobal) {
    // Without a connection the map stays as it was and its present size is answered, which need
    // not be 0.
    if (!db.IsConnected()) return map.size();
    RunDbLookup(db, [&](DbLookup& lookup) {
        // The owner's rows go in first and the global rows only fill gaps. Starting from an empty
        // map, with A=1 for domain 7 and A=2, B=3 as global rows, the result is A=1, B=3. Owner 0
        // skips this read because its rows are the global ones.
        if (owner != 0) ReadOwnerRows(lookup, section, owner, map, true);
        if (owner == 0 || includeGlobal) ReadOwnerRows(lookup, section, 0, map, false);
        return true;
    });
    return map.size();
}

size_t ReadUserSectionSettings(std::string_view section, SettingValueMap& map, CSmtpDB& db, int64_t userId,
                               bool fallBack) {
    // Stays 0 when the user has no domain; ReadSectionSettings then reads the global rows alone.
    int64_t domainId = 0;
    // Read for every recipient of every message.
    if (!db.IsConnected()) return map.size();
    bool ok = RunDbLookup(db, [&](DbLookup& lookup) {
        auto& st = lookup.Prepared("select * from get_user_section_settings(?,?)");
        st.Set(1, section);
        st.Set(2, userId);
        st.Execute();
        while (st.Fetch()) map[st.GetString(2)] = SettingValueRecord{st.GetInt64(1), st.GetString(3)};
        if (fallBack) {
            auto& domainSt = lookup.Prepared(
                "select first 1 domains.id from domains join domainusers on "
                "domains.id=domainusers.domainid where domainusers.userid=?");
            domainSt.Set(1, userId);
            domainSt.Execute();
            if (domainSt.Fetch()) domainId = domainSt.GetInt64(1);
        }
        return true;
    });
    if (ok && fallBack) {
        // Domain and global values are gathered in a map of their own, because a domain's rows
        // would replace the user's entries. The emplace below adds just the names the user lacks:
        // user A=1, domain A=2, B=3 and global B=4, C=5 give A=1, B=3, C=5.
        SettingValueMap domainValues;
        ReadSectionSettings(section, domainValues, db, domainId, true);
        for (auto& [name, record] : domainValues) map.emplace(name, record);
    }
    return map.size();
}

int64_t InsertSetting(CSmtpDB& db, int64_t owner, std::string_view section, std::string_view name,
                      std::string_view value) {
    return InsertOwnedRow(db, "INSERT into settings (domainid,section,name,val) values (?,?,?,?)",
                          "select id from settings where domainid=? and section=? and name=?", owner, section, name,
                          value);
}

// The row is found by id alone, so the id must come from table settings; an id of usersettings
// would hit an unrelated row.
bool UpdateSetting(CSmtpDB& db, int64_t rowId, std::string_view value) {
    return CommitWhenOpen(db, [&](fb::Statement& st) {
        st.Prepare("UPDATE settings SET val=? where id=?");
        st.Set(1, value);
        st.Set(2, rowId);
        st.Execute();
        return true;
    });
}

// The max(id) picks the highest id when the user has several rows of that name.
int64_t InsertUserSetting(CSmtpDB& db, int64_t userId, std::string_view section, std::string_view name,
                          std::string_view value) {
    return InsertOwnedRow(db, "INSERT into usersettings (userid,section,name,val) values (?,?,?,?)",
                          "select max(id) from usersettings where userid=? and section=? and name=?", userId, section,
                          name, value);
}

// Appends to the list without clearing it. The inner join leaves out style rows whose domain has
// no row in table domains.
bool ReadStyledDomains(CSmtpDB& db, std::vector<StyledDomain>& domains) {
    return CommitWhenOpen(db, [&](fb::Statement& st) {
        st.Prepare(
            "select domains.id, domains.name from domains inner join customdomainstyles on "
            "domains.id = customdomainstyles.domainid");
        st.Execute();
        while (st.Fetch()) domains.push_back(StyledDomain{st.GetInt64(1), st.GetString(2)});
        return true;
    });
}

bool HasDomainStyle(CSmtpDB& db, int64_t domainId) {
    bool found = false;
    CommitWhenOpen(db, [&](fb::Statement& st) {
        // Firebird's system table rdb$database has one row, so this yields one row or none however
        // many files the domain has, and the fetch itself is the answer.
        st.Prepare(
            "SELECT 1 FROM rdb$database WHERE  EXISTS( SELECT * FROM customdomainstyles WHERE "
            "domainid=?)");
        st.Set(1, domainId);
        st.Execute();
        found = st.Fetch();
        return true;
    });
    return found;
}

// Removes the files of every type; ReadDomainStyle then falls back to domain 0 for this domain.
bool DeleteDomainStyles(CSmtpDB& db, int64_t domainId) {
    return CommitWhenOpen(db, [&](fb::Statement& st) {
        st.Prepare("DELETE FROM customdomainstyles where domainid=?");
        st.Set(1, domainId);
        st.Execute();
        return true;
    });
}

bool WriteDomainStyle(CSmtpDB& db, int64_t domainId, int32_t fileType, std::string_view contentType,
                      std::string_view fileBytes) {
    return CommitWhenOpen(db, [&](fb::Statement& st) {
        // Deleting first lets the same insert serve a new file and a replacement, without asking
        // whether a row exists.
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
        return true;
    });
}

bool ReadDomainStyle(CSmtpDB& db, int64_t domainId, int32_t fileType, std::string& contentType,
                     std::string& fileBytes) {
    bool found = false;
    bool ok = CommitWhenOpen(db, [&](fb::Statement& st) {
        st.Prepare("SELECT mime_type, file_data FROM customdomainstyles where domainid=? AND file_type=?");
        st.Set(1, domainId);
        st.Set(2, fileType);
        st.Execute();
        if (st.Fetch()) {
            contentType = st.GetString(1);
            fileBytes = st.GetString(2);
            found = true;
        }
        return true;
    });
    // Falls back only when the read itself worked and found nothing, not after a database error.
    // The test for domain 0 ends the recursion after one step.
    if (ok && !found && domainId != 0) return ReadDomainStyle(db, 0, fileType, contentType, fileBytes);
    return found;
}

bool LoadGlobalSettings(CSmtpDB& db, SettingsSectionMap& sections) {
    // The caller decides what a failed load means.
    return CommitWhenOpen(
        db,
        [&](fb::Statement& st) {
            st.Prepare("select id,section,name,val from settings where domainid=0");
            st.Execute();
            while (st.Fetch()) SetSectionValue(sections, st.GetString(2), st.GetString(3), st.GetString(4));
            return true;
        },
        DbErrors::Quiet);
}
