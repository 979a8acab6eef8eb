/*
 * Keeps the black, white and address lists in the lists table and answers whether a value is on
 * them. A row belongs to a list type and an owner, and the owner id means a user or a domain
 * depending on the type; the lists written by WriteList use owner 0. The tests look for the value
 * itself and for its domain wildcard. Several of them can also delete the value instead, and the
 * bool tests report true when no row matches, so read each result with care. Tests for a single
 * user may go on to compare the value with the user's own address.
 */
#include "database/screendata/Lists.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"
#include "database/directory/Users.h"

#include <optional>

namespace {

// What the list readers read of a lists row: its owner is not read.
const RowField<ListEntryRecord> kEntryColumns[] = {
    {"listtype", Coded<&ListEntryRecord::listtype>()},
    {"ip", &ListEntryRecord::IP},
    {"val", &ListEntryRecord::Value},
    {"comment", &ListEntryRecord::Comments},
};

// Reads the id and then the columns in the order of kEntryColumns, so it fits only queries whose
// select list comes from EntriesWhere.
const auto EntryRow = IdRowReader(kEntryColumns);

// "id,listtype,... from lists where " and the condition, behind a select.
std::string EntriesWhere(const char* condition) {
    return IdColumnList<ListEntryRecord>(kEntryColumns) + " from lists where " + condition;
}

// List types are bound as 32-bit numbers.
constexpr int32_t Type(ListType type) { return StoredNumber(type); }

// One existence query: true when it finds a row.
template <class... Values>
void Run(fb::Statement& st, const std::string& sql, const Values&... values) {
    // Values are bound in the order of the question marks. No row is fetched here: after a select
    // the caller fetches, while the output of an execute procedure is read directly.
    st.Prepare(sql);
    BindParameters(st, values...);
    st.Execute();
}

// One query: true when it finds a row, which the statement then holds.
template <class... Values>
bool Exists(fb::Statement& st, const std::string& sql, const Values&... values) {
    Run(st, sql, values...);
    return st.Fetch();
}

void AppendEntryRows(fb::Statement& st, std::vector<ListEntryRecord>& list) {
    while (st.Fetch()) list.push_back(EntryRow(st));
}

// work(call)'s answer on a call of its own; a database error is reported
// and answers onError (list tests fail towards "listed").
template <class Answer, class Work>
Answer AnswerOr(CSmtpDB& db, Answer onError, Work&& work) {
    // The answer starts out as onError and is replaced only when work returns. An exception on the
    // way, a failed commit included, therefore leaves onError standing, and RunDbCall's own result
    // is not needed.
    Answer answer = onError;
    RunDbCall(db, [&](DbCall& call) {
        answer = work(call);
        return true;
    });
    return answer;
}

// After a user-list test found no row: is the value the owning user's own address?
int OwnAddressAnswer(CSmtpDB& db, const ListEntryRecord& entry) {
    // The address must belong to the very user who owns the entry; another user's address counts
    // as not listed.
    UserRecord user;
    if (FindUserByAddress(db, entry.Value, user) && user.id == entry.ownerid) return kOwnAddress;
    return kNotListed;
}

} // namespace

std::string DomainWildcard(const std::string& value) {
    const auto at = value.find('@');
    return "*@" + (at == std::string::npos ? value : value.substr(at + 1));
}

// Rows are added behind whatever the list already holds.
bool ReadList(CSmtpDB& db, int64_t ownerId, ListType listType, std::vector<ListEntryRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        Run(call.St(), "select " + EntriesWhere("listtype=? and ownerid=? order by val, ip"), StoredNumber(listType),
            ownerId);
        AppendEntryRows(call.St(), list);
        return true;
    });
}

// The count covers the whole list, not the page, so a caller can work out the number of pages. On
// a database error it is set to 0, even if the counting itself had succeeded.
bool ReadListPage(CSmtpDB& db, ListType listType, int64_t first, int64_t skip, int64_t& count, int64_t ownerId,
                  std::vector<ListEntryRecord>& list) {
    const bool read = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        Run(st, "select count(*) from lists where listtype=? and ownerid=?", StoredNumber(listType), ownerId);
        count = st.Fetch() ? st.GetInt64(1) : 0;
        // Firebird's first and skip stand before the column list, so their values are bound ahead
        // of the condition's. With first 20 and skip 40 the page holds rows 41 to 60; the fixed
        // order by val and ip keeps the pages consistent.
        Run(st, "select first ? skip ? " + EntriesWhere("listtype=? and ownerid=? order by val, ip"), first, skip,
            StoredNumber(listType), ownerId);
        AppendEntryRows(st, list);
        return true;
    });
    if (!read) count = 0;
    return read;
}

