/*
 * Reads, writes and tests the rows of the lists table, where a row belongs to a list type and an
 * owner. The functions that open a DbCall work in a transaction that is rolled back unless they
 * reach Commit, and they report a Firebird exception instead of passing it on. The lookups share
 * DomainWildcard and Exists, so an address is matched both by its own row and by the wildcard row
 * of its domain. Lookups that return bool answer true when no row matches, while those that return
 * int can also say that the value is the owner's own address. Where a lookup takes a remove flag,
 * it deletes the exact value instead of testing for it.
 */
#include "database/Lists.h"

#include "database/RecordsDb.h"
#include "database/Users.h"

namespace {

// id, listtype, ip, val, comment.
ListEntryRecord EntryRow(fb::Statement& st) {
    // Columns are taken by position, so a select that feeds this must keep that order. The owner
    // is not among them: ownerid keeps the record's default, and a caller that needs it has to set
    // it.
    ListEntryRecord r;
    r.id = st.GetInt64(1);
    r.listtype = st.GetInt16(2);
    r.IP = st.GetString(3);
    r.Value = st.GetString(4);
    r.Comments = st.GetString(5);
    return r;
}

// List types are bound as 32-bit numbers.
constexpr int32_t Type(ListType type) { return type; }

// One existence query: true when it finds a row.
template <class... Values>
bool Exists(fb::Statement& st, const char* sql, const Values&... values) {
    // A statement can be prepared again for another query, which lets a caller run several tests
    // in one transaction. The values are bound in the order given, so they must follow the order
    // of the question marks.
    st.Prepare(sql);
    BindParameters(st, values...);
    st.Execute();
    return st.Fetch();
}

// Executes without committing, so a caller can group several deletes under one Commit.
template <class... Values>
void Run(fb::Statement& st, const char* sql, const Values&... values) {
    st.Prepare(sql);
    BindParameters(st, values...);
    st.Execute();
}

// After a user-list test found no row: is the value the owning user's own address?
int OwnAddressAnswer(CSmtpDB& db, const ListEntryRecord& entry) {
    // The value is looked up as a user's address and that user's id compared with entry.ownerid,
    // so an address of some other user still counts as not listed.
    UserRecord user;
    if (FindUserByAddress(db, entry.Value, user) && user.id == entry.ownerid)
        return kOwnAddress;
    return kNotListed;
}

}  // namespace

std::string DomainWildcard(const std::string& value) {
    const auto at = value.find('@');
    return "*@" + (at == std::string::npos ? value : value.substr(at + 1));
}

// Rows are appended to list without clearing it, and those fetched before a failure stay there, so
// the result has to be checked before the list is used.
bool ReadList(CSmtpDB& db, int64_t ownerId, int16_t listType, std::vector<ListEntryRecord>& list) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select id,listtype,ip,val,comment from lists where listtype=? and ownerid=? order by val, ip");
        st.Set(1, listType);
        st.Set(2, ownerId);
        st.Execute();
        while (st.Fetch())
            list.push_back(EntryRow(st));
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// first is the page size and skip the number of rows passed over: first 20 with skip 40 gives rows
// 41 to 60. count receives the size of the whole list, not of the page, and is 0 after a failure.
// Rows are appended to list.
bool ReadListPage(CSmtpDB& db, int16_t listType, int64_t first, int64_t skip, int64_t& count, int64_t ownerId,
                  std::vector<ListEntryRecord>& list) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select count(*) from lists where listtype=? and ownerid=?");
        st.Set(1, listType);
        st.Set(2, ownerId);
        st.Execute();
        count = st.Fetch() ? st.GetInt64(1) : 0;
        // The fixed order by val and ip is what makes consecutive pages fit together; it is also
        // the order ReadList uses.
        st.Prepare("select first ? skip ? id,listtype,ip,val,comment from lists where listtype=? and ownerid=? "
                   "order by val, ip");
        st.Set(1, first);
        st.Set(2, skip);
        st.Set(3, listType);
        st.Set(4, ownerId);
        st.Execute();
        while (st.Fetch())
            list.push_back(EntryRow(st));
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        count = 0;
        return false;
    }
}

