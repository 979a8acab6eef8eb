#pragma once
// Shared pieces of the directory data functions: one short transaction with
// a statement on it, the stored form of passwords with the column's limit,
// and single setting values read straight from the settings rows.
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbStatement.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A transaction of the connection's own with one statement on it; rolled
// back unless committed.
class DbCall {
public:
    explicit DbCall(CSmtpDB& db, fb::Transaction::Access access = fb::Transaction::Access::ReadWrite);
    fb::Statement& St() { return st_; }
    fb::Transaction& Tr() { return tr_; }
    void Commit() { tr_.Commit(); }
    // The connection's statement of the constant text (prepared once per
    // connection, PreparedStatements), on this call's transaction.
    fb::Statement& Prepared(const std::string& sql);
    // The attachment, for the blobs of this call.
    fb::Database& Db() { return tr_.Db(); }
    // The connection's database object; an error when there is none.
    static fb::Database& Checked(CSmtpDB& db);

private:
    CSmtpDB& db_;
    fb::Transaction tr_;
    fb::Statement st_;
};

// A look-up that only reads: the connection's prepared statements on its
// look-up transaction (LookupTransaction), which this holds while it lives.
class DbLookup {
public:
    explicit DbLookup(CSmtpDB& db);
    ~DbLookup();
    DbLookup(const DbLookup&) = delete;
    DbLookup& operator=(const DbLookup&) = delete;
    // The connection's statement of the constant text.
    fb::Statement& Prepared(const std::string& sql);
    // The look-up ends in an error: the transaction is renewed after it.
    void Failed() { failed_ = true; }

private:
    CSmtpDB& db_;
    fb::Transaction& tr_;
    bool failed_ = false;
};

// Width of every password column.
inline constexpr std::size_t kStoredPasswordWidth = 32;

// The stored form of a password. A password whose stored form does not fit
// its column is refused rather than cut: false, with the reason as the
// connection's last error and in the System log.
bool EncodeStoredPassword(CSmtpDB& db, std::string_view plain, std::string& stored);
std::string DecodeStoredPassword(const std::string& stored);

// A domain's own value of a setting, else the global one (domain 0).
bool ReadSettingValue(CSmtpDB& db, int64_t domainId, const char* section, const char* name, std::string& value);
bool ReadSettingBool(CSmtpDB& db, int64_t domainId, const char* section, const char* name, bool defaultValue);
int ReadSettingInt(CSmtpDB& db, int64_t domainId, const char* section, const char* name, int defaultValue);

// Domains (id and name) that a query with one id parameter selects, such as
// the domains linked to a user, an administrator, a mail server or a source.
bool ReadLinkedDomains(CSmtpDB& db, const char* sql, int64_t id, std::vector<DomainRecord>& list);

// Binds the values to the statement's parameters 1, 2, ... in order.
template <class... Values>
void BindParameters(fb::Statement& st, const Values&... values) {
    int index = 0;
    (st.Set(++index, values), ...);
}

// Whether a call reports a database error on the connection.
enum class DbErrors { Reported, Quiet };

namespace dbcall {

// The one error rule of every call form: work(call) on a call of its own
// with the given access, answering work's answer. A database error that
// expected(error) answers (std::optional<bool>) gives that answer; any
// other is reported on the connection (unless quiet) and answers false.
// What work did not commit rolls back.
template <class Expected, class Work>
bool Run(CSmtpDB& db, fb::Transaction::Access access, DbErrors errors, Expected&& expected, Work&& work) {
    try {
        DbCall call(db, access);
        return work(call);
    } catch (const fb::SqlException& e) {
        if (const std::optional<bool> answer = expected(e)) return *answer;
        if (errors == DbErrors::Reported) ReportDBException(e, db);
        return false;
    } catch (const fb::Exception& e) {
        if (errors == DbErrors::Reported) ReportDBException(e, db);
        return false;
    }
}

inline std::optional<bool> NoExpectedError(const fb::SqlException&) { return std::nullopt; }

// The call work of the CommitWhen forms: the step on the call's statement,
// committed only when it answers true.
template <class Step>
auto CommittingWhen(Step& step) {
    return [&step](DbCall& call) {
        if (!step(call.St())) return false;
        call.Commit();
        return true;
    };
}

} // namespace dbcall

