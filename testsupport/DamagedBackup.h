#pragma once
// Backups made unreadable or cut short for the restore tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qmtest {

// Makes a backup file unreadable from its first byte on, keeping its length;
// false when the file is shorter than that.
inline bool DamageBackupHead(const std::filesystem::path& backup) {
    constexpr std::streamsize kHead = 128; // the backup's version and description records
    std::error_code ec;
    if (std::filesystem::file_size(backup, ec) < std::uintmax_t(kHead) || ec) return false;
    std::fstream file(backup, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(kHead, '\0');
    return bool(file.write(zeros.data(), kHead).flush());
}

inline std::string ReadWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The length of a backup without the zeros that pad its last block: a file
// cut anywhere below it has lost part of the backup itself.
inline std::size_t BackupContentLength(const std::filesystem::path& backup) {
    const std::string bytes = ReadWholeFile(backup);
    const auto last = bytes.find_last_not_of('\0');
    return last == std::string::npos ? 0 : last + 1;
}

// A copy of the backup's first `length` bytes, as an upload cut short leaves it.
inline bool CutBackup(const std::filesystem::path& backup, const std::filesystem::path& cut, std::size_t length) {
    const std::string bytes = ReadWholeFile(backup);
    if (length > bytes.size()) return false;
    std::ofstream out(cut, std::ios::binary | std::ios::trunc);
    return bool(out.write(bytes.data(), static_cast<std::streamsize>(length)).flush());
}

} // namespace qmtest
