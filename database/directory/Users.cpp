/*
 * Stores users with their domain membership and aliases, and finds them by id, mailbox, address or
 * log-on name. Two column tables drive the SQL: one for the full users row, one for the lists that
 * show the domain too. Mailboxes are lowered before they are stored, and several look-ups lower
 * the caller's record in place. An alias that is already some user's mailbox goes through Convert,
 * which merges that user into the owner on the caller's transaction. Writes last only once the
 * call is committed, so leaving a call early drops what it did.
 */
#include "database/directory/Users.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"
#include "database/directory/Domains.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/DebugOutput.h"

namespace {

constexpr const char* kRefusedAdminMerge =
    "The address is the mailbox of a user with administrator rights; only a global administrator may make it an "
    "alias.";

// RefusedAdmin is kept apart from Failed so that WriteUserAliases can give up its whole write on
// it; ConvertUserToAlias answers false for both.
enum class Conversion { Done, Failed, RefusedAdmin };

// One row of the user lists, the user's domain with it; the password in its
// stored form.
const RowField<UserRecord> kListColumns[] = {
    {"u.id", &UserRecord::id},           {"d.id", &UserRecord::domainid},       {"d.name", &UserRecord::DomainName},
    {"u.mailbox", &UserRecord::Mailbox}, {"u.realname", &UserRecord::RealName}, {"u.isenabled", &UserRecord::isenabled},
    {"u.pwd", &UserRecord::Password},    {"u.comments", &UserRecord::Comment},
};

// These are inner joins, so a user without a domainusers row appears in no list. The closing space
// is needed, since the callers append their condition directly.
constexpr const char* kUserListJoins =
    "from users u join domainusers du on du.userid=u.id join domains d on d.id=du.domainid ";

// The user lists' select list with the joins it reads from.
std::string UserListFrom() { return ColumnList<UserRecord>(kListColumns) + " " + kUserListJoins; }

// Reads by position: the select list must be that of UserListFrom, with nothing before it.
UserRecord ListRow(fb::Statement& st) {
    UserRecord r;
    ReadRow<UserRecord>(st, kListColumns, r);
    return r;
}

// Prepares the caller's statement anew, so a result still open on it is lost. Convert calls this
// before its own first query.
bool HasAdminRights(fb::Statement& st, int64_t userId) {
    st.Prepare("select first 1 id from domainadmins where userid=?");
    st.Set(1, userId);
    st.Execute();
    return st.Fetch();
}

// Makes `user` an alias of `owner`. What refers to the user is moved first, then his mailbox
// becomes an alias, and his row is deleted last. It works on the caller's statement and commits
// nothing, so the caller decides whether the merge lasts. Values the caller still needs from `st`
// must be copied before the call.
Conversion Convert(CSmtpDB& db, fb::Statement& st, int64_t owner, int64_t user, bool callerIsGlobalAdmin) {
    // Merging a user into himself would end with deleting the owner's own row. This also covers an
    // owner whose own mailbox stands among his aliases.
    if (owner == user) return Conversion::Done;
    try {
        // Merging moves the user's administrator rights to the owner, which
        // only a global administrator may grant.
        if (!callerIsGlobalAdmin && HasAdminRights(st, user)) {
            db.SetLastError(kRefusedAdminMerge);
            LogLine(kRefusedAdminMerge);
            return Conversion::RefusedAdmin;
        }
        st.Prepare("select domainid from domainusers where userid=?");
        st.Set(1, owner);
        st.Execute();
        // The moved rows carry a domain id beside the user id, so an owner without a domain cannot
        // take them over.
        if (!st.Fetch()) return Conversion::Failed;
        const int64_t ownerDomain = st.GetInt64(1);
        // Each statement given here must have its three places in this order: the new user, his
        // domain, the old user.
        auto moveTo = [&](const char* sql) {
            st.Prepare(sql);
            st.Set(1, owner);
            st.Set(2, ownerDomain);
            st.Set(3, user);
            st.Execute();
        };
        moveTo("update aliases set userid=?, domainid=? WHERE userid=?");
        moveTo("update messages set touserid=?, todomainid=? WHERE touserid=?");
        moveTo("update messages set fromuserid=?, fromdomainid=? WHERE fromuserid=?");
        // Only the two list types belonging to users are moved. A row of another type that happens
        // to have the same number as ownerid stays untouched; the filters below are limited by
        // scope for the same reason.
        st.Prepare("update lists set ownerid=? WHERE ownerid=? and (listtype=? or listtype=?)");
        st.Set(1, owner);
        st.Set(2, user);
        st.Set(3, StoredNumber(ListType::UserWhite));
        st.Set(4, StoredNumber(ListType::UserBlack));
        st.Execute();
        st.Prepare("update filters set ownerid=? WHERE ownerid=? and scope=?");
        st.Set(1, owner);
        st.Set(2, user);
        st.Set(3, StoredNumber(ScriptScope::User));
        st.Execute();
        // This is the step the check at the top guards: from here on the owner has the user's
        // administrator rights.
        st.Prepare("update domainadmins set userid=? WHERE userid=?");
        st.Set(1, owner);
        st.Set(2, user);
        st.Execute();
        // The mailbox and domain have to be read while the users row still exists. They give the
        // new alias, so the address keeps its own domain: mailbox sales in domain 5 stays sales in
        // domain 5, even when the owner is in domain 2.
        st.Prepare(
            "SELECT domainusers.domainid, mailbox from users join domainusers on userid=users.id where "
            "users.id=?");
        st.Set(1, user);
        st.Execute();
        if (!st.Fetch()) return Conversion::Failed;
        const int64_t userDomain = st.GetInt64(1);
        const std::string mailbox = st.GetString(2);
        st.Prepare("insert into aliases (userid, domainid, mailbox) values (?, ?, ?);");
        st.Set(1, owner);
        st.Set(2, userDomain);
        st.Set(3, mailbox);
        st.Execute();
        st.Prepare("delete from users where id=?");
        st.Set(1, user);
        st.Execute();
        return Conversion::Done;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return Conversion::Failed;
    }
}

// The users row but its id; also the parameters of insert_user and, behind
// the id, of update_user, and what find_user answers behind the id.
const RowField<UserRecord> kUserColumns[] = {
    {"datetime", &UserRecord::datetime},
    {"isvalid", &UserRecord::isvalid},
    {"isenabled", &UserRecord::isenabled},
    {"mailbox", &UserRecord::Mailbox},
    {"pwd", &UserRecord::Password, ColumnForm::StoredPassword},
    {"realname", &UserRecord::RealName},
    {"comments", &UserRecord::Comment},
};

// ReadIdRow for a look-up by mailbox: the mailbox asked for stays, also
// where an alias or an external address found the user.
void ReadUserRowAsked(fb::Statement& st, UserRecord& r) {
    // ReadIdRow overwrites Mailbox with the one in the row. If the alias info led to the user bob,
    // the record still says info afterwards, with bob's id and other fields.
    const std::string asked = r.Mailbox;
    ReadIdRow<UserRecord>(st, kUserColumns, r);
    r.Mailbox = asked;
}

} // namespace

