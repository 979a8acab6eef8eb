#pragma once
// What a screening DNS query is for: the first argument of
// CSieveQM::QueryDns, which tells OnDnsResult where the answer goes.
namespace dns_kind {

inline constexpr int kPtrNames = 2;       // PTR lookup: names of the client address
inline constexpr int kPtrNameAddress = 3; // PTR lookup: forward check of one name
inline constexpr int kHeloAddress = 4;    // HELO lookup
inline constexpr int kMailAddress = 5;    // MAIL lookup: address of the sender domain
inline constexpr int kMailMx = 6;         // MAIL lookup: mail servers of the sender domain
inline constexpr int kBlocklist = 8;      // DNS blocklist query
inline constexpr int kSpfRecord = 9;      // SPF or Sender ID policy record
inline constexpr int kSpfAddress = 10;    // SPF a and mx mechanisms
inline constexpr int kSpfMx = 11;         // SPF mx mechanism
inline constexpr int kSpfPtr = 12;        // SPF ptr mechanism
inline constexpr int kSpfPtrAddress = 13; // SPF ptr mechanism: validation of one name
inline constexpr int kSpfExists = 14;     // SPF exists mechanism
inline constexpr int kDomainKeysKey = 15; // DomainKeys key record
inline constexpr int kDomainKeysPolicy = 16;
inline constexpr int kVbr = 18;          // VBR vouch record
inline constexpr int kUriBlocklist = 19; // URI blocklist query
inline constexpr int kUriAddress = 20;   // URI blocklist address lookup

} // namespace dns_kind

// The outcome of one DNS or URI blocklist query.
enum BlocklistOutcome { kNotListed = 0, kBlocklistLookupError = 1, kBlocklistTimeout = 2, kListed = 3 };

// The resolver's second time-out status, counted with 1460.
inline constexpr int kDnsTimeoutAlternative = 9705;
