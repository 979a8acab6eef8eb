#include "database/fb/FbStatement.h"

#include "database/fb/FbApi.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace fb {

// One parameter or column: what the server described and our buffer.
struct Statement::Var {
    short describedType = 0; // without the nullable bit
    short describedLen = 0;
    short describedSubtype = 0;
    short describedScale = 0;
    std::string name;
    std::vector<char> data;
    short ind = 0;
    bool set = false;
};

// An XSQLDA with room for a given number of variables.
struct Statement::Sqlda {
    explicit Sqlda(int vars) : buffer(XSQLDA_LENGTH(vars > 0 ? vars : 1)) {
        std::memset(buffer.data(), 0, buffer.size());
        Get()->version = SQLDA_VERSION1;
        Get()->sqln = static_cast<ISC_SHORT>(vars > 0 ? vars : 1);
    }
    XSQLDA* Get() { return reinterpret_cast<XSQLDA*>(buffer.data()); }
    std::vector<char> buffer;
};

namespace {

constexpr unsigned short kDialect = 3;

std::int64_t Pow10(int n) {
    std::int64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

Statement::Kind KindFromInfo(int type) {
    switch (type) {
        case isc_info_sql_stmt_select:
            return Statement::Kind::Select;
        case isc_info_sql_stmt_insert:
            return Statement::Kind::Insert;
        case isc_info_sql_stmt_update:
            return Statement::Kind::Update;
        case isc_info_sql_stmt_delete:
            return Statement::Kind::Delete;
        case isc_info_sql_stmt_ddl:
            return Statement::Kind::Ddl;
        case isc_info_sql_stmt_exec_procedure:
            return Statement::Kind::ExecProcedure;
        case isc_info_sql_stmt_select_for_upd:
            return Statement::Kind::SelectForUpdate;
        default:
            return Statement::Kind::Other;
    }
}

bool IsText(short type) { return type == SQL_TEXT || type == SQL_VARYING; }

} // namespace

Statement::Statement(Database& db, Transaction& tr) : db_(db), tr_(&tr) {}

Statement::~Statement() {
    try {
        Release();
    } catch (const Exception&) {
    }
}

void Statement::Release() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status;
    if (cursorOpen_ && db_.Connected()) isc_dsql_free_statement(status, &handle_, DSQL_close);
    cursorOpen_ = false;
    if (db_.Connected()) isc_dsql_free_statement(status, &handle_, DSQL_drop);
    handle_ = 0;
    params_.clear();
    columns_.clear();
    in_.reset();
    out_.reset();
    kind_ = Kind::Unknown;
    procRowPending_ = false;
}

void Statement::CloseCursor() {
    if (!cursorOpen_) return;
    cursorOpen_ = false;
    ISC_STATUS_ARRAY status;
    isc_dsql_free_statement(status, &handle_, DSQL_close);
    detail::Check(status, "Statement::CloseCursor");
}

void Statement::UseTransaction(Transaction& tr) {
    if (cursorOpen_) {
        // The cursor ended with the transaction that opened it; only our
        // side of it is left to drop.
        ISC_STATUS_ARRAY ignored;
        isc_dsql_free_statement(ignored, &handle_, DSQL_close);
        cursorOpen_ = false;
    }
    procRowPending_ = false;
    tr_ = &tr;
}

