#pragma once
// The reversible scrambler through which every stored password passes on its
// way into and out of the database. The key text is the setting
// "PasswordKey" of the configuration file (section [Quillmere]); every
// deliverable reads the same one, so each reads what another stored.
// Changing the key makes every stored password unreadable: set it once,
// before the database is created.
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kPasswordKeySetting = "PasswordKey";
// The key used when the configuration file does not set one.
extern const std::string_view kDefaultPasswordKey;
// The longest password that fits the stored form's 255 characters.
inline constexpr size_t kMaxPasswordLength = 189;

// The key from the configuration file, or the default when missing or empty.
std::string PasswordKey();

class PasswordScrambler {
public:
    explicit PasswordScrambler(std::string key);

    // The stored form of a password: base64 of its bytes, each raised by the
    // key byte at its position. A password whose scrambled form would hold a
    // zero byte gets the same text after a "!" (the plain form would end at
    // that byte). False, with an empty result, for a password longer than
    // kMaxPasswordLength or holding a NUL byte.
    bool Encode(std::string& stored, std::string_view password) const;
    // The password back from its stored form; undecodable text gives what
    // decodes up to the first character outside the base64 alphabet.
    std::string Decode(std::string_view stored) const;
    // Raises each byte of the text by its key byte, then base64-encodes it.
    std::string Scramble(std::string_view text) const;

private:
    std::string key_;
};

// The scrambler with the configured key.
bool EncodePassword(std::string& stored, std::string_view password);
void DecodePassword(std::string& password, std::string_view stored);
std::string ScramblePassword(std::string_view text);

} // namespace qm
