#pragma once
// A global setting written straight into the settings table, as the tests
// prepare a database: an empty value removes the row.
#include "database/fb/FbDatabase.h"
#include "database/fb/FbStatement.h"

#include <string>

namespace dbtest {

inline void WriteGlobalSettingRow(fb::Database& db, const std::string& section, const std::string& name,
                                  const std::string& value) {
    fb::Transaction tr(db);
    tr.Start();
    fb::Statement st(db, tr);
    st.Prepare("delete from settings where domainid=0 and section=? and name=?");
    st.Set(1, section);
    st.Set(2, name);
    st.Execute();
    if (!value.empty()) {
        st.Prepare("insert into settings (domainid,section,name,val) values (0,?,?,?)");
        st.Set(1, section);
        st.Set(2, name);
        st.Set(3, value);
        st.Execute();
    }
    tr.Commit();
}

} // namespace dbtest