// An `id` of 0 inserts a user and gives the new id back; another id updates. The update addresses
// the row by record.id, while `id` chooses the branch and the row checked below, so for an update
// both must hold the same number. A domainId of 0 skips the domain's limit, the membership and the
// welcome message.
bool WriteUser(CSmtpDB& db, int64_t& id, UserRecord& record, int64_t domainId, WelcomeMessageSender welcome) {
    bool newlyValid = false;
    if (domainId != 0) {
        // The domain's limit is asked only when a user is added or a stored one turns from invalid
        // to valid. Stored isvalid 0 with 1 in the record is checked; 1 with 1 is not, so a user
        // of a full domain can still be edited.
        bool mustFit = false;
        if (id == 0) {
            mustFit = true;
        } else if (record.isvalid != 0) {
            UserRecord stored;
            if (!ReadUser(db, stored, id)) return false;
            mustFit = stored.isvalid == 0;
        }
        if (mustFit && !CanAddDomainUser(db, domainId)) return false;
        newlyValid = mustFit;
    }
    // Must come before the copy is made below, so that the row holds the lower-case form that
    // ReadUserByMailbox and FindUser search for.
    MakeLowerUtf8(record.Mailbox);
    // The procedures get their values from this copy, which has the password in its stored form.
    // When it cannot be made, the function ends before the transaction.
    auto stored = StoredRow<UserRecord>(db, kUserColumns, record);
    if (!stored) return false;
    if (domainId != 0) record.domainid = domainId;
    const std::string places = PlaceList<UserRecord>(kUserColumns);
    const bool written = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (id != 0) {
            // The row's write below stores the password again; none found,
            // it writes nothing either.
            StoreUserPassword(st, record.id, stored->record.Password);
            // The id takes place 1, so the seven columns are bound from place 2 on, eight places
            // in all. For insert_user there is no id and binding starts at 1.
            st.Prepare("execute procedure update_user(?," + places + ")");
            st.Set(1, record.id);
            BindRow<UserRecord>(st, kUserColumns, *stored, 2);
            st.Execute();
        } else {
            // A new user gets the current time whatever the record held. It goes into the copy
            // too, because BindRow reads that one.
            record.datetime = fb::Timestamp::NowUtc();
            stored->record.datetime = record.datetime;
            st.Prepare("execute procedure insert_user(" + places + ")");
            BindRow<UserRecord>(st, kUserColumns, *stored);
            st.Execute();
            // The procedure's answer is read directly after Execute, without a Fetch. Both ids are
            // set before the commit, so they count only when the function returns true.
            record.id = st.GetInt64(1);
            id = record.id;
        }
        if (domainId != 0) {
            // Membership is replaced, not added to: whatever domains the user had, he is in
            // domainId alone afterwards. Both statements share the transaction with the user's
            // row, so he is never committed without a domain here.
            st.Prepare("delete from domainusers where userid=?");
            st.Set(1, record.id);
            st.Execute();
            st.Prepare("insert into domainusers (domainid, userid) values (?,?)");
            st.Set(1, domainId);
            st.Set(2, record.id);
            st.Execute();
        }
        call.Commit();
        return true;
    });
    if (!written) return false;
    // Runs after the commit, so no welcome goes out for a user whose write was undone. A new user
    // stored as invalid gets none now, but gets it when a later write turns him valid. The setting
    // is read for the domain and is off when missing.
    if (newlyValid && record.isvalid != 0 && ReadSettingBool(db, domainId, "UserOptions", "SendWelcomeMsg", false)) {
        GetDomainName(db, domainId, record.DomainName);
        if (welcome) welcome(record, db);
    }
    return true;
}

