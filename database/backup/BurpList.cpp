/*
 * Keeps an ordered list of backup files in an ini file, and builds and takes apart the dated names
 * those files carry. Keys run from Backup0, the oldest, without gaps, so a key is a position and
 * not a lasting identity: removing an entry renames the later ones. A caller finds the folder with
 * BackupFolder, derives the list file from it and works through a CBackupList, which holds the
 * path alone and no list contents. One process-wide mutex guards the rewrites. The file to restore
 * next sits in a section of its own and is read and cleared in one step.
 */
#include "database/backup/BurpList.h"

#include "database/connection/MessagesSettings.h"
#include "foundation/config/EngineServices.h"
#include "foundation/config/IniFile.h"
#include "foundation/text/TextFunctions.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

namespace {

constexpr const char* kBackupsSection = "Backups";
constexpr const char* kRestoreSection = "Restore";
// Four digits of the year and two each for month, day, hour, minute and second: 4 + 5 * 2 = 14.
constexpr std::size_t kDateDigits = 14;

// Shared by all CBackupList objects, because callers create short-lived ones over the same file.
// It is not recursive: code that holds it must use the Unlocked methods, not Count, IndexOfKey or
// DeleteKey.
std::mutex& ListMutex() {
    static std::mutex m;
    return m;
}

std::string KeyOf(int index) { return "Backup" + std::to_string(index); }

bool AllDigits(const std::string& text, std::size_t from, std::size_t count) {
    if (text.size() < from + count) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The length of the "Backup" or "Export" prefix the name starts with; 0 when none.
std::size_t PrefixLength(const std::string& name) {
    if (name.rfind("Backup", 0) == 0 || name.rfind("Export", 0) == 0) return 6;
    return 0;
}

void DeleteFileQuietly(const std::string& path) {
    // An entry may have an empty value; it then has no file to delete.
    if (path.empty()) return;
    // The error_code overload does not throw, so a file already gone does not keep its entry in
    // the list.
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

} // namespace

std::string BackupFolder(CSmtpDB& db) {
    std::string folder = ReadGlobalSettingValue(db, "Directories", "Backup");
    if (folder.empty()) folder = InstallRoot() + "Backup/";
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::string BackupListFile(const std::string& folder) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + kBackupListFileName;
}

// For 2024, 1, 1, 12, 0, 0 a backup is named Backup20240101120000.fbk; the zero padding keeps the
// date at fourteen digits.
std::string BackupFileName(const std::string& folder, bool exportFile, const int (&t)[6]) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d%02d%02d%02d%02d%02d.fbk", exportFile ? "Export" : "Backup", t[0], t[1],
                  t[2], t[3], t[4], t[5]);
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

bool IsBackupFileName(const std::string& name) {
    const std::size_t prefix = PrefixLength(name);
    // The length, 6 + 14 + 4 = 24, is tested before the extension is cut out, so substr starts
    // inside the name.
    return prefix != 0 && name.size() == prefix + kDateDigits + 4 && AllDigits(name, prefix, kDateDigits) &&
           StringEquals(std::string_view(name).substr(prefix + kDateDigits), ".fbk");
}

// What follows the digits is not looked at: Backup20240101120000.zip also gives "2024-01-01
// 12:00:00". The digits are split up, not checked as a calendar date.
std::string BackupDateOfName(const std::string& name) {
    const std::size_t prefix = PrefixLength(name);
    if (prefix == 0 || !AllDigits(name, prefix, kDateDigits)) return "?";
    const std::string d = name.substr(prefix, kDateDigits);
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + d.substr(8, 2) + ":" + d.substr(10, 2) +
           ":" + d.substr(12, 2);
}

// The caller holds the lock. Reads leading digits and stops at the first other character: "12x"
// gives 12, "-3" gives 0. The bound is tested before each multiplication, so the result is at most
// 10000009 and cannot overflow.
int CBackupList::CountUnlocked() const {
    const std::string text = qm::ReadPrivateProfileString(kBackupsSection, "Count", "0", file_);
    int count = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || count > 1000000) break;
        count = count * 10 + (c - '0');
    }
    return count;
}

int CBackupList::Count() const {
    std::lock_guard<std::mutex> lock(ListMutex());
    return CountUnlocked();
}

std::vector<BackupListEntry> CBackupList::Entries() const {
    std::lock_guard<std::mutex> lock(ListMutex());
    std::vector<BackupListEntry> entries;
    const int count = CountUnlocked();
    for (int i = 0; i < count; ++i)
        entries.push_back({KeyOf(i), qm::ReadPrivateProfileString(kBackupsSection, KeyOf(i), "", file_)});
    return entries;
}

