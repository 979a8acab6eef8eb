#include "database/screendata/Selectors.h"

#include "database/connection/RecordsDb.h"

namespace {

// id, domainid, name, publickey, privatekey.
DkimSelectorRecord SelectorRow(fb::Statement& st) {
    DkimSelectorRecord r;
    r.id = st.GetInt64(1);
    r.domainid = st.GetInt64(2);
    r.Name = st.GetString(3);
    r.PublicKey = st.GetString(4);
    r.PrivateKey = st.GetString(5);
    return r;
}

} // namespace

bool GetSelectorsForDomin(CSmtpDB& db, std::vector<DkimSelectorRecord>& list, int64_t domainId, bool ascending) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(ascending
                       ? "select id,domainid,name,publickey,privatekey from selectors where domainid=? order by name"
                       : "select id,domainid,name,publickey,privatekey from selectors where domainid=? order by name "
                         "desc");
        st.Set(1, domainId);
        st.Execute();
        while (st.Fetch()) list.push_back(SelectorRow(st));
        return true;
    });
}

bool ReadSelectorByName(CSmtpDB& db, DkimSelectorRecord& record, const std::string& selector,
                        const std::string& domainName) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(
            "select id,domainid,name,publickey,privatekey from selectors where name=? and domainid = "
            "(select id from domains where name=?)");
        st.Set(1, selector);
        st.Set(2, domainName);
        st.Execute();
        if (!st.Fetch()) return false;
        record = SelectorRow(st);
        return true;
    });
}

bool FindSelectorId(CSmtpDB& db, const std::string& selector, int64_t domainId) {
    return QueryHasRow(db, "select id from selectors where name=? and domainid=?", selector, domainId);
}

bool WriteSelector(CSmtpDB& db, const DkimSelectorRecord& record) {
    const bool keepPrivateKey = IsHiddenSecret(record.PrivateKey);
    if (keepPrivateKey && record.id == 0) {
        db.SetLastError("A new selector needs its private key.");
        return false;
    }
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (record.id == 0) {
            st.Prepare("INSERT INTO selectors (domainid, name, publickey, privatekey) values (?,?,?,?)");
            st.Set(4, record.PrivateKey);
        } else if (keepPrivateKey) {
            // The page showed the placeholder, not the key: keep the stored one.
            st.Prepare("UPDATE selectors SET domainid=?,name=?,publickey=? WHERE id=?");
            st.Set(4, record.id);
        } else {
            st.Prepare("UPDATE selectors SET domainid=?,name=?,publickey=?,privatekey=? WHERE id=?");
            st.Set(4, record.PrivateKey);
            st.Set(5, record.id);
        }
        st.Set(1, record.domainid);
        st.Set(2, record.Name);
        st.Set(3, record.PublicKey);
        st.Execute();
        call.Commit();
        return true;
    });
}

bool DeleteSelectorByName(CSmtpDB& db, const std::string& selector, int64_t domainId) {
    return ExecuteCommitted(db, "delete from selectors where name=? and domainid=?", selector, domainId);
}

bool DeleteSelector(CSmtpDB& db, int64_t id) {
    return ExecuteCommitted(db, "delete from selectors where id=? and domainid=?", id, int64_t{0});
}