// The time is renewed along with the flag, because RemoveExpiredUsers measures the age of invalid
// users by it: each new finding starts the waiting time afresh.
void WriteUserIsValid(CSmtpDB& db, int64_t userId, int16_t valid) {
    ExecuteCommittedIgnoringConflict(db, "WriteUserIsValid", "update users set isvalid=?,datetime=? where id=?", valid,
                                     fb::Timestamp::NowUtc(), userId);
}

bool WriteUserIsEnabled(CSmtpDB& db, int64_t userId, int16_t enabled) {
    return ExecuteCommittedIgnoringConflict(db, "WriteUserIsEnabled", "update users set isenabled=? where id=?",
                                            enabled, userId);
}

// The user's own row stays, but the lists and look-ups that join domainusers no longer find him.
bool RemoveUserDomainMemberships(CSmtpDB& db, int64_t userId) {
    return ExecuteCommitted(db, "delete from domainusers where userid=?", userId);
}

// The password is encoded before the call begins, and the commit is reached only when
// StoreUserPassword succeeds.
bool WriteUserPassword(CSmtpDB& db, int64_t userId, const std::string& password) {
    std::string stored;
    if (!EncodeStoredPassword(db, password, stored)) return false;
    return RunDbCall(db, [&](DbCall& call) {
        if (!StoreUserPassword(call.St(), userId, stored)) return false;
        call.Commit();
        return true;
    });
}

