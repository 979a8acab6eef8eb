#pragma once
// A DSQL statement with positional parameters and typed columns. Parameters
// and columns are numbered from 1.
#include "database/fb/FbBlob.h"
#include "database/fb/FbTimestamp.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fb {

class Database;
class Transaction;

class Statement {
public:
    enum class Kind { Unknown, Select, Insert, Update, Delete, Ddl, ExecProcedure, SelectForUpdate, Other };

    Statement(Database& db, Transaction& tr);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Prepare(const std::string& sql);
    // Runs the prepared statement in another transaction of the same
    // attachment from now on, so that it is prepared once and run in many.
    // A cursor still open from the previous transaction is dropped.
    void UseTransaction(Transaction& tr);
    // Runs the prepared statement. A SELECT opens its cursor (read rows with
    // Fetch); an EXECUTE PROCEDURE with outputs makes its one row readable at
    // once (Fetch then returns it once more as the only row).
    void Execute();
    void Execute(const std::string& sql) {
        Prepare(sql);
        Execute();
    }
    // Runs a SELECT that gives exactly one row (such as an EXECUTE BLOCK
    // that suspends once) and reads that row with the execute, in one round
    // trip to the server where Execute and Fetch take two; Fetch then
    // returns it as the only row. No row or more than one is an error.
    void ExecuteForOneRow();
    // Runs a statement without parameters or results, unprepared.
    void ExecuteImmediate(const std::string& sql);
    // Next row of a SELECT; false when there is none.
    bool Fetch();
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int AffectedRows();

    Kind StatementKind() const { return kind_; }
    int Parameters() const;
    int Columns() const;
    std::string ColumnName(int column) const;

    // Parameters keep their value until set again or the statement is prepared anew.
    void SetNull(int param);
    void Set(int param, std::int16_t value);
    void Set(int param, std::int32_t value);
    void Set(int param, std::int64_t value);
    void Set(int param, double value);
    void Set(int param, float value) { Set(param, static_cast<double>(value)); }
    void Set(int param, bool value) { Set(param, static_cast<std::int16_t>(value ? 1 : 0)); }
    // Text into a text column is cut to the column's width at a UTF-8
    // character boundary; text into a blob column is written as a new blob.
    void Set(int param, std::string_view value);
    void Set(int param, const std::string& value) { Set(param, std::string_view(value)); }
    void Set(int param, const char* value) { Set(param, std::string_view(value)); }
    // An unset timestamp is written as the smallest storable one.
    void Set(int param, const Timestamp& value);
    void Set(int param, const BlobId& value);

    // Column values; NULL reads as 0, empty text or an unset timestamp.
    bool IsNull(int column) const;
    std::int16_t GetInt16(int column) const;
    std::int32_t GetInt32(int column) const;
    std::int64_t GetInt64(int column) const;
    double GetDouble(int column) const;
    // Numbers and timestamps as text; a blob column's whole content.
    std::string GetString(int column);
    Timestamp GetTimestamp(int column) const;
    BlobId GetBlobId(int column) const;

    // Cuts UTF-8 text to at most maxBytes without splitting a character.
    static std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

private:
    struct Var;
    struct Sqlda;

    void Release();
    void CloseCursor();
    // Checks that the statement may run and closes its cursor.
    void StartRun(const char* context);
    // Runs it with its one row of results read at once.
    void ExecuteWithRow(const char* context);
    Var& ParamVar(int param);
    const Var& ColumnVar(int column) const;
    void DescribeKind();
    void BindOutputs();

    Database& db_;
    Transaction* tr_;
    unsigned int handle_ = 0;
    Kind kind_ = Kind::Unknown;
    bool cursorOpen_ = false;
    bool procRowPending_ = false;
    std::unique_ptr<Sqlda> in_;
    std::unique_ptr<Sqlda> out_;
    std::vector<Var> params_;
    std::vector<Var> columns_;
};

} // namespace fb
