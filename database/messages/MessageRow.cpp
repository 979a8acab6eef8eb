/*
 * Maps columns of table messages to MessageRecord fields in two tables, one for the row and one
 * for its marks. Each table yields both the select list and the reader, so a statement built from
 * a list has to be read by the matching function, from the place where that list begins.
 */
#include "database/messages/MessageRow.h"

#include "database/connection/RowFields.h"

namespace {

// The body's own id column answers only where the record exists; the
// unqualified msgbodyid is the outer row's, whatever its alias.
constexpr const char* kKeptBodyId = "coalesce((select b.id from messagebodies b where b.id=msgbodyid),0)";

// The order here is the select order and the read order at once, so a column is added or moved in
// this one place. The body id entry is a subselect: a row with msgbodyid 7 reads as 7 while body 7
// exists, and as 0 once it is gone.
const RowField<MessageRecord> kMessageColumns[] = {
    {"id", &MessageRecord::id},
    {"fromdomainid", &MessageRecord::fromdomainid},
    {"fromuserid", &MessageRecord::fromuserid},
    {"todomainid", &MessageRecord::todomainid},
    {"touserid", &MessageRecord::touserid},
    {"state", &MessageRecord::state},
    {"scriptid", &MessageRecord::scriptid},
    {"reason", Coded<&MessageRecord::reason>()},
    {"logid", &MessageRecord::logid},
    {"outlogid", &MessageRecord::outlogid},
    {"filesize", &MessageRecord::filesize},
    {kKeptBodyId, &MessageRecord::msgbodyid},
    {"attempts", &MessageRecord::attempts},
    {"retryat", &MessageRecord::retryat},
    {"score", &MessageRecord::score},
    {"datetime", &MessageRecord::datetime},
    {"rcptto", &MessageRecord::rcptto},
    {"mailfrom", &MessageRecord::mailfrom},
    {"fromuser", &MessageRecord::fromuser},
    {"fromdomain", &MessageRecord::fromdomain},
    {"subject", &MessageRecord::subject},
    {"virusname", &MessageRecord::virusname},
    {"ip", &MessageRecord::ip},
    {"destination", &MessageRecord::destination},
};

const RowField<MessageRecord> kMarkColumns[] = {
    {"quarant", Coded<&MessageRecord::quarant>()},
    {"bayes", Coded<&MessageRecord::bayes>()},
};

} // namespace

const char* KeptBodyIdColumn() { return kKeptBodyId; }

const std::string& MessageSelectList() {
    // Built on the first call and kept for the program's run, so the reference stays valid and
    // callers can build static SQL from it.
    static const std::string list = ColumnList<MessageRecord>(kMessageColumns);
    return list;
}

// With first = 3 the 24 columns take places 3 to 26 and the answer is 27.
int ReadMessageRow(fb::Statement& st, MessageRecord& record, int first) {
    return ReadRow<MessageRecord>(st, kMessageColumns, record, first);
}

const std::string& MessageMarksSelectList() {
    static const std::string list = ColumnList<MessageRecord>(kMarkColumns);
    return list;
}

// Fills just the two marks, so it can follow ReadMessageRow on the same record without disturbing
// what that read.
int ReadMessageMarks(fb::Statement& st, MessageRecord& record, int first) {
    return ReadRow<MessageRecord>(st, kMarkColumns, record, first);
}