void Statement::Prepare(const std::string& sql) {
    Release();
    if (!db_.Connected()) throw LogicException("Statement::Prepare: database not connected");
    if (!tr_->Started()) throw LogicException("Statement::Prepare: transaction not started");
    ISC_STATUS_ARRAY status;
    isc_dsql_allocate_statement(status, db_.NativeHandle(), &handle_);
    detail::Check(status, "Statement::Prepare");

    out_ = std::make_unique<Sqlda>(1);
    isc_dsql_prepare(status, tr_->NativeHandle(), &handle_, 0, sql.c_str(), kDialect, out_->Get());
    if (status[0] == 1 && status[1] > 0) {
        ISC_STATUS_ARRAY ignored;
        isc_dsql_free_statement(ignored, &handle_, DSQL_drop);
        handle_ = 0;
        detail::Check(status, "Statement::Prepare");
    }
    if (out_->Get()->sqld > out_->Get()->sqln) {
        out_ = std::make_unique<Sqlda>(out_->Get()->sqld);
        isc_dsql_describe(status, &handle_, 1, out_->Get());
        detail::Check(status, "Statement::Prepare");
    }
    in_ = std::make_unique<Sqlda>(1);
    isc_dsql_describe_bind(status, &handle_, 1, in_->Get());
    detail::Check(status, "Statement::Prepare");
    if (in_->Get()->sqld > in_->Get()->sqln) {
        in_ = std::make_unique<Sqlda>(in_->Get()->sqld);
        isc_dsql_describe_bind(status, &handle_, 1, in_->Get());
        detail::Check(status, "Statement::Prepare");
    }

    params_.assign(in_->Get()->sqld, Var());
    for (int i = 0; i < in_->Get()->sqld; ++i) {
        const XSQLVAR& v = in_->Get()->sqlvar[i];
        params_[i].describedType = static_cast<short>(v.sqltype & ~1);
        params_[i].describedLen = v.sqllen;
        params_[i].describedSubtype = v.sqlsubtype;
        params_[i].describedScale = v.sqlscale;
    }
    DescribeKind();
    BindOutputs();
}

void Statement::DescribeKind() {
    const char items[] = {isc_info_sql_stmt_type};
    char result[16];
    ISC_STATUS_ARRAY status;
    isc_dsql_sql_info(status, &handle_, sizeof items, items, sizeof result, result);
    detail::Check(status, "Statement::Prepare");
    kind_ = Kind::Unknown;
    if (result[0] == isc_info_sql_stmt_type) {
        const short len = static_cast<short>(isc_vax_integer(result + 1, 2));
        kind_ = KindFromInfo(static_cast<int>(isc_vax_integer(result + 3, len)));
    }
}

void Statement::BindOutputs() {
    XSQLDA* out = out_->Get();
    columns_.assign(out->sqld, Var());
    for (int i = 0; i < out->sqld; ++i) {
        XSQLVAR& v = out->sqlvar[i];
        Var& c = columns_[i];
        c.describedType = static_cast<short>(v.sqltype & ~1);
        c.describedLen = v.sqllen;
        c.describedSubtype = v.sqlsubtype;
        c.describedScale = v.sqlscale;
        c.name.assign(v.aliasname, static_cast<std::size_t>(v.aliasname_length));
        const std::size_t size = c.describedType == SQL_VARYING ? v.sqllen + 2 : v.sqllen;
        c.data.assign(size > 0 ? size : 1, 0);
        v.sqldata = c.data.data();
        v.sqlind = &c.ind;
        c.ind = 0;
    }
}

void Statement::StartRun(const char* context) {
    if (handle_ == 0) throw LogicException(std::string(context) + ": not prepared");
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (!params_[i].set)
            throw LogicException(std::string(context) + ": parameter " + std::to_string(i + 1) + " not set");
    CloseCursor();
    procRowPending_ = false;
}

void Statement::ExecuteWithRow(const char* context) {
    ISC_STATUS_ARRAY status;
    isc_dsql_execute2(status, tr_->NativeHandle(), &handle_, kDialect, params_.empty() ? nullptr : in_->Get(),
                      out_->Get());
    detail::Check(status, context);
    procRowPending_ = true;
}

void Statement::Execute() {
    StartRun("Statement::Execute");
    if (kind_ == Kind::ExecProcedure && !columns_.empty()) {
        ExecuteWithRow("Statement::Execute");
        return;
    }
    ISC_STATUS_ARRAY status;
    isc_dsql_execute(status, tr_->NativeHandle(), &handle_, kDialect, params_.empty() ? nullptr : in_->Get());
    detail::Check(status, "Statement::Execute");
    if (kind_ == Kind::Select || kind_ == Kind::SelectForUpdate) cursorOpen_ = true;
}

void Statement::ExecuteForOneRow() {
    StartRun("Statement::ExecuteForOneRow");
    if (columns_.empty()) throw LogicException("Statement::ExecuteForOneRow: the statement has no results");
    // A singleton select: the server sends the row with its answer.
    ExecuteWithRow("Statement::ExecuteForOneRow");
}