bool RemoveExpiredUsers(CSmtpDB& db) {
    const int hours = ReadSettingInt(db, 0, "Timeouts", "UserCacheDelete", 24);
    // The hours become seconds in 64 bits: 24 gives 86400, so the limit is this time yesterday.
    const auto limit = fb::Timestamp::FromUnixTime(fb::Timestamp::NowUtc().ToUnixTime() - int64_t{hours} * 3600);
    return RunDbCall(db, [&](DbCall& call) {
        try {
            auto& st = call.St();
            // Both conditions are needed: a valid user is kept however old his row is, and an
            // invalid one until his time has run out.
            st.Prepare("delete from users where datetime < ? and isvalid = 0");
            st.Set(1, limit);
            st.Execute();
            call.Commit();
        } catch (const fb::SqlException& e) {
            // A concurrent delete of the same rows is no failure.
            if (e.EngineCode() != fb::kRandomError) throw;
            qm::DebugOutput("Ignoring concurrent update exception in RemoveExpiredUsers\n");
        }
        return true;
    });
}

bool RemoveUser(CSmtpDB& db, int64_t userId) { return RemoveItem(db, "users", userId); }

// rowId is the id of the settings row, not of a user. A setting without a row is not created.
void UpdateUserSetting(CSmtpDB& db, int64_t rowId, const std::string& value) {
    ExecuteCommitted(db, "UPDATE usersettings SET val=? where id=?", value, rowId);
}

// False means no such row or a database error; the record is then left as it was, which WriteUser
// relies on only by giving up.
bool ReadUser(CSmtpDB& db, UserRecord& record, int64_t userId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("SELECT " + IdColumnList<UserRecord>(kUserColumns, "") + " FROM users WHERE id=?");
        st.Set(1, userId);
        st.Execute();
        if (!st.Fetch()) return false;
        ReadIdRow<UserRecord>(st, kUserColumns, record);
        return true;
    });
}

// record.Mailbox is the search key and is lowered in place, even when nobody is found. Only users'
// own mailboxes in the domain are searched, not aliases.
bool ReadUserByMailbox(CSmtpDB& db, UserRecord& record, int64_t domainId) {
    MakeLowerUtf8(record.Mailbox);
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + IdColumnList<UserRecord>(kUserColumns, "users.") +
                   " from users join domainusers on users.id=domainusers.userid where domainusers.domainid=? and "
                   "mailbox=?");
        BindParameters(st, domainId, record.Mailbox);
        st.Execute();
        if (!st.Fetch()) return false;
        ReadUserRowAsked(st, record);
        return true;
    });
}

// Unlike ReadUserByMailbox, this compares the names as they are passed, without lowering them. On
// a hit the record gets back exactly the two strings asked for.
bool ReadUserByAddress(CSmtpDB& db, const std::string& domainName, const std::string& mailbox, UserRecord& record) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("SELECT " + IdColumnList<UserRecord>(kUserColumns, "u.") +
                   " FROM users u JOIN domainusers du ON du.userid=u.id JOIN domains d ON du.domainid=d.id WHERE "
                   "mailbox=? AND name=?");
        BindParameters(st, mailbox, domainName);
        st.Execute();
        if (!st.Fetch()) return false;
        ReadIdRow<UserRecord>(st, kUserColumns, record);
        record.Mailbox = mailbox;
        record.DomainName = domainName;
        return true;
    });
}

// Serves frequent look-ups through a prepared procedure. What it finds differs from ReadUser in
// one point a caller must know: the password comes back as stored, not decoded, so it must not be
// compared with a typed one.
bool FindUser(CSmtpDB& db, UserRecord& record, int64_t domainId) {
    MakeLowerUtf8(record.Mailbox);
    return RunDbLookup(db, [&](DbLookup& lookup) {
        auto& st = lookup.Prepared("execute procedure find_user(?,?)");
        st.Set(1, record.Mailbox);
        st.Set(2, domainId);
        st.Execute();
        // The procedure answers with a row even when it finds nobody; an id of 0 is how it says
        // so.
        if (st.GetInt64(1) == 0) return false;
        // Has to run first, as it fills Password too and the line further down replaces that
        // value. Place 6 there is pwd: the id is 1, then datetime, isvalid, isenabled and mailbox
        // take 2 to 5. A column put before pwd in kUserColumns would shift it.
        ReadIdRow<UserRecord>(st, kUserColumns, record);
        // find_user answers the password in its stored form, and so does
        // this look-up.
        record.Password = st.GetString(6);
        return true;
    });
}

