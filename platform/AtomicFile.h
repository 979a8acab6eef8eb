#pragma once
// Replaces a file's content all at once: readers see either the old or the
// new content, never a mix, and a crash leaves no half-written file behind.
#include "platform/UniqueFd.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace qm {

// Writes the content to a temporary file in the same folder, syncs it, gives
// it the permission bits `mode` (e.g. 0600) and renames it over `path`, then
// syncs the folder. On failure the old file is untouched, the temporary file
// is removed, false is returned and *error (when given) holds the errno.
bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode, int* error = nullptr);

// The same in steps, for files that are made durable together: each is
// written under a temporary name (its write-back started at once), synced,
// and renamed over its path; the folder is synced once for all of them
// (SyncFolderOf). A staged file not yet renamed is removed when the object
// goes. Every step answers false with *error (when given) the errno.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    bool Write(const std::string& path, std::string_view content, unsigned mode, int* error = nullptr);
    // The same into a file that is there already, in the same folder, which
    // then stands for the temporary file: renamed over `path`, or removed.
    bool WriteInto(const std::string& existing, const std::string& path, std::string_view content, unsigned mode,
                   int* error = nullptr);
    // On disk and closed; still under the temporary name.
    bool Sync(int* error = nullptr);
    // Over the path: readers see the new content from now on.
    bool Rename(int* error = nullptr);

private:
    bool Fill(const std::string& path, std::string temp, int fd, std::string_view content, unsigned mode, int* error);
    void RemoveTemp();

    std::string path_;
    std::string temp_; // empty once renamed or removed
    UniqueFd fd_;
};

// Syncs the folder holding `path`: a file created or renamed in it keeps
// its name after a crash. Threads syncing the same folder at once share
// the syncs (FolderSync.h).
bool SyncFolderOf(const std::string& path, int* error = nullptr);

// Reads a whole file; false (with *error = errno) when it cannot be read.
// With `identity`, the stat of the very file read (through its descriptor,
// so a replacement in between cannot mix one file's text with another's).
bool ReadWholeFile(const std::string& path, std::string& content, int* error = nullptr,
                   struct stat* identity = nullptr);

} // namespace qm
