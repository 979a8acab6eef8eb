#pragma once
// The cookie a successful log-on on the web form leaves with the browser:
// the account's id and an expiry, signed with the program's key
// (HMAC-SHA256). Shown again from any address, it leaves the browser out of
// the account's hold for every client after failed log-ons; it opens
// nothing by itself, and says nothing of any other account.
#include <cstdint>
#include <string>
#include <utility>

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

    // The Set-Cookie value for the account, made at nowMs; empty without a key.
    std::string SetCookieFor(int64_t account, int64_t nowMs, bool tls) const;
    // Whether the value is one this key signed for that account, not yet
    // expired at nowMs.
    bool Vouches(const std::string& value, int64_t account, int64_t nowMs) const;

private:
    std::string Signature(const std::string& text) const;

    std::string key_;
};
