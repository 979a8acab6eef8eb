#pragma once
// Passwords the programs make up for an account that must be able to log on
// at once (a new database's administrator, a reset): long enough to stand
// on their own, drawn from the cryptographic generator, and made of letters
// and digits only, so that a shell, a URL or a form takes them unquoted.
#include <cstddef>
#include <string>

namespace qm {

inline constexpr size_t kLogonPasswordLength = 20;

// False, with an empty text, when the generator cannot deliver.
bool NewLogonPassword(std::string& password);

} // namespace qm