// Tries the external administrators' addresses first, then the mailboxes, domain aliases and user
// aliases. record.domainid is set only by the second search; after a hit in the first it still
// holds what the caller put there.
bool FindUserByAddress(CSmtpDB& db, const std::string& address, UserRecord& record) {
    // The address is split at its first at-sign, and without one there is no search. The two
    // halves are written to the record even when nobody is found.
    const auto at = address.find('@');
    if (at == std::string::npos) return false;
    record.Mailbox = address.substr(0, at);
    record.DomainName = address.substr(at + 1);
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + IdColumnList<UserRecord>(kUserColumns, "u.") +
                   " from users u join externaladmins ea on ea.userid = u.id where u.isvalid=1 and ea.email=?");
        // The whole address is compared as given; lowering is left to the second search.
        st.Set(1, address);
        st.Execute();
        if (st.Fetch()) {
            ReadUserRowAsked(st, record);
            return true;
        }
        // Comes only after the first search failed, so an external administrator's record keeps
        // the mailbox in the letters he typed.
        MakeLowerUtf8(record.Mailbox);
        MakeLowerUtf8(record.DomainName);
        // Every branch is limited to valid users: an address whose user was
        // found not to exist must not resolve through an alias.
        st.Prepare("select " + IdColumnList<UserRecord>(kUserColumns, "u.") +
                   ",d.id from users u join domainusers du on du.userid = u.id join domains d on d.id = du.domainid "
                   "left join aliases a on a.userid = u.id left join domains ad on ad.id = a.domainid left join "
                   "domainaliases da on d.id = da.domainid where u.isvalid=1 and ((u.mailbox=? and d.name=?) or "
                   "(u.mailbox=? and da.name=?) or (a.mailbox=? and ad.name=?))");
        // Fills the six places as pairs of mailbox and domain name: 1 and 2 for the user's own
        // address, 3 and 4 for his mailbox under a domain alias, 5 and 6 for one of his aliases.
        for (int i = 0; i < 3; ++i) {
            st.Set(2 * i + 1, record.Mailbox);
            st.Set(2 * i + 2, record.DomainName);
        }
        st.Execute();
        if (!st.Fetch()) return false;
        ReadUserRowAsked(st, record);
        // The id and the seven user columns take places 1 to 8, so the domain id added behind them
        // is 9. Another column in kUserColumns moves it.
        record.domainid = st.GetInt64(9);
        return true;
    });
}

// Lowers the caller's string in place. With validOnly off, users marked as invalid are found too.
int64_t GetUserIdByMailbox(CSmtpDB& db, std::string& mailbox, int64_t domainId, bool validOnly) {
    MakeLowerUtf8(mailbox);
    return QueryId(db,
                   validOnly ? "select users.id from users join domainusers on users.id=domainusers.userid where "
                               "domainusers.domainid=? and mailbox=? and isvalid=1"
                             : "select users.id from users join domainusers on users.id=domainusers.userid where "
                               "domainusers.domainid=? and mailbox=?",
                   domainId, mailbox);
}

// A user in several domains gets just one of them, and the query sets no order among them;
// ReadUserDomains gives them all.
int64_t GetUserDomainId(CSmtpDB& db, int64_t userId) {
    return QueryId(db,
                   "select first 1 domains.id from domains join domainusers on domains.id=domainusers.domainid where "
                   "domainusers.userid=?",
                   userId);
}

bool ReadUserDomains(CSmtpDB& db, int64_t userId, std::vector<DomainRecord>& list) {
    return ReadLinkedDomains(
        db,
        "select domains.id, name from domains join domainusers on domains.id=domainusers.domainid where "
        "domainusers.userid=?",
        userId, list);
}

