/*
 * Reads and changes INI files by parsing the whole text on each call; nothing is cached. The
 * writers share UpdateProfile, which holds one process-wide mutex from reading to replacing.
 * Readers take no lock and rely on the file being replaced as a whole.
 */
#include "foundation/config/IniFile.h"

#include "platform/AtomicFile.h"
#include "platform/IniText.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

namespace qm {

namespace {

// Read-change-write of profile files is serialised within the process, so
// that two threads changing one file never lose each other's change.
std::mutex& ProfileWriteMutex() {
    static std::mutex m;
    return m;
}

template <class Change>
bool UpdateProfile(const std::string& file, bool createWhenMissing, Change change) {
    std::lock_guard<std::mutex> guard(ProfileWriteMutex());
    std::string text;
    int error = 0;
    if (!ReadWholeFile(file, text, &error)) {
        // Any error but a missing file stops here; going on with empty text would replace the
        // whole file with the one change.
        if (error != ENOENT) return false;
        // For a removal, a missing file is already the wanted result.
        if (!createWhenMissing) return true;
    }
    IniText ini = IniText::Parse(text);
    if (!change(ini)) return false;
    std::error_code ec;
    auto perms = std::filesystem::status(file, ec).permissions();
    // The mode is passed on so that replacing the file keeps its permissions: 0600 stays 0600. A
    // file that does not exist yet gets 0644.
    unsigned mode = (ec || perms == std::filesystem::perms::unknown) ? 0644u : unsigned(perms) & 07777u;
    return WriteFileAtomically(file, ini.Serialise(), mode);
}

} // namespace

std::string ReadPrivateProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                                     const std::string& file, size_t maxLength) {
    std::string text;
    std::string value(defaultValue);
    if (ReadWholeFile(file, text)) {
        if (auto found = IniText::Parse(text).Get(section, key)) value = *found;
    }
    // The cut counts bytes and applies to the default value as well.
    if (maxLength && value.size() > maxLength) value.resize(maxLength);
    return value;
}

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& file) {
    return UpdateProfile(file, true, [&](IniText& ini) { return ini.Set(section, key, value); });
}

bool DeletePrivateProfileKey(std::string_view section, std::string_view key, const std::string& file) {
    return UpdateProfile(file, false, [&](IniText& ini) {
        ini.Remove(section, key);
        return true;
    });
}

bool DeletePrivateProfileSection(std::string_view section, const std::string& file) {
    return UpdateProfile(file, false, [&](IniText& ini) {
        ini.RemoveSection(section);
        return true;
    });
}

} // namespace qm

CStr CINIFile::GetString(const CStr& key, const CStr& defaultValue) const {
    return CStr(qm::ReadPrivateProfileString(m_section, key, defaultValue, m_fileName, 1023));
}
