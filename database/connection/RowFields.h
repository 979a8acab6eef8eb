#pragma once
// A row record's columns named once: each column beside the record field it
// is read into and bound from. One table per record serves its selects,
// inserts and updates, so that no statement reads a column into one field
// and writes it from another, or counts its places differently.
#include "database/connection/RecordsDb.h"
#include "database/connection/StoredNumber.h"
#include "database/fb/FbStatement.h"
#include "database/fb/FbTimestamp.h"
#include "foundation/text/Str.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

// How a column's stored value differs from its field's.
enum class ColumnForm {
    Same,
    // A 16-bit field kept in an INTEGER column: bound as 32 bits.
    Integer,
    // A password column: the stored form (EncodeStoredPassword) of the
    // field's plain text.
    StoredPassword,
};

// A field of a 16-bit enum type, kept as its number: made by Coded.
template <class Record>
struct CodedField {
    int16_t (*get)(const Record&);
    void (*set)(Record&, int16_t);
};

namespace rowfields {

template <class Member>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
    using Record = R;
    using Value = V;
};

} // namespace rowfields

// The coded field of an enum member: {"scope", Coded<&ScriptRecord::scope>()}.
template <auto Member>
constexpr auto Coded() {
    using Record = typename rowfields::MemberOf<decltype(Member)>::Record;
    using Value = typename rowfields::MemberOf<decltype(Member)>::Value;
    static_assert(StoredKind<Value>);
    return CodedField<Record>{[](const Record& r) { return StoredNumber(r.*Member); },
                              [](Record& r, int16_t number) { r.*Member = FromStoredNumber<Value>(number); }};
}

// A std::vector<std::string> field is kept as one text, comma between the
// names.
template <class Record>
struct RowField {
    const char* column;
    std::variant<int64_t Record::*, int32_t Record::*, int16_t Record::*, float Record::*, std::string Record::*,
                 fb::Timestamp Record::*, std::vector<std::string> Record::*, CodedField<Record>>
        field;
    ColumnForm form = ColumnForm::Same;
};

// A record whose password columns hold their stored form: what a writer
// binds, so that no plain password reaches a column. Made by StoredRow.
template <class Record>
struct StoredRecord {
    Record record;
};

namespace rowfields {

inline std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ',';
        joined += name;
    }
    return joined;
}

// The names as NextToken reads them (quotes keep a comma in a name).
inline std::vector<std::string> SplitNames(const std::string& joined) {
    std::vector<std::string> names;
    CStr text(joined);
    std::string name;
    while (text.NextToken(name, ',')) names.push_back(name);
    return names;
}

template <class Record, class Value>
void BindMember(fb::Statement& st, int param, const RowField<Record>& f, const Value& value) {
    if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
        st.Set(param, JoinNames(value));
    } else if constexpr (std::is_same_v<Value, int16_t>) {
        if (f.form == ColumnForm::Integer)
            st.Set(param, static_cast<int32_t>(value));
        else
            st.Set(param, value);
    } else {
        st.Set(param, value);
    }
}

template <class Record>
void BindField(fb::Statement& st, int param, const RowField<Record>& f, const Record& record) {
    std::visit(
        [&](auto member) {
            if constexpr (std::is_same_v<decltype(member), CodedField<Record>>)
                BindMember(st, param, f, member.get(record));
            else
                BindMember(st, param, f, record.*member);
        },
        f.field);
}

} // namespace rowfields

// "a,b,c": the columns in table order, each behind the prefix (a table's
// alias, "m."), for a select list.
template <class Record>
std::string ColumnList(std::span<const RowField<Record>> fields, const std::string& prefix = "") {
    std::string list;
    for (const RowField<Record>& f : fields) {
        if (!list.empty()) list += ',';
        list += prefix + f.column;
    }
    return list;
}

// "a=?,b=?,c=?": the columns in table order, for an update.
template <class Record>
std::string AssignList(std::span<const RowField<Record>> fields) {
    std::string list;
    for (const RowField<Record>& f : fields) {
        if (!list.empty()) list += ',';
        list += std::string(f.column) + "=?";
    }
    return list;
}

// "?,?,?": one parameter place per column, for an insert or a procedure.
template <class Record>
std::string PlaceList(std::span<const RowField<Record>> fields) {
    std::string list;
    for (std::size_t i = 0; i < fields.size(); ++i) list += i == 0 ? "?" : ",?";
    return list;
}

// "INSERT INTO table (a,b) VALUES (?,?)".
template <class Record>
std::string InsertStatement(const std::string& table, std::span<const RowField<Record>> fields) {
    return "INSERT INTO " + table + " (" + ColumnList(fields) + ") VALUES (" + PlaceList(fields) + ")";
}