// Brings a typed log-on name into the form the look-ups compare with: the text around each at-sign
// is trimmed and the whole is lowered. " Bob @ Mail " is cut into " Bob " and " Mail ", which are
// trimmed and joined again as "bob@mail". A plain mailbox without an at-sign passes through the
// loop once.
std::string LogonNameForm(const std::string& typed) {
    std::string form;
    size_t start = 0;
    for (;;) {
        const size_t at = typed.find('@', start);
        // After the last at-sign the length is npos, so the part runs to the end of the text.
        std::string part = typed.substr(start, at == std::string::npos ? std::string::npos : at - start);
        TrimString(part);
        form += part;
        if (at == std::string::npos) break;
        form += '@';
        start = at + 1;
    }
    MakeLowerUtf8(form);
    return form;
}

// The result 0 says only that the procedure ran, not that the log-on succeeded: no password is
// passed in or compared here. The caller has to judge userId and compare the password in `out`
// himself. A failed database call gives -1.
int AuthLogin(CSmtpDB& db, const std::string& email, const std::string& mailbox, const std::string& domainName,
              AuthLoginResult& out) {
    const bool answered = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("execute procedure auth_login(?,?,?)");
        st.Set(1, LogonNameForm(email));
        st.Set(2, LogonNameForm(mailbox));
        st.Set(3, LogonNameForm(domainName));
        st.Execute();
        out.userId = st.GetInt64(1);
        out.realName = st.GetString(2);
        // The procedure gives the password as it is stored, so it is decoded before the caller
        // gets it.
        out.password = DecodeStoredPassword(st.GetString(3));
        out.isLocal = st.GetInt16(4);
        out.isAdmin = st.GetInt16(5);
        out.isGlobalAdmin = st.GetInt16(6);
        return true;
    });
    return answered ? 0 : -1;
}

// A user who is switched off or invalid gives false just like an unknown one, so the caller cannot
// tell them apart. `password` is changed only on a hit, and `userId` may be null when the id is
// not wanted.
bool ReadUserPassword(CSmtpDB& db, std::string& password, const std::string& mailbox, int64_t domainId,
                      int64_t* userId) {
    const std::string key = LogonNameForm(mailbox);
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // A user's own mailbox before another's alias of the same name.
        st.Prepare(
            "select pwd, u.id from users u join domainusers du on u.id=du.userid left outer join aliases a on "
            "u.id=a.userid where du.domainid=? and (u.mailbox=? or a.mailbox=?) and u.isenabled=1 and "
            "u.isvalid=1 order by case when u.mailbox=? then 0 else 1 end, u.id");
        // The name is bound three times: for the mailbox, for the alias and for the ordering. If
        // user 9 has the mailbox info and user 4 the alias info, the ordering gives 9 the rank 0
        // and 4 the rank 1, so user 9 is the one fetched despite his higher id.
        st.Set(1, domainId);
        st.Set(2, key);
        st.Set(3, key);
        st.Set(4, key);
        st.Execute();
        if (!st.Fetch()) return false;
        password = DecodeStoredPassword(st.GetString(1));
        if (userId) *userId = st.GetInt64(2);
        return true;
    });
}

// A user in two domains counts once because of the distinct. The count is also 0 when the database
// call fails.
int32_t CountActiveUsers(CSmtpDB& db) {
    int32_t count = 0;
    RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Execute(
            "select count(distinct du.userid) from domainusers du inner join users u on u.id = du.userid where "
            "u.isvalid=1 and u.isenabled=1");
        if (st.Fetch()) count = st.GetInt32(1);
        return true;
    });
    return count;
}

// The rows are added behind what the list already holds.
bool GetUserList(CSmtpDB& db, int64_t domainId, std::vector<UserRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + UserListFrom() + "where u.isvalid=1 and du.domainid=? order by u.mailbox");
        st.Set(1, domainId);
        st.Execute();
        while (st.Fetch()) list.push_back(ListRow(st));
        return true;
    });
}

bool ReadDomainUsersPage(CSmtpDB& db, std::vector<UserRecord>& list, int64_t domainId, int64_t pageSize, int64_t skip,
                         int64_t& total) {
    // Both queries use the same joins and condition, so the total counts just the rows that the
    // pages run through. The domain is the last place in the page query, behind first and skip.
    const PageQuery query{
        "select count(*) from users u join domainusers du on du.userid=u.id join domains d on "
        "d.id=du.domainid where u.isvalid=1 and du.domainid=?",
        "select first ? skip ? " + UserListFrom() + "where u.isvalid=1 and du.domainid=? order by u.mailbox"};
    return ReadPage(db, query, pageSize, skip, domainId, total, list, ListRow);
}