bool ReadListEntry(CSmtpDB& db, ListEntryRecord& record, int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // A missing row is reported through id 0 with a true result; false is left for database
        // errors.
        if (!Exists(st, "select " + EntriesWhere("id=?"), id)) {
            record.id = 0;
            return true;
        }
        // EntryRow builds a new record without an owner, so the caller's owner id is saved across
        // the assignment.
        const int64_t owner = record.ownerid;
        record = EntryRow(st);
        record.ownerid = owner;
        return true;
    });
}

// Type, address, value and owner must all match exactly; no wildcard is tried. The id becomes 0
// when nothing matches, so an old id does not linger.
bool FindListEntry(CSmtpDB& db, ListEntryRecord& record) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        record.id = Exists(st, "select id from lists where listtype=? and ip=? and val=? and ownerid=?",
                           StoredNumber(record.listtype), record.IP, record.Value, record.ownerid)
                        ? st.GetInt64(1)
                        : 0;
        return record.id != 0;
    });
}

// The owner comes from the parameter, not from the record's ownerid, both for finding the row and
// for writing it.
bool WriteListEntry(CSmtpDB& db, ListEntryRecord& record, int64_t ownerId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        int64_t id = record.id;
        // An entry without an id that repeats an existing value and address in the same list takes
        // over that row's id. It then goes the update way, which renews the comment instead of
        // adding a duplicate.
        if (id == 0 && Exists(st, "select id from lists where val=? and ip=? and listtype=? and ownerid=?",
                              record.Value, record.IP, StoredNumber(record.listtype), ownerId))
            id = st.GetInt64(1);
        if (id == 0) {
            Run(st, "execute procedure insert_list(?,?,?,?,?)", ownerId, StoredNumber(record.listtype), record.Value,
                record.IP, record.Comments);
            id = st.GetInt64(1);
        } else {
            // An id from a form is trusted only for a row of the caller's
            // owner and list: another owner's row is neither changed nor taken.
            Run(st, "update lists set val=?, ip=?, comment=? where id=? and ownerid=? and listtype=?", record.Value,
                record.IP, record.Comments, id, ownerId, StoredNumber(record.listtype));
            // No affected row means that the id, owner and list type do not belong together.
            // Leaving here skips the commit and keeps the record's id as it was.
            if (st.AffectedRows() == 0) {
                db.SetLastError("The list entry does not exist in this list.");
                return false;
            }
        }
        call.Commit();
        // Set after the commit, so a failed insert does not leave the record with the id of a row
        // that was never stored.
        record.id = id;
        return true;
    });
}

// Replaces the complete list of owner 0. The delete and the inserts share one commit, so a failure
// midway keeps the old list, and an empty vector clears it.
bool WriteList(CSmtpDB& db, const std::vector<std::string>& values, ListType listType) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        Run(st, "delete from lists where ownerid=? and listtype=?", int64_t{0}, Type(listType));
        // Prepared once and executed for each value. The parameters are owner, type, value,
        // address and comment, the last two left empty here.
        st.Prepare("execute procedure insert_list(?,?,?,?,?)");
        for (const std::string& value : values) {
            BindParameters(st, int64_t{0}, Type(listType), value, "", "");
            st.Execute();
        }
        call.Commit();
        return true;
    });
}

// The id alone is not enough: owner and list type must match too, so an id from another list
// deletes nothing.
bool DeleteListEntry(CSmtpDB& db, int64_t id, int64_t ownerId, ListType listType) {
    return ExecuteCommitted(db, "delete from lists where id=? and ownerid=? and listtype=?", id, ownerId,
                            int64_t{StoredNumber(listType)});
}