// Runs work(call) on a call of its own and returns its answer. A database
// error is reported on the connection and answers false; what work did not
// commit rolls back.
template <class Work>
bool RunDbCall(CSmtpDB& db, Work&& work) {
    return dbcall::Run(db, fb::Transaction::Access::ReadWrite, DbErrors::Reported, dbcall::NoExpectedError, work);
}

// RunDbCall on a read-only call: for work that only reads.
template <class Work>
bool RunDbRead(CSmtpDB& db, Work&& work) {
    return dbcall::Run(db, fb::Transaction::Access::ReadOnly, DbErrors::Reported, dbcall::NoExpectedError, work);
}

// RunDbCall for writers that meet other writers: a database error for which
// expected(error) has an answer (std::optional<bool>) is not reported, and
// that answer is the call's.
template <class Expected, class Work>
bool RunDbCallExpecting(CSmtpDB& db, Expected&& expected, Work&& work) {
    return dbcall::Run(db, fb::Transaction::Access::ReadWrite, DbErrors::Reported, expected, work);
}

// Runs work(lookup) on a look-up of its own (DbLookup) and returns its
// answer: for work that only reads, with the connection's prepared
// statements. A database error is reported on the connection and answers
// false.
template <class Work>
bool RunDbLookup(CSmtpDB& db, Work&& work) {
    try {
        DbLookup lookup(db);
        try {
            return work(lookup);
        } catch (const fb::Exception&) {
            lookup.Failed();
            throw;
        }
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// RunDbCall for callers that may hold a closed connection: a closed one
// answers false and is not reported. Quiet callers decide themselves what a
// failed call means, so their database errors are not reported either.
template <class Work>
bool RunOpenDbCall(CSmtpDB& db, Work&& work, DbErrors errors = DbErrors::Reported) {
    if (!db.IsConnected()) return false;
    return dbcall::Run(db, fb::Transaction::Access::ReadWrite, errors, dbcall::NoExpectedError, work);
}

// RunDbCall under the concurrent-update rule of IgnoreConcurrentUpdate: such
// a conflict counts as done.
template <class Work>
bool RunDbCallIgnoringConflict(CSmtpDB& db, const char* function, Work&& work, bool acceptDeleteCode = false,
                               bool noteAsDelete = false) {
    return RunDbCallExpecting(
        db,
        [&](const fb::SqlException& e) -> std::optional<bool> {
            if (IgnoreConcurrentUpdate(e, function, acceptDeleteCode, noteAsDelete)) return true;
            return std::nullopt;
        },
        work);
}

// Runs work(call) on a new call each round, at most `rounds` times, for work
// that must look again in a new snapshot when another writer was quicker:
// work answering std::nullopt, or an update conflict, starts the next
// round. The conflict of the last round is reported.
template <class Work>
bool RunDbCallRetrying(CSmtpDB& db, int rounds, Work&& work) {
    for (int round = 1; round <= rounds; ++round) {
        try {
            DbCall call(db);
            if (const std::optional<bool> answer = work(call)) return *answer;
        } catch (const fb::SqlException& e) {
            if (e.EngineCode() == fb::kUpdateConflict && round < rounds) continue;
            ReportDBException(e, db);
            return false;
        } catch (const fb::Exception& e) {
            ReportDBException(e, db);
            return false;
        }
    }
    return false;
}

// A step of a call the caller runs (the ...InTx forms): a database error is
// reported on the connection and answers false; the caller's transaction
// decides what becomes of the rest.
template <class Step>
bool RunDbStep(CSmtpDB& db, Step&& step) {
    try {
        return step();
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// A step of a call that another writer may meet: an update conflict skips
// the step (noted under function, answering true); other errors leave it.
template <class Step>
bool StepIgnoringConflict(const char* function, Step&& step) {
    try {
        return step();
    } catch (const fb::SqlException& e) {
        if (!IgnoreConcurrentUpdate(e, function)) throw;
        return true;
    }
}

// Binds the values and runs the statement; hands it back for its results.
template <class... Values>
fb::Statement& ExecuteWith(fb::Statement& st, const Values&... values) {
    BindParameters(st, values...);
    st.Execute();
    return st;
}

// ExecuteCommitted on the connection's prepared statement of the text.
template <class... Values>
bool ExecutePreparedCommitted(CSmtpDB& db, const char* sql, const Values&... values) {
    return RunDbCall(db, [&](DbCall& call) {
        ExecuteWith(call.Prepared(sql), values...);
        call.Commit();
        return true;
    });
}

// Runs a step on the statement of a call of its own and commits only when
// the step answers true.
template <class Step>
bool CommitWhen(CSmtpDB& db, Step&& step) {
    return RunDbCall(db, dbcall::CommittingWhen(step));
}

// CommitWhen on RunOpenDbCall.
template <class Step>
bool CommitWhenOpen(CSmtpDB& db, Step&& step, DbErrors errors = DbErrors::Reported) {
    return RunOpenDbCall(db, dbcall::CommittingWhen(step), errors);
}

// One statement with its parameters, committed.
template <class... Values>
bool ExecuteCommitted(CSmtpDB& db, const char* sql, const Values&... values) {
    return RunDbCall(db, [&](DbCall& call) {
        call.St().Prepare(sql);
        BindParameters(call.St(), values...);
        call.St().Execute();
        call.Commit();
        return true;
    });
}

// One statement with its parameters, committed; an update conflict with
// another writer counts as done (noted under function), since that
// writer's change stands.
template <class... Values>
bool ExecuteCommittedIgnoringConflict(CSmtpDB& db, const char* function, const char* sql, const Values&... values) {
    try {
        DbCall call(db);
        call.St().Prepare(sql);
        BindParameters(call.St(), values...);
        call.St().Execute();
        call.Commit();
        return true;
    } catch (const fb::SqlException& e) {
        if (IgnoreConcurrentUpdate(e, function)) return true;
        ReportDBException(e, db);
        return false;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// Whether a query with its parameters selects at least one row.
template <class... Values>
bool QueryHasRow(CSmtpDB& db, const char* sql, const Values&... values) {
    return RunDbCall(db, [&](DbCall& call) {
        call.St().Prepare(sql);
        BindParameters(call.St(), values...);
        call.St().Execute();
        return call.St().Fetch();
    });
}

// The first column of the first row a query selects, as text; false when
// it selects none.
template <class... Values>
bool QueryText(CSmtpDB& db, std::string& text, const char* sql, const Values&... values) {
    return RunDbCall(db, [&](DbCall& call) {
        call.St().Prepare(sql);
        BindParameters(call.St(), values...);
        call.St().Execute();
        if (!call.St().Fetch()) return false;
        text = call.St().GetString(1);
        return true;
    });
}

// The first column of the first row a query selects, as a number; 0 when it
// selects none or on a database error (ids start at 1).
template <class... Values>
int64_t QueryId(CSmtpDB& db, const char* sql, const Values&... values) {
    int64_t id = 0;
    RunDbCall(db, [&](DbCall& call) {
        call.St().Prepare(sql);
        BindParameters(call.St(), values...);
        call.St().Execute();
        if (call.St().Fetch()) id = call.St().GetInt64(1);
        return true;
    });
    return id;
}

// One page of a list that may be narrowed to a domain. The count query
// answers the total; the rows query starts with "first ? skip ?". The
// domain id, when there is one, is the last parameter of both. On a
// database error the total is 0.
struct PageQuery {
    std::string count;
    std::string rows;
};

template <class Row, class ReadRow>
bool ReadPage(CSmtpDB& db, const PageQuery& query, int64_t first, int64_t skip, std::optional<int64_t> domainId,
              int64_t& total, std::vector<Row>& list, ReadRow readRow) {
    total = 0;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(query.count);
        if (domainId) st.Set(1, *domainId);
        st.Execute();
        const int64_t counted = st.Fetch() ? st.GetInt64(1) : 0;
        st.Prepare(query.rows);
        BindParameters(st, first, skip);
        if (domainId) st.Set(3, *domainId);
        st.Execute();
        while (st.Fetch()) list.push_back(readRow(st));
        total = counted;
        return true;
    });
}
