#pragma once
// The fields of one line of the CSV files of domains, users and lists, and
// the names of the list types in them.
//
// A value is written between double quotes; a double quote inside it is
// written twice, and a value that a spreadsheet would take for a formula
// (beginning with "=", "+", "-", "@", TAB or CR) is written behind a "'".
// Reading undoes both, so every value comes back as it was written.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The value as one quoted field.
std::string QuoteCsvField(std::string_view value);

// The fields of a line split at commas: quotes group a field and are
// dropped (two quotes inside a quoted field are one quote), each field is
// trimmed of white space, and an empty field after a last comma is none.
std::vector<std::string> SplitCsvLine(std::string_view line);

// The list type a name of the Type column stands for (without regard to
// case), -1 for an unknown name.
int ListTypeByName(std::string_view name);
// The name of a list type, empty for a type without one.
std::string ListTypeName(int listType);