// Binds its places itself, because their number depends on the case: none for a global
// administrator without a search text, up to four for another administrator with one. The same
// condition text serves the count and the page.
bool SearchUsersPage(CSmtpDB& db, std::vector<UserRecord>& list, bool sessionGlobalAdmin, int64_t sessionUserId,
                     int64_t pageSize, int64_t skip, int64_t& total, const std::string& search) {
    const std::string from = kUserListJoins;
    std::string where;
    // A caller who is not a global administrator sees only users of domains he administers; the
    // extra join on domainadmins enforces that in both queries.
    if (sessionGlobalAdmin)
        where = "where u.isvalid=1 ";
    else
        where = "join domainadmins da on d.id=da.domainid where da.userid=? and u.isvalid=1 ";
    if (!search.empty()) where += "and (u.mailbox||'@'||d.name like ? or d.name like ? or u.realname like ?) ";
    // The percent sign stands only at the end, so the text must match from the start: "an" finds
    // "anna" but not "jan". It is tried against the full address, the domain name and the real
    // name.
    const std::string pattern = search + "%";
    // Must bind in the order in which the places stand in `where`: the session user first, then
    // the pattern three times. It starts at 1 for the count and at 3 for the page, where first and
    // skip come before. With both filters the page has the user in 3 and the pattern in 4 to 6.
    auto bindFilters = [&](fb::Statement& st, int first) {
        if (!sessionGlobalAdmin) st.Set(first++, sessionUserId);
        if (!search.empty())
            for (int i = 0; i < 3; ++i) st.Set(first++, pattern);
    };
    // The total stays 0 until the page has been read as well, so a failed call leaves no count
    // behind, though rows may already have been added to the list.
    total = 0;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select count(*) " + from + where);
        bindFilters(st, 1);
        st.Execute();
        // Kept in a local variable because the statement is prepared again for the page.
        const int64_t counted = st.Fetch() ? st.GetInt64(1) : 0;
        st.Prepare("select first ? skip ? " + UserListFrom() + where + "order by u.mailbox");
        st.Set(1, pageSize);
        st.Set(2, skip);
        bindFilters(st, 3);
        st.Execute();
        while (st.Fetch()) list.push_back(ListRow(st));
        total = counted;
        return true;
    });
}

// Splits an alias into mailbox and domain name at the last at-sign. One without an at-sign is a
// mailbox of the user's own domain and comes back as it stands.
AliasAddress StoredAliasAddress(const std::string& alias, const std::string& ownDomainName) {
    const auto at = alias.rfind('@');
    if (at == std::string::npos) return {alias, ownDomainName};
    // "Info @ Mail" is first cut into "Info " and " Mail", then trimmed and lowered to info and
    // mail.
    AliasAddress stored{alias.substr(0, at), alias.substr(at + 1)};
    TrimString(stored.mailbox);
    TrimString(stored.domainName);
    MakeLowerUtf8(stored.mailbox);
    MakeLowerUtf8(stored.domainName);
    return stored;
}

