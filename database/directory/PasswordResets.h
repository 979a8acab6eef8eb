#pragma once
// The links with which an account sets a new password, mailed by the
// log-on page. A link's secret is random and only its SHA-256 digest is
// stored, with the time the link expires; the first use spends it, and any
// change of the account's password ends it (StoreUserPassword,
// PasswordChange.h).
// Database errors are reported and give false (0 for ids).
#include <cstdint>
#include <string>

class CSmtpDB;
namespace fb {
class Timestamp;
}

// 64 hexadecimal digits from the system's cryptographic generator; empty
// when it fails.
std::string NewPasswordResetToken();
// Stores a link of the user, replacing his earlier ones (only the newest
// works); links of anyone expired at `now` go with it.
bool WritePasswordReset(CSmtpDB& db, int64_t userId, const std::string& token, const fb::Timestamp& now,
                        const fb::Timestamp& expires);
// The user of a link not expired at `now` whose account is switched on; 0
// when the token names none.
int64_t FindPasswordReset(CSmtpDB& db, const std::string& token, const fb::Timestamp& now);
// In one transaction: the link is spent and its user's password set (every
// other link of his ending with it). False,
// with nothing changed, when the token names no link that is still good
// (unknown, expired, spent meanwhile, or its account switched off) or the
// password cannot be stored.
bool SpendPasswordReset(CSmtpDB& db, const std::string& token, const fb::Timestamp& now, const std::string& password,
                        int64_t& userId);