bool ReadListValues(CSmtpDB& db, ListType listType, int64_t ownerId, ListCacheEntry& entry) {
    // The column depends on the list type: IP lists deliver the address, IpShield joins both as
    // value,address, and the others deliver the value. Every variant takes type and owner in the
    // same order and returns a single text column, so the reading below is common to them.
    const char* sql = "select val from lists where listtype=? and ownerid=?";
    if (IsIpList(listType))
        sql = "select ip from lists where listtype=? and ownerid=?";
    else if (listType == ListType::IpShield)
        sql = "select val ||','|| ip from lists where listtype=? and ownerid=?";
    // The entry is filled only from a complete read, so a caller that keeps
    // its old values on failure never serves half a list.
    std::vector<std::string> values;
    // A user's own lists are read for every message to the user.
    const bool read = RunDbLookup(db, [&](DbLookup& lookup) {
        auto& st = ExecuteWith(lookup.Prepared(sql), StoredNumber(listType), ownerId);
        while (st.Fetch()) values.push_back(st.GetString(1));
        return true;
    });
    // A failed read leaves both the old values and the rebuild flag untouched; the flag is cleared
    // only along with the new values.
    if (!read) return false;
    entry.values = std::move(values);
    entry.rebuild = false;
    return true;
}

// True means that none of the three white list types holds the value or its wildcard, whoever the
// owner is. A database error gives true as well. With remove set the exact value is deleted from
// these lists for all owners, a wildcard row stays, and the result is true.
bool IsListedInTypes(CSmtpDB& db, const ListEntryRecord& entry, bool remove) {
    const std::string& value = entry.Value;
    const std::string wildcard = DomainWildcard(value);
    return AnswerOr(db, true, [&](DbCall& call) {
        auto& st = call.St();
        if (remove) {
            Run(st, "DELETE FROM LISTS WHERE LISTTYPE IN (?,?,?) AND VAL=?", Type(ListType::UserWhite),
                Type(ListType::DomainWhiteAddress), Type(ListType::WhiteAddress), value);
            call.Commit();
            return true;
        }
        // RDB$DATABASE is Firebird's system table with exactly one row, so the query yields one
        // row or none however many list entries match.
        return !Exists(st,
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT * FROM LISTS WHERE LISTTYPE IN (?,?,?) AND "
                       "(VAL=? OR VAL=?))",
                       Type(ListType::UserWhite), Type(ListType::DomainWhiteAddress), Type(ListType::WhiteAddress),
                       value, wildcard);
    });
}

// Here the entry's ownerid is a domain id. The domain's own white list is searched first and then
// the white lists of its users, found through DOMAINUSERS; true means that neither has a match.
bool IsListedForDomainUsers(CSmtpDB& db, const ListEntryRecord& entry, bool remove) {
    const std::string& value = entry.Value;
    const std::string wildcard = DomainWildcard(value);
    const int64_t domain = entry.ownerid;
    return AnswerOr(db, true, [&](DbCall& call) {
        auto& st = call.St();
        if (remove) {
            // Both deletes are made permanent by the one commit below, so the value leaves the
            // domain list and the users' lists together or not at all.
            Run(st, "DELETE FROM LISTS WHERE LISTTYPE=? AND OWNERID=? AND VAL=?", Type(ListType::DomainWhiteAddress),
                domain, value);
            Run(st,
                "DELETE FROM LISTS WHERE ID IN (SELECT LISTS.ID FROM LISTS INNER JOIN DOMAINUSERS DU ON "
                "LISTS.OWNERID = DU.USERID WHERE LISTTYPE=? AND DU.DOMAINID=? AND VAL=?)",
                Type(ListType::UserWhite), domain, value);
            call.Commit();
            return true;
        }
        if (Exists(st,
                   "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT * FROM LISTS WHERE LISTTYPE=? AND OWNERID=? AND "
                   "(VAL=? OR VAL=?))",
                   Type(ListType::DomainWhiteAddress), domain, value, wildcard))
            return false;
        return !Exists(st,
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT * FROM LISTS INNER JOIN DOMAINUSERS DU ON "
                       "LISTS.OWNERID = DU.USERID WHERE LISTTYPE=? AND DU.DOMAINID=? AND (VAL=? OR VAL=?))",
                       Type(ListType::UserWhite), domain, value, wildcard);
    });
}

