#pragma once
// The list of backup and export files ("backup.ini" in the backup folder):
// section Backups holds Count and the keys Backup0 .. Backup<Count-1>, oldest
// first and without gaps, each the full path of one file; section Restore
// holds File, the file to restore at the next re-initialisation.
#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

inline constexpr const char* kBackupListFileName = "backup.ini";

// The backup folder (global Directories/Backup, read from the stored row so
// that it is current), ending in "/"; "Backup/" under the installation root
// when the setting is empty.
std::string BackupFolder(CSmtpDB& db);
// The list file of a backup folder.
std::string BackupListFile(const std::string& folder);

// "Backup%04d%02d%02d%02d%02d%02d.fbk" or "Export...fbk" in the folder for
// the local time given (year, month, day, hour, minute, second).
std::string BackupFileName(const std::string& folder, bool exportFile, const int (&localTime)[6]);

// A file name the backup page accepts for an upload: "Backup" or "Export",
// fourteen digits and ".fbk", nothing else (no folder part).
bool IsBackupFileName(const std::string& name);
// The date that a backup's own name carries, as "%04d-%02d-%02d %02d:%02d:%02d";
// "?" when the name carries none.
std::string BackupDateOfName(const std::string& name);

// One entry of the list as the page shows it.
struct BackupListEntry {
    std::string key; // "Backup3"
    std::string path;
};

// Operations on one list file. Every operation reads the file anew; changes
// of several keys are serialised within the process, so that the job, the
// page and the engine never interleave their rewrites.
class CBackupList {
public:
    explicit CBackupList(std::string listFile) : file_(std::move(listFile)) {}

    const std::string& File() const { return file_; }

    // Count (0 when missing or unreadable).
    int Count() const;
    // The entries Backup0 .. Backup<Count-1>, empty values included.
    std::vector<BackupListEntry> Entries() const;
    // Appends an entry as Backup<Count>; false when the file cannot be written.
    bool Add(const std::string& path);

    // The index of a key of the list ("Backup" and a number 0 .. Count-1,
    // written as the list writes it); -1 for any other text.
    int IndexOfKey(const std::string& key) const;
    // The path a key of the list names; empty for an unknown key.
    std::string PathOfKey(const std::string& key) const;
    // Deletes the key's file and removes the entry, moving the later ones
    // down. False, touching nothing, for a key that is not in the list.
    bool DeleteKey(const std::string& key);

    // Deletes several keys of the list as one choice: each names the entry
    // it named before any of them was deleted. Unknown keys are skipped.
    // The number of entries deleted.
    int DeleteKeys(const std::vector<std::string>& keys);

    // Deletes the oldest files until at most `keep` entries remain. A value
    // below 1 deletes nothing: the newest backup is never deleted by the
    // schedule that made it.
    void DeleteOldest(int keep);

    // Records the file to restore at the next re-initialisation.
    bool SetPendingRestore(const std::string& path);
    // The recorded file (empty when none); the Restore section is removed,
    // so that a restore that fails is not tried again.
    std::string TakePendingRestore();

private:
    int CountUnlocked() const;
    void RemoveEntryUnlocked(int index, int count);

    std::string file_;
};
