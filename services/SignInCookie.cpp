/*
 * Makes and checks a cookie value of the form "<account>.<expiry>.<signature>", whose signature
 * can also cover a digest of the account's password that the cookie itself does not show. The
 * SetCookieFor forms end in Made and the Vouches forms in Signed; both take their signature from
 * Signature, so what one side writes the other can compute again. Nothing is stored per cookie:
 * the check rests on the program's key, the numbers in the value and the password at hand.
 */
#include "services/SignInCookie.h"

#include "database/directory/Users.h"
#include "foundation/text/TextFunctions.h"
#include "platform/ConfigFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <string_view>

namespace {

constexpr size_t kKeyBytes = 32;

std::string NewKey() {
    unsigned char bytes[kKeyBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return LowerHex(bytes, sizeof bytes);
}

// At least 64 characters, the length of NewKey's 32 bytes written as hex. Shorter text in the
// configuration counts as no key, so ProgramKey makes a new one.
bool IsKey(std::string_view text) { return text.size() >= 2 * kKeyBytes; }

std::string ProgramKey() {
    qm::ConfigFile config;
    if (auto kept = config.GetString(CSignInCookie::kKeySetting); kept && IsKey(*kept)) return *kept;
    const std::string made = NewKey();
    if (made.empty()) return made;
    // Another program starting at the same time may make one too: only the
    // first written stands, and both run with it.
    return config.SetStringIfAbsent(CSignInCookie::kKeySetting, made, IsKey).value_or(made);
}

// The signed part: "<account>.<expiry in seconds>".
std::string SignedText(int64_t account, int64_t expires) {
    return std::to_string(account) + "." + std::to_string(expires);
}

// Digits only, so no sign or blank gets through. 19 digits is the length of the largest int64_t,
// 9223372036854775807; a greater number of 19 digits fails in from_chars as out of range.
bool ReadNumber(const std::string& text, int64_t& number) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::from_chars(text.data(), text.data() + text.size(), number).ec == std::errc();
}

// A digest of the password, never the password itself, goes into the
// signed text.
std::string PasswordTie(const std::string& password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha256(), nullptr)) return {};
    return LowerHex(digest, length);
}

} // namespace

const CSignInCookie& CSignInCookie::Program() {
    // Built once, on the first call: a key changed in the configuration afterwards counts only
    // from the next start.
    static const CSignInCookie program(ProgramKey());
    return program;
}

std::string CSignInCookie::Signature(const std::string& text, const std::string& tie) const {
    // With a tie the signature covers "7.1700000000.<digest>", while the cookie shows only
    // "7.1700000000" and the signature.
    const std::string covered = tie.empty() ? text : text + "." + tie;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const unsigned char*>(covered.data()),
              covered.size(), digest, &length))
        return {};
    return LowerHex(digest, length);
}

std::string CSignInCookie::Made(int64_t account, const std::string& tie, int64_t nowMs, bool tls) const {
    if (key_.empty() || account <= 0) return {};
    // Milliseconds become seconds here: made at 1000000 ms, the cookie expires at 1000 + 2592000 =
    // 2593000.
    const std::string text = SignedText(account, nowMs / 1000 + kLifetimeSeconds);
    const std::string signature = Signature(text, tie);
    if (signature.empty()) return {};
    std::string cookie = std::string(kName) + "=" + text + "." + signature +
                         "; Max-Age=" + std::to_string(kLifetimeSeconds) + "; Path=/; HttpOnly; SameSite=Strict";
    if (tls) cookie += "; Secure";
    return cookie;
}

bool CSignInCookie::Signed(const std::string& value, int64_t account, const std::string& tie, int64_t nowMs) const {
    if (key_.empty()) return false;
    // In "7.1700000000.ab12" the dots stand at 1 and 12: the account is "7", the expiry
    // "1700000000" and the signature all that follows.
    const size_t first = value.find('.');
    const size_t second = first == std::string::npos ? first : value.find('.', first + 1);
    if (second == std::string::npos) return false;
    int64_t signedAccount = 0, expires = 0;
    if (!ReadNumber(value.substr(0, first), signedAccount) ||
        !ReadNumber(value.substr(first + 1, second - first - 1), expires))
        return false;
    // Checked in full whatever the account asked for: the time taken does
    // not depend on which names are accounts.
    const std::string expected = Signature(SignedText(signedAccount, expires), tie);
    const std::string shown = value.substr(second + 1);
    // The sizes must agree first, because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. It takes the same time wherever the first difference lies.
    const bool signedHere = !expected.empty() && shown.size() == expected.size() &&
                            CRYPTO_memcmp(shown.data(), expected.data(), expected.size()) == 0;
    // The expiry second itself is already too late: with expires at 1700000000, a nowMs of
    // 1700000000000 is refused.
    return signedHere && signedAccount == account && account > 0 && nowMs / 1000 < expires;
}

std::string CSignInCookie::SetCookieFor(int64_t account, const std::string& password, int64_t nowMs, bool tls) const {
    const std::string tie = PasswordTie(password);
    return tie.empty() ? std::string() : Made(account, tie, nowMs, tls);
}

bool CSignInCookie::Vouches(const std::string& value, int64_t account, const std::string& password,
                            int64_t nowMs) const {
    const std::string tie = PasswordTie(password);
    return !tie.empty() && Signed(value, account, tie, nowMs);
}

std::string CSignInCookie::SetCookieFor(CSmtpDB& db, int64_t account, int64_t nowMs, bool tls) const {
    UserRecord user;
    if (!ReadUser(db, user, account)) return {};
    return SetCookieFor(account, user.Password, nowMs, tls);
}

bool CSignInCookie::Vouches(CSmtpDB& db, const std::string& value, int64_t account, int64_t nowMs) const {
    UserRecord user;
    const bool found = ReadUser(db, user, account);
    // Computed for a missing account too, so that it costs the same digest and signature as an
    // existing one; only then does `found` decide.
    const bool vouches = Vouches(value, account, user.Password, nowMs);
    return found && vouches;
}

std::string CSignInCookie::SetCookieFor(int64_t account, int64_t nowMs, bool tls) const {
    return Made(account, std::string(), nowMs, tls);
}

bool CSignInCookie::Vouches(const std::string& value, int64_t account, int64_t nowMs) const {
    return Signed(value, account, std::string(), nowMs);
}
