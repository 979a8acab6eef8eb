/*
 * Turns passwords into printable text and back by adding a repeating key to their bytes and
 * writing the sums in base64. Encode and Decode mirror each other, and a leading mark tells Decode
 * not to stop at a zero byte. The free functions build a scrambler from the configured key on
 * every call, so storing and reading must find the same key.
 */
#include "foundation/text/PasswordScrambler.h"

#include "foundation/text/TextFunctions.h"
#include "platform/ConfigFile.h"

namespace qm {

const std::string_view kDefaultPasswordKey =
    "~m4OE&n,)}*?ikRRi.2~/c+wEe2yTfZdJIHQTKmUZYD$byltY/2qQ&3a0-@qPNTFWBBqQU9isA9,Cc5qD2!s!8h%k~T?7KPqRQb2J<7WVPrr5"
    "4{2ieS8F0_m(x/sp9v<j10mGpLo7o70%t,HOgBn{r@MA^fTEqv>KL3.tAHFaJb}B0bb<v}3(a!rpeW-0pGbmQkovZHt&!h9K|f:%,2a&mMg6@"
    "K4J$cuIC/w3l*MbbGU@iuzW0";

namespace {

// The stored form is read only this far, as it always has been.
constexpr size_t kMaxStoredLength = 255;
// Lies outside the base64 alphabet, so a plain stored form cannot begin with it.
constexpr char kWholeFormMark = '!';

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Decodes up to the first character outside the alphabet; leftover bits that
// make no whole byte are dropped.
std::string Base64Decode(std::string_view text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = Base64DigitValue(static_cast<unsigned char>(c));
        if (v < 0) break;
        // Old bits run off the top of acc unharmed: at most 12 bits are still waiting at this
        // point, and the mask below picks out eight of them.
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace

std::string PasswordKey() {
    std::string key = ConfigFile().GetString(kPasswordKeySetting, "");
    return key.empty() ? std::string(kDefaultPasswordKey) : key;
}

PasswordScrambler::PasswordScrambler(std::string key) : key_(std::move(key)) {
    // The key must not be empty, since its length is the divisor in every key_[i % key_.size()].
    if (key_.empty()) key_ = kDefaultPasswordKey;
}

std::string PasswordScrambler::Scramble(std::string_view text) const {
    std::string bytes(text);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((unsigned char)bytes[i] + (unsigned char)key_[i % key_.size()]);
    return Base64Encode(bytes);
}

bool PasswordScrambler::Encode(std::string& stored, std::string_view password) const {
    stored.clear();
    // 189 bytes make 252 characters, or 253 with the mark; 190 would make 256 and pass the 255
    // that Decode reads of a plain form.
    if (password.size() > kMaxPasswordLength || password.find('\0') != std::string_view::npos) return false;
    bool holdsZero = false;
    // A sum wraps to zero when the two bytes add up to 256, for example 0xC3 and 0x3D.
    for (size_t i = 0; i < password.size(); ++i)
        if ((unsigned char)((unsigned char)password[i] + (unsigned char)key_[i % key_.size()]) == 0) holdsZero = true;
    stored = Scramble(password);
    if (holdsZero) stored.insert(stored.begin(), kWholeFormMark);
    return true;
}

std::string PasswordScrambler::Decode(std::string_view stored) const {
    // Only the plain form is cut to the stored limit and ended by a zero byte; the marked form is
    // read in full.
    bool whole = !stored.empty() && stored[0] == kWholeFormMark;
    if (whole)
        stored.remove_prefix(1);
    else if (stored.size() > kMaxStoredLength)
        stored = stored.substr(0, kMaxStoredLength);
    std::string bytes = Base64Decode(stored);
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!whole && bytes[i] == '\0') break;
        // Subtraction modulo 256 undoes the wrapped addition in Scramble, provided position and
        // key are the same.
        out += char((unsigned char)bytes[i] - (unsigned char)key_[i % key_.size()]);
    }
    return out;
}

bool EncodePassword(std::string& stored, std::string_view password) {
    return PasswordScrambler(PasswordKey()).Encode(stored, password);
}

void DecodePassword(std::string& password, std::string_view stored) {
    password = PasswordScrambler(PasswordKey()).Decode(stored);
}

std::string ScramblePassword(std::string_view text) { return PasswordScrambler(PasswordKey()).Scramble(text); }

} // namespace qm
