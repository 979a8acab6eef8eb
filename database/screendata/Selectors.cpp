/*
 * Builds the SQL for the selectors table from one column table, so reads, inserts and updates
 * share the same order of fields. Each function runs its statement as one database call on the
 * connection it is given; reads turn a fetched row into a record through the shared row reader,
 * and writes commit before they report success. A write first decides whether the posted private
 * key is real and then picks the columns to match.
 */
#include "database/screendata/Selectors.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"

namespace {

// The selectors row but its id; the private key last, for the update that
// keeps it.
const RowField<DkimSelectorRecord> kSelectorColumns[] = {
    {"domainid", &DkimSelectorRecord::domainid},
    {"name", &DkimSelectorRecord::Name},
    {"publickey", &DkimSelectorRecord::PublicKey},
    {"privatekey", &DkimSelectorRecord::PrivateKey},
};

const auto SelectorRow = IdRowReader(kSelectorColumns);

std::string SelectorSelect() { return "select " + IdColumnList<DkimSelectorRecord>(kSelectorColumns); }

} // namespace

// Rows are appended to the list; it is not cleared first.
bool GetSelectorsForDomin(CSmtpDB& db, std::vector<DkimSelectorRecord>& list, int64_t domainId, bool ascending) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(SelectorSelect() + " from selectors where domainid=? order by name" + (ascending ? "" : " desc"));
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
        // An unknown domain name makes the subquery null, and a comparison with null matches no
        // row, so that case ends like a missing selector.
        st.Prepare(SelectorSelect() +
                   " from selectors where name=? and domainid = (select id from domains where name=?)");
        st.Set(1, selector);
        st.Set(2, domainName);
        st.Execute();
        // Without a row the record keeps its earlier contents.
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
    // With id 0 there is no stored row whose key could be kept, so the placeholder would leave the
    // selector without one.
    if (keepPrivateKey && record.id == 0) {
        db.SetLastError("A new selector needs its private key.");
        return false;
    }
    // The page showed the placeholder, not the key: keep the stored one.
    const std::span<const RowField<DkimSelectorRecord>> fields =
        keepPrivateKey ? std::span(kSelectorColumns).first(3) : std::span(kSelectorColumns);
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (record.id == 0) {
            st.Prepare(InsertStatement("selectors", fields));
        } else {
            st.Prepare(UpdateByIdStatement("selectors", fields));
            // The id comes after the column values: parameter 5 when all four columns are written,
            // parameter 4 when the private key is left out.
            st.Set(static_cast<int>(fields.size()) + 1, record.id);
        }
        BindRow(st, fields, record);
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
