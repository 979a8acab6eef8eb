#pragma once
// The coded columns (scope, listtype, bayes, quarant, reason) are enum
// classes in memory and smallint numbers in rows, files, XML and XML-RPC.
// These two are the only crossings between the forms.
#include <cstdint>
#include <type_traits>

template <class Kind>
concept StoredKind = std::is_enum_v<Kind> && std::is_same_v<std::underlying_type_t<Kind>, std::int16_t>;

// The number a kind is stored, sent and shown as.
template <StoredKind Kind>
constexpr std::int16_t StoredNumber(Kind kind) {
    return static_cast<std::int16_t>(kind);
}

// The kind a stored number stands for. A number without a name is kept as
// it is, so that a row written by a newer program reads and writes back
// unchanged.
template <StoredKind Kind>
constexpr Kind FromStoredNumber(std::int16_t number) {
    return static_cast<Kind>(number);
}