void Statement::ExecuteImmediate(const std::string& sql) {
    if (!tr_->Started()) throw LogicException("Statement::ExecuteImmediate: transaction not started");
    ISC_STATUS_ARRAY status;
    isc_dsql_execute_immediate(status, db_.NativeHandle(), tr_->NativeHandle(), 0, sql.c_str(), kDialect, nullptr);
    detail::Check(status, "Statement::ExecuteImmediate");
}

bool Statement::Fetch() {
    if (procRowPending_) {
        procRowPending_ = false;
        return true;
    }
    if (!cursorOpen_) return false;
    ISC_STATUS_ARRAY status;
    const ISC_STATUS rc = isc_dsql_fetch(status, &handle_, kDialect, out_->Get());
    if (rc == 100) {
        CloseCursor();
        return false;
    }
    detail::Check(status, "Statement::Fetch");
    return true;
}

int Statement::AffectedRows() {
    if (handle_ == 0) throw LogicException("Statement::AffectedRows: not prepared");
    const char items[] = {isc_info_sql_records};
    char result[64];
    ISC_STATUS_ARRAY status;
    isc_dsql_sql_info(status, &handle_, sizeof items, items, sizeof result, result);
    detail::Check(status, "Statement::AffectedRows");
    if (result[0] != isc_info_sql_records) return 0;
    int count = 0;
    const char* p = result + 3;
    const char* end = result + sizeof result;
    while (p < end && *p != isc_info_end) {
        const char item = *p++;
        const short len = static_cast<short>(isc_vax_integer(p, 2));
        p += 2;
        const long value = isc_vax_integer(p, len);
        p += len;
        if (item == isc_info_req_insert_count || item == isc_info_req_update_count || item == isc_info_req_delete_count)
            count += static_cast<int>(value);
    }
    return count;
}

int Statement::Parameters() const { return static_cast<int>(params_.size()); }

int Statement::Columns() const { return static_cast<int>(columns_.size()); }

std::string Statement::ColumnName(int column) const { return ColumnVar(column).name; }

Statement::Var& Statement::ParamVar(int param) {
    if (param < 1 || param > static_cast<int>(params_.size()))
        throw LogicException("Statement: no parameter " + std::to_string(param));
    return params_[param - 1];
}

const Statement::Var& Statement::ColumnVar(int column) const {
    if (column < 1 || column > static_cast<int>(columns_.size()))
        throw LogicException("Statement: no column " + std::to_string(column));
    return columns_[column - 1];
}

namespace {

// Points a parameter's XSQLVAR at a value of the given wire type.
void Bind(XSQLVAR& v, std::vector<char>& data, short& ind, short type, const void* value, std::size_t size) {
    data.assign(static_cast<const char*>(value), static_cast<const char*>(value) + size);
    if (data.empty()) data.push_back(0);
    v.sqltype = static_cast<ISC_SHORT>(type | 1);
    v.sqllen = static_cast<ISC_SHORT>(size);
    v.sqlscale = 0;
    v.sqldata = data.data();
    ind = 0;
    v.sqlind = &ind;
}

} // namespace

void Statement::SetNull(int param) {
    Var& p = ParamVar(param);
    XSQLVAR& v = in_->Get()->sqlvar[param - 1];
    p.data.assign(v.sqllen > 0 ? static_cast<std::size_t>(v.sqllen) + 2 : 2, 0);
    v.sqltype = static_cast<ISC_SHORT>(p.describedType | 1);
    v.sqllen = p.describedLen;
    v.sqlscale = p.describedScale;
    v.sqlsubtype = p.describedSubtype;
    v.sqldata = p.data.data();
    p.ind = -1;
    v.sqlind = &p.ind;
    p.set = true;
}

void Statement::Set(int param, std::int16_t value) {
    Var& p = ParamVar(param);
    XSQLVAR& v = in_->Get()->sqlvar[param - 1];
    v.sqlsubtype = 0;
    Bind(v, p.data, p.ind, SQL_SHORT, &value, sizeof value);
    p.set = true;
}

void Statement::Set(int param, std::int32_t value) {
    Var& p = ParamVar(param);
    XSQLVAR& v = in_->Get()->sqlvar[param - 1];
    v.sqlsubtype = 0;
    Bind(v, p.data, p.ind, SQL_LONG, &value, sizeof value);
    p.set = true;
}

