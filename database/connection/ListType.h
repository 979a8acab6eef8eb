#pragma once
// Which list a lists row belongs to (column listtype). White lists are even,
// each black list is the odd number after its white one. The owner is 0 for
// the global lists (0 to 9), the domain's id for 10 to 15 and the user's id
// for 20 and 21.
#include "database/connection/StoredNumber.h"

#include <cstdint>

enum class ListType : std::int16_t {
    WhiteAddress = 0,
    BlackAddress = 1,
    WhiteHost = 2,
    BlackHost = 3,
    WhiteIp = 4,
    BlackIp = 5,
    WebClients = 6,
    IpShield = 7,
    ReportAdded = 8,
    ReportExcluded = 9,
    DomainWhiteAddress = 10,
    DomainBlackAddress = 11,
    DomainWhiteHost = 12,
    DomainBlackHost = 13,
    DomainWhiteIp = 14,
    DomainBlackIp = 15,
    UserWhite = 20,
    UserBlack = 21,
};

// Whose list: the global lists, a domain's or a user's.
enum class ListOwnerKind { Global, Domain, User };
// What a list holds: addresses, host names or IP addresses.
enum class ListValueKind { Address = 0, Host = 1, Ip = 2 };

// The list of the owner, the kind of value and the colour. A user's two
// lists take every kind of value.
constexpr ListType ListTypeFor(ListOwnerKind owner, ListValueKind value, bool black) {
    if (owner == ListOwnerKind::User) return black ? ListType::UserBlack : ListType::UserWhite;
    const int white = (owner == ListOwnerKind::Domain ? 10 : 0) + 2 * static_cast<int>(value);
    return FromStoredNumber<ListType>(static_cast<std::int16_t>(white + (black ? 1 : 0)));
}

// The white list's black partner when black is set, else the list itself.
constexpr ListType WithColour(ListType white, bool black) {
    return black ? FromStoredNumber<ListType>(static_cast<std::int16_t>(StoredNumber(white) + 1)) : white;
}

// The lists whose entries are IP address patterns in column ip.
constexpr bool IsIpList(ListType type) {
    return type == ListType::WhiteIp || type == ListType::BlackIp || type == ListType::DomainWhiteIp ||
           type == ListType::DomainBlackIp;
}
