/*
 * Refreshes the selectivity the database keeps for its indices. The messages table's unique index
 * is looked up by name, recomputed and committed, and a further call then reads the new value back
 * as a row estimate.
 */
#include "database/messages/IndexStatistics.h"

#include "database/connection/RecordsDb.h"
#include "database/messages/Messages.h"

namespace {

// A name from the system tables as a quoted identifier; the stored names
// are blank-padded.
std::string QuotedIdentifier(std::string name) {
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string quoted = "\"";
    for (char c : name) {
        // An inner quote is doubled so that it cannot end the identifier early: A"B becomes
        // "A""B".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

void RefreshMessageIndexStatistics(CSmtpDB& db) {
    std::string index;
    const bool refreshed =
        QueryText(
            db, index,
            "SELECT RDB$INDEX_NAME FROM RDB$INDICES WHERE RDB$RELATION_NAME = 'MESSAGES' AND RDB$UNIQUE_FLAG = 1") &&
        RunDbCall(db, [&](DbCall& call) {
            call.St().ExecuteImmediate("SET STATISTICS INDEX " + QuotedIdentifier(index));
            // Committed here so that the read below, a call of its own, can see the new figure.
            call.Commit();
            return true;
        });
    if (!refreshed) return;
    RunDbCall(db, [](DbCall& call) {
        auto& st = call.St();
        // A unique index has selectivity 1 / rows, so 0.0005 gives 2000; the CASE keeps a stored 0
        // from being divided by.
        st.Execute(
            "SELECT CASE WHEN RDB$INDICES.RDB$STATISTICS=0 THEN 0 ELSE CAST(1 / RDB$INDICES.RDB$STATISTICS "
            "AS INTEGER) END FROM RDB$INDICES WHERE RDB$RELATION_NAME = 'MESSAGES' AND RDB$UNIQUE_FLAG = 1");
        if (st.Fetch()) MessageRowEstimate = st.GetInt64(1);
        return true;
    });
}

bool RunMaintenanceSelectivity(CSmtpDB& db) {
    return ExecuteCommitted(db, "execute procedure maintenance_selectivity");
}