// A missing row is not a failure: the result is true with record.id set to 0. False means a
// database error.
bool ReadListEntry(CSmtpDB& db, ListEntryRecord& record, int64_t id) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select id,listtype,ip,val,comment from lists where id=?");
        st.Set(1, id);
        st.Execute();
        if (!st.Fetch()) {
            record.id = 0;
            return true;
        }
        // EntryRow returns a record without an owner, so the caller's ownerid is kept aside and
        // put back. It is the value passed in, not one read from the row.
        const int64_t owner = record.ownerid;
        record = EntryRow(st);
        record.ownerid = owner;
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// All four of type, IP, value and owner must match. False stands for no match, which also sets
// record.id to 0, and for a database error, which leaves the id as it was if the query fails.
bool FindListEntry(CSmtpDB& db, ListEntryRecord& record) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select id from lists where listtype=? and ip=? and val=? and ownerid=?");
        st.Set(1, record.listtype);
        st.Set(2, record.IP);
        st.Set(3, record.Value);
        st.Set(4, record.ownerid);
        st.Execute();
        record.id = st.Fetch() ? st.GetInt64(1) : 0;
        return record.id != 0;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// An id of 0 means a new entry or one known only by its content; another id means a change to that
// row. On success record.id holds the id of the row written.
bool WriteListEntry(CSmtpDB& db, ListEntryRecord& record, int64_t ownerId) {
    try {
        DbCall call(db);
        auto& st = call.St();
        int64_t id = record.id;
        const bool byValue = id == 0;
        // Looking for the same value, IP, type and owner first means that saving an entry twice
        // updates the comment of the existing row rather than adding a second one.
        if (byValue) {
            st.Prepare("select id from lists where val=? and ip=? and listtype=? and ownerid=?");
            st.Set(1, record.Value);
            st.Set(2, record.IP);
            st.Set(3, record.listtype);
            st.Set(4, ownerId);
            st.Execute();
            if (st.Fetch())
                id = st.GetInt64(1);
        }
        if (id == 0) {
            st.Prepare("execute procedure insert_list(?,?,?,?,?)");
            st.Set(1, ownerId);
            st.Set(2, record.listtype);
            st.Set(3, record.Value);
            st.Set(4, record.IP);
            st.Set(5, record.Comments);
            st.Execute();
            // The procedure hands back the new row's id as its first output, available straight
            // after Execute without a Fetch.
            id = st.GetInt64(1);
        } else {
            // An id from a form is trusted only for a row of the caller's
            // owner and list: another owner's row is neither changed nor taken.
            st.Prepare("update lists set val=?, ip=?, comment=? where id=? and ownerid=? and listtype=?");
            st.Set(1, record.Value);
            st.Set(2, record.IP);
            st.Set(3, record.Comments);
            st.Set(4, id);
            st.Set(5, ownerId);
            st.Set(6, record.listtype);
            st.Execute();
            // No affected row means that the id, owner and type do not belong together. Returning
            // before Commit leaves the transaction to be rolled back.
            if (st.AffectedRows() == 0) {
                db.SetLastError("The list entry does not exist in this list.");
                return false;
            }
        }
        call.Commit();
        // Set only after the commit, so a failed write does not leave the caller with an id that
        // was never stored.
        record.id = id;
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// Replaces the whole list of owner 0. The delete and the inserts share one transaction, so a
// failure at any value keeps the old list, and an empty vector leaves the list empty.
bool WriteList(CSmtpDB& db, const std::vector<std::string>& values, int32_t listType) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("delete from lists where ownerid=? and listtype=?");
        st.Set(1, int64_t{0});
        st.Set(2, listType);
        st.Execute();
        // Prepared once and executed again for each value; the entries get an empty IP and
        // comment.
        st.Prepare("execute procedure insert_list(?,?,?,?,?)");
        for (const std::string& value : values) {
            st.Set(1, int64_t{0});
            st.Set(2, listType);
            st.Set(3, value);
            st.Set(4, "");
            st.Set(5, "");
            st.Execute();
        }
        call.Commit();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// Owner and list type are part of the condition, so an id that belongs to another owner or list
// deletes nothing.
bool DeleteListEntry(CSmtpDB& db, int64_t id, int64_t ownerId, int64_t listType) {
    return ExecuteCommitted(db, "delete from lists where id=? and ownerid=? and listtype=?", id, ownerId, listType);
}

// Refills a cache entry with one string per row. Which columns form that string depends on the
// list type, so code that uses the entry has to expect the same form.
bool ReadListValues(CSmtpDB& db, int16_t listType, int64_t ownerId, ListCacheEntry& entry) {
    entry.values.clear();
    entry.rebuild = false;
    const char* sql = nullptr;
    switch (listType) {
    case kListWhiteIp:
    case kListBlackIp:
    case kListDomainWhiteIp:
    case kListDomainBlackIp:
        sql = "select ip from lists where listtype=? and ownerid=?";
        break;
    case kListIpShield:
        sql = "select val ||','|| ip from lists where listtype=? and ownerid=?";
        break;
    default:
        sql = "select val from lists where listtype=? and ownerid=?";
        break;
    }
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare(sql);
        st.Set(1, listType);
        st.Set(2, ownerId);
        st.Execute();
        while (st.Fetch())
            entry.values.push_back(st.GetString(1));
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
    }
    return true;
}

// There is no condition on the owner, so a row of any user or domain counts. True means not
// listed, and a database error gives true as well.
bool IsListedInTypes(CSmtpDB& db, const ListEntryRecord& entry, bool remove) {
    const std::string& value = entry.Value;
    const std::string wildcard = DomainWildcard(value);
    try {
        DbCall call(db);
        auto& st = call.St();
        if (remove) {
            Run(st, "DELETE FROM LISTS WHERE LISTTYPE IN (?,?,?) AND VAL=?",
                Type(kListUserWhite), Type(kListDomainWhiteAddress), Type(kListWhiteAddress), value);
            call.Commit();
            return true;
        }
        // RDB$DATABASE holds exactly one row, so the query returns one row when the inner EXISTS
        // holds and none otherwise.
        return !Exists(st,
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT * FROM LISTS WHERE LISTTYPE IN (?,?,?) AND "
                       "(VAL=? OR VAL=?))",
                       Type(kListUserWhite), Type(kListDomainWhiteAddress), Type(kListWhiteAddress), value, wildcard);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return true;
    }
}

// entry.ownerid is a domain's id here. The domain's own list and the lists of the users linked to
// it through DOMAINUSERS are covered, and true means that neither has the value.
bool IsListedForDomainUsers(CSmtpDB& db, const ListEntryRecord& entry, bool remove) {
    const std::string& value = entry.Value;
    const std::string wildcard = DomainWildcard(value);
    const int64_t domain = entry.ownerid;
    try {
        DbCall call(db);
        auto& st = call.St();
        if (remove) {
            Run(st, "DELETE FROM LISTS WHERE LISTTYPE=? AND OWNERID=? AND VAL=?",
                Type(kListDomainWhiteAddress), domain, value);
            // The users' rows are chosen by a subselect of ids, since the join to DOMAINUSERS
            // cannot stand in the delete itself. Both deletes are committed together.
            Run(st,
                "DELETE FROM LISTS WHERE ID IN (SELECT LISTS.ID FROM LISTS INNER JOIN DOMAINUSERS DU ON "
                "LISTS.OWNERID = DU.USERID WHERE LISTTYPE=? AND DU.DOMAINID=? AND VAL=?)",
                Type(kListUserWhite), domain, value);
            call.Commit();
            return true;
        }
        // A hit in the domain's own list settles the answer without the join over its users.
        if (Exists(st,
                   "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT * FROM LISTS WHERE LISTTYPE=? AND OWNERID=? AND "
                   "(VAL=? OR VAL=?))",
                   Type(kListDomainWhiteAddress), domain, value, wildcard))
            return false;
        return !Exists(st,
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT * FROM LISTS INNER JOIN DOMAINUSERS DU ON "
                       "LISTS.OWNERID = DU.USERID WHERE LISTTYPE=? AND DU.DOMAINID=? AND (VAL=? OR VAL=?))",
                       Type(kListUserWhite), domain, value, wildcard);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return true;
    }
}

// Works on kListBlackAddress rows whoever owns them. True means that neither the address nor its
// domain wildcard is there; removal takes only the exact value.
bool IsListedAnyOwner(CSmtpDB& db, const ListEntryRecord& entry, bool remove) {
    const std::string& value = entry.Value;
    const std::string wildcard = DomainWildcard(value);
    try {
        DbCall call(db);
        auto& st = call.St();
        if (remove) {
            Run(st, "DELETE FROM LISTS WHERE LISTTYPE=? AND VAL=?", Type(kListBlackAddress), value);
            call.Commit();
            return true;
        }
        return !Exists(st,
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT * FROM LISTS WHERE LISTTYPE=? AND (VAL=? OR "
                       "VAL=?))",
                       Type(kListBlackAddress), wildcard, value);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return true;
    }
}

// A kListBlackAddress row counts for any owner, a kListDomainBlackAddress row only when it belongs
// to entry.ownerid. True means no match.
bool IsListedGlobalOrOwner(CSmtpDB& db, const ListEntryRecord& entry) {
    const std::string wildcard = DomainWildcard(entry.Value);
    try {
        DbCall call(db);
        return !Exists(call.St(),
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS(SELECT * FROM LISTS WHERE (LISTTYPE=? OR (LISTTYPE=? "
                       "AND OWNERID=?)) AND (VAL=? OR VAL=?))",
                       Type(kListBlackAddress), Type(kListDomainBlackAddress), entry.ownerid, wildcard, entry.Value);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// The list is asked before the own-address test, so a user's own address that is also listed gives
// kListed. A removal answers kNotListed, a database error kListed.
int IsListedForOwner(CSmtpDB& db, const ListEntryRecord& entry, bool remove) {
    const std::string& value = entry.Value;
    const std::string wildcard = DomainWildcard(value);
    try {
        {
            // The inner block ends this transaction before OwnAddressAnswer makes its own lookup
            // on the same connection.
            DbCall call(db);
            auto& st = call.St();
            if (remove) {
                Run(st, "DELETE FROM LISTS WHERE LISTTYPE=? AND OWNERID=? AND VAL=?",
                    Type(kListUserWhite), entry.ownerid, value);
                call.Commit();
                return kNotListed;
            }
            if (Exists(st,
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS(SELECT * FROM LISTS WHERE LISTTYPE = ? AND OWNERID=? "
                       "AND (VAL=? OR VAL=?))",
                       Type(kListUserWhite), entry.ownerid, value, wildcard))
                return kListed;
        }
        return OwnAddressAnswer(db, entry);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return kListed;
    }
}

// Two owners are involved: domainId selects the domain's rows and entry.ownerid the user's. With
// domainId 3 and ownerid 42, a match may be a kListDomainBlackAddress row of 3, a kListUserBlack
// row of 42 or a kListBlackAddress row of any owner.
int IsListedGlobalOrOwners(CSmtpDB& db, const ListEntryRecord& entry, int64_t domainId) {
    const std::string wildcard = DomainWildcard(entry.Value);
    try {
        {
            DbCall call(db);
            if (Exists(call.St(),
                       "SELECT 1 FROM RDB$DATABASE WHERE EXISTS(SELECT * FROM LISTS WHERE (LISTTYPE=? OR (LISTTYPE=? "
                       "AND OWNERID=?) OR (LISTTYPE=? AND OWNERID=?)) AND (VAL=? OR VAL=?))",
                       Type(kListBlackAddress), Type(kListDomainBlackAddress), domainId, Type(kListUserBlack), entry.ownerid, wildcard, entry.Value))
                return kListed;
        }
        return OwnAddressAnswer(db, entry);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return kListed;
    }
}
