#pragma once
// INI files read and written the way the Windows profile functions do:
// section and key names without regard to ASCII case, a missing file, section
// or key reads as the default. Writes replace the file atomically.
#include "foundation/text/Str.h"

#include <string>
#include <string_view>

namespace qm {

// The key's value, or the default when the file, section or key is missing.
// maxLength (when not 0) cuts the value the way a fixed read buffer does.
std::string ReadPrivateProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                     const std::string& file, size_t maxLength = 0);
// Sets the key (adding the section and the file when missing). False when the
// file could not be written, or a name or the value cannot be one INI line.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& file);
// Removes a key or a whole section; true when the file is as asked afterwards.
bool DeletePrivateProfileKey(std::string_view section, std::string_view key, const std::string& file);
bool DeletePrivateProfileSection(std::string_view section, const std::string& file);

} // namespace qm

// Reads keys of one section of one INI file; the owner sets both members first.
class CINIFile {
public:
    virtual ~CINIFile() = default;

    // The key's value (at most 1023 bytes), or the default.
    CStr GetString(const CStr& key, const CStr& defaultValue) const;

    CStr m_section;
    CStr m_fileName;
};
