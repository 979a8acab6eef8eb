/*
 * Makes a password from random bytes, drawing 32 at a time and skipping those that would skew the
 * choice, until the length is reached.
 */
#include "foundation/text/LogonPassword.h"

#include <openssl/rand.h>

namespace qm {

namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 62, the closing zero byte not counted; the limit below is then 248, so four byte values lead to
// each character.
constexpr unsigned kLetterCount = sizeof kLetters - 1;
// Bytes at or above this would favour the first letters.
constexpr unsigned kFairLimit = 256 - 256 % kLetterCount;

} // namespace

bool NewLogonPassword(std::string& password) {
    password.clear();
    while (password.size() < kLogonPasswordLength) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            password.clear();
            return false;
        }
        for (unsigned char byte : bytes)
            if (byte < kFairLimit && password.size() < kLogonPasswordLength) password += kLetters[byte % kLetterCount];
    }
    return true;
}

} // namespace qm