// Adds aliases to a user and takes none away. For each one the domain is settled first; then a
// user's mailbox of that address is merged into this user, an existing alias is moved to him, or a
// new alias is inserted. An address that is both mailbox and alias is handled as the mailbox,
// because that is looked up first.
bool WriteUserAliases(CSmtpDB& db, const std::vector<std::string>& aliases, int64_t userId, const DomainRecord& domain,
                      bool callerIsGlobalAdmin) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        for (const auto& alias : aliases) {
            const AliasAddress stored = StoredAliasAddress(alias, domain.Name);
            const std::string& mailbox = stored.mailbox;
            const std::string& domainName = stored.domainName;
            int64_t domainId = domain.id;
            // An alias in the user's own domain keeps the id passed in and needs no look-up.
            if (domainName != domain.Name) {
                DomainRecord found;
                if (FindDomain(db, found, domainName)) {
                    domainId = found.id;
                } else if (!ReadSettingBool(db, 0, "Domain", "AutoCreate", false)) {
                    // With automatic creation off, an alias in an unknown domain is passed over in
                    // silence. A true result therefore does not mean that all the aliases were
                    // stored.
                    continue;
                } else {
                    DomainRecord created;
                    created.Name = domainName;
                    if (!WriteDomain(db, created, 0)) return false;
                    domainId = created.id;
                }
            }
            st.Prepare(
                "select u.id from users u join domainusers du on u.id=du.userid where du.domainid=? and "
                "mailbox=?");
            st.Set(1, domainId);
            st.Set(2, mailbox);
            st.Execute();
            if (st.Fetch()) {
                // Copied before the merge, which prepares the statement anew. It may be the user
                // himself, when his own mailbox is in the list; the merge then does nothing.
                const int64_t other = st.GetInt64(1);
                if (Convert(db, st, userId, other, callerIsGlobalAdmin) == Conversion::RefusedAdmin)
                    return false; // nothing of this write is kept
                continue;
            }
            st.Prepare("select id, userid from aliases where domainid=? and mailbox=?");
            st.Set(1, domainId);
            st.Set(2, mailbox);
            st.Execute();
            if (st.Fetch()) {
                // Copied for the same reason: the update below prepares the statement again and
                // the fetched row is gone.
                const int64_t rowId = st.GetInt64(1);
                // The alias already belongs to this user, so writing the same list twice changes
                // nothing.
                if (st.GetInt64(2) == userId) continue;
                try {
                    st.Prepare("update aliases set userid=?, domainid=? WHERE id=?");
                    st.Set(1, userId);
                    st.Set(2, domainId);
                    st.Set(3, rowId);
                    st.Execute();
                } catch (const fb::SqlException& e) {
                    // A conflict with another writer of the same alias row is passed over and the
                    // loop goes on with the next alias; other errors leave the call.
                    if (!IgnoreConcurrentUpdate(e, "WriteUserAliases")) throw;
                }
                continue;
            }
            st.Prepare("insert into aliases (userid,domainid,mailbox) values (?,?,?)");
            st.Set(1, userId);
            st.Set(2, domainId);
            st.Set(3, mailbox);
            st.Execute();
        }
        call.Commit();
        return true;
    });
}

bool ReplaceUserAliases(CSmtpDB& db, int64_t userId, const std::vector<std::string>& aliases,
                        bool callerIsGlobalAdmin) {
    // WriteUserAliases only adds, so the old aliases must go first; otherwise those missing from
    // the new list would stay. An empty list thus removes them all.
    if (!ExecuteCommitted(db, "delete from aliases where userid=?", userId)) return false;
    DomainRecord domain;
    // This domain is the one given to aliases written without an at-sign.
    ReadDomain(db, domain, GetUserDomainId(db, userId));
    return WriteUserAliases(db, aliases, userId, domain, callerIsGlobalAdmin);
}

// Runs on the caller's statement and transaction without committing, so the caller has to commit
// after true and must give up the transaction after false.
bool ConvertUserToAlias(CSmtpDB& db, fb::Statement& st, int64_t ownerId, int64_t userId, bool callerIsGlobalAdmin) {
    return Convert(db, st, ownerId, userId, callerIsGlobalAdmin) == Conversion::Done;
}

// The mailbox is compared as passed, without lowering it here. The domain is part of the
// condition, so the same alias in another domain stays.
bool DeleteAlias(CSmtpDB& db, const std::string& mailbox, int64_t domainId) {
    return ExecuteCommitted(db, "delete from aliases where mailbox=? and domainid=?", mailbox, domainId);
}

// Gives each alias with its domain name, the form that StoredAliasAddress splits again, so a list
// read here can be edited and handed to ReplaceUserAliases.
bool GetUserAliases(CSmtpDB& db, int64_t userId, std::vector<std::string>& aliases) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(
            "select a.mailbox, d.name from aliases a join domains d on d.id = a.domainid where a.userid=? order "
            "by a.mailbox");
        st.Set(1, userId);
        st.Execute();
        while (st.Fetch()) aliases.push_back(st.GetString(1) + "@" + st.GetString(2));
        return true;
    });
}
