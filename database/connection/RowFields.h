#pragma once
// A row record's columns named once: each column beside the record field it
// is read into and bound from. One table per record serves its selects,
// inserts and updates, so that no statement reads a column into one field
// and writes it from another, or counts its places differently.
#include "database/fb/FbStatement.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

template <class Record>
struct RowField {
    const char* column;
    std::variant<int64_t Record::*, int32_t Record::*, int16_t Record::*, std::string Record::*> field;
    // A 16-bit field kept in an INTEGER column is bound as 32 bits.
    bool integerColumn = false;
};

// "a,b,c": the columns in table order, for a select or an update list.
template <class Record>
std::string ColumnList(std::span<const RowField<Record>> fields) {
    std::string list;
    for (const RowField<Record>& f : fields) {
        if (!list.empty()) list += ',';
        list += f.column;
    }
    return list;
}

// Reads the columns from place `first` on into the record's fields.
template <class Record>
void ReadRow(fb::Statement& st, std::span<const RowField<Record>> fields, Record& record, int first = 1) {
    int column = first;
    for (const RowField<Record>& f : fields) {
        std::visit(
            [&](auto member) {
                using Value = std::remove_reference_t<decltype(record.*member)>;
                if constexpr (std::is_same_v<Value, std::string>)
                    record.*member = st.GetString(column);
                else if constexpr (std::is_same_v<Value, int64_t>)
                    record.*member = st.GetInt64(column);
                else if constexpr (std::is_same_v<Value, int32_t>)
                    record.*member = st.GetInt32(column);
                else
                    record.*member = st.GetInt16(column);
            },
            f.field);
        ++column;
    }
}

// Binds the record's fields to the parameters from place `first` on.
template <class Record>
void BindRow(fb::Statement& st, std::span<const RowField<Record>> fields, const Record& record, int first = 1) {
    int param = first;
    for (const RowField<Record>& f : fields) {
        std::visit(
            [&](auto member) {
                using Value = std::remove_cvref_t<decltype(record.*member)>;
                if constexpr (std::is_same_v<Value, int16_t>) {
                    if (f.integerColumn) {
                        st.Set(param, static_cast<int32_t>(record.*member));
                        return;
                    }
                }
                st.Set(param, record.*member);
            },
            f.field);
        ++param;
    }
}