// "UPDATE table SET a=?,b=? WHERE id=?": the id's place follows the
// columns'.
template <class Record>
std::string UpdateByIdStatement(const std::string& table, std::span<const RowField<Record>> fields) {
    return "UPDATE " + table + " SET " + AssignList(fields) + " WHERE id=?";
}

namespace rowfields {

template <class Record, class Value>
void ReadMember(fb::Statement& st, int column, const RowField<Record>& f, Value& value) {
    if constexpr (std::is_same_v<Value, std::string>) {
        value =
            f.form == ColumnForm::StoredPassword ? DecodeStoredPassword(st.GetString(column)) : st.GetString(column);
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
        value = SplitNames(st.GetString(column));
    } else if constexpr (std::is_same_v<Value, fb::Timestamp>) {
        value = st.GetTimestamp(column);
    } else if constexpr (std::is_same_v<Value, float>) {
        value = static_cast<float>(st.GetDouble(column));
    } else if constexpr (std::is_same_v<Value, int64_t>) {
        value = st.GetInt64(column);
    } else if constexpr (std::is_same_v<Value, int32_t>) {
        value = st.GetInt32(column);
    } else {
        value = st.GetInt16(column);
    }
}

} // namespace rowfields

// Reads the columns from place `first` on into the record's fields; answers
// the place after the last.
template <class Record>
int ReadRow(fb::Statement& st, std::span<const RowField<Record>> fields, Record& record, int first = 1) {
    int column = first;
    for (const RowField<Record>& f : fields) {
        std::visit(
            [&](auto member) {
                if constexpr (std::is_same_v<decltype(member), CodedField<Record>>)
                    member.set(record, st.GetInt16(column));
                else
                    rowfields::ReadMember(st, column, f, record.*member);
            },
            f.field);
        ++column;
    }
    return column;
}

// "id," and the columns, each behind the prefix: the select list of a
// record that has an id field before its table's columns.
template <class Record>
std::string IdColumnList(std::span<const RowField<Record>> fields, const std::string& prefix = "") {
    return prefix + "id," + ColumnList(fields, prefix);
}

// Reads what IdColumnList selects from place 1 on; answers the place after
// the last column.
template <class Record>
int ReadIdRow(fb::Statement& st, std::span<const RowField<Record>> fields, Record& record) {
    record.id = st.GetInt64(1);
    return ReadRow(st, fields, record, 2);
}

// A reader of what IdColumnList selects, one new record a row (for
// ReadPage and the list readers).
template <class Record, std::size_t N>
auto IdRowReader(const RowField<Record> (&fields)[N]) {
    return [&fields](fb::Statement& st) {
        Record record;
        ReadIdRow<Record>(st, fields, record);
        return record;
    };
}

// The record with its password columns in their stored form; none when a
// password does not fit its column (reported as EncodeStoredPassword does).
template <class Record>
std::optional<StoredRecord<Record>> StoredRow(CSmtpDB& db, std::span<const RowField<Record>> fields,
                                              const Record& record) {
    StoredRecord<Record> stored{record};
    for (const RowField<Record>& f : fields) {
        if (f.form != ColumnForm::StoredPassword) continue;
        auto member = std::get<std::string Record::*>(f.field);
        if (!EncodeStoredPassword(db, record.*member, stored.record.*member)) return std::nullopt;
    }
    return stored;
}

// Binds the record's fields to the parameters from place `first` on.
template <class Record>
void BindRow(fb::Statement& st, std::span<const RowField<Record>> fields, const StoredRecord<Record>& stored,
             int first = 1) {
    int param = first;
    for (const RowField<Record>& f : fields) rowfields::BindField(st, param++, f, stored.record);
}

// BindRow for a table without password columns.
template <class Record>
void BindRow(fb::Statement& st, std::span<const RowField<Record>> fields, const Record& record, int first = 1) {
    int param = first;
    for (const RowField<Record>& f : fields) {
        if (f.form == ColumnForm::StoredPassword)
            throw std::logic_error(std::string("column ") + f.column + " takes a record from StoredRow");
        rowfields::BindField(st, param++, f, record);
    }
}

// Updates the row of id, or (id 0) inserts one and stores its new id in the
// record. For tables without password columns.
template <class Record>
bool WriteRowById(CSmtpDB& db, const std::string& table, std::span<const RowField<Record>> fields, Record& record,
                  int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (id != 0) {
            record.id = id;
            st.Prepare(UpdateByIdStatement(table, fields));
            st.Set(static_cast<int>(fields.size()) + 1, id);
        } else {
            st.Prepare(InsertStatement(table, fields) + " RETURNING id");
        }
        BindRow(st, fields, record);
        st.Execute();
        if (id == 0) record.id = st.GetInt64(1);
        call.Commit();
        return true;
    });
}