void Statement::Set(int param, std::int64_t value) {
    Var& p = ParamVar(param);
    XSQLVAR& v = in_->Get()->sqlvar[param - 1];
    v.sqlsubtype = 0;
    Bind(v, p.data, p.ind, SQL_INT64, &value, sizeof value);
    p.set = true;
}

void Statement::Set(int param, double value) {
    Var& p = ParamVar(param);
    XSQLVAR& v = in_->Get()->sqlvar[param - 1];
    v.sqlsubtype = 0;
    Bind(v, p.data, p.ind, SQL_DOUBLE, &value, sizeof value);
    p.set = true;
}

void Statement::Set(int param, std::string_view value) {
    Var& p = ParamVar(param);
    if (p.describedType == SQL_BLOB) {
        Set(param, Blob::WriteAll(db_, *tr_, value));
        return;
    }
    XSQLVAR& v = in_->Get()->sqlvar[param - 1];
    if (IsText(p.describedType)) {
        std::size_t maxBytes = static_cast<std::size_t>(p.describedLen);
        // A UTF8 column counts characters: four bytes each at most.
        const int charset = p.describedSubtype & 0xff;
        value = CutUtf8(value, maxBytes);
        if (charset == 4) {
            const std::size_t maxChars = maxBytes / 4;
            std::size_t chars = 0;
            std::size_t i = 0;
            for (; i < value.size(); ++i) {
                if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) {
                    if (chars == maxChars) break;
                    ++chars;
                }
            }
            value = value.substr(0, i);
        }
        v.sqlsubtype = p.describedSubtype;
    } else {
        v.sqlsubtype = 0;
    }
    if (value.size() > 32765) throw LogicException("Statement::Set: text too long for a parameter");
    // SQL_VARYING: two-byte length, then the bytes.
    std::vector<char> buffer(value.size() + 2);
    const unsigned short len = static_cast<unsigned short>(value.size());
    std::memcpy(buffer.data(), &len, 2);
    if (!value.empty()) std::memcpy(buffer.data() + 2, value.data(), value.size());
    Bind(v, p.data, p.ind, SQL_VARYING, buffer.data(), buffer.size());
    v.sqllen = static_cast<ISC_SHORT>(value.size());
    p.set = true;
}

void Statement::Set(int param, const Timestamp& value) {
    Var& p = ParamVar(param);
    XSQLVAR& v = in_->Get()->sqlvar[param - 1];
    ISC_TIMESTAMP ts;
    ts.timestamp_date = value.DayNumber();
    ts.timestamp_time = value.Ticks();
    v.sqlsubtype = 0;
    Bind(v, p.data, p.ind, SQL_TIMESTAMP, &ts, sizeof ts);
    p.set = true;
}

void Statement::Set(int param, const BlobId& value) {
    Var& p = ParamVar(param);
    XSQLVAR& v = in_->Get()->sqlvar[param - 1];
    ISC_QUAD quad;
    quad.gds_quad_high = value.high;
    quad.gds_quad_low = value.low;
    v.sqlsubtype = p.describedType == SQL_BLOB ? p.describedSubtype : 0;
    Bind(v, p.data, p.ind, SQL_BLOB, &quad, sizeof quad);
    p.set = true;
}

std::string_view Statement::CutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool Statement::IsNull(int column) const {
    const Var& c = ColumnVar(column);
    return c.ind < 0;
}

std::int64_t Statement::GetInt64(int column) const {
    const Var& c = ColumnVar(column);
    if (c.ind < 0) return 0;
    const char* d = c.data.data();
    std::int64_t raw = 0;
    switch (c.describedType) {
        case SQL_SHORT: {
            std::int16_t x;
            std::memcpy(&x, d, sizeof x);
            raw = x;
            break;
        }
        case SQL_LONG: {
            std::int32_t x;
            std::memcpy(&x, d, sizeof x);
            raw = x;
            break;
        }
        case SQL_INT64: {
            std::int64_t x;
            std::memcpy(&x, d, sizeof x);
            raw = x;
            break;
        }
        case SQL_BOOLEAN:
            return static_cast<unsigned char>(d[0]) != 0;
        case SQL_FLOAT:
        case SQL_DOUBLE:
            return static_cast<std::int64_t>(std::llround(GetDouble(column)));
        case SQL_TEXT:
        case SQL_VARYING: {
            const std::string text = const_cast<Statement*>(this)->GetString(column);
            return std::strtoll(text.c_str(), nullptr, 10);
        }
        default:
            throw LogicException("Statement: column " + std::to_string(column) + " is not a number");
    }
    if (c.describedScale < 0) raw /= Pow10(-c.describedScale);
    return raw;
}

