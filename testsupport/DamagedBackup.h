#pragma once
// A backup made unreadable for the restore tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qmtest {

// Makes a backup file unreadable from its first byte on, keeping its length;
// false when the file is shorter than that. A backup cut short would not do
// for the shared server: its restore of a cut file asks for the next volume
// and then closes a descriptor a second time, by which time the number can
// belong to another test's connection or database file.
inline bool DamageBackupHead(const std::filesystem::path& backup) {
    constexpr std::streamsize kHead = 128; // the backup's version and description records
    std::error_code ec;
    if (std::filesystem::file_size(backup, ec) < std::uintmax_t(kHead) || ec) return false;
    std::fstream file(backup, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(kHead, '\0');
    return bool(file.write(zeros.data(), kHead).flush());
}

} // namespace qmtest
