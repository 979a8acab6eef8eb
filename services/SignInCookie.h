#pragma once
// The cookie a successful log-on on the web form leaves with the browser:
// the account's id and an expiry, signed with the program's key
// (HMAC-SHA256). Signed with the database or the password at hand, a
// digest of the account's password is signed with them, so that a new
// password, however it is set, ends every cookie the old one gave while
// writing the same one again keeps them. Shown again from any
// address, it leaves the browser out of the account's hold for every
// client after failed log-ons; it opens nothing by itself, and says
// nothing of any other account.
#include <cstdint>
#include <string>
#include <utility>

class CSmtpDB;

class CSignInCookie {
public:
    static constexpr const char* kName = "QuillmereSignIn";
    static constexpr int64_t kLifetimeSeconds = int64_t(30) * 24 * 60 * 60;
    // Where the program keeps its key: the configuration file.
    static constexpr const char* kKeySetting = "SignInCookieKey";

    // An empty key signs nothing and vouches for nothing.
    explicit CSignInCookie(std::string key) : key_(std::move(key)) {}
    // The program's: the key from the configuration file, made and written
    // there when it has none (when it cannot be written, one for this run).
    static const CSignInCookie& Program();

    // The Set-Cookie value for the account, made at nowMs under its
    // password as the database holds it; empty without a key or without
    // the account.
    std::string SetCookieFor(CSmtpDB& db, int64_t account, int64_t nowMs, bool tls) const;
    // Whether the value is one this key signed for that account under the
    // password the database holds for it now, not yet expired at nowMs.
    // The account is read for every name alike.
    bool Vouches(CSmtpDB& db, const std::string& value, int64_t account, int64_t nowMs) const;
    // The same with the account's password (as stored, read plain) given.
    std::string SetCookieFor(int64_t account, const std::string& password, int64_t nowMs, bool tls) const;
    bool Vouches(const std::string& value, int64_t account, const std::string& password, int64_t nowMs) const;

    // Tied to no password, as cookies were before they carried the
    // password's digest: the program makes and takes none of these; the
    // tests show such a cookie is refused.
    std::string SetCookieFor(int64_t account, int64_t nowMs, bool tls) const;
    bool Vouches(const std::string& value, int64_t account, int64_t nowMs) const;

private:
    // `tie`: what the signature covers besides the text (the password's
    // digest; empty: nothing).
    std::string Signature(const std::string& text, const std::string& tie) const;
    std::string Made(int64_t account, const std::string& tie, int64_t nowMs, bool tls) const;
    bool Signed(const std::string& value, int64_t account, const std::string& tie, int64_t nowMs) const;

    std::string key_;
};