std::int32_t Statement::GetInt32(int column) const { return static_cast<std::int32_t>(GetInt64(column)); }

std::int16_t Statement::GetInt16(int column) const { return static_cast<std::int16_t>(GetInt64(column)); }

double Statement::GetDouble(int column) const {
    const Var& c = ColumnVar(column);
    if (c.ind < 0) return 0.0;
    const char* d = c.data.data();
    switch (c.describedType) {
        case SQL_FLOAT: {
            float x;
            std::memcpy(&x, d, sizeof x);
            return x;
        }
        case SQL_DOUBLE: {
            double x;
            std::memcpy(&x, d, sizeof x);
            return x;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            std::int64_t raw = 0;
            if (c.describedType == SQL_SHORT) {
                std::int16_t x;
                std::memcpy(&x, d, sizeof x);
                raw = x;
            } else if (c.describedType == SQL_LONG) {
                std::int32_t x;
                std::memcpy(&x, d, sizeof x);
                raw = x;
            } else
                std::memcpy(&raw, d, sizeof raw);
            return static_cast<double>(raw) / static_cast<double>(Pow10(-c.describedScale));
        }
        case SQL_TEXT:
        case SQL_VARYING: {
            const std::string text = const_cast<Statement*>(this)->GetString(column);
            return std::strtod(text.c_str(), nullptr);
        }
        default:
            throw LogicException("Statement: column " + std::to_string(column) + " is not a number");
    }
}

std::string Statement::GetString(int column) {
    const Var& c = ColumnVar(column);
    if (c.ind < 0) return std::string();
    const char* d = c.data.data();
    switch (c.describedType) {
        case SQL_TEXT:
            return std::string(d, static_cast<std::size_t>(c.describedLen));
        case SQL_VARYING: {
            unsigned short len;
            std::memcpy(&len, d, 2);
            return std::string(d + 2, len);
        }
        case SQL_BLOB:
            return Blob::ReadAll(db_, *tr_, GetBlobId(column));
        case SQL_TIMESTAMP:
        case SQL_TYPE_DATE:
            return GetTimestamp(column).ToString();
        case SQL_FLOAT:
        case SQL_DOUBLE: {
            char text[64];
            std::snprintf(text, sizeof text, "%g", GetDouble(column));
            return text;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64:
            if (c.describedScale < 0) {
                char text[64];
                std::snprintf(text, sizeof text, "%.*f", -c.describedScale, GetDouble(column));
                return text;
            }
            return std::to_string(GetInt64(column));
        case SQL_BOOLEAN:
            return GetInt64(column) ? "true" : "false";
        default:
            throw LogicException("Statement: column " + std::to_string(column) + " cannot be read as text");
    }
}

Timestamp Statement::GetTimestamp(int column) const {
    const Var& c = ColumnVar(column);
    if (c.ind < 0) return Timestamp::Unset();
    const char* d = c.data.data();
    if (c.describedType == SQL_TIMESTAMP) {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, d, sizeof ts);
        return Timestamp::FromStored(ts.timestamp_date, ts.timestamp_time);
    }
    if (c.describedType == SQL_TYPE_DATE) {
        ISC_DATE date;
        std::memcpy(&date, d, sizeof date);
        return Timestamp::FromStored(date, 0);
    }
    throw LogicException("Statement: column " + std::to_string(column) + " is not a timestamp");
}

BlobId Statement::GetBlobId(int column) const {
    const Var& c = ColumnVar(column);
    if (c.ind < 0) return BlobId();
    if (c.describedType != SQL_BLOB)
        throw LogicException("Statement: column " + std::to_string(column) + " is not a blob");
    ISC_QUAD quad;
    std::memcpy(&quad, c.data.data(), sizeof quad);
    return BlobId{quad.gds_quad_high, quad.gds_quad_low};
}

} // namespace fb
