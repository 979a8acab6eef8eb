/*
 * Reads the settings table with a single query and appends each row to the caller's list as it is
 * fetched.
 */
#include "database/connection/SettingsListing.h"

#include "database/connection/RecordsDb.h"

bool ReadEverySettingRow(CSmtpDB& db, std::vector<StoredSettingRow>& rows) {
    return RunDbRead(db, [&](DbCall& call) {
        fb::Statement& st = call.St();
        // The outer join keeps settings whose domainid matches no domain.
        st.Prepare(
            "select s.id, s.section, s.name, s.val, s.domainid from settings s left outer join domains d on d.id = "
            "s.domainid order by lower(s.section), d.name, d.id");
        st.Execute();
        while (st.Fetch())
            rows.push_back(
                StoredSettingRow{st.GetInt64(1), st.GetString(2), st.GetString(3), st.GetString(4), st.GetInt64(5)});
        return true;
    });
}
