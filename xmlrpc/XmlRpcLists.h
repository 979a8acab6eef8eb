#pragma once
// What the white and black list methods share: what a method's name says,
// the value classification and the list types.
#include "database/connection/ListType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xmlrpc {

enum class ListOp { Get, Add, Delete };
// ByOwner: the general methods, whose optional owner chooses the scope.
enum class ListScope { User, Domain, Global, ByOwner };
using ::ListValueKind;

struct ListMethod {
    ListOp op;
    ListScope scope;
    bool black;
};

// The owner a call works on: its id, its scope and how log lines name it.
struct ListOwner {
    ListScope scope = ListScope::Global;
    int64_t id = 0;
    std::string name;
};

// "@" makes an address; what inet_addr takes, an IP address; else a host.
ListValueKind ClassifyListValue(const std::string& value);
// The ListType of the owner's scope (not ByOwner), the value's kind and the
// colour; a user's lists take every kind.
ListType ListTypeOf(ListScope scope, ListValueKind kind, bool black);
// What a list method's name spells, (Get|AddTo|DeleteFrom) then
// (User|Domain|Global| for by owner) then (White|Black)list; none for any
// other name.
std::optional<ListMethod> FindListMethod(std::string_view name);

} // namespace xmlrpc