// Tests the BlackAddress type without regard to the owner and is true when nothing matches.
// Removal again takes the exact value and leaves a wildcard such as *@example.com in place.
bool IsListedAnyOwner(CSmtpDB& db, const ListEntryRecord& entry, bool remove) {
    const std::string& value = entry.Value;
    const std::string wildcard = DomainWildcard(value);
    return AnswerOr(db, true, [&](DbCall& call) {
        auto& st = call.St();
        if (remove) {
            Run(st, "DELETE FROM LISTS WHERE LISTTYPE=? AND VAL=?", Type(ListType::BlackAddress), value);
            call.Commit();
            return true;
        }
        return !Exists(st,
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT * FROM LISTS WHERE LISTTYPE=? AND (VAL=? OR "
                       "VAL=?))",
                       Type(ListType::BlackAddress), wildcard, value);
    });
}

// This one uses RunDbCall directly, so a database error gives false, the same answer as a matching
// row, whereas the AnswerOr tests above give true. The owner id is a domain id and restricts only
// the DomainBlackAddress part of the condition.
bool IsListedGlobalOrOwner(CSmtpDB& db, const ListEntryRecord& entry) {
    const std::string wildcard = DomainWildcard(entry.Value);
    return RunDbCall(db, [&](DbCall& call) {
        return !Exists(call.St(),
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS(SELECT * FROM LISTS WHERE (LISTTYPE=? OR (LISTTYPE=? "
                       "AND OWNERID=?)) AND (VAL=? OR VAL=?))",
                       Type(ListType::BlackAddress), Type(ListType::DomainBlackAddress), entry.ownerid, wildcard,
                       entry.Value);
    });
}

// The optional separates a settled answer from an open one: a match or a database error gives
// kListed, a removal kNotListed, and an empty value says that no row was found.
int IsListedForOwner(CSmtpDB& db, const ListEntryRecord& entry, bool remove) {
    const std::string& value = entry.Value;
    const std::string wildcard = DomainWildcard(value);
    const auto answer = AnswerOr<std::optional<int>>(db, kListed, [&](DbCall& call) -> std::optional<int> {
        auto& st = call.St();
        if (remove) {
            Run(st, "DELETE FROM LISTS WHERE LISTTYPE=? AND OWNERID=? AND VAL=?", Type(ListType::UserWhite),
                entry.ownerid, value);
            call.Commit();
            return kNotListed;
        }
        if (Exists(st,
                   "SELECT 1 FROM RDB$DATABASE WHERE EXISTS(SELECT * FROM LISTS WHERE LISTTYPE = ? AND OWNERID=? "
                   "AND (VAL=? OR VAL=?))",
                   Type(ListType::UserWhite), entry.ownerid, value, wildcard))
            return kListed;
        return std::nullopt;
    });
    // The own-address look-up happens only for the open case, after the list call has ended, so
    // neither a removal nor an error reaches it.
    return answer ? *answer : OwnAddressAnswer(db, entry);
}

// Searches three levels at once: the BlackAddress type for all owners, the domain's list under
// domainId and the user's list under entry.ownerid. The inner true means found, the reverse of the
// bool tests above, so a database error comes out as kListed.
int IsListedGlobalOrOwners(CSmtpDB& db, const ListEntryRecord& entry, int64_t domainId) {
    const std::string wildcard = DomainWildcard(entry.Value);
    const bool listed = AnswerOr(db, true, [&](DbCall& call) {
        return Exists(call.St(),
                      "SELECT 1 FROM RDB$DATABASE WHERE EXISTS(SELECT * FROM LISTS WHERE (LISTTYPE=? OR (LISTTYPE=? "
                      "AND OWNERID=?) OR (LISTTYPE=? AND OWNERID=?)) AND (VAL=? OR VAL=?))",
                      Type(ListType::BlackAddress), Type(ListType::DomainBlackAddress), domainId,
                      Type(ListType::UserBlack), entry.ownerid, wildcard, entry.Value);
    });
    // Only a completed search without a match goes on to the own-address check, which can still
    // turn the answer into kOwnAddress.
    return listed ? kListed : OwnAddressAnswer(db, entry);
}