bool CBackupList::Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(ListMutex());
    const int count = CountUnlocked();
    // The entry first: a list whose Count is not yet raised still reads right.
    return qm::WritePrivateProfileString(kBackupsSection, KeyOf(count), path, file_) &&
           qm::WritePrivateProfileString(kBackupsSection, "Count", std::to_string(count + 1), file_);
}

// At most nine digits reach std::stoi, so it cannot overflow. The lock is released on return; a
// caller that changes the list must check the index again under its own lock.
int CBackupList::IndexOfKey(const std::string& key) const {
    // Only the spelling the list itself writes: no sign, blanks or leading zeros.
    if (key.rfind("Backup", 0) != 0 || key.size() == 6 || key.size() > 6 + 9 || !AllDigits(key, 6, key.size() - 6) ||
        (key[6] == '0' && key.size() > 7))
        return -1;
    const int index = std::stoi(key.substr(6));
    std::lock_guard<std::mutex> lock(ListMutex());
    return index < CountUnlocked() ? index : -1;
}

std::string CBackupList::PathOfKey(const std::string& key) const {
    const int index = IndexOfKey(key);
    if (index < 0) return {};
    return qm::ReadPrivateProfileString(kBackupsSection, KeyOf(index), "", file_);
}

// The caller holds the lock and passes the current count, with index below it. Removing 1 of 4
// copies Backup2 to Backup1 and Backup3 to Backup2, then deletes Backup3 and writes Count 3.
void CBackupList::RemoveEntryUnlocked(int index, int count) {
    for (int j = index; j + 1 < count; ++j)
        qm::WritePrivateProfileString(kBackupsSection, KeyOf(j),
                                      qm::ReadPrivateProfileString(kBackupsSection, KeyOf(j + 1), "", file_), file_);
    qm::DeletePrivateProfileKey(kBackupsSection, KeyOf(count - 1), file_);
    qm::WritePrivateProfileString(kBackupsSection, "Count", std::to_string(count - 1), file_);
}

bool CBackupList::DeleteKey(const std::string& key) {
    // Called before the lock is taken, since it locks the same mutex itself.
    const int index = IndexOfKey(key);
    if (index < 0) return false;
    std::lock_guard<std::mutex> lock(ListMutex());
    const int count = CountUnlocked();
    if (index >= count) // the list shrank meanwhile
        return false;
    // The file goes first: removing the entry overwrites the only record of its path.
    DeleteFileQuietly(qm::ReadPrivateProfileString(kBackupsSection, KeyOf(index), "", file_));
    RemoveEntryUnlocked(index, count);
    return true;
}

int CBackupList::DeleteKeys(const std::vector<std::string>& keys) {
    std::vector<int> indices;
    for (const std::string& key : keys) {
        const int index = IndexOfKey(key);
        if (index >= 0) indices.push_back(index);
    }
    // Highest first, so that no deletion moves an entry still to be deleted.
    std::sort(indices.begin(), indices.end(), std::greater<int>());
    // Without this a key given twice would also delete the entry that moved into its place.
    // std::unique drops adjacent duplicates only, so it relies on the sort.
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    int deleted = 0;
    for (int index : indices) deleted += DeleteKey(KeyOf(index)) ? 1 : 0;
    return deleted;
}

void CBackupList::DeleteOldest(int keep) {
    if (keep < 1) return;
    std::lock_guard<std::mutex> lock(ListMutex());
    // Index 0 is the oldest each time because the rest move down. With 3 entries and keep 1, two
    // passes leave the newest as Backup0.
    for (int count = CountUnlocked(); count > keep; --count) {
        DeleteFileQuietly(qm::ReadPrivateProfileString(kBackupsSection, KeyOf(0), "", file_));
        RemoveEntryUnlocked(0, count);
    }
}

bool CBackupList::SetPendingRestore(const std::string& path) {
    std::lock_guard<std::mutex> lock(ListMutex());
    return qm::WritePrivateProfileString(kRestoreSection, "File", path, file_);
}

// Reading and clearing share one lock, so two callers in this process cannot both receive the same
// record.
std::string CBackupList::TakePendingRestore() {
    std::lock_guard<std::mutex> lock(ListMutex());
    std::string path = qm::ReadPrivateProfileString(kRestoreSection, "File", "", file_);
    qm::DeletePrivateProfileSection(kRestoreSection, file_);
    return path;
}
