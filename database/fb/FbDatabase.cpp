#include "database/fb/FbDatabase.h"

#include "database/fb/FbApi.h"
#include "database/fb/FbException.h"

#include <atomic>
#include <utility>

namespace fb {

namespace {

// Quotes a text for a string literal of a DDL statement.
std::string QuoteLiteral(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

std::atomic<std::uint64_t> g_lastAttachmentSerial{0};

} // namespace

Database::Database(ConnectParams params) : params_(std::move(params)) {}

Database::~Database() {
    if (handle_ != 0) {
        ISC_STATUS_ARRAY status;
        isc_detach_database(status, &handle_);
        handle_ = 0;
    }
}

std::string Database::ConnectionString() const {
    return params_.server.empty() ? params_.path : params_.server + ":" + params_.path;
}

void Database::Create(int dialect) {
    if (handle_ != 0) throw LogicException("Database::Create: already connected");
    // The statement names no DEFAULT CHARACTER SET on purpose: index keys of
    // the schema's varchar(256) columns must fit the page.
    std::string sql = "CREATE DATABASE " + QuoteLiteral(ConnectionString());
    if (!params_.user.empty()) sql += " USER " + QuoteLiteral(params_.user);
    if (!params_.password.empty()) sql += " PASSWORD " + QuoteLiteral(params_.password);
    if (!params_.createParams.empty()) sql += " " + params_.createParams;
    ISC_STATUS_ARRAY status;
    isc_tr_handle tr = 0;
    isc_dsql_execute_immediate(status, &handle_, &tr, 0, sql.c_str(), static_cast<unsigned short>(dialect), nullptr);
    detail::Check(status, "Database::Create");
    Disconnect();
}

void Database::Connect() {
    if (handle_ != 0) return;
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    if (!params_.user.empty()) detail::AppendShortClumplet(dpb, isc_dpb_user_name, params_.user);
    if (!params_.password.empty()) detail::AppendShortClumplet(dpb, isc_dpb_password, params_.password);
    if (!params_.role.empty()) detail::AppendShortClumplet(dpb, isc_dpb_sql_role_name, params_.role);
    if (!params_.charset.empty()) detail::AppendShortClumplet(dpb, isc_dpb_lc_ctype, params_.charset);
    const std::string name = ConnectionString();
    ISC_STATUS_ARRAY status;
    isc_attach_database(status, static_cast<short>(name.size()), name.c_str(), &handle_, static_cast<short>(dpb.size()),
                        dpb.data());
    if (status[0] == 1 && status[1] > 0) handle_ = 0;
    detail::Check(status, "Database::Connect");
    serial_ = ++g_lastAttachmentSerial;
}

void Database::Disconnect() {
    if (handle_ == 0) return;
    if (beforeDetach_) beforeDetach_();
    ISC_STATUS_ARRAY status;
    isc_detach_database(status, &handle_);
    // A broken connection cannot be detached; forget the handle either way.
    handle_ = 0;
    detail::Check(status, "Database::Disconnect");
}

void Database::Drop() {
    Connect();
    if (beforeDetach_) beforeDetach_();
    ISC_STATUS_ARRAY status;
    isc_drop_database(status, &handle_);
    detail::Check(status, "Database::Drop");
    handle_ = 0;
}

Transaction::Transaction(Database& db, Access access) : db_(db), access_(access) {}

Transaction::~Transaction() {
    if (handle_ != 0) {
        ISC_STATUS_ARRAY status;
        isc_rollback_transaction(status, &handle_);
        handle_ = 0;
    }
}

void Transaction::Start() {
    if (handle_ != 0) return;
    if (!db_.Connected()) throw LogicException("Transaction::Start: database not connected");
    const char snapshot[] = {isc_tpb_version3,
                             static_cast<char>(access_ == Access::ReadOnly ? isc_tpb_read : isc_tpb_write),
                             isc_tpb_concurrency, isc_tpb_wait};
    const char latest[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_wait};
    const bool readLatest = access_ == Access::ReadLatest;
    const char* tpb = readLatest ? latest : snapshot;
    const auto tpbSize = static_cast<unsigned short>(readLatest ? sizeof latest : sizeof snapshot);
    ISC_STATUS_ARRAY status;
    isc_start_transaction(status, &handle_, 1, db_.NativeHandle(), tpbSize, tpb);
    if (status[0] == 1 && status[1] > 0) handle_ = 0;
    detail::Check(status, "Transaction::Start");
}

void Transaction::Commit() {
    if (handle_ == 0) throw LogicException("Transaction::Commit: not started");
    ISC_STATUS_ARRAY status;
    isc_commit_transaction(status, &handle_);
    detail::Check(status, "Transaction::Commit");
    handle_ = 0;
}

void Transaction::Rollback() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status;
    isc_rollback_transaction(status, &handle_);
    detail::Check(status, "Transaction::Rollback");
    handle_ = 0;
}

} // namespace fb
