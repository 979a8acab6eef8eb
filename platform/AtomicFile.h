#pragma once
// Replaces a file's content all at once: readers see either the old or the
// new content, never a mix, and a crash leaves no half-written file behind.
#include <string>
#include <string_view>

namespace qm {

// Writes the content to a temporary file in the same folder, syncs it, gives
// it the permission bits `mode` (e.g. 0600) and renames it over `path`, then
// syncs the folder. On failure the old file is untouched, the temporary file
// is removed, false is returned and *error (when given) holds the errno.
bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode, int* error = nullptr);

// Reads a whole file; false (with *error = errno) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content, int* error = nullptr);

} // namespace qm
