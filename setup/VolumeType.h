#pragma once
// The file system a path lies on, from the mount table of this process
// (/proc/self/mountinfo).
#include "setup/SetupErrors.h"

#include <string>
#include <string_view>

namespace qmsetup {

// The type name ("ext4", "ntfs3", ...) of the mount that holds the absolute
// path, found in the text of a mountinfo table: the mount whose mount point
// is the longest prefix of the path (the last of equal ones, which covers
// the others). Empty when none matches.
std::string FileSystemTypeIn(std::string_view mountInfo, const std::string& absolutePath);

// The type name for a path: the nearest existing folder on the way up from
// it (an installation folder is asked about before it exists), relative
// paths taken from the current folder. Empty when it cannot be told.
std::string FileSystemTypeOf(const SetupErrors& errors, const std::string& path);

// 1 when the path's file system type contains "ntfs" (without regard to case).
int IsNtfsPath(const SetupErrors& errors, const std::string& path);

} // namespace qmsetup
