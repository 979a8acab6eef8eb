#pragma once
// Stored message texts: a kept message is one messagebodies row; its large
// top-level MIME parts lie as files in the Attachments folder, recorded in
// table attachments, with a marker line in their place in the stored text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CSmtpDB;
struct MessageRecord;
namespace fb {
class Statement;
class Transaction;
}

// The line that stands in the stored text where a part was moved out.
inline constexpr std::string_view kAttachmentMarkerLine = "<ATTACHMENT REMOVED>\r\n";
// Messages and parts below this many bytes are never moved out.
inline constexpr std::int64_t kAttachmentThreshold = 10240;

// Rewrites the file without its top-level parts of kAttachmentThreshold bytes
// or more, each moved into a new file below the Attachments folder (hour
// folders) and named in `names` (relative to that folder). Never loses the
// message: on any failure the file stays as it was and `names` is empty.
// A message that already holds a marker line in its body is kept whole, so
// that only the markers written here are ever joined back.
bool StripAttachments(const std::string& path, std::vector<std::string>& names,
                      const std::string& attachmentsFolder);
// Puts the named files back in place of the marker lines, in order; the list
// is consumed. The file stays untouched when it cannot be rewritten.
bool RejoinAttachments(const std::string& path, std::vector<std::string>& names,
                       const std::string& attachmentsFolder);

// Stores the record's message file as a new body on the caller's transaction;
// the new body id, or 0 (reported) after a database error or when the record
// has no message file or the file cannot be read.
std::int64_t InsertMsgBodyInTx(const MessageRecord& record, fb::Statement& st, CSmtpDB& db, fb::Transaction& tr);

// Writes the body to a new file at `path` with its parts joined back.
bool ReadMsgBodyToFile(CSmtpDB& db, std::int64_t bodyId, const std::string& path);
// The stored text, markers included (not joined back).
bool ReadMsgBody(std::string& text, CSmtpDB& db, std::int64_t bodyId);
