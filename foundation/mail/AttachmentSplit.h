#pragma once
// The stored form of a message: its large top-level MIME parts move out
// into files of their own, with a marker line in their place in the text,
// and are joined back when the message is written out again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The line that stands in the stored text where a part was moved out.
inline constexpr std::string_view kAttachmentMarkerLine = "<ATTACHMENT REMOVED>\r\n";
// Messages and parts below this many bytes are never moved out.
inline constexpr std::int64_t kAttachmentThreshold = 10240;

// Rewrites the file without its top-level parts of kAttachmentThreshold bytes
// or more, each moved into a new file below the attachments folder (hour
// folders) and named in `names` (relative to that folder). Never loses the
// message: on any failure the file stays as it was and `names` is empty.
// A message that already holds a marker line in its body is kept whole, so
// that only the markers written here are ever joined back.
bool StripAttachments(const std::string& path, std::vector<std::string>& names, const std::string& attachmentsFolder);
// True when StripAttachments would leave this text whole: it would move no
// part out of a file holding it.
bool StoredWhole(std::string_view text);
// Puts the named files back in place of the marker lines, in order; the list
// is consumed. The file stays untouched when it cannot be rewritten.
bool RejoinAttachments(const std::string& path, std::vector<std::string>& names, const std::string& attachmentsFolder);
