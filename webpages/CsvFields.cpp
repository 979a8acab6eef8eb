/*
 * Writes and reads CSV fields and translates list types to and from their names. QuoteCsvField and
 * SplitCsvLine are partners: the first doubles quotes and puts a "'" before formula-like values,
 * the second undoes both. ListTypeByName and ListTypeName share one table, whose order matters.
 */
#include "webpages/CsvFields.h"

#include "foundation/text/TextFunctions.h"

#include <cstring>

namespace {

// The zero byte is excluded first because strchr also finds the string's own terminator.
bool IsFormulaStart(char c) { return c != '\0' && std::strchr("=+-@\t\r", c) != nullptr; }

// Whether the value, behind any leading "'", begins like a formula: then a
// "'" is put before it, and taken off again when it is read.
bool NeedsFormulaGuard(std::string_view value) {
    const size_t first = value.find_first_not_of('\'');
    return first != std::string_view::npos && IsFormulaStart(value[first]);
}

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string WithoutFormulaGuard(std::string field) {
    // Looking behind the first "'" keeps ordinary apostrophes: 'tis stays as it is. A value that
    // already was '=1 is written as ''=1 and loses just one on reading.
    if (field.size() > 1 && field[0] == '\'' && NeedsFormulaGuard(std::string_view(field).substr(1))) field.erase(0, 1);
    return field;
}

struct NamedType {
    const char* name;
    int type;
};
// The names the export writes, then the other names an import takes.
constexpr NamedType kListTypeNames[] = {
    {"WhiteListAddressGlobal", 0},  {"BlackListAddressGlobal", 1},  {"WhiteListHostGlobal", 2},
    {"BlackListHostGlobal", 3},     {"WhiteListIPGlobal", 4},       {"BlackListIPGlobal", 5},
    {"WhiteListAddressDomain", 10}, {"BlackListAddressDomain", 11}, {"WhiteListHostDomain", 12},
    {"BlackListHostDomain", 13},    {"WhiteListIPDomain", 14},      {"BlackListIPDomain", 15},
    {"WhiteListUser", 20},          {"BlackListUser", 21},          {"WhiteListFromGlobal", 0},
    {"BlackListFromGlobal", 1},     {"WhiteListFromDomain", 10},    {"BlackListFromDomain", 11},
};
// Counts the entries up to BlackListUser. A new written name belongs before the alternative names
// and raises this count.
constexpr size_t kWrittenNames = 14;

} // namespace

std::string QuoteCsvField(std::string_view value) {
    std::string field = "\"";
    if (NeedsFormulaGuard(value)) field += '\'';
    for (const char c : value) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + '"';
}

std::vector<std::string> SplitCsvLine(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    // Cleared by a comma, so "a," gives one field, while "a,,b" gives three with an empty one in
    // the middle; an empty line gives none.
    bool pending = false; // a field has begun
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        pending = true;
        // Must be tested before the single quote, or the pair would close and reopen the quoting
        // and its character would be lost.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            // Trimming comes before the guard is removed: a value that starts with a tab is held
            // by its "'" and keeps the tab.
            fields.push_back(WithoutFormulaGuard(Trimmed(field)));
            field.clear();
            pending = false;
        } else {
            field += c;
        }
    }
    if (pending) fields.push_back(WithoutFormulaGuard(Trimmed(field)));
    return fields;
}

int ListTypeByName(std::string_view name) {
    for (const NamedType& entry : kListTypeNames)
        if (StringEquals(name, entry.name)) return entry.type;
    return -1;
}

std::string ListTypeName(int listType) {
    // Searches just the written names, so type 0 gives WhiteListAddressGlobal; an unknown type
    // gives an empty string.
    for (size_t i = 0; i < kWrittenNames; ++i)
        if (kListTypeNames[i].type == listType) return kListTypeNames[i].name;
    return {};
}
