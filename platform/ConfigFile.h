#pragma once
// The configuration file that takes the place of the product's registry key:
// section [Quillmere] of /etc/quillmere/quillmere.conf, or of the file named by
// QUILLMERE_CONFIG. Every read looks at the file as it is now; every write
// rewrites it atomically, readable only by its owner (0600), keeping the
// other lines as they are. A missing file means every value takes its default.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// $QUILLMERE_CONFIG when set and not empty, else /etc/quillmere/quillmere.conf.
std::string ConfigFilePath();

class ConfigFile {
public:
    static constexpr std::string_view kSection = "Quillmere";
    // The name of the programs' own Firebird account (scripts/setup.sh makes
    // it); it has no built-in password.
    static constexpr std::string_view kDefaultDBUser = "QUILLMERE";
    // Built-in defaults of the Firebird administrator account.
    static constexpr std::string_view kDefaultDBAdminUser = "sysdba";
    static constexpr std::string_view kDefaultDBAdminPassword = "plumbtide";

    ConfigFile(); // the file ConfigFilePath() names at construction
    explicit ConfigFile(std::string path);
    const std::string& Path() const { return path_; }

    // Names compare without regard to ASCII case, as registry value names do.
    std::optional<std::string> GetString(std::string_view name) const;
    std::string GetString(std::string_view name, std::string_view defaultValue) const;
    // A DWORD is written in decimal; "0x" hexadecimal is read too. A value that
    // is not a number in 0..4294967295 reads as missing.
    std::optional<uint32_t> GetDword(std::string_view name) const;
    uint32_t GetDword(std::string_view name, uint32_t defaultValue) const;

    // False (with *error = errno, or EINVAL for a value that cannot be stored
    // on one line) when the file could not be written; the old file stays.
    bool SetString(std::string_view name, std::string_view value, int* error = nullptr);
    bool SetDword(std::string_view name, uint32_t value, int* error = nullptr);
    bool Remove(std::string_view name, int* error = nullptr);
    // Read and, when needed, written under the writers' lock: the value that
    // stands under the name, kept when `usable` takes it, else `value`
    // written in its place. Two programs asking at once get the same one.
    // Nothing when it had to be written and could not.
    std::optional<std::string> SetStringIfAbsent(std::string_view name, std::string_view value,
                                                 const std::function<bool(std::string_view)>& usable,
                                                 int* error = nullptr);

    // The account every program logs on with, which owns the database:
    // DBUser / DBPassword, else the default name and no password. The
    // environment does not change it.
    std::string DBUser() const;
    std::string DBPassword() const;
    // The Firebird administrator account, only for what Firebird lets no
    // other account do (making and granting the account above, as
    // scripts/setup.sh does): ISC_USER / ISC_PASSWORD from the environment
    // when set, else DBAdminUser / DBAdminPassword, else the defaults.
    std::string DBAdminUser() const;
    std::string DBAdminPassword() const;

private:
    template <class Change>
    bool Update(Change change, int* error);

    std::string path_;
};

} // namespace qm
